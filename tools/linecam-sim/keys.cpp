/*
 * Decodes terminal input into key events: board commands, typed bytes, scrolling and quitting.
 * feed() walks the bytes once and keeps an unfinished escape sequence in held_, which the next
 * feed() puts in front of its own input. When no more input follows, flush() settles what is held,
 * and holding() tells the caller that there is something to settle.
 */
#include "tools/linecam-sim/keys.h"

namespace linecam {

const char *const KeyDecoder::kHelp =
    "Interactive keys (not sent to the device; none is tmux's Ctrl-B or screen's Ctrl-A):\n"
    "  Ctrl-P            press the button (down, up 50 ms later)\n"
    "  Left / Right      knob down / up by 10 (about 1 %)\n"
    "  Down / Up         knob down / up by 100 (about 10 %)\n"
    "  Ctrl-R            reset the board\n"
    "  Ctrl-C            quit, as SIGINT does (exit status 130)\n"
    "  Ctrl-]            quit (exit status 0)\n"
    "  PageUp / PageDown the serial console's scrollback (the last 5000 lines); the\n"
    "                    mouse wheel scrolls it 3 lines a step\n"
    "  Everything else is typed at the device; ENTER sends CR.\n";
const char *const KeyDecoder::kStatusLine =
    " Keys: ^P press ^R reset ^C/^] quit  Left/Right/Down/Up knob  PgUp/PgDn/wheel";

// Each board key is a command in the vocabulary's words, as a person would type it.
KeyDecoder::KeyDecoder()
    : press_(parse_command("press")),
      reset_(parse_command("reset")),
      up_(parse_command("knob +100")),
      down_(parse_command("knob -100")),
      right_(parse_command("knob +10")),
      left_(parse_command("knob -10")) {}

std::vector<KeyDecoder::Key> KeyDecoder::feed(std::string_view bytes) {
  std::string s = held_ + std::string(bytes);
  held_.clear();
  std::vector<Key> out;
  auto byte = [&](char c) { out.push_back({Key::Kind::kByte, c, {}}); };
  auto command = [&](const Command &c) { out.push_back({Key::Kind::kCommand, 0, c}); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case kPressKey: command(press_); continue;
      case kResetKey: command(reset_); continue;
      case kInterruptKey: out.push_back({Key::Kind::kInterrupt, 0, {}}); continue;
      case kQuitKey: out.push_back({Key::Kind::kQuit, 0, {}}); continue;
      default: break;
    }
    if (c != 0x1B) {
      byte(c);
      continue;
    }
    if (i + 1 == s.size()) {  // maybe the start of a sequence: decide on the next feed
      held_ = s.substr(i);
      break;
    }
    const char intro = s[i + 1];
    // Not a sequence: ESC goes out alone and the next round looks at the byte after it, so ESC x
    // gives two bytes and ESC Ctrl-C still interrupts.
    if (intro != '[' && intro != 'O') {
      byte(c);
      continue;
    }
    // Skips the parameters up to the final byte, which alone selects an arrow: ESC [ 1 ; 5 C
    // counts as a plain Right.
    std::size_t j = i + 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    if (j == s.size()) {
      held_ = s.substr(i);
      break;
    }
    // The mouse: ESC [ < B ; X ; Y M (or m) with SGR coordinates, ESC [ M B X Y without; the
    // wheel is button 64 (up) and 65 (down), and the rest (clicks) does nothing.
    if (intro == '[' && (s[j] == 'M' || s[j] == 'm') && j > i + 2 && s[i + 2] == '<') {
      // For ESC [ < 64 ; 10 ; 5 M this is "64;10;5", and the part before the first semicolon is
      // the button.
      const std::string params = s.substr(i + 3, j - i - 3);
      const std::string button = params.substr(0, params.find(';'));
      if (button == "64") out.push_back({Key::Kind::kWheelUp, 0, {}});
      if (button == "65") out.push_back({Key::Kind::kWheelDown, 0, {}});
      i = j;
      continue;
    }
    if (intro == '[' && s[j] == 'M' && j == i + 2) {
      // Three raw bytes follow the M and can have any value, so they are waited for and skipped
      // together; otherwise they would be typed at the device.
      if (j + 3 >= s.size()) {
        held_ = s.substr(i);
        break;
      }
      // The button byte is sent with 32 added: 96 means 64, the wheel up.
      const int button = static_cast<unsigned char>(s[j + 1]) - 32;
      if (button == 64) out.push_back({Key::Kind::kWheelUp, 0, {}});
      if (button == 65) out.push_back({Key::Kind::kWheelDown, 0, {}});
      i = j + 3;
      continue;
    }
    if (s[j] == '~' && j == i + 3 && (s[i + 2] == '5' || s[i + 2] == '6')) {  // ESC [ 5 ~, ESC [ 6 ~
      out.push_back({s[i + 2] == '5' ? Key::Kind::kScrollUp : Key::Kind::kScrollDown, 0, {}});
      i = j;
      continue;
    }
    switch (s[j]) {
      case 'A': command(up_); break;
      case 'B': command(down_); break;
      case 'C': command(right_); break;
      case 'D': command(left_); break;
      default: break;  // other function keys do nothing
    }
    // Sequences without a meaning here are swallowed whole too, so their letters do not reach the
    // device.
    i = j;
  }
  return out;
}

std::vector<KeyDecoder::Key> KeyDecoder::flush() {
  std::vector<Key> out;
  // A longer unfinished sequence, such as ESC [, is dropped.
  if (held_ == "\x1b") out.push_back({Key::Kind::kByte, 0x1B, {}});
  held_.clear();
  return out;
}

}  // namespace linecam
