// Hostile inputs and failing outputs, through the real programs: outputs on a full file
// system, a FIFO, a symbolic link, a device, a closed or full standard output; inputs that
// never end, directories and binary bytes; a file named as input and output; a signal before
// a pending snapshot; a flood into the simulator's pty.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build passes both program paths in as macros. They reach execv as args[0], which does no
// PATH search, so they must be full or relative paths and not bare names.
const std::string kSim = LINECAM_SIM_EXE;
const std::string kGrab = LINECAM_GRAB_EXE;

using linecam::test::slurp;

// A test's directory, with a full file system in it when the test may mount one.
class TempDir : public linecam::test::TempDir {
 public:
  TempDir() = default;
  ~TempDir() {
    // This body runs before the base class's destructor, so the mount is gone by the time the base
    // part is destroyed. MNT_DETACH takes the mount out of the tree at once even if some process
    // still has a file open on it, where a plain unmount would fail as busy.
    if (mounted_) ::umount2((path() / "full").c_str(), MNT_DETACH);
  }
  // A copy would carry mounted_ with it and unmount the same directory a second time.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // A small tmpfs at <dir>/full, filled to the last block; empty optional with the reason
  // when this process may not mount one.
  std::optional<std::string> mount_full_fs() {
    const fs::path m = path() / "full";
    fs::create_directory(m);
    // 64k is 16 pages of 4 KiB. The two old files below take one page each, which leaves at most
    // 14 for the filler.
    if (::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "): needs root or CAP_SYS_ADMIN";
    // Set only once the mount has succeeded and before anything is written, so the destructor
    // unmounts exactly when there is something to unmount.
    mounted_ = true;
    // The old files must be written before the filler, while there is still room. Their exact text
    // is compared after each failed output, so change it here and in the kFullFs check together.
    std::ofstream(m / "old.txt") << "old content\n";
    std::ofstream(m / "old.png") << "old content\n";
    const int fd = ::open((m / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(4096, 'f');
    // Whole blocks go first for speed. A short write still returns a positive count and the loop
    // goes on; it ends when write returns -1 because no space is left.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes then use up any remainder too small for a whole block, so that even a one-byte
    // output has nowhere to go.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    // The sense is that of an error: no value means the full file system is ready, a value is the
    // reason it is not.
    return std::nullopt;
  }

 private:
  bool mounted_ = false;
};

// One program run, as run() carries it out. args[0] is the path to execute as well as the
// program's own argv[0].
struct Command {
  std::vector<std::string> args;
  // kCapture sends standard output to a file that run() reads back. kClosed leaves descriptor 1
  // closed, so a write to it fails as a bad descriptor. kFull uses /dev/full, where the open
  // succeeds and writes fail with "No space left on device".
  enum class Out { kCapture, kClosed, kFull } out = Out::kCapture;
  bool stderr_full = false;  // standard error on /dev/full
  rlim_t memory_limit = 0;  // address space, bytes (not under AddressSanitizer, which reserves terabytes)
  std::optional<std::chrono::milliseconds> interrupt_after;  // then SIGINT
};
// What is left of a run once the process has been reaped. The status holds a normal exit code or
// 128 plus a signal number, and the peak memory is in kilobytes.
struct Result {
  int status = -1;
  std::string out, err;
  long peak_rss_kb = 0;
};

// Forks, sets up the child's descriptors and limits, executes the program and blocks until it
// ends; there is no time limit here. The files stdout.txt and stderr.txt are shared by the runs in
// one directory and are truncated only by a run that captures into them, so out and err describe
// this run only when its streams were captured.
Result run(const Command &r, const TempDir &dir) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // With /dev/null as standard input a read ends at once, so a program cannot sit waiting on the
    // terminal the tests were started from.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    const int e = r.stderr_full ? ::open("/dev/full", O_WRONLY) : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, STDERR_FILENO);
    // Closing is different from redirecting: number 1 becomes free, and the next file the program
    // opens may be given it.
    if (r.out == Command::Out::kClosed) {
      ::close(STDOUT_FILENO);
    } else {
      const int o = r.out == Command::Out::kFull ? ::open("/dev/full", O_WRONLY)
                                             : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, STDOUT_FILENO);
    }
#ifndef __SANITIZE_ADDRESS__
    // Applied in the child, after the fork, so the test process itself keeps its own limits.
    if (r.memory_limit != 0) {
      // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit
      // again.
      const rlimit lim{r.memory_limit, r.memory_limit};
      ::setrlimit(RLIMIT_AS, &lim);
    }
#endif
    // execv takes pointers to mutable characters, hence the cast. The strings belong to r, which
    // the child has in its own copy of memory until the exec replaces it.
    std::vector<char *> argv;
    for (const auto &a : r.args) argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. If it returns at all it has
    // failed, and _exit then ends the child with 127 without running the test process's exit
    // handlers or flushing its copied stream buffers a second time.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The delay counts from the fork, so it has to cover the program's start as well as the part of
  // the run that should come before the signal.
  if (r.interrupt_after) {
    std::this_thread::sleep_for(*r.interrupt_after);
    ::kill(pid, SIGINT);
  }
  // wait4 reports the usage of this one child. getrusage for children would give the largest of
  // all children reaped so far, and one big run would then spoil the figures of the later ones.
  int st = 0;
  rusage usage{};
  ::wait4(pid, &st, 0, &usage);
  Result res;
  // Death by a signal is folded into the shell's convention, for example SIGKILL (9) gives 137. An
  // exit with 130 and a death by SIGINT therefore look the same here; a test that must tell them
  // apart has to do its own wait.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res.peak_rss_kb = usage.ru_maxrss;
  // Read after the wait, when the program can no longer add to either file.
  res.out = slurp(out);
  res.err = slurp(err);
  return res;
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// A frame file for the simulator's raw mode.
fs::path write_frame(const TempDir &dir) {
  fs::path p = dir / "frame.txt";
  // The stream is closed on return, so a caller that starts a program next finds the whole file.
  std::ofstream f(p);
  // One value to a line: 0, 8, 16 and so on up to 127 * 8 = 1016. The flood test recognises the
  // dump of this frame by its first three values.
  for (int i = 0; i < 128; ++i) f << (i * 8) << '\n';
  return p;
}

// A FIFO with a reader that collects what comes through it.
class FifoReader {
 public:
  // The read end is open when this returns, so that a writer that does not wait for a reader
  // finds one.
  explicit FifoReader(const fs::path &p) : path_(p) {
    ::mkfifo(p.c_str(), 0644);
    // Opening a FIFO for reading normally waits for a writer. O_NONBLOCK makes it return at once,
    // which the constructor needs because the writer is started later.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    // Started last, when the members it uses are set up. The thread holds this, so the object must
    // stay where it was built; the tests construct it in place inside an optional.
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        // The 100 ms timeout bounds how long the thread takes to notice stop_. Until a first
        // writer has opened the FIFO, Linux reports no hang-up, so poll just times out and the
        // loop waits on.
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
        // After the last writer closes, poll wakes for the hang-up and read returns 0, which ends
        // the loop. A negative count, such as for no data yet, goes round again.
        if (n == 0) break;  // the writer came and went
      }
      ::close(fd_);
    });
  }
  // What came through, once the writer closed it.
  std::string finish() {
    // Joining is also what makes got_ readable without a lock, since the thread has finished with
    // it. This blocks until some writer has opened and closed the FIFO, and it may be called once:
    // a second join would throw.
    thread_.join();
    return got_;
  }
  ~FifoReader() {
    // Covers a reader that was never finished, for example when no writer came. The flag lets the
    // loop end, and the join must follow, because destroying a joinable std::thread terminates the
    // process.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  fs::path path_;
  int fd_ = -1;
  // Written by the owning thread and read by the reading thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::string got_;
  std::thread thread_;
};

// A simulated camera on a pty, for the grabber's cases.
class Camera {
 public:
  // Starts the simulator as a child and returns when the link to its pty appears. The frame is
  // written before the fork so that the child finds it.
  explicit Camera(const TempDir &dir) : link_(dir / "tty") {
    const fs::path frame = write_frame(dir);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard error is left as it is, so what the simulator complains about shows up in the
      // test's own output.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::execl(kSim.c_str(), kSim.c_str(), "--pty", "--pty-link", link_.c_str(), "--frame", frame.c_str(), "--quiet",
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // 500 waits of 10 ms, about 5 s. Running out of them raises no error here, so a caller must
    // check the port before relying on it.
    for (int i = 0; i < 500 && !fs::exists(link_); ++i) std::this_thread::sleep_for(10ms);
  }
  // Stops the simulator and reaps it, so no zombie stays behind. A Camera is declared after its
  // TempDir and so destroyed first, which ends the process before the directory goes.
  ~Camera() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string port() const { return link_.string(); }
  pid_t pid() const { return pid_; }

 private:
  fs::path link_;
  pid_t pid_ = -1;
};

// Lets the tests skip, rather than fail, in a build where either program is absent or not
// executable.
bool tools_built() { return ::access(kSim.c_str(), X_OK) == 0 && ::access(kGrab.c_str(), X_OK) == 0; }

// ---------------------------------------------------------------------------------------------
// Outputs

enum class Kind { kNew, kFifo, kFifoNoReader, kSymlink, kDevNull, kFullFs, kClosedStdout, kFullStdout, kFullStderr };

// One row of the table: which program writes where, and how it must end. Status 0 expects the
// output to arrive, 5 expects a reported output failure.
struct OutputCase {
  const char *name;
  bool grab;           // the grabber (against the simulated camera) or the simulator
  const char *option;  // the option given the target ("" for standard output)
  Kind kind;
  int status;
  const char *message;  // in standard error ("" for none expected)
};

// Runs a program for each row, with its output aimed at one kind of target, then looks at the exit
// status, the message and what became of the target. One simulated camera serves the grabber rows
// in turn, and the rows share a directory, so a row must leave behind nothing that a later one
// would trip over.
TEST(HostileOutput, EveryOutputIsCheckedAndOnlyRegularFilesAreReplaced) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  const OutputCase cases[] = {
      {"sim --serial-log into a FIFO", false, "--serial-log", Kind::kFifo, 0, ""},
      {"sim --vcd through a symbolic link", false, "--vcd", Kind::kSymlink, 0, ""},
      {"sim --vcd to /dev/null", false, "--vcd", Kind::kDevNull, 0, ""},
      {"sim --vcd on a full file system", false, "--vcd", Kind::kFullFs, 5, "No space left on device"},
      {"sim --serial-log on a full file system", false, "--serial-log", Kind::kFullFs, 5, "No space left on device"},
      {"sim --panel on a full file system", false, "--panel", Kind::kFullFs, 5, "No space left on device"},
      {"sim serial echo to a closed stdout", false, "", Kind::kClosedStdout, 5, "standard output"},
      {"sim serial echo to /dev/full", false, "", Kind::kFullStdout, 5, "No space left on device"},
      {"grab --csv into a FIFO", true, "--csv", Kind::kFifo, 0, ""},
      {"grab --csv through a symbolic link", true, "--csv", Kind::kSymlink, 0, ""},
      {"grab --csv to /dev/null", true, "--csv", Kind::kDevNull, 0, ""},
      {"grab --csv on a full file system", true, "--csv", Kind::kFullFs, 5, "No space left on device"},
      {"grab --png on a full file system", true, "--png", Kind::kFullFs, 5, "No space left on device"},
      {"grab CSV to a closed stdout", true, "", Kind::kClosedStdout, 5, "standard output: cannot write"},
      {"grab CSV to /dev/full", true, "", Kind::kFullStdout, 5, "No space left on device"},
      {"grab --stats to /dev/full", true, "--stats", Kind::kFullStdout, 5, "No space left on device"},
      {"sim --vcd into a FIFO nothing reads", false, "--vcd", Kind::kFifoNoReader, 5,
       "a FIFO that nothing reads yet (start its reader first)"},
      {"sim --stats with standard error on /dev/full", false, "--stats", Kind::kFullStderr, 5, ""},
  };
  // Must come before the camera, which keeps its link and frame in this directory while it runs.
  TempDir dir;
  const std::optional<std::string> no_tmpfs = dir.mount_full_fs();
  const fs::path frame = write_frame(dir);
  Camera camera(dir);
  ASSERT_TRUE(fs::exists(camera.port()));
  for (const OutputCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without the right to mount, just the rows that need the full file system are passed over;
    // the others still run.
    if (c.kind == Kind::kFullFs && no_tmpfs) {
      std::printf("  skipped: %s: %s\n", c.name, no_tmpfs->c_str());
      continue;
    }
    // Picks which old file on the full file system is the target, so that an image option is given
    // a name ending in .png.
    const bool png = std::string(c.option) == "--png" || std::string(c.option) == "--panel";
    fs::path target;
    std::optional<FifoReader> fifo;
    switch (c.kind) {
      case Kind::kNew: target = dir / "out.txt"; break;
      case Kind::kFifo:
        // Two rows use this name. For the second, mkfifo finds the FIFO already there and its
        // failure is ignored, so the reader opens the one left from the first row.
        target = dir / "out.fifo";
        // The reader must be in place before the program starts, so that a program that refuses a
        // FIFO without a reader accepts this one.
        fifo.emplace(target);
        break;
      case Kind::kFifoNoReader:
        // Nothing opens the read end of this one, so an ordinary open for writing would wait.
        target = dir / "unread.fifo";
        ::mkfifo(target.c_str(), 0644);
        break;
      case Kind::kFullStderr: break;
      case Kind::kSymlink:
        target = dir / "out.link";
        // The temporary stream closes at the end of the statement, so the old text is on disk
        // before the run. The link's target is relative and is resolved from the link's own
        // directory.
        std::ofstream(dir / "real.txt") << "old";
        fs::create_symlink("real.txt", target);
        break;
      case Kind::kDevNull: target = "/dev/null"; break;
      case Kind::kFullFs: target = dir / "full" / (png ? "old.png" : "old.txt"); break;
      case Kind::kClosedStdout:
      case Kind::kFullStdout: break;
    }
    Command r;
    if (c.grab) {
      r.args = {kGrab, "--port", camera.port()};
    } else {
      // The program receives a backslash and the letter r here, not a CR byte. The key is typed at
      // 0.05 s and the run ends at 0.3 s of simulated time.
      r.args = {kSim, "--frame", frame.string(), "--at", "0.05s:type:\\r", "--until", "0.3s"};
      // The rows on standard output test the serial echo itself, so those runs must not be
      // silenced.
      if (c.kind != Kind::kClosedStdout && c.kind != Kind::kFullStdout) r.args.push_back("--quiet");
    }
    const std::string option = c.option;
    if (option == "--panel") {
      // --panel takes a time and a path in one argument. 0.2 s lies inside the 0.3 s run, so the
      // image does fall due.
      r.args.insert(r.args.end(), {"--panel", "0.2s:" + target.string()});
    } else if (option == "--stats") {
      // --stats takes no path; the row's kind alone decides which standard stream fails.
      r.args.push_back("--stats");
    } else if (!option.empty()) {
      r.args.insert(r.args.end(), {option, target.string()});
    }
    if (c.kind == Kind::kClosedStdout) r.out = Command::Out::kClosed;
    if (c.kind == Kind::kFullStdout) r.out = Command::Out::kFull;
    r.stderr_full = c.kind == Kind::kFullStderr;
    const auto started = std::chrono::steady_clock::now();
    const Result res = run(r, dir);
    EXPECT_EQ(res.status, c.status) << res.err;
    if (c.kind == Kind::kFifoNoReader) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "waited for a reader";
    }
    if (*c.message != '\0') {
      EXPECT_TRUE(contains(res.err, c.message)) << res.err;
    }
    // The exit status is not enough: a run that lost its output must not also print the line that
    // announces success.
    if (c.status != 0) {
      EXPECT_FALSE(contains(res.err, "captured, 0 rejected")) << "a failed run reported success: " << res.err;
    }
    switch (c.kind) {
      case Kind::kFifo: {
        // The program has exited by now, so its end of the FIFO is closed and finish() can return.
        const std::string got = fifo->finish();
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target))) << "the FIFO was replaced";
        EXPECT_TRUE(contains(got, c.grab ? "time,p0,p1" : "Press ENTER")) << got.substr(0, 200);
        break;
      }
      case Kind::kSymlink:
        // symlink_status looks at the name itself. status would follow the link and report
        // real.txt, whether or not the link was still a link.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target))) << "the link was replaced";
        // The new text in real.txt shows that the output went through the link to the file behind
        // it.
        EXPECT_TRUE(contains(slurp(dir / "real.txt"), c.grab ? "time,p0,p1" : "$enddefinitions"));
        // Removed so that the next row of this kind can create the link again; create_symlink
        // throws when the name exists.
        fs::remove(target);
        break;
      case Kind::kDevNull:
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null"))) << "/dev/null was replaced";
        break;
      case Kind::kFullFs:
        EXPECT_EQ(slurp(target), "old content\n") << "a failed output touched the old file";
        // Anything beyond the three files made at the mount would be a partial or temporary file
        // that the failed output left behind.
        for (const auto &e : fs::directory_iterator(dir / "full"))
          EXPECT_TRUE(e.path().filename() == "old.txt" || e.path().filename() == "old.png" ||
                      e.path().filename() == "filler")
              << e.path() << " left";
        break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inputs and file names

TEST(HostileInput, InputsAreBoundedAndNamedFilesDistinct) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  TempDir dir;
  const std::string frame = write_frame(dir).string();
  // Kept to compare after each case, since several cases name this file as an output as well.
  const std::string frame_before = slurp(frame);
  // A C++ hex escape swallows as many hex digits as follow it, so in these strings the character
  // after each escape must not be one. The space after \xff is needed for that reason.
  std::ofstream(dir / "binary.txt") << "1 2 \x1b[2J\x07\xff 4\n";
  fs::create_symlink("frame.txt", dir / "alias.txt");
  fs::create_directory(dir / "d");
  ::mkfifo((dir / "unwritten.fifo").c_str(), 0644);
  std::ofstream(dir / "keys.yaml") << "steps:\n  - \x1b]0;title\x07: 1\n";
  std::ofstream(dir / "scene.yaml") << "steps:\n  - set-light: \"spot speed=1 \x1b[2Jx=2\"\n";
  // Appended to each case. The short run means that a case accepted by mistake ends soon and shows
  // as a wrong status.
  const std::string sim_run[] = {"--until", "0.1s", "--quiet"};
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"--frame /dev/zero", {"--frame", "/dev/zero"}, "larger than"},
      {"--scene-file /dev/zero", {"--scene-file", "/dev/zero"}, "larger than"},
      {"--image /dev/zero", {"--image", "/dev/zero"}, "larger than"},
      {"--stats-json over --frame", {"--frame", frame, "--stats-json", frame}, "same file"},
      {"--frame a directory", {"--frame", (dir / "d").string()}, "is a directory"},
      {"--frame a FIFO nothing writes", {"--frame", (dir / "unwritten.fifo").string()}, "not complete within 10 s"},
      {"--image a FIFO", {"--image", (dir / "unwritten.fifo").string()}, "not a regular file"},
      {"a scenario key with escape bytes", {"--scenario", (dir / "keys.yaml").string()}, "\\x1b]0;title\\x07"},
      {"a scene parameter with escape bytes", {"--scene", "spot:\x1b[2J=1"}, "\\x1b[2J"},
      {"a scenario file named with escape bytes", {"--scenario", (dir / "\x1b[2J.yaml").string()}, "\\x1b[2J.yaml"},
      {"--frame with binary bytes", {"--frame", (dir / "binary.txt").string()}, "\\x1b"},
      {"--frame also --vcd", {"--frame", frame, "--vcd", frame}, "--frame and --vcd name the same file"},
      {"--frame through a link as --serial-log",
       {"--frame", frame, "--serial-log", (dir / "alias.txt").string()},
       "same file"},
      {"--vcd and --serial-log at one path",
       {"--vcd", (dir / "x").string(), "--serial-log", (dir / "x").string()},
       "two outputs"},
      {"two --panel at one path",
       {"--panel", "0.05s:" + (dir / "p.png").string(), "--panel", "0.08s:" + (dir / "p.png").string()},
       "two outputs"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Command r;
    r.args = {kSim};
    r.args.insert(r.args.end(), c.args.begin(), c.args.end());
    r.args.insert(r.args.end(), std::begin(sim_run), std::end(sim_run));
    r.memory_limit = 1ull << 30;  // far below what /dev/zero would take if it were read whole
    const Result res = run(r, dir);
    // 2 is the status of a usage error: the run was refused, not tried and failed.
    EXPECT_EQ(res.status, 2) << res.err;
    // The figure is in kilobytes, so the bound is 256 MiB. It also covers builds under
    // AddressSanitizer, where run() does not apply the address space limit.
    EXPECT_LT(res.peak_rss_kb, 256 * 1024) << "an input was read beyond its bound";
    EXPECT_TRUE(contains(res.err, c.message)) << res.err;
    EXPECT_EQ(res.err.find('\x1b'), std::string::npos) << "a raw escape byte reached the terminal";
    EXPECT_EQ(slurp(frame), frame_before) << "an input was overwritten";
    // The refusal must come before any output is opened, so neither of the contested names may
    // exist.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "p.png"));
  }
  // The grabber: its two outputs through a link to one file.
  std::ofstream(dir / "a.csv") << "";
  // Two names that differ as text but lead to one file, so comparing the paths alone would not
  // find the clash. No camera runs here; the refusal is expected without one.
  fs::create_symlink("a.csv", dir / "b.png");
  Command g;
  g.args = {kGrab, "--port", "/dev/null", "--csv", (dir / "a.csv").string(), "--png", (dir / "b.png").string()};
  const Result res = run(g, dir);
  EXPECT_EQ(res.status, 2) << res.err;
  EXPECT_TRUE(contains(res.err, "same file")) << res.err;
}

// One registry of the files a run reads and writes, in every tool: an output that names an
// input (the scenario, a file its steps read, an image) or another output (a step's save-to
// beside an option) is refused before anything runs, whatever the name: the same, through a
// link, through "..", a hard link. Every file in the directory is as it was.
TEST(HostileFiles, NoOutputReplacesAnInputOrAnotherOutput) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  fs::create_directory(dir / "ref");
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "ref" / "ramp-frame.txt") << slurp(write_frame(dir));
  std::ofstream(dir / "d.yaml") << "steps:\n  - delay: 100ms\n";
  // The clash is inside the scenario itself: its options name its own file as an output, with
  // nothing on the command line to show it.
  std::ofstream(dir / "self.yaml") << "options: {stats-json: " + d + "self.yaml}\nsteps:\n  - delay: 100ms\n";
  std::ofstream(dir / "log.yaml") << "options: {serial-log: " + d + "d.yaml}\nsteps:\n  - delay: 100ms\n";
  std::ofstream(dir / "fr.yaml") << "steps:\n  - expect-frame: {file: ref/ramp-frame.txt}\n";
  // One file spelt two ways, absolute for save-to and relative for compare-with. run() does not
  // change directory, so the two match only if the relative name is taken from the scenario's
  // directory.
  std::ofstream(dir / "shot.yaml") << "steps:\n  - take-screenshot: {save-to: " + d + "ref.pbm, compare-with: ref.pbm}\n";
  std::ofstream(dir / "out.yaml") << "steps:\n  - take-screenshot: {save-to: " + d + "out.pbm}\n";
  std::ofstream(dir / "light.yaml") << "steps:\n  - set-light: {scene-file: flat.scene}\n";
  {
    // The inner block closes the stream, so the scene file is complete before anything reads it.
    std::ofstream scene(dir / "flat.scene");
    scene << "0s:";
    for (int i = 0; i < 128; ++i) scene << " 0.5";
    scene << "\n";
  }
  std::ofstream(dir / "image.elf") << "not an image";
  {
    // The reference image comes from a real run, so the compare-with in shot.yaml names a file
    // that exists. If this run fails, the cases below mean nothing, hence the ASSERT.
    Command shot;
    shot.args = {kSim, "--until", "0.2s", "--quiet", "--panel", "0.1s:" + d + "ref.pbm"};
    const Result made = run(shot, dir);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  fs::create_symlink("d.yaml", dir / "link.yaml");
  // A hard link is a second name for the same inode. No resolving of paths reveals that, so the
  // programs have to compare the files' identity.
  fs::create_hard_link(dir / "flat.scene", dir / "hard.scene");
  // A separate tool, which tools_built() does not look for; if it cannot be executed, its case
  // ends with status 127.
  const std::string soak = std::string(LINECAM_TOOLS_DIR) + "/linecam-soak";
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"--serial-log over --scenario", {kSim, "--scenario", d + "d.yaml", "--serial-log", d + "d.yaml"},
       "--scenario and --serial-log name the same file"},
      {"the scenario's own stats-json over it", {kSim, "--scenario", d + "self.yaml"},
       "--scenario and --stats-json name the same file"},
      {"--vcd over a frame a step reads", {kSim, "--scenario", d + "fr.yaml", "--vcd", d + "ref/ramp-frame.txt"},
       "step 1 (expect-frame): file and --vcd name the same file"},
      {"save-to over its own compare-with", {kSim, "--scenario", d + "shot.yaml"},
       "compare-with name the same file"},
      {"--vcd beside a save-to", {kSim, "--scenario", d + "out.yaml", "--vcd", d + "out.pbm"},
       "save-to and --vcd name the same file"},
      {"--serial-log over the scenario through a link", {kSim, "--scenario", d + "d.yaml", "--serial-log", d + "link.yaml"},
       "same file"},
      {"--vcd over the scenario through ..", {kSim, "--scenario", d + "d.yaml", "--vcd", d + "sub/../d.yaml"}, "same file"},
      {"--vcd over a scene file's hard link", {kSim, "--scenario", d + "light.yaml", "--vcd", d + "hard.scene"}, "same file"},
      {"a suite's --junit over one of its scenarios",
       {kSim, "--scenario", d + "d.yaml", "--scenario", d + "fr.yaml", "--junit", d + "fr.yaml"},
       "--scenario and --junit name the same file"},
      {"a suite's scenario whose options write over another",
       {kSim, "--scenario", d + "d.yaml", "--scenario", d + "log.yaml"}, "--scenario and " + d + "log.yaml:1:11: options: serial-log"},
      {"two scenarios of a suite saving to one file",
       {kSim, "--scenario", d + "shot.yaml", "--scenario", d + "out.yaml", "--junit", d + "out.pbm"}, "same file"},
      {"--pty-link over a file", {kSim, "--pty", "--pty-link", d + "d.yaml"}, "exists and is not a symbolic link"},
      {"soak --report over its --image", {soak, "day", "--image", d + "image.elf", "--report", d + "image.elf"},
       "--image and --report name the same file"},
  };
  // Taken after the setup is complete and before the first case. The two files that run() itself
  // rewrites are left out, and a link to a regular file is recorded with its target's content.
  std::vector<std::pair<fs::path, std::string>> before;
  for (const auto &e : fs::recursive_directory_iterator(dir.path())) {
    const bool ours = e.path().filename() == "stdout.txt" || e.path().filename() == "stderr.txt";
    if (e.is_regular_file() && !ours) before.emplace_back(e.path(), slurp(e.path()));
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Command r;
    r.args = c.args;
    const Result res = run(r, dir);
    EXPECT_EQ(res.status, 2) << res.err;
    EXPECT_TRUE(contains(res.err, c.message)) << res.err;
    for (const auto &[path, content] : before) EXPECT_EQ(slurp(path), content) << path << " was changed";
    // out.pbm does not exist when the contents are recorded, so the comparison above cannot cover
    // it.
    EXPECT_FALSE(fs::exists(dir / "out.pbm")) << "an output was written";
  }
}

// Control bytes from each source a message quotes (a file's name, its keys and values, the
// device's bytes) reach standard error only as escapes, through the one escape function: a
// literal backslash is shown doubled, so an escape in a name is told from an escaped byte.
TEST(HostileMessages, ControlBytesFromEverySourceAreEscaped) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  // It holds neither a slash nor a zero byte, so Linux accepts it as part of a file name as well
  // as in a key or a value.
  const std::string evil = "\x1b]0;t\x07";  // sets a terminal's title
  {
    Command shot;
    // Taken under the bright scene, which cmp.yaml does not set. The comparison at the same 11 s
    // is thus expected to fail and to quote the reference image's name.
    shot.args = {kSim, "--until", "11.1s", "--quiet", "--scene", "bright", "--panel", "11s:" + d + evil + ".pbm"};
    ASSERT_EQ(run(shot, dir).status, 0);
  }
  std::ofstream(dir / (evil + ".yaml")) << "steps:\n  - delay: 1s\n  - expect-pin: {pin: PC4, value: 0}\n";
  std::ofstream(dir / "cmp.yaml") << "steps:\n  - delay: 11s\n  - take-screenshot: {compare-with: \"" + evil + ".pbm\"}\n";
  // The file holds the four characters \x1b, not the byte. YAML decodes them inside double quotes,
  // so the awaited text contains a real escape byte.
  std::ofstream(dir / "serial.yaml") << "steps:\n  - wait-serial: {text: \"\\x1b never\", timeout: 300ms}\n";
  std::ofstream(dir / "two.yaml") << "steps:\n  - {press: 1, \"" + evil + "\": 2}\n";
  std::ofstream(dir / "kw.yaml") << "steps:\n  - \"" + evil + "\": 1\n    timeout: 1s\n";
  std::ofstream(dir / "scene.yaml") << "steps:\n  - set-light: {scene: spot, \"" + evil + "\": [1]}\n";
  std::ofstream(dir / "opt.yaml") << "options: {\"at\": [1s:press, \"" + evil + "\"]}\nsteps:\n  - press\n";
  // Status 1 is a scenario that ran and failed, 2 one that was refused. The last case names a file
  // that is not there: given as back\x1b.txt with a real backslash, it must be shown as
  // back\\x1b.txt.
  const struct {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string shown;
  } cases[] = {
      {"the scenario's name in a failing step", {kSim, "--scenario", d + evil + ".yaml", "--quiet"}, 1,
       "\\x1b]0;t\\x07.yaml line 3"},
      {"a reference image's name in a failed comparison", {kSim, "--scenario", d + "cmp.yaml", "--quiet"}, 1,
       "the panel equal to " + d + "\\x1b]0;t\\x07.pbm"},
      {"the device's bytes and the awaited text", {kSim, "--scenario", d + "serial.yaml", "--quiet"}, 1,
       "\\x1b never"},
      {"the device's line ends", {kSim, "--scenario", d + "serial.yaml", "--quiet"}, 1, "Program\\r\\n"},
      {"a key beside a step", {kSim, "--scenario", d + "two.yaml"}, 2, "(press, \\x1b]0;t\\x07)"},
      {"an unknown step's keyword before its timeout", {kSim, "--scenario", d + "kw.yaml"}, 2,
       "step 1 (\\x1b]0;t\\x07): only wait-serial"},
      {"a scene parameter's name", {kSim, "--scenario", d + "scene.yaml"}, 2, "\\x1b]0;t\\x07: expected a single value"},
      {"a value in the options map", {kSim, "--scenario", d + "opt.yaml"}, 2, "'\\x1b]0;t\\x07'"},
      {"a file name with a backslash", {kSim, "--frame", d + "back\\x1b.txt"}, 2, "back\\\\x1b.txt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Command r;
    r.args = c.args;
    const Result res = run(r, dir);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_TRUE(contains(res.err, c.shown)) << res.err;
    // CR is on the list because the device ends its lines with CR LF. The plain newline is not,
    // since the messages end their own lines with it.
    EXPECT_EQ(res.err.find_first_of("\x1b\x07\r"), std::string::npos) << "a raw control byte: " << res.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Signals

TEST(HostileSignal, InterruptedRunFinishesItsFilesAndSaysSo) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  TempDir dir;
  Command r;
  // Real-time speed ties simulated time to the clock. The signal after 1 s then falls between the
  // image due at 0.1 s and the one due at 15 s; a faster run could be over before it.
  r.args = {kSim,    "--speed", "realtime", "--until",        "20s",
            "--quiet", "--panel", "0.1s:" + (dir / "early.png").string(), "--panel",
            "15s:" + (dir / "late.png").string(), "--serial-log", (dir / "serial.txt").string(), "--vcd",
            (dir / "w.vcd").string()};
  r.interrupt_after = std::chrono::milliseconds(1000);
  const Result res = run(r, dir);
  // 128 + 2 for SIGINT. run() would give the same number for a death by the signal, so it is the
  // finished files checked below that show an orderly end.
  EXPECT_EQ(res.status, 130) << res.err;
  EXPECT_TRUE(fs::exists(dir / "early.png"));
  EXPECT_FALSE(fs::exists(dir / "late.png")) << "an image of a time never reached";
  EXPECT_TRUE(contains(res.err, "late.png")) << "the skipped image is not named: " << res.err;
  EXPECT_TRUE(contains(slurp(dir / "serial.txt"), "Press ENTER")) << "the serial log was not finished";
  const std::string vcd = slurp(dir / "w.vcd");
  EXPECT_TRUE(contains(vcd, "$enddefinitions")) << "the VCD was not finished";
  // A file cut off in the middle of a line would lack the final newline.
  EXPECT_EQ(vcd.back(), '\n');
}

// A signal while a tool still reads its options' inputs (a FIFO no one writes) ends it at once
// with 128 + the signal as its exit status, saying so: not by the signal's default action,
// not after the input's 10 s bound.
TEST(HostileSignal, SignalWhileReadingTheInputsEndsWith128PlusIt) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  TempDir dir;
  const fs::path fifo = dir / "unwritten.fifo";
  // Without the FIFO the tools would report a missing file at once, and nothing would be waiting
  // when the signal came.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    const char *name;
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {"sim --frame, SIGINT", {kSim, "--frame", fifo.string(), "--until", "1s", "--quiet"}, SIGINT},
      {"sim --scene-file, SIGTERM", {kSim, "--scene-file", fifo.string(), "--until", "1s", "--quiet"}, SIGTERM},
      {"grab --dark, SIGINT", {kGrab, "--port", "/dev/null", "--serve", "0", "--dark", fifo.string()}, SIGINT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path err = dir / "stderr.txt";
    const auto started = std::chrono::steady_clock::now();
    // Does its own fork and wait instead of calling run(), which folds an exit with 130 and a
    // death by SIGINT into one number. That difference is what this test is about.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      std::vector<char *> argv;
      for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Time for the tool to start and to block on the FIFO. A signal sent before the tool has its
    // handler in place would take the default action.
    std::this_thread::sleep_for(500ms);
    ::kill(pid, c.signal);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st)) << "ended by the signal's default action (" << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ")";
    if (WIFEXITED(st)) {
      // SIGINT is 2 and gives 130; SIGTERM is 15 and gives 143.
      EXPECT_EQ(WEXITSTATUS(st), 128 + c.signal) << slurp(err);
    }
    // Half a second of this is the sleep above. The limit lies well below the 10 s bound on the
    // input, so a tool that waited that out is caught.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "waited for the input's bound";
    EXPECT_TRUE(contains(slurp(err), "interrupted while reading the options and inputs")) << slurp(err);
  }
}

// ---------------------------------------------------------------------------------------------
// A flood into the pty

long status_kb(pid_t pid, const std::string &field) {
  // For a line such as "VmRSS:   1234 kB", the text after the colon goes to stol, which skips the
  // blanks and stops at the unit, giving 1234.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  // Reached when the process is gone or its status has no such field.
  return -1;
}

// Measures the simulator's memory, floods its pty for a second without a CR, then sends a single
// CR and times the dump that answers it. The peak memory is read at the end, while the simulator
// still runs.
TEST(HostileFlood, PtyHoldsAFloodInBoundedMemoryAndAnswersTheNextCr) {
  if (!tools_built()) GTEST_SKIP() << "tools not built";
  TempDir dir;
  Camera camera(dir);
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes writes
  // and reads return at once, which the timed loops below depend on.
  const int fd = ::open(camera.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Raw mode turns off echo, line editing and the translation of line ends. Otherwise a received
  // CR could arrive as a newline, and the search for the dump's end would not match.
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  const long before = status_kb(camera.pid(), "VmRSS");

  // One second of bytes as fast as the pty takes them (no CR among them): hundreds of times
  // what the line carries.
  const std::string block(4096, 'x');
  std::size_t written = 0;
  char sink[4096];
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < end;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      // A write may take just part of the block, so the count it returns is added and not the
      // block's size.
      written += static_cast<std::size_t>(n);
    } else {
      // The pty is full: wait up to 5 ms for room instead of spinning, which also keeps the check
      // of the deadline frequent.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 5);
    }
    // Takes away whatever the simulator sends, so that its own output cannot fill the pty and hold
    // it up. The loop ends when nothing is waiting.
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }
  // Lets late output arrive and throws it away, so that the bytes read after the CR start with the
  // answer itself.
  std::this_thread::sleep_for(50ms);
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  // With less than about 1 MB sent, the memory check below would pass without having tested
  // anything.
  ASSERT_GT(written, 1000000u) << "the flood was too small to show anything";

  ASSERT_EQ(::write(fd, "\r", 1), 1);
  const auto sent = std::chrono::steady_clock::now();
  std::string answer;
  // A blank line, CR LF twice, marks the end of the dump. Waiting up to 3 s, beyond the 1 s
  // allowed below, means that a slow answer is reported with its time and not as a missing one.
  while (std::chrono::steady_clock::now() - sent < std::chrono::seconds(3) && !contains(answer, "\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(fd, sink, sizeof sink);
      if (n > 0) answer.append(sink, static_cast<std::size_t>(n));
    }
  }
  // Runs to the end of the dump, not to its first byte.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  ::close(fd);
  ASSERT_TRUE(contains(answer, "\r\n\r\n")) << "no dump after the flood";
  // The first three values of the frame that write_frame() made: 0, 8 and 16. Leftovers from
  // before the CR would also make this fail.
  EXPECT_TRUE(answer.starts_with("0\t8\t16\t")) << "not the dump of the frame: " << answer.substr(0, 40);
  EXPECT_LT(took, 1.0) << "the CR waited behind the flood";
  // VmHWM is the peak resident size, so memory taken during the flood and given back since still
  // counts. The growth allowed over the earlier figure is 16 * 1024 kB, or 16 MiB.
  const long hwm = status_kb(camera.pid(), "VmHWM");
  EXPECT_LT(hwm, before + 16 * 1024) << written << " bytes written took the simulator from " << before << " kB to "
                                     << hwm << " kB";
  std::printf("  %zu bytes written in 1 s; VmRSS %ld kB before, VmHWM %ld kB after; CR answered in %.3f s\n", written,
              before, hwm, took);
}

}  // namespace
