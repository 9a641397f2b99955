#include "tools/linecam-sim/tui.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "tools/linecam-sim/images.h"

namespace linecam {

// ---- ConsoleBuffer ----

void ConsoleBuffer::feed(std::string_view bytes) {
  for (char c : bytes) {
    auto uc = static_cast<unsigned char>(c);
    if (c == '\r') {
      // Only the column moves; the text stays and is overwritten by what follows, so a device can
      // redraw a line in place.
      col_ = 0;
    } else if (c == '\n') {
      // The column is kept, as on a real terminal: after "abc" and a bare LF, the next character
      // is padded to column 3.
      lines_.emplace_back();
      // The buffer starts with one line and drops one only above the limit, so it is never empty
      // and lines_.back() is valid.
      if (lines_.size() > kKeepLines) lines_.pop_front();
    } else if (c == '\t') {
      // Moves to the next multiple of 8: column 3 goes to 8, and 8 to 16.
      col_ = (col_ / 8 + 1) * 8;
    } else if (c == '\b') {
      if (col_ > 0) --col_;
    } else {
      char shown = (uc >= 0x20 && uc < 0x7F) ? c : '.';
      std::string &line = lines_.back();
      if (line.size() < col_) line.resize(col_, ' ');
      if (col_ < line.size()) line[col_] = shown;
      else line.push_back(shown);
      ++col_;
    }
  }
}

std::vector<std::string> ConsoleBuffer::tail(int rows, int width, int back) const {
  std::vector<std::string> out;
  if (rows <= 0 || width <= 0) return out;
  const auto w = static_cast<std::size_t>(width);
  const std::size_t skip = static_cast<std::size_t>(std::max(back, 0));
  if (skip >= lines_.size()) return out;
  const std::size_t end = lines_.size() - skip;
  const std::size_t begin = end - std::min(end, static_cast<std::size_t>(rows));
  for (std::size_t i = begin; i < end; ++i) {
    // Trailing blanks are invisible: a chart row padded with them fits as it is.
    const std::string &l = lines_[i];
    const std::size_t last = l.find_last_not_of(' ');
    const std::size_t len = last == std::string::npos ? 0 : last + 1;
    out.push_back(len <= w ? l.substr(0, len) : l.substr(0, w - 1) + '>');
  }
  return out;
}

// ---- the panel in Braille ----

std::vector<std::string> panel_braille(const sim::OledPanel::Image &img) {
  constexpr int kW = sim::OledPanel::kWidth, kH = sim::OledPanel::kHeight;
  // Whole cells must cover the panel, or the loops below would leave out its last columns or rows.
  static_assert(kW % 2 == 0 && kH % 4 == 0);
  // The dot of each pixel of a 2 x 4 cell, by row and column (Unicode's dots 1-8).
  constexpr std::uint8_t kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  std::vector<std::string> lines;
  for (int cy = 0; cy < kH / 4; ++cy) {
    std::string line;
    for (int cx = 0; cx < kW / 2; ++cx) {
      unsigned dots = 0;
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 2; ++c) {
          // Pixel x = 3, y = 5 falls in cell (1, 1) at row 1, column 1, and so sets bit 0x10.
          if (img[4 * cy + r][2 * cx + c]) dots |= kDot[r][c];
        }
      }
      if (dots == 0) {
        line.push_back(' ');
        continue;
      }
      // All eight dots give U+28FF, which is sent as E2 A3 BF.
      const unsigned cp = 0x2800 + dots;  // three bytes in UTF-8: E2 A0..A3 80..BF
      line.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      line.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      line.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- Tui ----

namespace {

std::atomic<bool> g_resized{false};
// A signal handler may touch an atomic only if it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_winch(int) { g_resized.store(true); }

}  // namespace

bool Tui::resized() { return g_resized.load(); }

Tui::Tui() {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    throw std::runtime_error("the interactive mode needs a terminal on standard input and output");
  }
  // Alternate screen, hidden cursor, no automatic wrap (a line one column too long must not
  // scroll the screen), cleared; the mouse's buttons and wheel reported (SGR coordinates), for
  // the wheel's scrolling of the console (most terminals still select text with Shift held).
  raw_ = std::make_unique<RawTerminal>(STDIN_FILENO, "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[?1000h\x1b[?1006h\x1b[2J",
                                       "\x1b[0m\x1b[?1006l\x1b[?1000l\x1b[?7h\x1b[?25h\x1b[?1049l");
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // a wait returns at once, so the redraw follows the resize
  ::sigaction(SIGWINCH, &sa, nullptr);
}

// The handler goes first; raw_ is destroyed after this body and then restores the screen and the
// terminal mode.
Tui::~Tui() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGWINCH, &sa, nullptr);
}

std::vector<KeyDecoder::Key> Tui::read_keys() {
  char buf[256];
  std::string in;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // A sequence left incomplete since the last call (about one screen refresh ago) is not
  // going to be completed: a lone ESC goes to the device.
  if (in.empty()) return keys_.holding() ? keys_.flush() : std::vector<KeyDecoder::Key>{};
  return keys_.feed(in);
}

void Tui::scroll(int pages) { scroll_rows(pages * std::max(console_rows_ - 1, 1)); }

void Tui::scroll_rows(int rows) {
  scroll_back_ = std::max(0, scroll_back_ + rows);
  g_resized.store(true);  // drawn at once
}

// The full list stays available through messages(), while the screen shows the last three, so that
// messages cannot crowd out the console.
void Tui::message(const std::string &m) {
  all_messages_.push_back(m);
  recent_messages_.push_back(m);
  if (recent_messages_.size() > 3) recent_messages_.pop_front();
}

namespace {

// Counts bytes as columns, so it is for ASCII without escape sequences; callers add the colour
// codes after cutting.
std::string fit(const std::string &ascii, int width) {
  if (width <= 0) return {};
  if (static_cast<int>(ascii.size()) > width) return ascii.substr(0, static_cast<std::size_t>(width));
  return ascii;
}

// The first `width` characters of UTF-8 text of single-width characters.
std::string fit_utf8(const std::string &text, int width) {
  // Advances by whole characters, stepping over continuation bytes (10xxxxxx), because a cut
  // inside a three-byte Braille character would send broken UTF-8.
  std::size_t i = 0;
  for (int n = 0; i < text.size(); ++n) {
    if (n == width) return text.substr(0, i);
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text;
}

std::string repeat(const char *s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

void Tui::draw(const sim::OledPanel::Image &img, const TuiStatus &st) {
  winsize ws{};
  int rows = 24, cols = 80;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    cols = ws.ws_col;
  }
  // After a resize everything is drawn on a clear screen: what the old size left beyond the
  // new layout goes.
  std::string out = g_resized.exchange(false) ? "\x1b[2J\x1b[H" : "\x1b[H";
  int row = 1;
  auto line = [&](const std::string &text) {
    if (row > rows) return;
    // Erased first, then written: an erase after the text would take its last character when
    // it fills the row (the cursor stays on the last column).
    out += "\x1b[" + std::to_string(row) + ";1H\x1b[2K" + text + "\x1b[0m";
    ++row;
  };

  constexpr int kW = sim::OledPanel::kWidth;
  std::vector<std::string> cells;
  if (cols >= kW + 2) {
    for (int r = 0; r < sim::OledPanel::kHeight / 2; ++r) cells.push_back(panel_row_text(img, r));
  } else {
    cells = panel_braille(img);
  }
  const int inner = cols >= kW + 2 ? kW : kW / 2;
  if (cols >= inner + 2) {
    line("\x1b[2m\u250c" + repeat("\u2500", inner) + "\u2510");
    for (const auto &c : cells) line("\x1b[2m\u2502\x1b[0m\x1b[1m" + c + "\x1b[0;2m\u2502");
    line("\x1b[2m\u2514" + repeat("\u2500", inner) + "\u2518");
  } else {  // narrower than the Braille panel: as much of it as fits
    for (const auto &c : cells) line("\x1b[1m" + fit_utf8(c, cols));
  }

  char buf[256];
  std::string interval = "readout --";
  if (st.interval_ms > 0) {
    std::snprintf(buf, sizeof buf, "readout %.3f ms", st.interval_ms);
    interval = buf;
  }
  std::snprintf(buf, sizeof buf, " %s | %.3f s | %s | knob %d (%d %%)%s | panel %s | %s | %s", st.core.c_str(),
                st.sim_seconds, interval.c_str(), st.knob, st.knob * 100 / 1023, st.button_down ? " | button" : "",
                st.panel_on ? "on" : "off", st.variant.c_str(), st.speed.c_str());
  std::string status = buf;
  if (!st.stopped.empty()) status += " | STOPPED in " + st.stopped;
  if (!st.halted.empty()) status += " | " + st.halted;
  if (st.violations > 0) status += " | " + std::to_string(st.violations) + " violation(s)";
  status = fit(status, cols);
  status.resize(static_cast<std::size_t>(std::max(cols, 0)), ' ');
  line("\x1b[7m" + status);
  line("\x1b[2m" + fit(KeyDecoder::kStatusLine, cols));
  for (const auto &m : recent_messages_) line("\x1b[31m" + fit(m, cols));
  const int console_rows = rows - row;
  console_rows_ = std::max(console_rows, 1);
  // Scrolled back: the view stays where it is while output comes in below it.
  const int total = console_.screen_rows();
  if (scroll_back_ > 0) scroll_back_ = std::clamp(scroll_back_ + (total - last_total_), 0, std::max(total - console_rows, 0));
  last_total_ = total;
  const std::string head = scroll_back_ > 0 ? "-- serial console, " + std::to_string(scroll_back_) +
                                                  " rows back (PageDown or the wheel: newer; " + std::to_string(ConsoleBuffer::kKeepLines) +
                                                  " lines kept) "
                                            : "-- serial console (UART0, 115200 8-N-1; PageUp or the wheel: older) ";
  line("\x1b[2m" + fit(head + std::string(static_cast<std::size_t>(std::max(cols, 0)), '-'), cols));
  auto tail = console_.tail(console_rows + 1, cols, scroll_back_);
  for (const auto &t : tail) line(t);
  while (row <= rows) line("");
  ssize_t r = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)r;
}

}  // namespace linecam
