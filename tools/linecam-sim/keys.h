// The interactive screen's keys: what the user's terminal sends, decoded into the board's
// commands (command.h) and the bytes typed at the device.
//
// The board keys are Ctrl-P, Ctrl-R, Ctrl-C, Ctrl-] and the arrows: none of them is the prefix
// key of tmux (Ctrl-B) or of screen (Ctrl-A) in their default settings, which reach the
// device as bytes when the multiplexer lets them through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/linecam-sim/command.h"

namespace linecam {

class KeyDecoder {
 public:
  struct Key {
    // kScrollUp, kScrollDown: PageUp, PageDown, the console's scrollback (the screen's own);
    // kWheelUp, kWheelDown: the mouse wheel's step over it, kWheelRows rows.
    enum class Kind { kByte, kCommand, kQuit, kInterrupt, kScrollUp, kScrollDown, kWheelUp, kWheelDown };
    Kind kind = Kind::kByte;
    char byte = 0;    // kByte
    Command command;  // kCommand
  };
  static constexpr char kPressKey = 0x10;      // Ctrl-P
  static constexpr char kResetKey = 0x12;      // Ctrl-R
  static constexpr char kInterruptKey = 0x03;  // Ctrl-C: ends the run as SIGINT does (status 130)
  static constexpr char kQuitKey = 0x1D;       // Ctrl-]: ends the run (status 0)
  static constexpr int kWheelRows = 3;
  // The keys as --help lists them, and in one line for the status area (at most 80 columns).
  static const char *const kHelp;
  static const char *const kStatusLine;

  KeyDecoder();
  // Bytes from the terminal; an escape sequence cut at the end is kept for the next call.
  std::vector<Key> feed(std::string_view bytes);
  // A lone ESC held back from the last feed, given to the device now.
  std::vector<Key> flush();
  bool holding() const { return !held_.empty(); }

 private:
  std::string held_;
  Command press_, reset_, up_, down_, right_, left_;
};

}  // namespace linecam
