// The OLED panel's display controller: an I2C slave at 0x3D, 132 columns x 2 pages of display
// memory, of which 96 columns are visible from controller column 36 (OSRAM) or 4 (RIT).
//
// Stream it takes, one write transaction at a time:
//   - a control byte 0x80 announces one command byte; 0x40 announces display data up to the
//     end of the transaction. The first byte of a transaction must be 0x80.
//   - commands applied: page 0xB0.. (0xB0 + page), column low 0x00..0x0F, column high
//     0x10..0x1F, panel off 0xAE / on 0xAF.
//   - commands accepted and otherwise ignored (their effect -- contrast, multiplex, scan
//     direction, clocking, ... -- is not modelled, the image is rendered in the orientation
//     the driver's image format means): 0x40..0x7F, 0xA0/0xA1, 0xA4/0xA5, 0xA6/0xA7,
//     0xC0/0xC8, 0xE3; and, with one argument byte each, 0x81, 0xA8, 0xAD, 0xD3, 0xD5, 0xD8,
//     0xD9, 0xDA, 0xDB.
//   - an argument is the next command byte of the same transaction (it comes after its own
//     0x80), whatever its value. So in the RIT init stream, where 0xD8 and 0x05 are separate
//     transactions, 0xD8 takes the closing 0xE3 of its own transaction as its argument, and
//     the 0x05 of the next one is an ordinary column-low command. A transaction that ends
//     while an argument is still owed drops the command.
//   - each display data byte is one column of the current page at the current column; the
//     column then moves one to the right.
//
// Reported as violations (source "OLED panel"): a first byte other than 0x80, a control byte
// other than 0x80 / 0x40 (the rest of that transaction is then ignored), a transaction that ends right after a control byte 0x80, an unknown
// command, display data beyond column 131 or on a page the panel does not have (once per
// transaction), and a read transaction (the controller is written only).
//
// Power: memory dark and panel off at power-up (power_on). A reset of the microcontroller
// does not touch the panel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/kernel/history.h"
#include "sim/periph/i2c.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class OledPanel : public I2cSlave {
 public:
  static constexpr int kWidth = 96;
  static constexpr int kHeight = 16;
  static constexpr int kColumns = 132;  // controller columns of display memory
  static constexpr int kPages = 2;
  static constexpr std::size_t kMaxTransactions = 4096;      // kept in transactions()
  static constexpr std::size_t kMaxTransactionBytes = 1024;  // kept per transaction
  using Image = std::array<std::array<bool, kWidth>, kHeight>;  // [row][column], true = lit

  // When a transaction began and ended (STOP or a repeated START).
  struct Span {
    Time start = 0;
    Time stop = 0;
  };

  OledPanel(Scheduler &sched, Violations &violations);

  void i2c_start(bool read) override;
  void i2c_write(std::uint8_t byte) override;
  void i2c_stop() override;

  void set_first_column(int column);  // 36 OSRAM, 4 RIT
  int first_column() const { return first_column_; }
  // What a person sees: all dark while the panel is off.
  Image image() const;
  // The same as text, 16 lines of 96 characters, '#' lit and '.' dark (for test messages).
  std::string ascii() const;
  bool on() const { return on_; }
  // Display memory, whether the panel is on or not.
  std::uint8_t memory(int page, int controller_column) const { return memory_.at(page).at(controller_column); }
  // The byte shown at display column x (0..95) of a page: memory at first_column + x.
  std::uint8_t visible(int page, int x) const { return memory(page, first_column_ + x); }
  int page() const { return page_; }
  int column() const { return column_; }

  // Every completed transaction's bytes, in order; the oldest are dropped beyond
  // kMaxTransactions, and bytes beyond kMaxTransactionBytes of one transaction are not kept.
  const History<std::vector<std::uint8_t>> &transactions() const { return transactions_; }
  const History<Span> &spans() const { return spans_; }  // parallel to transactions()
  void clear_transactions() {
    transactions_.clear();
    spans_.clear();
  }
  // Totals since power-up, unaffected by clear_transactions and the bounds.
  std::uint64_t transaction_count() const { return transaction_count_; }
  std::uint64_t byte_count() const { return byte_count_; }
  bool in_transaction() const { return in_transaction_; }
  // Raised whenever image() may have changed: a visible column written with a new value while
  // on, the panel switched on or off, the first column moved, power-up.
  std::uint64_t generation() const { return generation_; }

  void power_on();  // the panel's own power-up state (memory dark, panel off)

  // The state a board snapshot keeps (sim/kernel/snapshot.h): the controller and its memory.
  // The transaction log (the last 4096, for tests and reports) is a record of the past, not
  // state: it is not kept, and copying it would make every snapshot many times larger.
  Saved save_state() {
    return save_fields(first_column_, on_, memory_, page_, column_, owed_argument_, in_transaction_, read_, first_byte_,
                       reported_range_, expect_, started_, current_, transaction_count_, byte_count_, generation_);
  }

 private:
  enum class Expect { kControl, kCommand, kData, kIgnore };

  void begin();
  void end();
  void command(std::uint8_t c);
  void data(std::uint8_t byte);
  void malformed(const std::string &what);

  Scheduler &sched_;
  Violations &violations_;
  int first_column_ = 36;
  bool on_ = false;
  std::array<std::array<std::uint8_t, kColumns>, kPages> memory_{};

  // Controller state.
  int page_ = 0;
  int column_ = 0;
  int owed_argument_ = -1;  // the command waiting for its argument byte, or -1

  // Transaction state.
  bool in_transaction_ = false;
  bool read_ = false;
  bool first_byte_ = true;
  bool reported_range_ = false;
  Expect expect_ = Expect::kControl;
  Time started_ = 0;
  std::vector<std::uint8_t> current_;

  History<std::vector<std::uint8_t>> transactions_{kMaxTransactions};
  History<Span> spans_{kMaxTransactions};
  std::uint64_t transaction_count_ = 0;
  std::uint64_t byte_count_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace sim
