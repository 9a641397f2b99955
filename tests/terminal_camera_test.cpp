// The interactive camera as a person sees it in a terminal multiplexer: linecam-sim on the
// screen of a tmux session with its default settings (80 x 24, prefix Ctrl-B), keys sent with
// send-keys and the screen read back with capture-pane.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "tools/linecam-sim/tui.h"

namespace {

using linecam::test::slurp;
using linecam::test::TempDir;

std::string shell_quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// UTF-8 to code points.
std::u32string decode(const std::string &s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

using Pixels = std::vector<std::string>;  // 16 rows of 96 '#' or '.'

// The framed half-block picture that --panel T:- prints, back to pixels.
Pixels from_half_blocks(const std::vector<std::string> &framed_rows) {
  Pixels px;
  for (const auto &row : framed_rows) {
    std::string up, down;
    const std::u32string cps = decode(row);
    for (std::size_t i = 1; i + 1 < cps.size(); ++i) {
      const char32_t c = cps[i];
      up.push_back(c == U'\u2588' || c == U'\u2580' ? '#' : '.');
      down.push_back(c == U'\u2588' || c == U'\u2584' ? '#' : '.');
    }
    px.push_back(up);
    px.push_back(down);
  }
  return px;
}

// Framed Braille rows of the screen back to pixels.
Pixels from_braille(const std::vector<std::string> &framed_rows) {
  constexpr unsigned kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  Pixels px;
  for (const auto &row : framed_rows) {
    const std::u32string cps = decode(row);
    std::vector<std::string> four(4);
    for (std::size_t i = 1; i + 1 < cps.size(); ++i) {
      const unsigned dots = cps[i] >= 0x2800 && cps[i] <= 0x28FF ? static_cast<unsigned>(cps[i] - 0x2800) : 0;
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 2; ++c) four[static_cast<std::size_t>(r)].push_back((dots & kDot[r][c]) != 0 ? '#' : '.');
      }
    }
    px.insert(px.end(), four.begin(), four.end());
  }
  return px;
}

// A tmux server of its own with one session of the given size running `command`; the
// command's exit status lands in a file.
class Tmux {
 public:
  Tmux(const TempDir &dir, const std::string &command, int cols, int rows)
      : socket_(dir.file("tmux.sock")), status_file_(dir.file("status")) {
    const std::string wrapped = command + "; echo $? > " + shell_quoted(status_file_);
    started_ = std::system((tmux() + " new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                            " " + shell_quoted(wrapped))
                               .c_str()) == 0;
  }
  ~Tmux() { (void)std::system((tmux() + " kill-server >/dev/null 2>&1").c_str()); }
  Tmux(const Tmux &) = delete;
  Tmux &operator=(const Tmux &) = delete;

  bool started() const { return started_; }
  std::vector<std::string> screen() const { return lines_of(output_of(tmux() + " capture-pane -p -t 0 2>/dev/null")); }
  void keys(const std::string &keys) const { (void)std::system((tmux() + " send-keys -t 0 " + keys + " 2>/dev/null").c_str()); }
  void resize(int cols, int rows) const {
    (void)std::system((tmux() + " resize-window -t 0 -x " + std::to_string(cols) + " -y " + std::to_string(rows)).c_str());
  }
  // Polls the screen until `ok` holds (true) or 10 s have passed (false).
  bool wait_for(const std::function<bool(const std::vector<std::string> &)> &ok) const {
    for (int i = 0; i < 500; ++i) {
      if (ok(screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit status of the command, once it has ended; -1 after 10 s.
  int status() const {
    for (int i = 0; i < 500; ++i) {
      const std::string s = slurp(status_file_);
      if (!s.empty() && s.back() == '\n') return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  // -f /dev/null: tmux's default settings, whatever the user's configuration; -u: UTF-8.
  std::string tmux() const { return "tmux -u -f /dev/null -S " + shell_quoted(socket_); }
  std::string socket_, status_file_;
  bool started_ = false;
};

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string sim() { return LINECAM_SIM_PATH; }
std::string tool(const std::string &name) { return std::string(LINECAM_TOOLS_DIR) + "/" + name; }

bool contains(const std::vector<std::string> &screen, const std::string &text) {
  for (const auto &l : screen) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The rows between the panel's frame, from the screen's top.
std::vector<std::string> framed_rows(const std::vector<std::string> &screen) {
  std::vector<std::string> rows;
  for (std::size_t i = 1; i < screen.size() && screen[i].starts_with("\u2502"); ++i) rows.push_back(screen[i]);
  return rows;
}

TEST(TerminalCamera, BrailleShowsEveryPixel) {
  sim::OledPanel::Image img{};
  Pixels want(16, std::string(96, '.'));
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 96; ++x) {
      const bool lit = (x * 7 + y * 3) % 5 == 0 || x == 95 || y == 15;
      img[y][x] = lit;
      if (lit) want[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
    }
  }
  std::vector<std::string> rows;
  for (const auto &l : linecam::panel_braille(img)) {
    EXPECT_EQ(decode(l).size(), 48u);
    rows.push_back("|" + l + "|");
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(from_braille(rows), want);
}

TEST(TerminalCamera, EightyColumnsShowTheWholePanelAndTheKeysThenFollowAResize) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed (tools/dev/setup.sh test installs it)";
  TempDir d;
  // What the panel shows during the splash, from a batch run.
  const std::string batch = output_of(sim() + " --until 5s --panel 5s:- --quiet");
  std::vector<std::string> splash_rows;
  for (const auto &l : lines_of(batch)) {
    if (l.starts_with("\u2502")) splash_rows.push_back(l);
  }
  ASSERT_EQ(splash_rows.size(), 8u) << batch;
  const Pixels splash = from_half_blocks(splash_rows);

  Tmux t(d, sim() + " --speed 3", 80, 24);
  ASSERT_TRUE(t.started());
  // The whole panel in Braille within 80 columns (48 + frame), pixel for pixel the splash.
  Pixels shown;
  ASSERT_TRUE(t.wait_for([&](const std::vector<std::string> &s) {
    auto rows = framed_rows(s);
    if (rows.size() != 4) return false;
    shown = from_braille(rows);
    return shown == splash;
  })) << testing::PrintToString(t.screen());
  auto s = t.screen();
  EXPECT_EQ(decode(s[0]).size(), 50u) << s[0];
  EXPECT_TRUE(s[0].starts_with("\u250c") && s[0].ends_with("\u2510")) << s[0];
  // The keys are in the status area, and neither multiplexer's prefix is among them.
  EXPECT_TRUE(contains(s, linecam::KeyDecoder::kStatusLine)) << testing::PrintToString(s);
  for (char key : {linecam::KeyDecoder::kPressKey, linecam::KeyDecoder::kResetKey, linecam::KeyDecoder::kInterruptKey,
                   linecam::KeyDecoder::kQuitKey}) {
    EXPECT_NE(key, 0x01) << "screen's prefix";
    EXPECT_NE(key, 0x02) << "tmux's prefix";
  }

  // Knob up by 100 and a press: the new exposure is read out.
  ASSERT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, "readout 8.333 ms"); }));
  t.keys("Up C-p");
  EXPECT_TRUE(t.wait_for([](const auto &sc) {
    return contains(sc, "knob 176 (17 %)") && !contains(sc, "readout 8.333 ms") && contains(sc, "readout 1");
  })) << testing::PrintToString(t.screen());

  // Wider: half blocks, 98 columns framed; narrower again: Braille, and nothing of the wide
  // picture is left behind.
  t.resize(120, 30);
  EXPECT_TRUE(t.wait_for([](const auto &sc) {
    return framed_rows(sc).size() == 8 && decode(sc[0]).size() == 98 && decode(sc.back()).size() <= 120;
  })) << testing::PrintToString(t.screen());
  t.resize(80, 24);
  EXPECT_TRUE(t.wait_for([](const auto &sc) {
    if (framed_rows(sc).size() != 4 || decode(sc[0]).size() != 50) return false;
    for (const auto &l : sc) {
      for (const char *half : {"\u2580", "\u2584", "\u2588"}) {
        if (l.find(half) != std::string::npos) return false;
      }
    }
    return true;
  })) << testing::PrintToString(t.screen());

  t.keys("C-c");
  EXPECT_EQ(t.status(), 130);
}

// The status line names the core; PageUp goes back in the console past what the screen holds
// (the banner, scrolled off by dumps), PageDown comes back to the newest.
TEST(TerminalCamera, StatusNamesTheCoreAndPageUpShowsOlderConsoleLines) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed (tools/dev/setup.sh test installs it)";
  TempDir d;
  Tmux t(d, sim() + " --speed 3 --scene ramp", 130, 30);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, " host core | ") && contains(sc, "Brexovantur"); }))
      << testing::PrintToString(t.screen());
  for (int i = 0; i < 3; ++i) {
    t.keys("Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  ASSERT_TRUE(t.wait_for([](const auto &sc) { return !contains(sc, "Brexovantur"); })) << testing::PrintToString(t.screen());
  // The ramp's lowest chart row, stars from pixel 14 to 127, fits 130 columns: one row, unwrapped.
  bool whole_row = false;
  for (const auto &l : t.screen()) whole_row = whole_row || l.find(std::string(110, '*')) != std::string::npos;
  EXPECT_TRUE(whole_row) << testing::PrintToString(t.screen());
  for (int i = 0; i < 6 && !contains(t.screen(), "Brexovantur"); ++i) {
    t.keys("PPage");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, "Brexovantur") && contains(sc, "rows back (PageDown"); }))
      << testing::PrintToString(t.screen());
  for (int i = 0; i < 8; ++i) t.keys("NPage");
  EXPECT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, "the wheel: older") && !contains(sc, "Brexovantur"); }))
      << testing::PrintToString(t.screen());
  // The dump's number line, 128 values apart by TABs, is one row cut at the edge.
  bool number_line = false;
  for (const auto &l : t.screen()) number_line = number_line || (l.starts_with("0       ") && l.size() == 130 && l.back() == '>');
  EXPECT_TRUE(number_line) << testing::PrintToString(t.screen());
  // The mouse wheel (as a terminal reports it with SGR coordinates) scrolls 3 rows a step.
  for (int i = 0; i < 40 && !contains(t.screen(), "Brexovantur"); ++i) {
    t.keys("-l \"$(printf '\\033[<64;20;20M')\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, "Brexovantur") && contains(sc, "rows back"); }))
      << testing::PrintToString(t.screen());
  for (int i = 0; i < 60; ++i) t.keys("-l \"$(printf '\\033[<65;20;20M')\"");
  EXPECT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, "the wheel: older") && !contains(sc, "Brexovantur"); }))
      << testing::PrintToString(t.screen());
  t.keys("C-]");
  EXPECT_EQ(t.status(), 0);
}

TEST(TerminalCamera, QuitKeyEndsWithStatusZero) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed (tools/dev/setup.sh test installs it)";
  TempDir d;
  Tmux t(d, sim(), 80, 24);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for([](const auto &sc) { return contains(sc, "Keys: "); }));
  t.keys("C-]");
  EXPECT_EQ(t.status(), 0);
}

// Batch runs of more than a second on a terminal: a progress line on standard error while they
// run, gone when they end; none with --quiet. The soak's run is long enough (several seconds of
// wall time) to stay past the first second as the simulator gets faster.
TEST(TerminalCamera, BatchRunsShowProgressOnATerminalUnlessQuiet) {
  if (!have_tmux()) GTEST_SKIP() << "tmux not installed (tools/dev/setup.sh test installs it)";
  const struct {
    std::string command, target;
  } cases[] = {
      {sim() + " --until 3s --speed 2 >/dev/null", "of 3.0 s simulated"},
      {tool("linecam-soak") + " day --hours 0.1 --report /dev/null", "of 6.0 min simulated"},
  };
  for (const auto &c : cases) {
    for (const bool quiet : {false, true}) {
      TempDir d;
      Tmux t(d, c.command + (quiet ? " --quiet" : ""), 80, 24);
      ASSERT_TRUE(t.started());
      bool seen = false, left = false;
      std::string line;
      while (slurp(d.file("status")).empty()) {
        for (const auto &l : t.screen()) {
          if (l.find("simulated") == std::string::npos) continue;
          seen = true;
          line = l;
          left = left || (l.find(c.target) != std::string::npos && l.find("x real time, ") != std::string::npos &&
                          l.ends_with(" left"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(t.status(), 0) << c.command;
      EXPECT_EQ(seen, !quiet) << c.command << (quiet ? " --quiet" : "") << ": " << line;
      if (!quiet) {
        EXPECT_TRUE(left) << line;
      }
      EXPECT_FALSE(contains(t.screen(), "simulated")) << "the line stays after the end: " << c.command;
    }
  }
}

}  // namespace
