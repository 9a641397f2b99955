#include "tools/linecam-sim/terminal.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tools/lib/terminal_lock.h"
#include "tools/linecam-sim/options.h"

namespace linecam {
namespace {

void restore_terminal();

// What RawTerminal must undo, in plain storage so that a signal handler can use it.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
  // A copy, because the caller's text may be gone when a signal handler needs it.
  char leave[64] = {};
  std::size_t leave_len = 0;
  volatile std::sig_atomic_t active = 0;
};
// There is one record, so only one RawTerminal may be live at a time; a second would overwrite the
// settings the first must restore.
SavedTerminal g_saved;

void restore_terminal() {
  if (g_saved.active == 0) return;
  // Cleared before the work, so that a signal arriving halfway does not start it again.
  g_saved.active = 0;
  if (g_saved.leave_len > 0) {
    ssize_t r = ::write(STDOUT_FILENO, g_saved.leave, g_saved.leave_len);
    (void)r;
  }
  ::tcsetattr(g_saved.fd, TCSAFLUSH, &g_saved.settings);
}

void on_fatal_signal(int sig) {
  restore_terminal();  // write and tcsetattr are async-signal-safe
  // With the default action back, raising the signal again ends the process with its real cause
  // visible to the parent.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

void install_run_signals() {
  install_stop_signals([](int) { restore_terminal(); });
}

[[noreturn]] void exit_now(const char *why) {
  // _exit runs neither destructors nor atexit handlers, so the terminal is restored by hand, and
  // first, so that the message lands on the normal screen.
  restore_terminal();
  if (why != nullptr) {
    ssize_t r = ::write(STDERR_FILENO, why, std::strlen(why));
    (void)r;
  }
  ::_exit(interrupted_status() != 0 ? interrupted_status() : kExitFailure);
}

RawTerminal::RawTerminal(int fd, std::string_view enter, std::string_view leave) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw std::runtime_error("standard input is not a terminal: " + errno_text());
  g_saved.fd = fd;
  g_saved.settings = t;
  // At most 64 bytes are kept; the sequence Tui passes takes 23.
  g_saved.leave_len = std::min(leave.size(), sizeof g_saved.leave);
  std::memcpy(g_saved.leave, leave.data(), g_saved.leave_len);
  // Set only when the record is complete, and before the mode changes, so a handler never restores
  // from half-filled settings.
  g_saved.active = 1;
  static bool hooks = false;
  if (!hooks) {
    hooks = true;
    std::atexit(restore_terminal);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(s, on_fatal_signal);
  }
  termios raw = t;
  ::cfmakeraw(&raw);
  // With both at 0 a read returns at once when nothing is typed; Tui::read_keys loops until that
  // happens.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    g_saved.active = 0;
    throw std::runtime_error("cannot put the terminal in raw mode: " + errno_text());
  }
  if (!enter.empty()) {
    ssize_t r = ::write(STDOUT_FILENO, enter.data(), enter.size());
    (void)r;
  }
}

RawTerminal::~RawTerminal() { restore_terminal(); }

Pty::Pty(std::optional<std::string> link) : link_(std::move(link)) {
  if (link_) {
    struct stat st {};
    if (::lstat(link_->c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      throw UsageError("--pty-link: '" + *link_ + "' exists and is not a symbolic link; not replacing it");
    }
  }
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw std::runtime_error("cannot open a pseudo-terminal: " + errno_text());
  char name[256];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    std::string why = errno_text();
    ::close(master_);
    throw std::runtime_error("cannot set up the pseudo-terminal: " + why);
  }
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    std::string why = errno_text();
    ::close(master_);
    throw std::runtime_error("cannot open " + path_ + ": " + why);
  }
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The clients' opens and closes from now on (the simulator's own open is done). Without
  // inotify the pty works as before, only not exclusively.
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ >= 0 && ::inotify_add_watch(watch_, path_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  if (link_) {
    ::unlink(link_->c_str());
    if (::symlink(path_.c_str(), link_->c_str()) != 0) {
      std::string why = errno_text();
      ::close(slave_);
      ::close(master_);
      throw std::runtime_error("cannot make the link '" + *link_ + "': " + why);
    }
  }
}

Pty::~Pty() {
  if (link_) {
    char target[256];
    ssize_t n = ::readlink(link_->c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (path_ == target) ::unlink(link_->c_str());
    }
  }
  if (watch_ >= 0) ::close(watch_);
  if (slave_ >= 0) {
    unlock_terminal(slave_);
    ::close(slave_);
  }
  if (master_ >= 0) ::close(master_);
}

std::string Pty::watch() {
  if (watch_ < 0) return "";
  // An open or a close: who has it open now, from /proc (the events only say that something
  // happened: inotify folds two alike that have not been read into one). The open's event
  // comes before the opener's descriptor is in /proc: counted again a little later.
  const auto now = std::chrono::steady_clock::now();
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  while (::read(watch_, buf, sizeof buf) > 0) changed = true;
  if (changed) {
    recount_at_ = now + std::chrono::milliseconds(50);
  } else if (recount_at_ && now >= *recount_at_) {
    recount_at_.reset();
    changed = true;
  }
  if (changed) {
    clients_ = static_cast<int>(processes_with_open(path_).size());
    // Cleared once the last client has gone: a client killed could not clear its own.
    if (clients_ == 0) unlock_terminal(slave_);
  }
  // TIOCEXCL while a client has it (set again each time: a client may clear it, the flag is
  // the terminal's).
  if (clients_ > 0) ::ioctl(slave_, TIOCEXCL);
  // A second client that stays (not one a lock turned away at once) is reported, once.
  if (clients_ < 2) {
    two_since_.reset();
    told_ = false;
    return "";
  }
  if (!two_since_) two_since_ = now;
  if (told_ || now - *two_since_ < std::chrono::milliseconds(500)) return "";
  told_ = true;
  std::string who;
  for (const std::string &p : processes_with_open(path_)) who += (who.empty() ? "" : ", ") + p;
  return path_ + ": opened by a second program while a client has it (" + who +
         "); the device's bytes go to whichever reads first";
}

std::string Pty::read_available(std::size_t keep, std::uint64_t &dropped) {
  constexpr std::size_t kMaxPerCall = 256 * 1024;
  std::string out;
  char buf[4096];
  for (std::size_t taken = 0; taken < kMaxPerCall;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    taken += got;
    // With keep = 100 and a first read of 4096 bytes, 100 are kept and 3996 are added to the
    // caller's running count.
    const std::size_t use = std::min(got, keep - out.size());
    out.append(buf, use);
    dropped += got - use;
  }
  return out;
}

void Pty::write_some(std::string &pending) {
  while (!pending.empty()) {
    ssize_t n = ::write(master_, pending.data(), pending.size());
    if (n <= 0) break;
    pending.erase(0, static_cast<std::size_t>(n));
  }
}

}  // namespace linecam
