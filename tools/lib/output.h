// Output files as every host tool writes them, where "-" is standard output.
//
// An OutputFile writes one file option's target. A regular file (or a name that does not exist
// yet) is written to a temporary file beside it and renamed over it by commit(), so a reader
// sees the old file or the whole new one, and a failed run leaves the old one alone. Anything
// else is written in place, the way cp and tee do, and is never replaced: standard output
// ("-"), a device (/dev/null, a terminal), a FIFO, and a symbolic link (written through, into
// what it points to). Every write, the final flush and the close are checked; a failure
// throws OutputError with the system's reason (the tools exit with kExitOutput).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace linecam {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Opens the target (`what` names it in messages: "--vcd"). Throws OutputError when it
  // cannot be created (a missing directory, no permission, a directory as target).
  OutputFile(std::string path, std::string what);
  ~OutputFile();  // without commit(): discard()
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write(std::string_view bytes);
  // Flushes, closes and (for a regular file) syncs and renames over the target.
  void commit();
  // A failed or abandoned output: the temporary file is removed and a regular target is left
  // as it was; what was written in place stays (a device or FIFO took it already).
  void discard();

  bool in_place() const { return in_place_; }
  bool committed() const { return committed_; }
  bool is_stdout() const { return path_ == "-"; }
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

}  // namespace linecam
