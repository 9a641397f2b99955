#include "tools/linecam-sim/tui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace linecam {

// ---- KeyDecoder ----

std::vector<KeyDecoder::Key> KeyDecoder::feed(std::string_view bytes) {
  std::string s = held_ + std::string(bytes);
  held_.clear();
  std::vector<Key> out;
  auto byte = [&](char c) { out.push_back({Key::Kind::kByte, c, 0}); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case 0x02: out.push_back({Key::Kind::kPress, 0, 0}); continue;   // Ctrl-B
      case 0x12: out.push_back({Key::Kind::kReset, 0, 0}); continue;   // Ctrl-R
      case 0x03:                                                      // Ctrl-C
      case 0x1D: out.push_back({Key::Kind::kQuit, 0, 0}); continue;   // Ctrl-]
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
    if (intro != '[' && intro != 'O') {
      byte(c);
      continue;
    }
    std::size_t j = i + 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    if (j == s.size()) {
      held_ = s.substr(i);
      break;
    }
    switch (s[j]) {
      case 'A': out.push_back({Key::Kind::kKnob, 0, kLargeStep}); break;
      case 'B': out.push_back({Key::Kind::kKnob, 0, -kLargeStep}); break;
      case 'C': out.push_back({Key::Kind::kKnob, 0, kSmallStep}); break;
      case 'D': out.push_back({Key::Kind::kKnob, 0, -kSmallStep}); break;
      default: break;  // other function keys do nothing
    }
    i = j;
  }
  return out;
}

std::vector<KeyDecoder::Key> KeyDecoder::flush() {
  std::vector<Key> out;
  if (held_ == "\x1b") out.push_back({Key::Kind::kByte, 0x1B, 0});
  held_.clear();
  return out;
}

// ---- ConsoleBuffer ----

void ConsoleBuffer::feed(std::string_view bytes) {
  for (char c : bytes) {
    auto uc = static_cast<unsigned char>(c);
    if (c == '\r') {
      col_ = 0;
    } else if (c == '\n') {
      lines_.emplace_back();
      if (lines_.size() > kKeepLines) lines_.pop_front();
    } else if (c == '\t') {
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

std::vector<std::string> ConsoleBuffer::tail(int rows, int width) const {
  std::vector<std::string> out;
  if (rows <= 0 || width <= 0) return out;
  const auto w = static_cast<std::size_t>(width);
  for (auto it = lines_.rbegin(); it != lines_.rend() && static_cast<int>(out.size()) < rows; ++it) {
    // Trailing blanks are invisible; without them a chart row does not wrap into an empty row.
    const std::size_t len = it->find_last_not_of(' ') == std::string::npos ? 0 : it->find_last_not_of(' ') + 1;
    std::vector<std::string> pieces;
    if (len == 0) pieces.emplace_back();
    for (std::size_t p = 0; p < len; p += w) pieces.push_back(it->substr(p, std::min(w, len - p)));
    for (auto pit = pieces.rbegin(); pit != pieces.rend() && static_cast<int>(out.size()) < rows; ++pit) {
      out.push_back(*pit);
    }
  }
  return {out.rbegin(), out.rend()};
}

// ---- Tui ----

Tui::Tui() {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    throw std::runtime_error("the interactive mode needs a terminal on standard input and output");
  }
  raw_ = std::make_unique<RawTerminal>(STDIN_FILENO, "\x1b[?1049h\x1b[?25l\x1b[2J", "\x1b[0m\x1b[?25h\x1b[?1049l");
}

Tui::~Tui() = default;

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

void Tui::message(const std::string &m) {
  all_messages_.push_back(m);
  recent_messages_.push_back(m);
  if (recent_messages_.size() > 3) recent_messages_.pop_front();
}

namespace {

std::string fit(const std::string &ascii, int width) {
  if (width <= 0) return {};
  if (static_cast<int>(ascii.size()) > width) return ascii.substr(0, static_cast<std::size_t>(width));
  return ascii;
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
  constexpr int kW = sim::OledPanel::kWidth;
  const bool framed = cols >= kW + 2;
  const int shown = std::min(kW, framed ? kW : cols);
  std::string out = "\x1b[H";
  int row = 1;
  auto line = [&](const std::string &text) {
    if (row > rows) return;
    out += "\x1b[" + std::to_string(row) + ";1H" + text + "\x1b[0m\x1b[K";
    ++row;
  };

  if (framed) line("\x1b[2m\u250c" + repeat("\u2500", kW) + "\u2510");
  for (int r = 0; r < sim::OledPanel::kHeight / 2; ++r) {
    std::string cells;
    for (int x = 0; x < shown; ++x) {
      bool up = img[2 * r][x], down = img[2 * r + 1][x];
      cells += up && down ? "\u2588" : up ? "\u2580" : down ? "\u2584" : " ";
    }
    line(framed ? "\x1b[2m\u2502\x1b[0m\x1b[1m" + cells + "\x1b[0;2m\u2502" : cells);
  }
  if (framed) line("\x1b[2m\u2514" + repeat("\u2500", kW) + "\u2518");

  char buf[256];
  std::string interval = "readout --";
  if (st.interval_ms > 0) {
    std::snprintf(buf, sizeof buf, "readout %.3f ms (%.1f/s)", st.interval_ms, 1000.0 / st.interval_ms);
    interval = buf;
  }
  std::snprintf(buf, sizeof buf, " t %.3f s | %s | knob %d (%d %%)%s | panel %s | %s | %s", st.sim_seconds,
                interval.c_str(), st.knob, st.knob * 100 / 1023, st.button_down ? " | button down" : "",
                st.panel_on ? "on" : "off", st.variant.c_str(), st.speed.c_str());
  std::string status = buf;
  if (!st.stopped.empty()) status += " | STOPPED in " + st.stopped;
  if (st.violations > 0) status += " | " + std::to_string(st.violations) + " violation(s)";
  status = fit(status, cols);
  status.resize(static_cast<std::size_t>(std::max(cols, 0)), ' ');
  line("\x1b[7m" + status);
  line("\x1b[2m" + fit(" Ctrl-B press   Left/Right knob -/+10   Down/Up knob -/+100   Ctrl-R reset   Ctrl-C quit   "
                       "(other keys go to the device; ENTER sends CR)",
                       cols));
  for (const auto &m : recent_messages_) line("\x1b[31m" + fit(m, cols));
  line("\x1b[2m" + fit("-- serial console (UART0, 115200 8-N-1) " + std::string(static_cast<std::size_t>(std::max(cols, 0)), '-'), cols));
  const int console_rows = rows - row + 1;
  auto tail = console_.tail(console_rows, cols);
  for (const auto &t : tail) line(t);
  while (row <= rows) line("");
  ssize_t r = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)r;
}

}  // namespace linecam
