#include "tools/lib/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tools/lib/cli.h"

namespace linecam {
namespace {

namespace fs = std::filesystem;

std::string named(const std::string &path) {
  return path == "-" ? std::string("standard output") : "'" + cli::escape(path, 200) + "'";
}

// The mode a newly created file gets (0666 less the umask); mkstemp makes 0600.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool write_all(int fd, std::string_view bytes, int &err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

OutputFile::OutputFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    owns_fd_ = false;
    in_place_ = true;
    return;
  }
  struct stat st {};
  const bool exists = ::lstat(path_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("cannot write", EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, FIFO or symbolic link: written in place. O_TRUNC empties a regular file a
    // link points to and does nothing to a device or FIFO. A FIFO is opened without waiting:
    // one that has no reader yet is refused at once, not waited on for ever.
    in_place_ = true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd_ < 0 && errno == ENXIO) {
      failed_ = true;
      throw OutputError(what_ + ": cannot open " + named(path_) +
                        ": a FIFO that nothing reads yet (start its reader first)");
    }
    if (fd_ < 0) fail("cannot open", errno);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return;
  }
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  tmp_ = (dir / ("." + fs::path(path_).filename().string() + ".tmp-XXXXXX")).string();
  fd_ = ::mkstemp(tmp_.data());
  if (fd_ < 0) {
    const int err = errno;
    tmp_.clear();
    fail("cannot create a file in '" + dir.string() + "' for", err);
  }
  // A replaced file keeps its permissions; a new one gets those of any new file.
  ::fchmod(fd_, exists ? (st.st_mode & 07777) : new_file_mode());
}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::fail(const std::string &doing, int err) {
  failed_ = true;
  throw OutputError(what_ + ": " + doing + " " + named(path_) + ": " + std::strerror(err));
}

void OutputFile::close_fd() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
}

void OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) fail("cannot write", EBADF);
  int err = 0;
  if (!write_all(fd_, bytes, err)) fail("cannot write", err);
}

void OutputFile::commit() {
  if (committed_) return;
  if (fd_ < 0 && !failed_) fail("cannot write", EBADF);
  if (!tmp_.empty()) {
    if (::fsync(fd_) != 0) fail("cannot write", errno);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) fail("cannot write", errno);
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) fail("cannot replace", errno);
    tmp_.clear();
  } else if (owns_fd_) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) fail("cannot write", errno);
  } else {
    fd_ = -1;
  }
  committed_ = true;
}

void OutputFile::discard() {
  close_fd();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

bool StdoutWriter::write(std::string_view bytes) {
  if (!error_.empty()) return false;
  int err = 0;
  if (write_all(STDOUT_FILENO, bytes, err)) return true;
  error_ = std::strerror(err);
  return false;
}

void guard_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) {  // a lower one was closed too and took this; the loop fixes it
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

std::string flush_stdout() {
  errno = 0;
  std::cout.flush();
  int err = errno;
  const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!failed) return {};
  if (errno != 0) err = errno;
  return err != 0 ? std::strerror(err) : "write error";
}

}  // namespace linecam
