// A terminal device for one program at a time: the camera's serial port (linecam-grab) and the
// simulator's pseudo-terminal (linecam-sim --pty) are held the same way. The opener takes an
// exclusive flock() on the device, which every linecam tool, picocom and other careful
// terminal programs take, and TIOCEXCL, which makes the kernel refuse further opens of the
// terminal (to all but root). A second opener is told which process holds it.
#pragma once

#include <string>
#include <vector>

namespace linecam {

// "linecam-grab (pid 1234)": the processes other than this one that hold `path` open (the
// flock's owner first, from /proc/locks; else each process with it open, from /proc), or
// "another program" when none can be seen.
std::string terminal_holders(const std::string &path);
// "picocom (pid 4242)" for each process other than this one with `path` (a device) open, from
// /proc; each process once.
std::vector<std::string> processes_with_open(const std::string &path);

enum class TerminalLock { kOk, kInUse, kError };
// Takes the terminal open on `fd` (named `path`) for this opener: the flock, then TIOCEXCL.
// kInUse with `error` "PATH: in use by HOLDERS" when another opener has the flock; kError with
// the system's reason when the lock cannot be taken. `exclusive` says whether TIOCEXCL was set
// (unlock_terminal clears it).
TerminalLock lock_terminal(int fd, const std::string &path, bool &exclusive, std::string &error);
// The message for an open that failed with `err`, when that means the terminal is in use
// (EBUSY: another opener's TIOCEXCL): "PATH: in use by HOLDERS"; "" otherwise.
std::string in_use_message(const std::string &path, int err);
// Clears TIOCEXCL on the terminal of `fd` (the flock goes with the last close of the file).
void unlock_terminal(int fd);

}  // namespace linecam
