/*
 * Turns the byte stream written over I2C into display memory, and renders that memory as an image
 * or as text. Between a START and the next START or STOP, i2c_write steps through expect_ and
 * hands bytes to command() or data(). Framing state starts afresh with each transaction, while
 * page, column and memory carry over until power_on. Protocol breaks are reported as violations
 * and execution goes on; generation_ counts the changes that can alter the image.
 */
#include "sim/parts/panel.h"

#include <cstdio>

namespace sim {
namespace {

// Commands followed by one argument byte (after its own control byte).
bool takes_argument(std::uint8_t c) {
  switch (c) {
    case 0x81: case 0xA8: case 0xAD: case 0xD3: case 0xD5: case 0xD8: case 0xD9: case 0xDA: case 0xDB:
      return true;
    default:
      return false;
  }
}

// Commands without argument whose effect the model does not render.
bool accepted_without_effect(std::uint8_t c) {
  if (c >= 0x40 && c <= 0x7F) return true;  // display start line
  switch (c) {
    case 0xA0: case 0xA1: case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xC0: case 0xC8: case 0xE3:
      return true;
    default:
      return false;
  }
}

std::string hex(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

}  // namespace

OledPanel::OledPanel(Scheduler &sched, Violations &violations) : sched_(sched), violations_(violations) {}

// Drops an open transaction without logging it, so later bytes are ignored until the next START.
// first_column_ is kept, and generation_ is raised rather than zeroed so that a caller holding an
// old value sees a change.
void OledPanel::power_on() {
  on_ = false;
  for (auto &cells : memory_) cells.fill(0);
  page_ = 0;
  column_ = 0;
  owed_argument_ = -1;
  in_transaction_ = false;
  expect_ = Expect::kControl;
  current_.clear();
  clear_transactions();
  transaction_count_ = 0;
  byte_count_ = 0;
  ++generation_;
}

void OledPanel::set_first_column(int column) {
  if (column != first_column_) ++generation_;
  first_column_ = column;
}

void OledPanel::malformed(const std::string &what) {
  violations_.report(sched_.now(), "OLED panel", what);
}

void OledPanel::begin() {
  in_transaction_ = true;
  first_byte_ = true;
  reported_range_ = false;
  expect_ = Expect::kControl;
  owed_argument_ = -1;
  started_ = sched_.now();
  current_.clear();
}

void OledPanel::end() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  // Must be tested before expect_ is reset below.
  if (expect_ == Expect::kCommand) malformed("transaction ends after control byte 0x80 without its command");
  owed_argument_ = -1;
  expect_ = Expect::kControl;
  ++transaction_count_;
  transactions_.push().assign(current_.begin(), current_.end());  // the oldest goes when full
  spans_.push() = {started_, sched_.now()};
  current_.clear();
}

void OledPanel::i2c_start(bool read) {
  end();  // a repeated START ends the transaction before it
  begin();
  read_ = read;
  // The transaction stays open with its bytes ignored, so end() still counts it and logs it as
  // empty.
  if (read) malformed("read transaction: the display controller is written only");
}

void OledPanel::i2c_stop() { end(); }

void OledPanel::i2c_write(std::uint8_t byte) {
  if (!in_transaction_ || read_) return;
  ++byte_count_;
  // The bound limits only the log: bytes past it are still counted and executed.
  if (current_.size() < kMaxTransactionBytes) current_.push_back(byte);
  bool first = first_byte_;
  first_byte_ = false;

  switch (expect_) {
    case Expect::kControl:
      // A leading 0x40 is refused here too, so 0x40 0xFF writes nothing.
      if (first && byte != 0x80) {
        malformed("transaction starts with " + hex(byte) + ", not control byte 0x80");
      } else if (byte == 0x80) {
        expect_ = Expect::kCommand;
        return;
      } else if (byte == 0x40) {
        expect_ = Expect::kData;
        return;
      } else {
        malformed("control byte " + hex(byte) + " (only 0x80 and 0x40 are control bytes)");
      }
      // Not understood: the rest of the transaction cannot be framed and is ignored.
      expect_ = Expect::kIgnore;
      return;
    case Expect::kIgnore:
      return;
    case Expect::kCommand:
      expect_ = Expect::kControl;
      command(byte);
      return;
    case Expect::kData:
      data(byte);
      return;
  }
}

void OledPanel::command(std::uint8_t c) {
  // Tested before any decoding: after 0xD3, an argument of 0xAF does not switch the panel on.
  if (owed_argument_ >= 0) {  // the argument of the previous command, whatever its value
    owed_argument_ = -1;
    return;
  }
  if (c <= 0x0F) {
    // Each command replaces one nibble and keeps the other, so 0x04 and 0x12 in either order give
    // 0x24, column 36.
    column_ = (column_ & 0xF0) | c;
  } else if (c <= 0x1F) {
    column_ = (column_ & 0x0F) | ((c & 0x0F) << 4);
  } else if (c >= 0xB0 && c <= 0xB7) {
    // Pages 2 to 7 are accepted here; data() reports them once display data arrives.
    page_ = c & 0x07;
  } else if (c == 0xAE || c == 0xAF) {
    bool switch_on = c == 0xAF;
    if (switch_on != on_) ++generation_;
    on_ = switch_on;
  } else if (takes_argument(c)) {
    owed_argument_ = c;
  } else if (!accepted_without_effect(c)) {
    malformed("unknown command " + hex(c));
  }
}

void OledPanel::data(std::uint8_t byte) {
  if (column_ >= kColumns || page_ >= kPages) {
    if (!reported_range_) {
      reported_range_ = true;
      malformed("display data at page " + std::to_string(page_) + " column " + std::to_string(column_) +
                ", outside display memory (2 pages x 132 columns)");
    }
  } else {
    std::uint8_t &cell = memory_[page_][column_];
    // Compared before the store. Writes while off need no count, since switching on raises
    // generation_ itself.
    if (cell != byte && on_ && column_ >= first_column_ && column_ < first_column_ + kWidth) ++generation_;
    cell = byte;
  }
  // Stops at 255 instead of wrapping, so excess data stays out of range and cannot overwrite
  // column 0.
  if (column_ < 0xFF) ++column_;
}

OledPanel::Image OledPanel::image() const {
  Image img{};
  if (!on_) return img;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int c = first_column_ + x;
      // Bit 0 is the top row of a page: y = 11 reads page 1, bit 3. Columns outside memory show
      // dark.
      img[y][x] = c >= 0 && c < kColumns && ((memory_[y / 8][c] >> (y % 8)) & 1u) != 0;
    }
  }
  return img;
}

std::string OledPanel::ascii() const {
  Image img = image();
  std::string s;
  s.reserve((kWidth + 1) * kHeight);
  for (const auto &row : img) {
    for (bool lit : row) s += lit ? '#' : '.';
    s += '\n';
  }
  return s;
}

}  // namespace sim
