// The conventions every host tool shares, through the real binaries: --help and --version,
// usage errors that name the option, the value and the reason (status 2, nothing run), "-" for
// standard output and input, and the interrupted status after a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/elf_builder.h"
#include "tests/temp_dir.h"
#include "tools/lib/progress.h"
#include "tools/lib/observe/image_info.h"
#include "tools/linecam-sim/image_age.h"

// Starts the built command-line tools as child processes and compares exit status, standard output
// and standard error with what is promised to the user. Most tests go through run(), which gives a
// tool a fresh temporary directory, waits for its end and returns an Outcome; the signal tests
// hold a Process themselves, so that they can act while the tool is still running. Output goes to
// files and not pipes, so a tool cannot block on a full pipe, and a test may read what has been
// written so far. The progress line is the exception: its text is checked by calling Progress
// directly.
extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string tool_path(const std::string &name) { return std::string(LINECAM_TOOLS_DIR) + "/" + name; }

using linecam::test::slurp;
using linecam::test::TempDir;

// A tool run with standard input from a file (or /dev/null) and its outputs in files, in a
// process group of its own, which signal() signals as a terminal's Ctrl-C does.
class Process {
 public:
  Process(const TempDir &dir, const std::string &tool, const std::vector<std::string> &args,
          const std::string &stdin_path = "/dev/null")
      : out_(dir.file("stdout")), err_(dir.file("stderr")) {
    // The list is completed before any pointer into it is taken, because growing the vector moves
    // its strings. It must also outlive the spawn call, as argv only borrows the characters.
    std::vector<std::string> all = {tool_path(tool)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions take effect in the child, on descriptors 0, 1 and 2. Truncating matters where
    // several processes use one directory in turn: each starts with empty output files.
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 asks for a new group whose number is the child's own pid, which is what lets
    // kill(-pid_) reach the tool and the programs it starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The path is used as given, without a PATH search, and the child gets this process's
    // environment. After a failed spawn, -1 tells the destructor that there is no child to end.
    if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends a tool that was not waited for or outlasted its limit, along with the rest of its group,
  // then reaps it so that no zombie remains. The directory should be declared before the Process,
  // so that the files outlive the child.
  ~Process() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both kill and reap the same child.
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // To be used before wait() has collected the child, since pid_ names no process group after
  // that.
  void signal(int sig) const { ::kill(-pid_, sig); }
  // The exit status; -1 if it was killed after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // A steady clock keeps the limit right even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      // The child is still running here and pid_ is kept, so it is the destructor that kills it.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid_ = -1;
    // A tool ended by a signal also gives -1. An expected 130 therefore shows that the tool caught
    // the signal and exited by itself.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Reads the file afresh on each call, so it can be polled while the tool is running.
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

struct Outcome {
  int status;
  std::string out, err;
};

// The outputs are read into the Outcome before the directory and its files go away. The default
// input is /dev/null, so a tool told to read "-" meets the end of input at once.
Outcome run(const std::string &tool, const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null") {
  TempDir d;
  Process p(d, tool, args, stdin_path);
  const int status = p.wait();
  return {status, p.out(), p.err()};
}

// Each name serves as the file to start and as the word the tool must print in its help and
// version.
const char *const kTools[] = {"linecam-sim", "linecam-grab", "linecam-soak", "linecam-stack-usage"};

TEST(ToolsCli, HelpAndVersionOnEveryTool) {
  for (const char *tool : kTools) {
    const Outcome h = run(tool, {"--help"});
    EXPECT_EQ(h.status, 0) << tool << "\n" << h.err;
    EXPECT_TRUE(h.out.starts_with(std::string(tool) + ": ")) << tool << "\n" << h.out;
    EXPECT_NE(h.out.find("--version"), std::string::npos) << tool;
    // The shared exit-status table ends every help text.
    for (const char *row : {"  2    usage error", "  5    an output could not be created or written", "  130  interrupted"}) {
      EXPECT_NE(h.out.find(row), std::string::npos) << tool << ": no '" << row << "' in\n" << h.out;
    }
    // Help that was asked for is ordinary output, so standard error stays empty.
    EXPECT_EQ(h.err, "") << tool;
    const Outcome v = run(tool, {"--version"});
    EXPECT_EQ(v.status, 0) << tool;
    EXPECT_EQ(v.out, std::string(tool) + " 1.0\n") << tool;
  }
  // A subcommand's help has its own options.
  const Outcome day = run("linecam-soak", {"day", "--help"});
  EXPECT_EQ(day.status, 0);
  EXPECT_NE(day.out.find("--dump-every"), std::string::npos) << day.out;
}

TEST(ToolsCli, BadValuesExitTwoNamingOptionValueAndReason) {
  TempDir d;
  const std::string log = d.file("serial.log");
  const struct {
    const char *tool;
    std::vector<std::string> args;
    std::string message;  // the whole line after "TOOL: ", or its start
  } cases[] = {
      {"linecam-sim", {"--knob", "2000"}, "--knob: '2000': must be 0..1023"},
      {"linecam-sim", {"--knob", "lots"}, "--knob: 'lots': not an integer (must be 0..1023)"},
      {"linecam-sim", {"--until", "1s", "--until", "2s"}, "--until: given 2 times; it takes one value"},
      {"linecam-sim", {"--until", "1s", "--at", "0.5s:press", "--at", "3s:press"},
       "--at: '3s:press': after the end of the run at 1.000 s (--until)"},
      {"linecam-sim", {"--at", "1s:knob:1024"}, "--at: '1s:knob:1024': knob reading '1024': must be 0..1023"},
      {"linecam-sim", {"--scale", "65"}, "--scale: '65': must be 1..64"},
      {"linecam-sim", {"--variant", "lcd"}, "--variant: 'lcd': must be one of osram, rit"},
      {"linecam-sim", {"--until", "-1s"}, "--until: '-1s': not a time"},
      {"linecam-sim", {"--until"}, "--until: needs a value"},
      {"linecam-sim", {"--vcd", "-", "--serial-log", "-"}, "--serial-log and --vcd both name standard output"},
      {"linecam-sim", {"--vcd", "-", "--panel", "0.5s:-"}, "--panel: '0.5s:-': standard output carries the VCD"},
      {"linecam-sim", {"--frame", "-"}, "--frame: '-': has 0 values, a frame has 128"},
      {"linecam-sim", {"--image", "-", "--frame", "-"}, "--frame and --image both read standard input"},
      {"linecam-sim", {"--vcd-from", "1s"}, "--vcd-from requires --vcd"},
      {"linecam-sim", {"--vcd", "x.vcd", "--vcd-signals", "PC6,PC8"}, "--vcd-signals: 'PC6,PC8': unknown signal 'PC8'"},
      {"linecam-sim", {"--vcd", "x.vcd", "--vcd-from", "2s", "--vcd-until", "1s"},
       "--vcd-until: '1.000 s': not after --vcd-from (2.000 s)"},
      {"linecam-sim", {"--until", "1s", "--vcd", "x.vcd", "--vcd-until", "3s"},
       "--vcd-until: '3.000 s': after the end of the run at 1.000 s (--until)"},
      {"linecam-grab", {"--port", "p", "--count", "0"}, "--count: '0': must be 1..1000000"},
      {"linecam-grab", {"--port", "p", "--interval", "soon"}, "--interval: 'soon': not a time"},
      {"linecam-grab", {"--port", "p", "--timeout", "0ms"}, "--timeout: '0ms': must be longer than 0"},
      {"linecam-grab", {"--port", "a", "--port", "b"}, "--port: given 2 times; it takes one value"},
      {"linecam-grab", {"--count", "2"}, "--port is required"},
      {"linecam-soak", {}, "A subcommand is required"},
      {"linecam-soak", {"day", "--hours", "0"}, "--hours: '0': must be more than 0"},
      {"linecam-soak", {"day", "--dump-every", "2parsecs"}, "--dump-every: '2parsecs': unknown unit 'parsecs'"},
      {"linecam-soak", {"flood", "--bytes", "1e6x"}, "--bytes: '1e6x': not an integer"},
      {"linecam-soak", {"flood", "--hours", "1"}, "unknown option or unexpected argument '--hours'"},
      {"linecam-soak", {"--timing", "fast", "flood"}, "--timing: 'fast': must be one of best, typical, worst"},
      {"linecam-soak", {"--timing", "worst", "flood"},
       "--timing: 'worst': needs --core arm (the host core has no instruction timing)"},
      {"linecam-sim", {"--timing", "best"}, "--timing: 'best': needs --core arm (the host core has no instruction timing)"},
      {"linecam-stack-usage", {}, "--elf is required"},
      {"linecam-stack-usage", {"--elf", "x", "--stack-bytes", "-3"}, "--stack-bytes: '-3': must be 0..16777216"},
      {"linecam-stack-usage", {"--elf", "x", "--report", ""}, "--report: '': empty file name"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    if (std::string(c.tool) == "linecam-sim" && std::find(args.begin(), args.end(), "--serial-log") == args.end()) {
      args.insert(args.begin(), {"--serial-log", log, "--quiet"});
    }
    const Outcome r = run(c.tool, args);
    std::string all;
    for (const auto &a : c.args) all += " " + a;
    EXPECT_EQ(r.status, 2) << c.tool << all << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(std::string(c.tool) + ": " + c.message)) << c.tool << all << ":\n" << r.err;
    EXPECT_EQ(r.out, "") << c.tool << all;
    EXPECT_FALSE(fs::exists(log)) << "the simulation ran for" << all;
  }
}

// ---- "-": standard output and input ----

const std::string kBanner = "\r\n\r\nBrexovantur Test Program";
// Printed after the banner and again after each dump, so a log of exactly the banner and one
// prompt means that no dump was requested.
const std::string kPrompt = "\r\nPress ENTER to display most recent data from the buffer.\r\n";

TEST(ToolsCli, SimulatorFrameFromStdinAndSerialLogToStdout) {
  TempDir d;
  std::string frame;
  // The values are 0, 8, 16 up to 127 x 8 = 1016, all within the 0..1023 range. Blanks and commas
  // alternate as "0 8,16 24,", so both separators are tried, and a comma also ends the list.
  for (int i = 0; i < 128; ++i) frame += std::to_string(i * 8) + (i % 2 ? "," : " ");
  const std::string in = d.write("frame.txt", frame);
  // The doubled backslash hands the tool the two characters \r, which it turns into the Enter key
  // itself. Typed at 1 s, it leaves half a second of simulated time for the dump.
  const Outcome r = run("linecam-sim", {"--frame", "-", "--at", "1s:type:\\r", "--until", "1.5s", "--serial-log", "-"}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  // The log alone on standard output (no echo beside it): banner, prompt, the dump, prompt.
  ASSERT_TRUE(r.out.starts_with(kBanner + kPrompt + "0\t8\t16\t")) << r.out;
  // The prompt begins with a line break of its own, so this also checks the blank line between the
  // dump and the prompt.
  EXPECT_TRUE(r.out.ends_with("\r\n" + kPrompt)) << r.out;
  EXPECT_NE(r.out.find("\t1016\r\n\r\n"), std::string::npos);
  // The search starts at 1 to pass over the banner at the very beginning; a second one would come
  // from the echo.
  EXPECT_EQ(r.out.find(kBanner, 1), std::string::npos) << "serial output twice on standard output";
}

// The image read once, from a pipe as from a file: the run is the same as with the path.
TEST(ToolsCli, SimulatorImageFromStdin) {
  // Both runs share these arguments, so the source of the image is the only difference between
  // them.
  const std::vector<std::string> args = {"--at", "1s:type:\\r", "--until", "1.5s", "--serial-log", "-"};
  std::vector<std::string> piped = {"--image", "-"};
  piped.insert(piped.end(), args.begin(), args.end());
  std::vector<std::string> named = {"--image", LINECAM_TARGET_ELF};
  named.insert(named.end(), args.begin(), args.end());
  const Outcome from_stdin = run("linecam-sim", piped, LINECAM_TARGET_ELF);
  const Outcome from_file = run("linecam-sim", named);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_TRUE(from_stdin.out.starts_with(kBanner + kPrompt)) << from_stdin.out;
  // Whole outputs are compared, including the dump, so an image that was read only in part would
  // show.
  EXPECT_EQ(from_stdin.out, from_file.out);
  // Standard input is /dev/null here, so the image has no bytes at all; that is refused as a usage
  // error before a run.
  const Outcome empty = run("linecam-sim", {"--image", "-", "--until", "1s"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("--image: '-': standard input: truncated ELF file"), std::string::npos) << empty.err;
}

// An image that is ELF but not for this flash is a bad input file: status 2 before anything
// runs, the message naming the option, on the simulator and the soak alike.
TEST(ToolsCli, ImageWithASegmentPastTheFlashIsAUsageError) {
  TempDir d;
  const std::string elf = d.write("far.elf", linecam::test::make_elf({{0, std::string(8, '\0')}, {0x10000, "code"}}));
  const Outcome sim = run("linecam-sim", {"--image", elf, "--until", "1s", "--quiet"});
  EXPECT_EQ(sim.status, 2) << sim.err;
  EXPECT_TRUE(sim.err.starts_with("linecam-sim: --image: '" + elf + "': " + elf + ": a segment at 0x10000 of 4 bytes does not fit"))
      << sim.err;
  const Outcome soak = run("linecam-soak", {"--image", elf, "day", "--hours", "0.001"});
  EXPECT_EQ(soak.status, 2) << soak.err;
  EXPECT_TRUE(soak.err.starts_with("linecam-soak: --image: '" + elf + "': ")) << soak.err;
  EXPECT_EQ(soak.out, "");
}

// Bytes of the image (its symbol names) reach messages escaped: a function named with a
// terminal's escape sequence, where the processor faults and stops.
TEST(ToolsCli, SymbolNamesInMessagesAreEscaped) {
  TempDir d;
  std::string vectors(16, '\xff');
  const std::uint32_t words[4] = {0x20001000u, 0x101u, 0x105u, 0x105u};  // reset; NMI, hard fault: 0x104
  std::memcpy(vectors.data(), words, 16);
  const std::string code("\x00\xde\x00\xbf\xfe\xe7", 6);  // udf #0; nop; b .
  const std::string elf = d.write("evil.elf", linecam::test::make_elf({{0, vectors}, {0x100, code}},
                                                                      {{"\x1b]0;pwned\x07\x1b[2Jevil", 0x100, 8, true}}));
  const Outcome r = run("linecam-sim", {"--image", elf, "--until", "10ms", "--quiet"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\\x1b]0;pwned\\x07\\x1b[2Jevil"), std::string::npos) << r.err;
}

TEST(ToolsCli, SimulatorVcdToStdout) {
  const Outcome r = run("linecam-sim", {"--vcd", "-", "--until", "100ms"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A VCD file opens with a $ keyword, so other text written first would show here. The message is
  // cut to 200 characters, as the whole trace would swamp it.
  EXPECT_TRUE(r.out.starts_with("$")) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("$enddefinitions $end"), std::string::npos);
  // The end of the variable declaration for PC6, which shows that the signal was named in the
  // header.
  EXPECT_NE(r.out.find(" PC6 $end"), std::string::npos);
  EXPECT_EQ(r.out.find("Brexovantur"), std::string::npos) << "serial echo mixed into the VCD";
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '#'), 100);  // time stamps of the readouts
}

TEST(ToolsCli, SoakReportToStdoutOrFile) {
  TempDir d;
  const Outcome to_stdout = run("linecam-soak", {"flood", "--bytes", "2000", "--report", "-"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_NE(to_stdout.out.find("serial flood: held"), std::string::npos) << to_stdout.out;
  const std::string file = d.file("report.txt");
  // The options come in the other order than above, and naming a file must leave standard output
  // empty.
  const Outcome to_file = run("linecam-soak", {"flood", "--report", file, "--bytes", "2000"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_NE(slurp(file).find("serial flood: held"), std::string::npos);
  // The directory does not exist, so the report cannot be created. That gives status 5 from the
  // shared table, not the 2 of a usage error.
  const Outcome nowhere = run("linecam-soak", {"flood", "--bytes", "10", "--report", d.file("no/dir/r.txt")});
  EXPECT_EQ(nowhere.status, 5);
  EXPECT_NE(nowhere.err.find("No such file or directory"), std::string::npos) << nowhere.err;
}

// --timing, one option in every tool that runs the Cortex-M3 core: the reading chosen is the
// one the run used, recorded as timing_model in linecam-sim's statistics and in the soak's
// report (typical when not given).
TEST(ToolsCli, TimingReadingIsRecordedByEachTool) {
  for (const char *reading : {"best", "worst"}) {
    const Outcome sim = run("linecam-sim", {"--core", "arm", "--timing", reading, "--until", "50ms", "--quiet",
                                            "--stats-json", "-"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    EXPECT_NE(sim.out.find("\"timing_model\": \"" + std::string(reading) + "\""), std::string::npos) << sim.out;
    const Outcome soak = run("linecam-soak", {"--core", "arm", "--timing", reading, "flood", "--bytes", "100"});
    ASSERT_EQ(soak.status, 0) << soak.err;
    EXPECT_NE(soak.out.find("timing_model " + std::string(reading) + ")"), std::string::npos) << soak.out;
  }
  const Outcome soak = run("linecam-soak", {"--core", "arm", "flood", "--bytes", "100"});
  ASSERT_EQ(soak.status, 0) << soak.err;
  EXPECT_NE(soak.out.find("timing_model typical)"), std::string::npos) << soak.out;
}

// The stack tool against a fixture: a stand-in objdump that prints a small disassembly and
// symbol table, and one .su file.
TEST(ToolsCli, StackUsageReportToStdoutAndUnwritableReport) {
  TempDir d;
  const std::string elf = d.write("fw.elf", "not really an image");
  fs::create_directory(d.file("su"));
  d.write("su/x.su",
          "/src/x.cpp:1:1:void Reset_Handler()\t0\tstatic\n/src/x.cpp:2:1:int main()\t500\tstatic\n"
          "/src/x.cpp:3:1:void Timer0B_Handler()\t300\tstatic\n/src/x.cpp:4:1:void GPIOPortC_Handler()\t320\tstatic\n"
          "/src/x.cpp:5:1:void Timer0A_Handler()\t100\tstatic\n");
  const std::string objdump = d.write("objdump",
                                      "#!/bin/sh\n"
                                      "if [ \"$1\" = -t ]; then printf '20000118 g     O .bss\\t00000400 StackMem\\n'; exit 0; fi\n"
                                      "printf '\\n00000100 <Reset_Handler>:\\n 100:\\tb510 \\tbl\\t110 <main>\\n'\n"
                                      "printf '\\n00000110 <main>:\\n 110:\\tb510 \\tbx\\tlr\\n'\n"
                                      "printf '\\n00000120 <Timer0B_Handler>:\\n 120:\\tb510 \\tbx\\tlr\\n'\n"
                                      "printf '\\n00000130 <GPIOPortC_Handler>:\\n 130:\\tb510 \\tbx\\tlr\\n'\n"
                                      "printf '\\n00000140 <Timer0A_Handler>:\\n 140:\\tb510 \\tbx\\tlr\\n'\n",
                                      fs::perms::owner_all);
  const std::vector<std::string> base = {"--elf", elf, "--su-dir", d.file("su"), "--objdump", objdump};
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--report", "-"});
  const Outcome r = run("linecam-stack-usage", args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(elf + " (1 .su files, stack StackMem)")) << r.out;
  EXPECT_NE(r.out.find("Worst-case stack"), std::string::npos) << r.out;

  args = base;
  args.insert(args.end(), {"--report", d.file("missing/report.txt")});
  const Outcome bad = run("linecam-stack-usage", args);
  EXPECT_EQ(bad.status, 5) << bad.err;
  EXPECT_NE(bad.err.find("missing/report.txt"), std::string::npos) << bad.err;

  // The report may not replace an input: the image or a .su file, by name, through "..", or
  // as a hard link.
  fs::create_hard_link(elf, d.file("fw-link.elf"));
  const std::string su_before = slurp(d.file("su/x.su"));
  for (const auto &[target, option] :
       {std::pair{elf, "--elf"}, std::pair{d.file("su/x.su"), "--su-dir"}, std::pair{d.file("su/../fw.elf"), "--elf"},
        std::pair{d.file("fw-link.elf"), "--elf"}}) {
    args = base;
    args.insert(args.end(), {"--report", target});
    const Outcome same = run("linecam-stack-usage", args);
    EXPECT_EQ(same.status, 2) << target << ": " << same.err;
    EXPECT_TRUE(same.err.starts_with(std::string("linecam-stack-usage: ") + option + " and --report name the same file"))
        << target << ": " << same.err;
  }
  EXPECT_EQ(slurp(elf), "not really an image");
  EXPECT_EQ(slurp(d.file("su/x.su")), su_before);
}

// A directory under --su-dir that cannot be read: an error naming it (status 1), not an abort,
// and no report. (Run as "nobody": root reads any directory.)
TEST(ToolsCli, StackUsageUnreadableDirectoryIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  TempDir d;
  fs::permissions(d.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::string elf = d.write("fw.elf", "not really an image");
  fs::create_directories(d.file("su/locked"));
  d.write("su/x.su", "/src/x.cpp:2:1:int main()\t500\tstatic\n");
  fs::permissions(d.file("su/locked"), fs::perms::none);
  const int out = ::open(d.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(d.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string tool = tool_path("linecam-stack-usage"), su = d.file("su"), report = d.file("report.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::execl(tool.c_str(), tool.c_str(), "--elf", elf.c_str(), "--su-dir", su.c_str(), "--report", report.c_str(),
            static_cast<char *>(nullptr));
    ::_exit(98);
  }
  ::close(out);
  ::close(err);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st) << ": " << slurp(d.file("stderr"));
  if (WEXITSTATUS(st) == 99) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(st), 1) << slurp(d.file("stderr"));
  EXPECT_EQ(slurp(d.file("stderr")), "linecam-stack-usage: cannot read the directory " + su + "/locked under --su-dir: Permission denied\n");
  EXPECT_FALSE(fs::exists(report));
}

// ---- the progress line ----

TEST(ToolsCli, ProgressLineSaysWhereTheRunIsAndHowLongIsLeft) {
  using linecam::Progress;
  constexpr sim::Time s = sim::kSecond;
  // The rate is simulated time since the start divided by wall time, and what is left is the
  // remaining simulated time divided by that rate. From 1 s to 2 s in 2 s of wall time is 0.5x, so
  // the 8 s to go take 16 s. At 1.0x, 86400 - 150 = 86250 s remain, which is 23 h 57.5 min, shown
  // as 23 h 58 min. With no wall time yet there is no rate, and both parts are left out.
  const struct {
    sim::Time now, start, target;
    double wall;
    std::string want;
  } cases[] = {
      {12 * s, 0, 60 * s, 0.25, "12.0 s of 60.0 s simulated, 48x real time, 1.0 s left"},
      {3 * 3600 * s, 0, 24 * 3600 * s, 240, "3.00 h of 24.00 h simulated, 45x real time, 28 min left"},
      {1800 * s, 0, 24 * 3600 * s, 36, "30.0 min of 24.00 h simulated, 50x real time, 28 min left"},
      {2 * s, 1 * s, 10 * s, 2, "2.0 s of 10.0 s simulated, 0.5x real time, 16 s left"},  // from 1 s on
      {150 * s, 0, 24 * 3600 * s, 150, "2.5 min of 24.00 h simulated, 1.0x real time, 23 h 58 min left"},
      {0, 0, 10 * s, 0, "0.0 s of 10.0 s simulated"},  // no rate yet
  };
  for (const auto &c : cases) EXPECT_EQ(Progress::text(c.now, c.start, c.target, c.wall), c.want);
}

// ---- signals ----

TEST(ToolsCli, InterruptedRunsExitWith128PlusTheSignalAfterTheirOutput) {
  // The blocks below share this directory one after another; each Process truncates the stdout and
  // stderr files of the one before.
  TempDir d;
  // The simulator in real time: the serial log holds what came before the signal.
  {
    const std::string log = d.file("serial.log");
    Process p(d, "linecam-sim", {"--speed", "realtime", "--serial-log", log});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The signal must not come before the prompt, or the log would be shorter than expected. The
    // deadline keeps a silent simulator from hanging the test; the checks below then fail.
    while (p.out().find("Press ENTER") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.signal(SIGINT);
    // 128 + 2 for SIGINT; the soak below gives 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 130) << p.err();
    EXPECT_EQ(slurp(log), kBanner + kPrompt);
  }
  // The day soak: the report of the run so far, marked as interrupted.
  {
    Process p(d, "linecam-soak", {"day", "--hours", "1"});
    // The pause must end after the soak has begun and before its simulated hour is over, or there
    // is nothing to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 143) << p.err();
    EXPECT_NE(p.out().find("INTERRUPTED at "), std::string::npos) << p.out();
  }
  // The grabber waiting for a device that never answers.
  {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Granting and unlocking have to come before the other end can be opened by the grabber.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a string at once, because ptsname returns a buffer that a later call may
    // overwrite.
    const std::string slave = ::ptsname(master);
    // The timeout of 20 s is longer than the 10 s allowed below, so an exit in time is due to the
    // signal. The master end stays open and silent until then, since closing it would hang up the
    // line.
    Process p(d, "linecam-grab", {"--port", slave, "--timeout", "20s", "--csv", d.file("f.csv")});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 130) << p.err();
    EXPECT_NE(p.err().find("0 frames captured"), std::string::npos) << p.err();
    ::close(master);
  }
  // The stack tool while its disassembler runs (a stand-in that says so and waits): the
  // disassembler dies of the signal too, and that is an interruption, not a failed objdump.
  {
    const std::string started = d.file("objdump-started");
    // The marker file is created before the wait begins. exec replaces the shell with sleep, so
    // the signal hits the waiting process directly, and 30 s is longer than the test waits, so it
    // cannot finish on its own.
    const std::string objdump = d.write("slow-objdump", "#!/bin/sh\ntouch '" + started + "'\nexec sleep 30\n", fs::perms::owner_all);
    fs::create_directory(d.file("su"));
    d.write("su/x.su", "/src/x.cpp:1:1:int main()\t8\tstatic\n");
    Process p(d, "linecam-stack-usage", {"--elf", d.write("fw.elf", "x"), "--su-dir", d.file("su"), "--objdump", objdump});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the marker ensures that the signal arrives while the disassembler is running and
    // not during the tool's start.
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sent to the whole group, so it reaches the tool and its disassembler together.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 130) << p.err();
    EXPECT_NE(p.err().find("interrupted"), std::string::npos) << p.err();
  }
}

}  // namespace

// The image's own word on its inputs: an image built with debug information anywhere, with
// no build tree beside it, names its sources and headers; one edited after the image was
// linked (a header whose function it holds, a source given by a relative name) is newer.
TEST(ToolsCli, ImageAgeReadsTheInputsTheImageNames) {
  namespace fs = std::filesystem;
  TempDir d;
  fs::create_directories(d / "src");
  std::ofstream(d / "src/tick.h") << "static inline int tick(int x) { return x + 1; }\n";
  std::ofstream(d / "src/main.c") << "#include \"tick.h\"\nint main(void) { return tick(0); }\n";
  const std::string cc = "cd " + (d / "src").string() + " && cc -g -O0 -o ../image.elf main.c 2>&1";
  ASSERT_EQ(std::system(cc.c_str()), 0) << cc;
  const fs::path image = d / "image.elf";
  const auto inputs = observe::build_inputs(image.string());
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), (d / "src/main.c").lexically_normal().string()), inputs.end());
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), (d / "src/tick.h").lexically_normal().string()), inputs.end());
  EXPECT_TRUE(linecam::newer_inputs(image).empty());

  const auto built = fs::last_write_time(image);
  fs::last_write_time(d / "src/tick.h", built + std::chrono::seconds(120));
  const auto newer = linecam::newer_inputs(image);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].path, (d / "src/tick.h").lexically_normal());
  EXPECT_NE(linecam::stale_image_warning(image).find("tick.h changed 2 min after it was built"), std::string::npos);
  // An image without debug information says nothing; neither does a file that is no ELF.
  ASSERT_EQ(std::system(("cd " + (d / "src").string() + " && cc -O0 -o ../bare.elf main.c").c_str()), 0);
  for (const auto &input : observe::build_inputs((d / "bare.elf").string())) EXPECT_EQ(input.find(d.path().string()), std::string::npos) << input;
  EXPECT_TRUE(linecam::newer_inputs(d / "bare.elf").empty());
  EXPECT_THROW(observe::build_inputs((d / "src/main.c").string()), std::runtime_error);
}

// The ARM image's age against its inputs, from the build tree's dependency files: a header
// or source edited after the image was linked is named (system headers are not), the newest
// first; with no build tree beside the image there is nothing to say. linecam-sim --core arm
// warns of it, and runs the image all the same.
TEST(ToolsCli, ArmCoreWarnsOfAnImageOlderThanItsSources) {
  namespace fs = std::filesystem;
  TempDir d;
  fs::create_directories(d / "src");
  fs::create_directories(d / "build/CMakeFiles/linecam.dir/app");
  const fs::path image = d / "build/linecam.elf";
  fs::copy_file(LINECAM_TARGET_ELF, image);
  for (const char *f : {"src/main.cpp", "src/old.h", "src/new.h", "src/relative.h"}) std::ofstream(d / f) << "//\n";
  {
    std::ofstream dep(d / "build/CMakeFiles/linecam.dir/app/main.cpp.obj.d");
    dep << "CMakeFiles/linecam.dir/app/main.cpp.obj: \\\n " << (d / "src/main.cpp").string() << " "
        << (d / "src/old.h").string() << " \\\n " << (d / "src/new.h").string()
        << " ../src/relative.h /usr/include/stdio.h\n\n"
        << (d / "src/new.h").string() << ":\n";
  }
  const auto built = fs::last_write_time(image);
  fs::last_write_time(d / "src/main.cpp", built - std::chrono::seconds(60));
  fs::last_write_time(d / "src/old.h", built - std::chrono::seconds(5));
  fs::last_write_time(d / "src/relative.h", built + std::chrono::seconds(30));
  fs::last_write_time(d / "src/new.h", built + std::chrono::seconds(300));

  const auto newer = linecam::newer_inputs(image);
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].path, (d / "src/new.h").lexically_normal());
  EXPECT_NEAR(newer[0].seconds_newer, 300, 1);
  EXPECT_EQ(newer[1].path, (d / "src/relative.h").lexically_normal());
  const std::string w = linecam::stale_image_warning(image);
  EXPECT_NE(w.find("new.h changed 5 min after it was built (and 1 more)"), std::string::npos) << w;

  const Outcome r = run("linecam-sim", {"--core", "arm", "--image", image.string(), "--until", "100ms", "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("linecam-sim: warning: " + image.string() + " is older than its sources: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("make run CORE=arm"), std::string::npos) << r.err;

  // Rebuilt (the image newer than every input): no warning. No build tree: none either.
  fs::last_write_time(image, built + std::chrono::seconds(400));
  EXPECT_TRUE(linecam::newer_inputs(image).empty());
  EXPECT_EQ(run("linecam-sim", {"--core", "arm", "--image", image.string(), "--until", "100ms", "--quiet"}).err, "");
  fs::remove_all(d / "build/CMakeFiles");
  fs::last_write_time(image, built);
  EXPECT_EQ(linecam::stale_image_warning(image), "");
}
