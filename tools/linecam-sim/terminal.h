// The host's terminals: the user's terminal in raw mode (restored on every way out), the
// signals that end a run, and the pseudo-terminal that carries UART0 for other programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/lib/stop.h"

namespace linecam {

// The stop signals of tools/lib/stop.h, with the terminal restored when a second signal
// ends the process at once.
void install_run_signals();
// Restores the terminal, writes `why` to standard error and ends the process at once (for a
// run that cannot stop by itself); the status is 128 + the signal that asked for the stop.
[[noreturn]] void exit_now(const char *why);

// The terminal on `fd` in raw mode for as long as the object lives; `enter` is written to
// standard output once it is. The saved settings, and `leave` (written to standard output:
// escape sequences that undo the screen set-up, such as leaving the alternate screen),
// are restored by the destructor, at exit(), and on a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) before the signal takes its default action.
class RawTerminal {
 public:
  RawTerminal(int fd, std::string_view enter, std::string_view leave);
  ~RawTerminal();
  RawTerminal(const RawTerminal &) = delete;
  RawTerminal &operator=(const RawTerminal &) = delete;
};

// A pseudo-terminal pair: the simulator keeps the master, programs open the slave by its path.
// The slave is put in raw mode at 115200 baud and held open by the simulator as well, so a
// client may close and reopen it without losing the line.
//
// Like a serial port (tools/lib/terminal_lock.h) it is one client's at a time: the simulator
// hears the slave's opens and closes (inotify) and, while a client has it, keeps TIOCEXCL set
// on it, so that the kernel refuses a second opener (EBUSY: linecam-grab says "in use by ...")
// and a client that ends, however it ends, frees it for the next. Clients that lock the device
// (linecam-grab, picocom) also refuse each other by their flock. Root is not refused by the
// kernel: a second client that gets in and stays is reported (watch()).
class Pty {
 public:
  // Throws std::runtime_error if no pty can be made; UsageError if `link` exists and is not a
  // symbolic link.
  explicit Pty(std::optional<std::string> link);
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  const std::string &path() const { return path_; }
  int fd() const { return master_; }
  // What clients wrote, without blocking: at most `keep` bytes; the rest of what is waiting
  // (up to a bound per call, so a writer that never stops cannot hold the caller) is read
  // and dropped, and counted in `dropped`.
  std::string read_available(std::size_t keep, std::uint64_t &dropped);
  // Writes as much of `pending` as the pty takes now and removes it from `pending`.
  void write_some(std::string &pending);
  // Takes in the clients' opens and closes since the last call (without blocking) and keeps
  // the slave exclusive while one has it. Returns a message, once, when a second client has
  // had it open beside the first for half a second (only root gets past the kernel's refusal).
  std::string watch();
  int clients() const { return clients_; }
  int watch_fd() const { return watch_; }  // readable when a client has opened or closed it

 private:
  int master_ = -1;
  int slave_ = -1;
  int watch_ = -1;   // inotify, on the slave's opens and closes
  int clients_ = 0;  // other openers that have it open now
  std::optional<std::chrono::steady_clock::time_point> recount_at_;  // the clients counted again then
  std::optional<std::chrono::steady_clock::time_point> two_since_;  // two clients at once since
  bool told_ = false;
  std::string path_;
  std::optional<std::string> link_;
};

}  // namespace linecam
