// The interactive screen: the panel drawn with half blocks, a status line, the serial console
// beneath, and the keys that act on the board instead of being typed at the device.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/panel.h"
#include "tools/linecam-sim/terminal.h"

namespace linecam {

// Decodes what the user's terminal sends into keys: board keys and bytes for the device.
class KeyDecoder {
 public:
  struct Key {
    enum class Kind { kByte, kPress, kKnob, kReset, kQuit };
    Kind kind;
    char byte = 0;   // kByte
    int delta = 0;   // kKnob
  };
  static constexpr int kSmallStep = 10;
  static constexpr int kLargeStep = 100;

  // Bytes from the terminal; an escape sequence cut at the end is kept for the next call.
  std::vector<Key> feed(std::string_view bytes);
  // A lone ESC held back from the last feed, given to the device now.
  std::vector<Key> flush();
  bool holding() const { return !held_.empty(); }

 private:
  std::string held_;
};

// A minimal terminal for the device's output: printable ASCII, CR, LF, TAB and backspace;
// other bytes are shown as a middle dot. Keeps the last lines.
class ConsoleBuffer {
 public:
  void feed(std::string_view bytes);
  // The last `rows` screen rows when lines wrap at `width` columns.
  std::vector<std::string> tail(int rows, int width) const;

 private:
  static constexpr std::size_t kKeepLines = 500;
  std::deque<std::string> lines_{std::string()};
  std::size_t col_ = 0;
};

struct TuiStatus {
  double sim_seconds = 0;
  double interval_ms = 0;  // 0: no two readouts seen recently
  int knob = 0;
  bool panel_on = false;
  std::string variant;
  std::string speed;
  bool button_down = false;
  std::string stopped;     // the handler the processor stopped in, or empty
  std::size_t violations = 0;
};

class Tui {
 public:
  Tui();   // raw mode, alternate screen, hidden cursor; throws if stdin/stdout is not a terminal
  ~Tui();
  Tui(const Tui &) = delete;
  Tui &operator=(const Tui &) = delete;

  std::vector<KeyDecoder::Key> read_keys();  // without blocking
  void serial(std::string_view bytes) { console_.feed(bytes); }
  void message(const std::string &m);
  void draw(const sim::OledPanel::Image &img, const TuiStatus &st);
  const std::vector<std::string> &messages() const { return all_messages_; }

 private:
  std::unique_ptr<RawTerminal> raw_;
  KeyDecoder keys_;
  ConsoleBuffer console_;
  std::deque<std::string> recent_messages_;
  std::vector<std::string> all_messages_;
};

}  // namespace linecam
