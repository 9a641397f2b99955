/*
 * Sends a tool's output to a file or to standard output through one stream pointer; close() must
 * be called to learn that a write failed, since until then the error only stays in the stream.
 */
#include "tools/common/output.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace linecam {

OutputFile::OutputFile(std::string path) : path_(std::move(path)), out_(&std::cout) {
  if (is_stdout()) return;
  errno = 0;
  file_.open(path_, std::ios::binary | std::ios::trunc);
  if (!file_) {
    throw std::runtime_error(name() + ": cannot create: " + std::strerror(errno != 0 ? errno : EIO));
  }
  out_ = &file_;
}

void OutputFile::close() {
  if (closed_) return;
  closed_ = true;
  errno = 0;
  out_->flush();
  if (!is_stdout()) file_.close();
  if (out_->fail()) throw std::runtime_error(name() + ": cannot write: " + std::strerror(errno != 0 ? errno : EIO));
}

}  // namespace linecam
