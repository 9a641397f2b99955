// The interactive screen: the panel, a status line with the keys, the serial console beneath,
// and the keys that act on the board instead of being typed at the device (keys.h).
//
// The panel is 96 x 16 pixels. A terminal of 98 columns or more shows it with half blocks
// (one character a pixel column, two pixel rows a line: 8 lines, framed 98 x 10); a narrower
// one, such as the usual 80 columns, with Braille patterns (2 x 4 pixels a character: 48 x 4,
// framed 50 x 6). Both show every pixel, and both keep the panel's proportions in a terminal
// font whose cells are twice as high as wide.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/parts/panel.h"
#include "tools/linecam-sim/keys.h"
#include "tools/linecam-sim/terminal.h"

namespace linecam {

// A minimal terminal for the device's output: printable ASCII, CR, LF, TAB and backspace;
// other bytes are shown as a middle dot. Keeps the last lines.
//
// A line is one screen row: whole when it fits the width, else cut at it with '>' in the
// last column, never wrapped. A dump's chart (8 rows of 128 characters) stays a chart, whole
// from 128 columns on; its number line (128 values apart by TABs, some 1,000 columns) shows
// its first values instead of a dozen rows of broken numbers.
class ConsoleBuffer {
 public:
  void feed(std::string_view bytes);
  // The last `rows` lines as screen rows `width` columns wide at most, ending `back` lines
  // above the newest (the scrollback).
  std::vector<std::string> tail(int rows, int width, int back = 0) const;
  // How many screen rows all the kept lines make.
  int screen_rows() const { return static_cast<int>(lines_.size()); }

  static constexpr std::size_t kKeepLines = 5000;

 private:
  std::deque<std::string> lines_{std::string()};
  std::size_t col_ = 0;
};

struct TuiStatus {
  std::string core;  // "host core", "arm core"
  double sim_seconds = 0;
  double interval_ms = 0;  // 0: no two readouts seen recently
  int knob = 0;
  bool panel_on = false;
  std::string variant;
  std::string speed;
  bool button_down = false;
  std::string stopped;     // the handler the processor stopped in, or empty
  std::string halted;      // "halted at 0x... (function)" while a debugger holds the board
  std::size_t violations = 0;
};

// The panel in Braille patterns: 4 lines of 48 characters (UTF-8, no line ends); pixel (x, y)
// is a dot of character x / 2 on line y / 4. Empty characters are spaces.
std::vector<std::string> panel_braille(const sim::OledPanel::Image &img);

class Tui {
 public:
  // Raw mode, alternate screen, hidden cursor, no line wrap; redraws in full when the terminal
  // is resized (SIGWINCH). Throws if stdin/stdout is not a terminal.
  Tui();
  ~Tui();
  Tui(const Tui &) = delete;
  Tui &operator=(const Tui &) = delete;

  std::vector<KeyDecoder::Key> read_keys();  // without blocking
  void serial(std::string_view bytes) { console_.feed(bytes); }
  void message(const std::string &m);
  void draw(const sim::OledPanel::Image &img, const TuiStatus &st);
  // The console's scrollback: `pages` screens of the console up (positive) or down; 0 at the
  // newest output, where it follows what comes in.
  void scroll(int pages);
  // The same by `rows` rows (the mouse wheel's steps).
  void scroll_rows(int rows);
  const std::vector<std::string> &messages() const { return all_messages_; }
  // The terminal changed size since the last draw: draw now.
  static bool resized();

 private:
  std::unique_ptr<RawTerminal> raw_;
  KeyDecoder keys_;
  ConsoleBuffer console_;
  int scroll_back_ = 0;   // console rows above the newest
  int console_rows_ = 10; // as last drawn
  int last_total_ = 0;    // the console's rows at the last draw
  std::deque<std::string> recent_messages_;
  std::vector<std::string> all_messages_;
};

}  // namespace linecam
