// Files as every host tool reads and writes them.
//
// Outputs: an Output writes one file option's target. A regular file (or a name that does not
// exist yet) is written to a temporary file beside it and renamed over it by commit(), so a
// reader sees the old file or the whole new one, and a failed run leaves the old one alone.
// Anything else is written in place, the way cp and tee do, and is never replaced: standard
// output ("-"), a device (/dev/null, a terminal), a FIFO, and a symbolic link (written
// through, into what it points to). Every write, the final flush and the close are checked;
// a failure throws OutputError with the system's reason.
//
// Inputs: read_input() reads a whole input file up to a bound, so /dev/zero or a huge file
// cannot take the memory; a directory or a file beyond the bound is an InputError.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace linecam::io {

// The exit status of a run whose output could not be written.
inline constexpr int kExitOutput = 5;

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Output {
 public:
  // Opens the target (`what` names it in messages: "--vcd 'a.vcd'"). Throws OutputError when
  // it cannot be created (a missing directory, no permission, a directory as target).
  Output(std::string path, std::string what);
  ~Output();  // without commit(): discard()
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  void write(std::string_view bytes);
  // Flushes, closes and (for a regular file) syncs and renames over the target.
  void commit();
  // A failed or abandoned output: the temporary file is removed and a regular target is left
  // as it was; what was written in place stays (a device or FIFO took it already).
  void discard();

  bool in_place() const { return in_place_; }
  bool committed() const { return committed_; }
  const std::string &path() const { return path_; }
  const std::string &what() const { return what_; }

 private:
  [[noreturn]] void fail(const std::string &doing, int err);
  void close_fd();

  std::string path_, what_, tmp_;
  int fd_ = -1;
  bool in_place_ = false, owns_fd_ = true, committed_ = false, failed_ = false;
};

// Standard output as a checked destination for text (statistics, CSV, serial echo): every
// write is checked; after a failure the first reason is kept and later writes are skipped.
class StdoutWriter {
 public:
  bool write(std::string_view bytes);
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }  // "No space left on device"

 private:
  std::string error_;
};

// For a program started with standard input, output or error closed: holds each closed one
// open on /dev/null the wrong way round, so that a file the program opens does not become
// "standard output", and writing there fails (EBADF) instead of vanishing. Call first in main.
void guard_standard_fds();

// Flushes std::cout and stdio's stdout and reports a failure there (a full disk, a closed
// descriptor, a reader that went away). Empty: fine.
std::string flush_stdout();

// Reads `path` ("-": standard input) whole. Throws InputError naming `what` when it cannot
// be read, is a directory, or holds more than `limit` bytes (only limit + 1 are ever read).
std::string read_input(const std::string &path, std::size_t limit, std::string_view what);

// Bytes as they may appear in a message: printable ASCII as is, the rest as \n, \t, \xNN.
std::string printable(std::string_view bytes, std::size_t max = 40);

// A file named on the command line.
struct FileUse {
  std::string option;  // "--vcd"
  std::string path;
  bool output = true;
};
// Throws InputError (a usage error, found before anything runs) when an output is also an
// input or another output: the same name after resolving links and "..", or the same file
// (device and inode). Standard output twice counts as the same. Character devices (/dev/null)
// may take several outputs.
void check_distinct(const std::vector<FileUse> &files);

}  // namespace linecam::io
