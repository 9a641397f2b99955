// linecam-sim as its users meet it: the real binary run with options, its files read back,
// its pseudo-terminal talked to; and the parsers and key handling it is built from.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/temp_dir.h"
#include "tools/lib/dump.h"
#include "tools/lib/terminal_lock.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/tui.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- running the binary ----

struct Result {
  // It stays -1 for a child ended by a signal too, so a test that expects 0 or any exit code fails
  // on a crash as well as on a timeout.
  int status = -1;  // exit status, or -1 if it was killed
  std::string out, err;
};

// Runs the simulator as a child process and gathers its two output streams in result_. The object
// owns the process and both read ends; whoever leaves a test early, as a failed ASSERT does, still
// gets the process killed and the pipes closed by the destructor.
class Child {
 public:
  explicit Child(const std::vector<std::string> &args) {
    // Index 0 is the read end and index 1 the write end. Separate pipes keep the console bytes on
    // standard output apart from the messages on standard error.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // With /dev/null as standard input the child can't take keys from the terminal the tests run
      // in, and isatty() is false there.
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      // execv wants an array of writable char pointers ending in nullptr. They point into `path`
      // and `copy`, so both strings must stay alive and unchanged until the call. If execv
      // returns, it failed: _exit(127) then ends the child at once, without running the test
      // program's exit handlers or flushing its buffered output a second time.
      std::vector<char *> argv;
      std::string path = LINECAM_SIM_PATH;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto &a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has given up its write ends by now. If it kept them, the pipes would never report
    // end of file after the child's exit.
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // Once the child has been waited for, the system may give its process number to another
    // process, so a reaped child must not be signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // A copy would kill the same process and close the same descriptors a second time.
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Reads standard output until it holds a full line, or the deadline passes.
  std::string first_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result_.out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) pump(50ms);
    // The bytes stay in result_.out, so a later wait() still returns the whole output, this line
    // included. An empty string means that no full line came in time.
    auto nl = result_.out.find('\n');
    return nl == std::string::npos ? std::string() : result_.out.substr(0, nl);
  }
  // Only sends the signal. The caller goes on to wait(), which collects the exit status.
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the exit; kills the child if it takes longer than `limit`.
  Result wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Reading has to go on while waiting: a pipe holds a limited amount, and a child that fills
      // it blocks in its write and would never exit.
      pump(20ms);
      int st = 0;
      // WNOHANG makes this a poll: it gives 0 while the child runs, so the loop can get back to
      // the pipes and the deadline.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        // What the child wrote between the last pump and its exit is still in the pipes. Empty
        // them before returning, or the end of the output would be lost now and then.
        while (pump(0ms)) {
        }
        result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return result_;
      }
      // Tested after waitpid, so a child that has already finished counts as finished even when
      // the limit has just passed.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        result_.status = -1;
        // The note goes into the error text because describe() prints that, which tells a timeout
        // from a crash when both give status -1.
        result_.err += "\n[killed: did not finish in time]";
        return result_;
      }
    }
  }

 private:
  // Waits up to `wait` for either stream and does at most one read from each. True means that
  // bytes were added; a timeout, a failed poll and end of file on both all give false, which is
  // what ends the draining loop in wait().
  bool pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
    bool any = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A closed write end may be reported as POLLHUP without POLLIN. The read then returns the
      // bytes left over, or 0 at the end of the stream, which adds nothing.
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Set as soon as waitpid has collected the child; from then on pid_ must not be used for
  // signals.
  bool reaped_ = false;
  Result result_;
};

// One whole run from start to exit. The limit is wall-clock time, unlike --until, which counts
// simulated time.
Result run_sim(const std::vector<std::string> &args, std::chrono::milliseconds limit = 120s) {
  Child c(args);
  return c.wait(limit);
}

// Text for failed expectations. Standard output is left out; tests that need it print it
// themselves.
std::string describe(const Result &r) { return "status " + std::to_string(r.status) + "\nstderr:\n" + r.err; }

using linecam::test::slurp;
using linecam::test::TempDir;

// ---- what the device sends, built independently of the firmware ----

using Frame = std::array<int, 128>;

// Compared byte for byte, so the carriage returns and the two empty lines in front are part of the
// expected output.
const std::string kBanner = "\r\n\r\nBrexovantur Test Program";
const std::string kPrompt = "\r\nPress ENTER to display most recent data from the buffer.\r\n";

// The reply to ENTER: the 128 values separated by tabs, an empty line, then a chart of eight rows
// with one character per pixel, highest row first. Rows keep their trailing spaces, so each is 128
// characters plus CR LF.
std::string expected_dump(const Frame &f) {
  std::string s = std::to_string(f[0]);
  for (std::size_t i = 1; i < f.size(); ++i) s += "\t" + std::to_string(f[i]);
  s += "\r\n\r\n";
  for (int row = 8; row >= 1; --row) {
    // Integer division: row 8 gives 8184 / 9 = 909 and row 1 gives 1023 / 9 = 113. The comparison
    // below is strict, so 909 leaves the top row blank and 910 marks it, and 113 against 114 does
    // the same in the bottom row.
    const int threshold = row * 1023 / 9;
    for (int v : f) s.push_back(v > threshold ? '*' : ' ');
    s += "\r\n";
  }
  return s;
}

// A frame that crosses every chart threshold, with the values on either side of two of them.
Frame test_frame() {
  Frame f{};
  // The multiples of 37 wrap at 1024, so they stay in the range 0 to 1023 and neighbours differ:
  // pixel 6 is 222, pixel 27 is 999 and pixel 28 wraps to 12. A swapped or shifted pixel therefore
  // shows up in the dump.
  for (int i = 0; i < 128; ++i) f[static_cast<std::size_t>(i)] = (i * 37) % 1024;
  f[0] = 0;
  f[1] = 113;
  f[2] = 114;
  f[3] = 909;
  f[4] = 910;
  f[5] = 1023;
  return f;
}

// The text of a --frame file. `sep` goes between values only, and the line ends in a newline; the
// tests pass a space, a comma and a tab to cover the separators through the binary as well.
std::string frame_text(const Frame &f, const char *sep) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? sep : "") + std::to_string(f[i]);
  return s + "\n";
}

// ---- panel images ----

using Pixels = std::vector<std::vector<bool>>;  // [y][x], true = lit

// Reads both kinds of PBM, plain (P1) and raw (P4), going by the magic number and not the file's
// name. PBM writes black as 1, so a lit pixel is a 0 in either kind.
Pixels read_pbm(const std::string &path) {
  std::string data = slurp(path);
  std::istringstream in(data);
  std::string magic;
  in >> magic;
  // Steps over white space and comment lines, which may stand between the header's fields. It
  // isn't called after the height: in a raw file it would swallow raster bytes that happen to look
  // like white space or '#'.
  auto skip = [&] {
    for (;;) {
      in >> std::ws;
      if (in.peek() != '#') return;
      std::string line;
      std::getline(in, line);
    }
  };
  skip();
  int w = 0, h = 0;
  in >> w;
  skip();
  in >> h;
  Pixels px(static_cast<std::size_t>(h), std::vector<bool>(static_cast<std::size_t>(w)));
  if (magic == "P1") {
    for (auto &row : px) {
      for (std::size_t x = 0; x < row.size(); ++x) {
        // Extraction into a char skips white space, so digits may stand next to each other or
        // apart, and line breaks don't matter.
        char c;
        in >> c;
        row[x] = c == '0';  // white: lit
      }
    }
  } else if (magic == "P4") {
    in.get();  // the single white-space character before the raster
    for (auto &row : px) {
      // Eight pixels to a byte, the leftmost in the highest bit. Each row starts on a new byte, so
      // a row of 96 pixels takes 12 bytes, and the inner loop's second condition leaves out the
      // padding bits of a width that is no multiple of 8.
      for (std::size_t x = 0; x < row.size(); x += 8) {
        auto byte = static_cast<unsigned char>(in.get());
        for (std::size_t b = 0; b < 8 && x + b < row.size(); ++b) row[x + b] = (byte & (0x80u >> b)) == 0;
      }
    }
  } else {
    ADD_FAILURE() << path << ": not a PBM file (magic " << magic << ")";
  }
  return px;
}

// Reads an enlarged picture and shrinks it back to one entry per panel pixel, so the result can be
// compared with read_pbm's directly. `scale` must be the value given to --scale.
Pixels read_png(const std::string &path, int scale) {
  png_image image;
  // libpng's simplified interface asks for a cleared structure with the version filled in before
  // the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return {};
  }
  // Whatever the file's own colour type is, libpng converts it to one byte of grey per pixel, so
  // the buffer is width times height bytes with no gaps between rows.
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> buf(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr);
  const int w = static_cast<int>(image.width) / scale, h = static_cast<int>(image.height) / scale;
  Pixels px(static_cast<std::size_t>(h), std::vector<bool>(static_cast<std::size_t>(w)));
  for (int y = 0; y < static_cast<int>(image.height); ++y) {
    for (int x = 0; x < static_cast<int>(image.width); ++x) {
      // The middle of the range separates lit from dark, so the test doesn't depend on the exact
      // grey levels written.
      bool lit = buf[static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)] > 127;
      // Every pixel of a scaled block must agree with the block's first pixel.
      if (y % scale == 0 && x % scale == 0) {
        px[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)] = lit;
      } else if (lit != px[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)]) {
        ADD_FAILURE() << path << ": scaled pixel (" << x << ", " << y << ") differs from its block";
        return px;
      }
    }
  }
  return px;
}

// Counts lit pixels in a half-open rectangle. The indexes aren't checked, so the rectangle must
// lie inside the picture.
int lit_in(const Pixels &px, int x0, int x1, int y0, int y1) {  // [x0, x1) x [y0, y1)
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += px[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] ? 1 : 0;
  }
  return n;
}

// ---- value-change dumps ----

struct Vcd {
  // The text up to and including the $enddefinitions line, kept for checks on the timescale and
  // for failure messages.
  std::string header;
  std::map<std::string, std::string> name_of;  // identifier code -> signal name
  std::map<std::string, int> width_of;         // signal name -> bits
  struct Change {
    std::uint64_t t;
    std::string signal, value;
  };
  // In file order. Several entries may share a time, and then their order matters to whoever
  // replays them.
  std::vector<Change> changes;
  // False once a time stamp repeats or goes back. Equal stamps count as an error too, since
  // changes at one time belong under one stamp.
  bool times_increase = true;
};

// A small reader for the parts of the format that the tests need. Up to $enddefinitions each line
// is a declaration; after that a line is a time stamp, a vector or a single-bit value, and a
// change takes the last time stamp seen.
Vcd read_vcd(const std::string &path) {
  Vcd v;
  std::ifstream in(path);
  std::string line;
  bool defs = true;
  std::uint64_t t = 0;
  bool have_time = false;
  while (std::getline(in, line)) {
    if (defs) {
      v.header += line + "\n";
      std::istringstream ls(line);
      std::string kw, type, width, code, name;
      ls >> kw;
      if (kw == "$var") {
        // A line such as "$var wire 8 # I2C $end" splits into type, width, code and name. Later
        // lines carry only the code, so the name has to be stored under it.
        ls >> type >> width >> code >> name;
        v.name_of[code] = name;
        v.width_of[name] = std::stoi(width);
      }
      if (kw == "$enddefinitions") defs = false;
      continue;
    }
    // $dumpvars and its $end are skipped, but the values between them are read like any others.
    // They become changes at the current time, which gives each signal its starting value.
    if (line.empty() || line[0] == '$') continue;
    if (line[0] == '#') {
      std::uint64_t nt = std::stoull(line.substr(1));
      if (have_time && nt <= t) v.times_increase = false;
      t = nt;
      have_time = true;
    } else if (line[0] == 'b') {
      // A vector is written as "b01000001 #": the digits run from position 1 to the space, and the
      // code follows it. A single bit has no space, as in "1!", so its value is the first
      // character and its code the rest.
      auto sp = line.find(' ');
      v.changes.push_back({t, v.name_of[line.substr(sp + 1)], line.substr(1, sp - 1)});
    } else {
      v.changes.push_back({t, v.name_of[line.substr(1)], line.substr(0, 1)});
    }
  }
  return v;
}

// The times at which a wire goes from 0 to 1. Starting from "x" keeps a wire that is high at the
// start of the dump from counting as a rise.
std::vector<std::uint64_t> rises(const Vcd &v, const std::string &wire) {
  std::vector<std::uint64_t> out;
  std::string last = "x";
  for (const auto &c : v.changes) {
    if (c.signal != wire) continue;
    if (c.value == "1" && last == "0") out.push_back(c.t);
    last = c.value;
  }
  return out;
}

// Turns the values of a vector signal into the bytes they stand for, in order: "01000001" becomes
// 'A'. Values with x or z digits carry no byte and are passed over.
std::string bytes_of(const Vcd &v, const std::string &vec) {
  std::string out;
  for (const auto &c : v.changes) {
    if (c.signal == vec && c.value.find_first_not_of("01") == std::string::npos) {
      out.push_back(static_cast<char>(std::stoi(c.value, nullptr, 2)));
    }
  }
  return out;
}

// =================================================================================
// Options and parsers
// =================================================================================

TEST(RunnerOptions, TimesInSecondsOrWithAUnit) {
  struct Case {
    const char *text;
    sim::Time want;
  } cases[] = {
      {"10.45", 10450 * sim::kMillisecond}, {"250ms", 250 * sim::kMillisecond}, {"2s", 2 * sim::kSecond},
      {"1500us", 1500 * sim::kMicrosecond}, {"20ns", 20 * sim::kNanosecond},   {"1.5min", 90 * sim::kSecond},
      {"0", 0},                             {".5", 500 * sim::kMillisecond},   {"0.000000000001", 1},
      {"310", 310 * sim::kSecond},
  };
  // The case "0.000000000001" expects 1, so a count of simulated time is a picosecond and the
  // parser has to keep all twelve decimals.
  for (const auto &c : cases) EXPECT_EQ(linecam::parse_time(c.text, "--until"), c.want) << c.text;
}

TEST(RunnerOptions, BadTimesNameTheText) {
  // The last text is well formed but too large: about 6e15 seconds would be 6e27 picoseconds, far
  // beyond a 64-bit count.
  for (const char *text : {"", "abc", "10x", "-1", "1.2.3", "5 ms", "ms", ".", "2 s", "1e3", "99999999999999min"}) {
    try {
      linecam::parse_time(text, "--until");
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const linecam::UsageError &e) {
      EXPECT_NE(std::string(e.what()).find("--until"), std::string::npos) << e.what();
      // The quotes matter for the empty text: the message must then contain '', where a search for
      // the bare text would succeed in any message.
      EXPECT_NE(std::string(e.what()).find("'" + std::string(text) + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(RunnerOptions, TypedTextEscapes) {
  struct Case {
    const char *text, *want;
  } cases[] = {
      {R"(\r)", "\r"},       {R"(a\nb)", "a\nb"}, {R"(\t)", "\t"},     {R"(\\r)", "\\r"},
      {R"(\x41\x0d)", "A\r"}, {R"(\xfF)", "\xff"}, {"plain", "plain"},
  };
  for (const auto &c : cases) EXPECT_EQ(linecam::parse_escapes(c.text), c.want) << c.text;
  // Kept out of the table because a C string ends at its first zero byte; the expected result is
  // one character long, not empty.
  EXPECT_EQ(linecam::parse_escapes(R"(\x00)"), std::string(1, '\0'));
  for (const char *bad : {R"(\q)", R"(\x4)", R"(\xZZ)", "\\"}) {
    EXPECT_THROW(linecam::parse_escapes(bad), linecam::UsageError) << bad;
  }
}

TEST(RunnerOptions, FrameSeparatorsMayMix) {
  std::string text = "1, 2,3\t4\n5";
  // Odd numbers get a space in front and even ones a comma, so the text holds exactly 128 values
  // with four separators in use. The last one is 1023, the top of the range, in place of 128.
  for (int i = 6; i <= 128; ++i) text += (i % 2 ? " " : ",") + std::to_string(i == 128 ? 1023 : i);
  auto f = linecam::parse_frame(text, "f");
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[4], 5);
  EXPECT_EQ(f[127], 1023);
}

TEST(RunnerOptions, SpeedDefaultsFollowUntil) {
  using linecam::Options;
  // A run with an end goes as fast as it can, while one without an end keeps pace with real time.
  // An explicit --speed wins over both, and --until is accepted with a space or with an equals
  // sign.
  EXPECT_EQ(linecam::parse_options({"--until", "1s"}).speed, Options::Speed::kMax);
  EXPECT_EQ(linecam::parse_options({}).speed, Options::Speed::kRealtime);
  auto o = linecam::parse_options({"--until=1s", "--speed", "2.5x"});
  EXPECT_EQ(o.speed, Options::Speed::kFactor);
  EXPECT_DOUBLE_EQ(o.factor, 2.5);
}

TEST(RunnerOptions, ActionsAreOrderedByTime) {
  auto o = linecam::parse_options({"--at", "2s:press", "--at", "1s:knob:300", "--at", "1s:type:\\r", "--at", "0.5s:reset"});
  ASSERT_EQ(o.actions.size(), 4u);
  EXPECT_EQ(o.actions[0].command.kind, linecam::Command::Kind::kReset);
  EXPECT_EQ(o.actions[1].command.kind, linecam::Command::Kind::kKnob);  // same time: in the order given
  EXPECT_EQ(o.actions[1].command.knob, 300);
  EXPECT_EQ(o.actions[2].command.text, "\r");
  EXPECT_EQ(o.actions[3].at, 2 * sim::kSecond);
}

// =================================================================================
// The interactive screen's pieces
// =================================================================================

TEST(RunnerKeys, BoardKeysAreNotTyped) {
  using Kind = linecam::KeyDecoder::Key::Kind;
  struct Case {
    std::vector<std::string> feeds;  // separate reads from the terminal
    std::vector<std::pair<Kind, std::string>> want;  // (kind, the byte or the command as spelled)
  } cases[] = {
      {{"\x10"}, {{Kind::kCommand, "press"}}},                     // Ctrl-P
      {{"\x02\x01"}, {{Kind::kByte, "\x02"}, {Kind::kByte, "\x01"}}},  // tmux's and screen's prefixes

      {{"\x1b[A", "\x1b[B"}, {{Kind::kCommand, "knob +100"}, {Kind::kCommand, "knob -100"}}},
      {{"\x1b[C\x1b[D"}, {{Kind::kCommand, "knob +10"}, {Kind::kCommand, "knob -10"}}},
      {{"\x1bOA"}, {{Kind::kCommand, "knob +100"}}},                // application cursor mode
      {{"\x1b", "[C"}, {{Kind::kCommand, "knob +10"}}},             // a sequence split across reads
      {{"\x1b[1;5C"}, {{Kind::kCommand, "knob +10"}}},              // with modifiers
      {{"a\r"}, {{Kind::kByte, "a"}, {Kind::kByte, "\r"}}},
      {{"\x12"}, {{Kind::kCommand, "reset"}}},
      {{"x\x03"}, {{Kind::kByte, "x"}, {Kind::kInterrupt, ""}}},
      {{"\x1d"}, {{Kind::kQuit, ""}}},
      {{"\x1b[15~"}, {}},                                            // F5: nothing
      {{"\x1b[5~", "\x1b[6~"}, {{Kind::kScrollUp, ""}, {Kind::kScrollDown, ""}}},  // PageUp, PageDown
      {{"\x1b[5;5~"}, {}},                                           // Ctrl-PageUp: nothing
      {{"\x1bx"}, {{Kind::kByte, "\x1b"}, {Kind::kByte, "x"}}},      // not a sequence
      // The mouse wheel, SGR and the older encoding; a click and its release do nothing.
      {{"\x1b[<64;10;5M", "\x1b[<65;10;5M"}, {{Kind::kWheelUp, ""}, {Kind::kWheelDown, ""}}},
      {{"\x1b[<0;3;4M\x1b[<0;3;4m"}, {}},
      {{"\x1b[<6", "5;1;1M"}, {{Kind::kWheelDown, ""}}},
      {{"\x1b[M`!!", "\x1b[Ma!!"}, {{Kind::kWheelUp, ""}, {Kind::kWheelDown, ""}}},
      {{"\x1b[M", "`!!x"}, {{Kind::kWheelUp, ""}, {Kind::kByte, "x"}}},
      {{"\x1b[M !!"}, {}},
  };
  for (const auto &c : cases) {
    linecam::KeyDecoder d;
    std::vector<linecam::KeyDecoder::Key> got;
    for (const auto &f : c.feeds) {
      auto k = d.feed(f);
      got.insert(got.end(), k.begin(), k.end());
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.feeds[0];
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].first) << c.feeds[0] << " key " << i;
      const std::string v = got[i].kind == Kind::kCommand ? linecam::spell(got[i].command)
                            : got[i].kind == Kind::kByte  ? std::string(1, got[i].byte)
                                                          : "";
      EXPECT_EQ(v, c.want[i].second) << c.feeds[0] << " key " << i;
    }
  }
}

// The console's scrollback: rows counted from the newest, a line one row whatever its
// length, and a view that goes no further back than kept.
TEST(RunnerConsole, ScrollbackEndsRowsAboveTheNewest) {
  linecam::ConsoleBuffer c;
  for (int i = 1; i <= 20; ++i) c.feed(std::to_string(i) + (i < 20 ? "\r\n" : ""));
  EXPECT_EQ(c.tail(3, 80), (std::vector<std::string>{"18", "19", "20"}));
  EXPECT_EQ(c.tail(3, 80, 5), (std::vector<std::string>{"13", "14", "15"}));
  EXPECT_EQ(c.tail(3, 80, 18), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(c.tail(3, 80, 40).empty());
  c.feed("\r\n" + std::string(128, '*'));
  EXPECT_EQ(c.tail(1, 128), (std::vector<std::string>{std::string(128, '*')}));
  EXPECT_EQ(c.tail(2, 100), (std::vector<std::string>{"20", std::string(99, '*') + ">"}));
  EXPECT_EQ(c.tail(1, 100, 1), (std::vector<std::string>{"20"}));
  EXPECT_EQ(c.screen_rows(), 21);
}

TEST(RunnerKeys, LoneEscapeReachesTheDevice) {
  linecam::KeyDecoder d;
  // On its own, ESC may be the start of an arrow key, so feed() returns nothing and holding()
  // tells the caller that a byte is waiting. flush() then gives it up as a plain byte once no more
  // input is expected.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.holding());
  auto k = d.flush();
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].byte, 0x1b);
}

TEST(RunnerConsole, LinesTabsAndCuts) {
  linecam::ConsoleBuffer c;
  c.feed("\r\n\r\nBanner\r\n1\t22\t3\r\nabcdefghij");
  EXPECT_EQ(c.tail(3, 80), (std::vector<std::string>{"Banner", "1       22      3", "abcdefghij"}));
  // A line longer than the screen is cut, marked, never wrapped into more rows.
  EXPECT_EQ(c.tail(2, 4), (std::vector<std::string>{"1  >", "abc>"}));
  EXPECT_EQ(c.tail(1, 10), (std::vector<std::string>{"abcdefghij"}));
  c.feed("\rXY");  // CR returns to the start of the line: overwrite
  EXPECT_EQ(c.tail(1, 80), (std::vector<std::string>{"XYcdefghij"}));
}

// A whole dump on a 130-column screen: the chart's rows whole, one row each, the number line
// one row cut; the screen rows are the dump's lines.
TEST(RunnerConsole, ADumpIsUnwrappedWhereItFits) {
  linecam::grab::Frame f{};
  for (int k = 0; k < 128; ++k) f[k] = static_cast<std::uint16_t>(k * 8);
  linecam::ConsoleBuffer c;
  c.feed("\r\n" + linecam::grab::format_dump(f));
  const auto rows = c.tail(100, 130);
  ASSERT_EQ(rows.size(), 12u);  // the line before, the number line, a blank one, 8 chart rows, the next line
  EXPECT_EQ(rows[1].substr(0, 16), "0       8       ");
  EXPECT_EQ(rows[1].size(), 130u);
  EXPECT_EQ(rows[1].back(), '>');
  for (int r = 3; r < 11; ++r) EXPECT_LE(rows[r].size(), 128u) << r;
  EXPECT_EQ(rows[3].find('*'), 114u);   // the top row: samples above 909
  EXPECT_EQ(rows[10].find('*'), 15u);   // the bottom row: above 113
}

// =================================================================================
// Exit statuses, from the run loop itself (a fault is provoked by switching a clock off)
// =================================================================================

TEST(RunnerStatus, FaultStopAndViolationsAreReportedWithTheirTime) {
  struct Case {
    const char *name;
    std::function<void(sim::Board &)> inject;
    int status;
    std::vector<std::string> words;
  } cases[] = {
      {"clean run", [](sim::Board &) {}, linecam::kExitOk, {}},
      {"violation",
       [](sim::Board &b) {
         b.at(300 * sim::kMillisecond, [&b] { b.violations().report(b.now(), "test", "a broken rule"); });
       },
       linecam::kExitViolation,
       {"violation at 0.300000000 s", "a broken rule"}},
      {"fault stop",
       [](sim::Board &b) {
         // GPIO port clocks off: the next readout's pin write is a bus fault.
         b.at(300 * sim::kMillisecond, [&b] { b.sysctl().write(0x108, 0); });
       },
       linecam::kExitStopped,
       {"stopped at 0.3", "HardFault_Handler"}},
  };
  // The batch runs end at 600 ms and the trouble is injected at 300 ms, so it always falls inside
  // the run.
  for (const auto &c : cases) {
    auto o = linecam::parse_options({"--until", "600ms", "--quiet"});
    // Declared outside the block because the sink holds a reference to it. The runner is destroyed
    // at the end of the block, before the messages are put together, so the sink can't be called
    // on a dead vector.
    std::vector<std::string> msgs;
    int status;
    {
      linecam::Runner r(o, linecam::Runner::Mode::kBatch);
      r.set_message_sink([&](const std::string &m) { msgs.push_back(m); });
      // The injected events must be scheduled on the board before run(), which doesn't return
      // until the run is over.
      c.inject(r.board());
      status = r.run();
    }
    std::string all;
    for (const auto &m : msgs) all += m + "\n";
    EXPECT_EQ(status, c.status) << c.name << "\n" << all;
    // For the fault only "stopped at 0.3" is expected: the clock goes off at 300 ms, but the fault
    // waits for the next pin write, which comes a little later.
    for (const auto &w : c.words) EXPECT_NE(all.find(w), std::string::npos) << c.name << ": no '" << w << "' in\n" << all;
  }
}

// A panel image a debugger's monitor asks for while the run goes on (`panel FILE`) is checked
// against the run's registry: not over an input, not over an output; elsewhere it is written.
TEST(RunnerFiles, TheMonitorsPanelReplacesNoFileOfTheRun) {
  TempDir d;
  std::string frame;
  for (int i = 0; i < 128; ++i) frame += "100\n";
  // Named as images, so that only the registry can refuse them.
  const std::string in = d.write("frame.pbm", frame);
  const std::string log = d.file("serial.pbm");
  auto o = linecam::parse_options({"--until", "100ms", "--quiet", "--frame", in, "--serial-log", log});
  linecam::Runner r(o, linecam::Runner::Mode::kBatch);
  for (const std::string &taken : {in, log, d.file("./sub/../frame.pbm")}) {
    try {
      r.execute(linecam::Command::panel(taken));
      ADD_FAILURE() << taken << " was written";
    } catch (const linecam::CommandError &e) {
      EXPECT_NE(std::string(e.what()).find("name the same file"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(linecam::test::slurp(in), frame);
  EXPECT_NE(r.execute(linecam::Command::panel(d.file("p.png"))).find("written to"), std::string::npos);
  EXPECT_TRUE(fs::exists(d.file("p.png")));
}

// =================================================================================
// The binary
// =================================================================================

TEST(RunnerBinary, BadInputsAreRefusedNamingTheProblemBeforeRunning) {
  TempDir d;
  std::string f127, f1024;
  {
    Frame f = test_frame();
    std::string all = frame_text(f, " ");
    // Cutting at the last space removes the 128th value together with the newline, leaving 127.
    f127 = d.write("short.txt", all.substr(0, all.rfind(' ')));  // drop the last value
    // One above the largest allowed reading, 1023, with everything else in the frame valid.
    f[77] = 1024;
    f1024 = d.write("big.txt", frame_text(f, ","));
  }
  const std::string missing = d.file("no-such-frame.txt");
  const std::string plain_file = d.write("not-a-link", "keep me");
  struct Case {
    std::vector<std::string> args;
    std::string named;
    // The status for a usage error; a case names another one only where the failure is of a
    // different kind.
    int status = 2;
  } cases[] = {
      {{"--frame", f127}, "127 values"},
      {{"--frame", f1024}, "1024"},
      {{"--frame", missing}, missing},
      {{"--scene-file", missing}, missing},
      {{"--at", "1s:jump"}, "'jump'"},
      {{"--at", "1s:type:\\q"}, "\\q"},
      {{"--until", "5parsecs"}, "'5parsecs'"},
      {{"--at", "2x:press"}, "'2x'"},
      {{"--knob", "1024"}, "1024"},
      {{"--variant", "lcd"}, "'lcd'"},
      {{"--scene", "moon"}, "'moon'"},
      {{"--speed", "fast"}, "'fast'"},
      {{"--speed", "1e-20"}, "0.001..1000"},  // accepted once, and then run as fast as possible
      {{"--panel", "1s:shot.gif"}, "shot.gif"},
      {{"--until", "1s", "--panel", "2s:late.png"}, "late.png"},
      {{"--scale", "0"}, "--scale"},
      {{"--frobnicate"}, "--frobnicate"},
      {{"--vcd", d.file("no-dir/w.vcd")}, "no-dir", 5},  // an output that cannot be created
      {{"--pty", "--pty-link", plain_file}, plain_file},
      {{"--image", plain_file}, "--image: '" + plain_file + "'"},
      {{"--image", missing}, missing},
      {{"--core", "host", "--image", plain_file}, "needs --core arm"},
      {{"--core", "z80"}, "'z80'"},
  };
  // Each case asks for a serial log too. If the file is missing afterwards, the input was refused
  // before the run had begun to produce output.
  const std::string log = d.file("serial.log");
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--serial-log", log, "--quiet"});
    // Without an end a run keeps pace with real time and never finishes, so an input accepted by
    // mistake would cost the full 30 s. Cases that give their own --until keep it.
    if (std::find(args.begin(), args.end(), "--until") == args.end()) args.insert(args.end(), {"--until", "1s"});
    Result r = run_sim(args, 30s);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << "\n" << describe(r);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << "message does not name '" << c.named << "':\n" << r.err;
    EXPECT_FALSE(fs::exists(log)) << "the run started for " << c.args[0];
  }
  // This file was offered as a pseudo-terminal link and as an image. Neither may replace or
  // overwrite it.
  EXPECT_EQ(slurp(plain_file), "keep me");
}

TEST(RunnerBinary, UntilStopsAtTheGivenTime) {
  struct Case {
    const char *until, *reported;
  } cases[] = {{"250ms", "simulated 0.250 s"}, {"2s", "simulated 2.000 s"}, {"0.75", "simulated 0.750 s"},
               {"1500us", "simulated 0.002 s"}};
  // The figure is printed with three decimals, so 1500 us is reported rounded, as 0.002 s.
  for (const auto &c : cases) {
    Result r = run_sim({"--until", c.until, "--stats", "--quiet"});
    EXPECT_EQ(r.status, 0) << c.until << "\n" << describe(r);
    EXPECT_NE(r.err.find(c.reported), std::string::npos) << c.until << ":\n" << r.err;
  }
}

// A dump on a scripted ENTER, byte for byte, in the serial log and on standard output.
TEST(RunnerBinary, ScriptedDumpOfARawFrame) {
  TempDir d;
  const Frame f = test_frame();
  const std::string frame = d.write("frame.txt", frame_text(f, "\t"));
  // The prompt comes once after the banner and again after the dump. Comparing the whole log also
  // proves that nothing else is sent in between.
  const std::string want = kBanner + kPrompt + expected_dump(f) + kPrompt;
  for (bool quiet : {true, false}) {
    const std::string log = d.file(quiet ? "quiet.log" : "loud.log");
    std::vector<std::string> args = {"--frame", frame, "--at", "1s:type:\\r", "--until", "1.5s", "--serial-log", log};
    if (quiet) args.push_back("--quiet");
    Result r = run_sim(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(slurp(log), want);
    // Without --quiet, standard output carries exactly the serial bytes; with it, nothing at all.
    // The log is the same either way.
    EXPECT_EQ(r.out, quiet ? "" : want);
  }
}

// The ARM image on the Cortex-M3 core: the same scripted dump as the host build's, and the
// core's figures in the statistics; the host core's statistics have none of them.
TEST(RunnerBinary, ArmCoreRunsTheImageAndReportsItsFigures) {
  TempDir d;
  const Frame f = test_frame();
  const std::string frame = d.write("frame.txt", frame_text(f, "\t"));
  const std::string log = d.file("serial.log"), json = d.file("stats.json");
  Result r = run_sim({"--core", "arm", "--frame", frame, "--at", "1s:type:\\r", "--until", "1.5s", "--serial-log", log,
                      "--quiet", "--stats-json", json});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(slurp(log), kBanner + kPrompt + expected_dump(f) + kPrompt);
  const auto j = nlohmann::json::parse(slurp(json));
  EXPECT_EQ(j.at("core"), "arm");
  // The run ends with the instruction that reaches 1.5 s (a few cycles at most beyond it).
  const double simulated = j.at("simulated_s").get<double>();
  EXPECT_GE(simulated, 1.5);
  EXPECT_LT(simulated, 1.5 + 1e-6);
  EXPECT_GT(j.at("wall_s").get<double>(), 0.0);
  EXPECT_NEAR(j.at("real_time_factor").get<double>(), simulated / j.at("wall_s").get<double>(), 1e-6);
  EXPECT_NEAR(j.at("readouts").get<double>(), 1.5 * 120, 10);  // from about 30 ms after power-on
  EXPECT_GT(j.at("instructions").get<std::uint64_t>(), 100000u);
  // The frame copies mask interrupts over their transfers: a few hundred cycles at most.
  EXPECT_GT(j.at("max_masked_cycles").get<std::uint64_t>(), 50u);
  EXPECT_LT(j.at("max_masked_cycles").get<std::uint64_t>(), 5000u);
  EXPECT_GT(j.at("stack_high_water_bytes").get<std::uint32_t>(), 100u);
  EXPECT_LT(j.at("stack_high_water_bytes").get<std::uint32_t>(), 1024u);
  EXPECT_GT(j.at("cpu_busy_fraction").get<double>(), 0.0);
  EXPECT_LT(j.at("cpu_busy_fraction").get<double>(), 1.0);

  Result h = run_sim({"--until", "0.5s", "--quiet", "--stats-json", "-"});
  ASSERT_EQ(h.status, 0) << describe(h);
  const auto hj = nlohmann::json::parse(h.out);
  EXPECT_EQ(hj.at("core"), "host");
  EXPECT_TRUE(hj.contains("real_time_factor"));
  EXPECT_FALSE(hj.contains("instructions"));
}

#ifdef LINECAM_ARM_TEST_IMAGE
// Another image through --image: the core's test image with SRAM's power-on pattern as its
// scenario number, which sends its table branch to an unmapped address: a hard fault, exit 4.
TEST(RunnerBinary, ImageThatFaultsStopsWithStatusFour) {
  Result r = run_sim({"--image", LINECAM_ARM_TEST_IMAGE, "--until", "10ms", "--quiet"});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_NE(r.err.find("hard_fault"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bus fault"), std::string::npos) << r.err;
}
#endif

TEST(RunnerBinary, ResetActionRestartsTheFirmware) {
  TempDir d;
  const std::string log = d.file("serial.log");
  Result r = run_sim({"--at", "1s:reset", "--until", "1.5s", "--serial-log", log, "--quiet"});
  EXPECT_EQ(r.status, 0) << describe(r);
  // The log must run on across the reset. If it were opened afresh, only the second banner would
  // be left.
  const std::string s = slurp(log);
  // Banner and prompt once per start of the firmware.
  EXPECT_EQ(s, kBanner + kPrompt + kBanner + kPrompt);
}

// The readout interval after the scripted knob and button actions, measured between start
// pulses in the value-change dump.
TEST(RunnerBinary, ButtonAndKnobActionsSetTheExposure) {
  // The intervals follow from a 50 MHz clock: 50,000 cycles are 1 ms and 4,999,995 cycles are
  // 99.9999 ms. The last case spells a press out as a separate down and up.
  struct Case {
    std::vector<std::string> args;
    double interval_ms;
  } cases[] = {
      {{}, 8.33328},                                                         // power-up rate
      {{"--knob", "0", "--at", "0.5s:press"}, 1.0},                          // 50,000 cycles
      {{"--at", "0.4s:knob:1023", "--at", "0.5s:down", "--at", "0.55s:up"}, 99.9999},  // 4,999,995 cycles
  };
  TempDir d;
  for (const auto &c : cases) {
    const std::string vcd = d.file("exposure.vcd");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--vcd", vcd, "--until", "1.2s", "--quiet"});
    Result r = run_sim(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    auto starts = rises(read_vcd(vcd), "PC6");
    std::vector<double> late;  // intervals after the press has taken effect
    for (std::size_t i = 1; i < starts.size(); ++i) {
      // Times in the dump are nanoseconds, so the limit is 0.7 s, 0.2 s after the button goes
      // down, and dividing by 1e6 gives milliseconds. Even at 100 ms a readout, the 0.5 s left
      // until the end of the run holds at least three whole intervals.
      if (starts[i - 1] > 700'000'000) late.push_back(static_cast<double>(starts[i] - starts[i - 1]) / 1e6);
    }
    ASSERT_GE(late.size(), 3u) << c.interval_ms;
    // The tolerance is 1 us, or 50 cycles, so a rate that is a few hundred cycles out fails.
    for (double ms : late) EXPECT_NEAR(ms, c.interval_ms, 0.001) << "knob case " << c.interval_ms;
  }
}

TEST(RunnerBinary, PanelSnapshotsShowSplashBarsAndOff) {
  TempDir d;
  Frame flat{};
  // With equal pixels it doesn't matter which ones a column is drawn from: all 64 columns must
  // come out the same height.
  flat.fill(600);  // every column at level 9: the bottom nine pixels lit
  const std::string frame = d.write("flat.txt", frame_text(flat, " "));
  const std::string splash = d.file("splash.pbm"), bars_plain = d.file("bars.plain.pbm"), bars_raw = d.file("bars.pbm"),
                    bars_png = d.file("bars.png"), off = d.file("off.pbm");
  // One run gives all the pictures, and the three of the bar graph share the time 12 s so that
  // they can be compared pixel for pixel. The last one is due exactly when the run ends, which
  // still counts as inside it.
  Result r = run_sim({"--frame", frame, "--until", "311s", "--quiet", "--scale", "8", "--panel", "5s:" + splash,
                      "--panel", "12s:" + bars_plain, "--panel", "12s:" + bars_raw, "--panel", "12s:" + bars_png,
                      "--panel", "311s:" + off});
  ASSERT_EQ(r.status, 0) << describe(r);

  // The splash: text in the upper row up to column 65 and the lower row up to column 71.
  Pixels s = read_pbm(splash);
  // The size is asserted before any pixel is counted, because lit_in doesn't check its indexes. It
  // also shows that --scale 8 leaves the PBM files at one pixel per panel pixel.
  ASSERT_EQ(s.size(), 16u);
  ASSERT_EQ(s[0].size(), 96u);
  EXPECT_GT(lit_in(s, 0, 66, 0, 8), 60);
  EXPECT_GT(lit_in(s, 0, 72, 8, 16), 60);
  EXPECT_EQ(lit_in(s, 66, 96, 0, 8), 0);
  EXPECT_EQ(lit_in(s, 72, 96, 8, 16), 0);

  // The bar graph, the same in all three formats.
  Pixels b = read_pbm(bars_plain);
  EXPECT_EQ(read_pbm(bars_raw), b);
  EXPECT_EQ(read_png(bars_png, 8), b);
  for (int x = 0; x < 64; ++x) {
    // Row 0 is the top: seven dark rows and then nine lit ones make up the 16, so both the height
    // of the bar and its place at the bottom are checked.
    EXPECT_EQ(lit_in(b, x, x + 1, 0, 7), 0) << "column " << x;
    EXPECT_EQ(lit_in(b, x, x + 1, 7, 16), 9) << "column " << x;
  }
  EXPECT_EQ(lit_in(b, 64, 65, 0, 16), 0);
  EXPECT_EQ(lit_in(b, 64, 96, 0, 8), 0);
  EXPECT_GT(lit_in(b, 65, 95, 8, 16), 10);  // the exposure text " 7% "

  // 311 s: the panel has been switched off (310 s without a press) and shows nothing.
  Pixels o = read_pbm(off);
  EXPECT_EQ(lit_in(o, 0, 96, 0, 16), 0);

  // PNG header and size with --scale 8.
  std::string png = slurp(bars_png);
  // The signature takes bytes 0 to 7, the first chunk's length 8 to 11 and its name 12 to 15;
  // width and height follow at 16 and 20. 24 bytes are therefore the least that the checks below
  // read.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores numbers with the highest byte first. The casts to unsigned char are needed where
  // char is signed: the height 128 ends in the byte 0x80, which would otherwise be taken as -128.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 96u * 8);
  EXPECT_EQ(be32(20), 16u * 8);
}

TEST(RunnerBinary, VcdHasWiresSensorPulsesAndBusBytes) {
  TempDir d;
  const std::string vcd = d.file("run.vcd");
  Result r = run_sim({"--vcd", vcd, "--until", "250ms", "--quiet"});
  ASSERT_EQ(r.status, 0) << describe(r);
  Vcd v = read_vcd(vcd);
  EXPECT_NE(v.header.find("$timescale 1ns $end"), std::string::npos) << v.header;
  const std::map<std::string, int> want = {{"PC4", 1}, {"PC5", 1}, {"PC6", 1}, {"PC7", 1},
                                          {"PD7", 1}, {"UART0_TX", 8}, {"I2C", 8}};
  EXPECT_EQ(v.width_of, want) << v.header;
  EXPECT_NE(v.header.find("$enddefinitions $end"), std::string::npos);
  EXPECT_TRUE(v.times_increase);

  // Each readout: one start pulse, then 129 clock pulses, the first one with start high.
  auto starts = rises(v, "PC6"), clocks = rises(v, "PC7");
  ASSERT_GE(starts.size(), 5u);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    auto n = std::count_if(clocks.begin(), clocks.end(),
                           [&](std::uint64_t t) { return t >= starts[i] && t < starts[i + 1]; });
    EXPECT_EQ(n, 129) << "readout " << i;
  }
  std::string pc6 = "x";
  bool first_clock_sees_start = true;
  std::size_t next_start = 0;
  for (const auto &c : v.changes) {
    if (c.signal == "PC6") pc6 = c.value;
    if (next_start < starts.size() && c.signal == "PC7" && c.value == "1" && c.t >= starts[next_start]) {
      first_clock_sees_start = first_clock_sees_start && pc6 == "1";
      ++next_start;
    }
  }
  EXPECT_TRUE(first_clock_sees_start);

  // The bytes on the serial line and on the I2C bus, in order; repeated bytes ("ss") stay apart.
  EXPECT_EQ(bytes_of(v, "UART0_TX"), kBanner + kPrompt);
  std::string i2c = bytes_of(v, "I2C");
  ASSERT_GE(i2c.size(), 4u);
  EXPECT_EQ(i2c.substr(0, 4), std::string("\x7a\x80\xae\x80", 4));  // address 0x3D, then panel off

  // A display tick pulses PC5; the button (PC4) stays released; PD7 stays low on an OSRAM board.
  EXPECT_GE(rises(v, "PC5").size(), 1u);
  for (const auto &c : v.changes) {
    if (c.signal == "PC4" || c.signal == "PD7") {
      EXPECT_EQ(c.value, c.signal == "PC4" ? "1" : "0") << c.signal;
    }
  }

  // GTKWave's own reader takes the file and finds the same waveforms (VCD -> FST -> VCD).
  if (std::system("command -v vcd2fst >/dev/null && command -v fst2vcd >/dev/null") != 0) {
    GTEST_SKIP() << "GTKWave's vcd2fst/fst2vcd not installed (tools/dev/setup.sh installs gtkwave)";
  }
  const std::string fst = d.file("run.fst"), back = d.file("back.vcd");
  ASSERT_EQ(std::system(("vcd2fst '" + vcd + "' '" + fst + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system(("fst2vcd '" + fst + "' > '" + back + "' 2>/dev/null").c_str()), 0);
  Vcd g = read_vcd(back);
  EXPECT_EQ(g.width_of, want);
  for (const char *w : {"PC5", "PC6", "PC7"}) EXPECT_EQ(rises(g, w), rises(v, w)) << w;
  EXPECT_EQ(bytes_of(g, "UART0_TX"), bytes_of(v, "UART0_TX"));
  EXPECT_EQ(bytes_of(g, "I2C"), i2c);
}

// A window of the run and a choice of signals: the same changes as the whole dump has in
// that window, starting from the values the whole dump has at its start.
TEST(RunnerBinary, VcdWindowAndSignalsKeepTheWholeDumpsChanges) {
  TempDir d;
  const std::string whole = d.file("whole.vcd"), part = d.file("part.vcd");
  ASSERT_EQ(run_sim({"--vcd", whole, "--until", "250ms", "--quiet"}).status, 0);
  // "pc6" is written in small letters on purpose: the names are matched without regard to case,
  // while the header must still say PC6.
  Result r = run_sim({"--vcd", part, "--until", "250ms", "--quiet", "--vcd-from", "30ms", "--vcd-until", "200ms",
                      "--vcd-signals", "pc6,PC7,I2C"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const Vcd a = read_vcd(whole), b = read_vcd(part);
  EXPECT_EQ(b.width_of, (std::map<std::string, int>{{"PC6", 1}, {"PC7", 1}, {"I2C", 8}})) << b.header;
  EXPECT_TRUE(b.times_increase);
  const std::uint64_t from = 30'000'000, until = 200'000'000;
  for (const char *signal : {"PC6", "PC7", "I2C"}) {
    // This start value and "none" below differ, so a signal with no value at the window's start in
    // both files fails and doesn't pass as equal.
    std::string at_from = "?";
    std::vector<std::pair<std::uint64_t, std::string>> want, got;
    for (const auto &c : a.changes) {
      if (c.signal != signal) continue;
      // A change exactly at the start belongs to the starting value, and one exactly at the end is
      // still inside. The two conditions split the whole dump's changes with no overlap, so none
      // is counted twice.
      if (c.t <= from) at_from = c.value;
      if (c.t > from && c.t <= until) want.emplace_back(c.t, c.value);
    }
    std::string first = "none";
    for (const auto &c : b.changes) {
      if (c.signal != signal) continue;
      EXPECT_GE(c.t, from) << signal;
      EXPECT_LE(c.t, until) << signal;
      // The part's first time stamp carries the starting values; they are compared with the whole
      // dump's level at that moment and kept out of the list of changes.
      if (c.t == from) {
        first = c.value;
      } else {
        got.emplace_back(c.t, c.value);
      }
    }
    EXPECT_EQ(first, at_from) << signal;
    EXPECT_EQ(got, want) << signal;
    // Guards against two empty lists, which would be equal without showing anything.
    EXPECT_GE(got.size(), 2u) << signal << " does not change in the window";
  }
  const std::string text = slurp(part);
  // The file closes with a bare time stamp at the window's end, so the last values are known to
  // hold until 200 ms.
  EXPECT_TRUE(text.ends_with("\n#200000000\n")) << text.substr(text.size() - 100);
}

TEST(RunnerBinary, VcdShowsTheRitPanelPowerAndAPress) {
  TempDir d;
  const std::string vcd = d.file("rit.vcd");
  Result r = run_sim({"--variant", "rit", "--at", "60ms:press", "--vcd", vcd, "--until", "200ms", "--quiet"});
  ASSERT_EQ(r.status, 0) << describe(r);
  Vcd v = read_vcd(vcd);
  // On this variant PD7 goes high exactly once, where the default board keeps it low.
  EXPECT_EQ(rises(v, "PD7").size(), 1u);
  std::vector<std::pair<std::uint64_t, std::string>> pc4;
  for (const auto &c : v.changes) {
    if (c.signal == "PC4") pc4.emplace_back(c.t, c.value);
  }
  // High from the start, low for the 50 ms of the press.
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{0, "1"}, {60'000'000, "0"}, {110'000'000, "1"}};
  // The starting value and the two edges, nothing more: a bouncing contact would add entries. The
  // count must be right before the loop indexes both lists.
  ASSERT_EQ(pc4.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Within 1000 ns of the scripted time; the press is scheduled at 60 ms and lasts 50 ms.
    EXPECT_NEAR(static_cast<double>(pc4[i].first), static_cast<double>(want[i].first), 1000.0) << i;
    EXPECT_EQ(pc4[i].second, want[i].second) << i;
  }
}

TEST(RunnerBinary, PtyCarriesTheConsole) {
  TempDir d;
  const Frame f = test_frame();
  const std::string frame = d.write("frame.txt", frame_text(f, ","));
  const std::string link = d.file("tty");
  // --speed realtime is needed because --until alone means full speed, and the 60 simulated
  // seconds could be over before the test has typed anything. The end is there to stop the run
  // should the test fail to.
  Child c({"--pty", "--pty-link", link, "--frame", frame, "--speed", "realtime", "--until", "60s"});
  const std::string path = c.first_line(10s);
  ASSERT_FALSE(path.empty()) << "no pty path printed";
  EXPECT_EQ(fs::read_symlink(link).string(), path);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  // With ECHO on, the device's own output would come back to it as typed input, and with ICANON a
  // read would wait for the end of a line.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "pty not in raw mode";

  std::string got;
  // Collects into `got` until the text turns up or the time is over. `got` is never cleared, so
  // each call searches everything received so far and the final comparison covers the session from
  // its first byte.
  auto read_until = [&](const std::string &want, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
    }
    return got.find(want) != std::string::npos;
  };
  // Waits for the prompt before typing, so the carriage return can't arrive before the firmware is
  // ready for it.
  ASSERT_TRUE(read_until(kBanner + kPrompt, 10s)) << got;
  ASSERT_EQ(::write(fd, "\r", 1), 1);
  const std::string want = kBanner + kPrompt + expected_dump(f) + kPrompt;
  EXPECT_TRUE(read_until(want, 10s));
  // Finding the text isn't enough: equality shows that nothing was echoed, translated or sent
  // twice.
  EXPECT_EQ(got, want);
  ::close(fd);

  c.signal(SIGTERM);
  Result r = c.wait(10s);
  // The simulator has to catch the signal and exit by itself with 128 + 15 = 143. If the signal
  // killed it outright, the status would be -1 and it couldn't have removed the link.
  EXPECT_EQ(r.status, 128 + SIGTERM) << "ended by SIGTERM: " << describe(r);
  // symlink_status looks at the link itself. Plain exists(link) would follow it to the vanished
  // terminal and report false even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
}

// The pty is one client's at a time, as a serial port is: while a client has it, another
// opener is refused (the kernel's EBUSY for an unprivileged one; a locking tool is told by
// the flock who holds it), and once the client has gone, however it went, the next gets in.
// Root passes the kernel's refusal: a second root client that opens it plainly is reported.
TEST(RunnerBinary, PtyIsOneClientsAtATime) {
  Child c({"--pty", "--speed", "realtime", "--until", "60s"});
  const std::string path = c.first_line(10s);
  ASSERT_FALSE(path.empty()) << "no pty path printed";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // for the unprivileged opener
  }
  // An open from a process of its own, unprivileged when this one is root: 0 when it got in,
  // else its errno.
  auto other_open = [&] {
    const pid_t p = ::fork();
    if (p == 0) {  // only system calls here: the child of a test process
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
      ::_exit(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : errno);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  auto eventually = [&](int want) {
    int got = other_open();
    for (int i = 0; i < 100 && got != want; ++i) {
      std::this_thread::sleep_for(20ms);
      got = other_open();
    }
    return got;
  };
  EXPECT_EQ(eventually(0), 0) << "a free pty refused";

  // A client that holds the pty as linecam-grab holds a port (the flock and TIOCEXCL), in a
  // process of its own; `undo` clears its own TIOCEXCL again, to show the simulator's.
  auto holder = [&](bool undo) {
    int ready[2];
    if (::pipe(ready) != 0) return pid_t{-1};
    const pid_t p = ::fork();
    if (p == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
      if (undo && ::ioctl(fd, TIOCNXCL) != 0) ok = 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = 0;
    const bool got = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
    return got ? p : pid_t{-1};
  };
  auto kill_holder = [](pid_t p) {
    ::kill(p, SIGKILL);  // no chance to undo anything
    ::waitpid(p, nullptr, 0);
  };
  const pid_t first = holder(true);
  ASSERT_GT(first, 0);
  EXPECT_EQ(eventually(EBUSY), EBUSY) << "a second opener got in while a client has the pty";
  const int second = ::open(path.c_str(), O_RDWR | O_NOCTTY);  // root: the kernel lets it in
  if (second >= 0) {
    bool exclusive = false;
    std::string why;
    EXPECT_EQ(linecam::lock_terminal(second, path, exclusive, why), linecam::TerminalLock::kInUse);
    EXPECT_NE(why.find(path + ": in use by "), std::string::npos) << why;
    EXPECT_NE(why.find("(pid " + std::to_string(first) + ")"), std::string::npos) << why;
    ::close(second);
  }
  kill_holder(first);
  EXPECT_EQ(eventually(0), 0) << "the pty stayed refused after its client had gone";
  // A client killed with its own TIOCEXCL set, which the kernel keeps on the terminal.
  const pid_t killed = holder(false);
  ASSERT_GT(killed, 0);
  EXPECT_EQ(eventually(EBUSY), EBUSY);
  kill_holder(killed);
  EXPECT_EQ(eventually(0), 0) << "the killed client's TIOCEXCL stayed";

  // Root opening it twice plainly: both get in, and the simulator says so.
  if (root) {
    const pid_t a = holder(true);  // the flock of the first, then a plain open beside it
    const int b = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    std::this_thread::sleep_for(1500ms);
    ::close(b);
    kill_holder(a);
  }
  c.signal(SIGTERM);
  const Result r = c.wait(10s);
  EXPECT_EQ(r.status, 128 + SIGTERM) << describe(r);
  if (root) {
    EXPECT_NE(r.err.find(path + ": opened by a second program while a client has it"), std::string::npos) << r.err;
  }
}

TEST(RunnerBinary, DemoRunsWithoutATerminal) {
  // No other options: the demo must bring its own script and its own end, with /dev/null as input
  // and pipes as output.
  Result r = run_sim({"--demo"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find(kBanner + kPrompt), std::string::npos);
  EXPECT_NE(r.out.find("\r\n\r\n"), std::string::npos);  // the dump's separator
  // The panel is drawn as text at 5 s and at 12 s, the same moments at which the snapshot test
  // finds the splash and the bar graph.
  EXPECT_NE(r.out.find("--- panel at 5.000 s ---"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- panel at 12.000 s ---"), std::string::npos) << r.out;
}

}  // namespace
