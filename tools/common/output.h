// An output file of a tool, where "-" is standard output. Errors carry the system's reason.
#pragma once

#include <fstream>
#include <ostream>
#include <string>

namespace linecam {

class OutputFile {
 public:
  // Creates (truncates) `path`, or takes standard output for "-". Throws std::runtime_error
  // "PATH: cannot create: REASON".
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  std::ostream &stream() { return *out_; }
  const std::string &path() const { return path_; }
  bool is_stdout() const { return path_ == "-"; }
  // A name for messages: the path, or "standard output".
  std::string name() const { return is_stdout() ? "standard output" : "'" + path_ + "'"; }
  // Flushes (and closes a file); throws std::runtime_error "NAME: cannot write: REASON".
  void close();

 private:
  std::string path_;
  std::ofstream file_;
  std::ostream *out_;
  bool closed_ = false;
};

}  // namespace linecam
