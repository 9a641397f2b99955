/*
 * Reads whole input files under a size limit, writes output files, and checks that the files named
 * by a tool's options do not collide. Output sends a regular file's bytes to a temporary file that
 * commit() renames over the target, and writes other targets in place; without a commit the
 * destructor discards the temporary file. Failures are thrown with the system's reason, except
 * that StdoutWriter keeps the first one and flush_stdout() returns it as text. Paths in messages
 * go through printable().
 */
#include "tools/io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace linecam::io {
namespace {

namespace fs = std::filesystem;

std::string named(const std::string &path) { return "'" + printable(path, 200) + "'"; }

// The mode a newly created file gets (0666 less the umask); mkstemp makes 0600.
mode_t new_file_mode() {
  // The umask can only be read by setting it, so it is zero for the whole process until the next
  // line puts it back. A umask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// One write() may take only part of the bytes, so the loop drops what was taken and goes on. err
// is set only when the result is false.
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

Output::Output(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    owns_fd_ = false;
    in_place_ = true;
    return;
  }
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link takes the in-place branch below; with stat, a
  // link to a regular file would be replaced by the rename.
  const bool exists = ::lstat(path_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("cannot write", EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, FIFO or symbolic link: written in place. O_TRUNC empties a regular file a
    // link points to and does nothing to a device or FIFO. A FIFO's open waits for a reader.
    in_place_ = true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) fail("cannot open", errno);
    return;
  }
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's own directory because rename() cannot cross file
  // systems. mkstemp fills in the X characters inside tmp_, which then holds the real name.
  tmp_ = (dir / ("." + fs::path(path_).filename().string() + ".tmp-XXXXXX")).string();
  fd_ = ::mkstemp(tmp_.data());
  if (fd_ < 0) {
    // Saved first, since the calls that follow may change errno.
    const int err = errno;
    tmp_.clear();
    fail("cannot create a file in '" + dir.string() + "' for", err);
  }
  // A replaced file keeps its permissions; a new one gets those of any new file.
  ::fchmod(fd_, exists ? (st.st_mode & 07777) : new_file_mode());
}

Output::~Output() {
  if (!committed_) discard();
}

void Output::fail(const std::string &doing, int err) {
  failed_ = true;
  throw OutputError(what_ + ": " + doing + " " + named(path_) + ": " + std::strerror(err));
}

// Standard output is only let go, not closed. The -1 makes a later write() fail with EBADF.
void Output::close_fd() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
}

void Output::write(std::string_view bytes) {
  if (fd_ < 0) fail("cannot write", EBADF);
  int err = 0;
  if (!write_all(fd_, bytes, err)) fail("cannot write", err);
}

// The order matters: the data is synced and the close checked before the rename, so an error found
// there leaves the old target in place. tmp_ stays set until the rename succeeds, so the
// destructor can still remove the temporary file. A second call after success does nothing.
void Output::commit() {
  if (committed_) return;
  if (fd_ < 0 && !failed_) fail("cannot write", EBADF);
  if (!tmp_.empty()) {
    if (::fsync(fd_) != 0) fail("cannot write", errno);
    const int rc = ::close(fd_);
    // Reset before rc is checked, so that discard() does not close the same number again after a
    // failure.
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

// May be called repeatedly: the first call leaves neither a descriptor nor a temporary name for
// the next.
void Output::discard() {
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
    // open() returns the lowest free number, so going upwards it normally lands on fd itself.
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) {  // a lower one was closed too and took this; the loop fixes it
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

std::string flush_stdout() {
  // Cleared so that a nonzero value afterwards comes from the flushes and not from some earlier
  // call.
  errno = 0;
  std::cout.flush();
  int err = errno;
  const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!failed) return {};
  if (errno != 0) err = errno;
  return err != 0 ? std::strerror(err) : "write error";
}

std::string read_input(const std::string &path, std::size_t limit, std::string_view what) {
  const std::string name = path == "-" ? std::string("standard input") : named(path);
  const auto fail = [&](const std::string &why) { throw InputError(std::string(what) + " " + name + ": " + why); };
  int fd = STDIN_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail(std::strerror(errno));
  }
  struct stat st {};
  // Opening a directory for reading succeeds, so it is caught here. fail() throws and closes
  // nothing, so each error path closes the descriptor first, unless it is standard input.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (fd != STDIN_FILENO) ::close(fd);
    fail("is a directory");
  }
  std::string out;
  char chunk[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit, enough to tell a file that fits from one that is
    // too large. With a limit of 100000, after a full first chunk of 65536 the next request is for
    // 34465.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (fd != STDIN_FILENO) ::close(fd);
      fail(std::strerror(err));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      if (fd != STDIN_FILENO) ::close(fd);
      fail("larger than " + std::to_string(limit) + " bytes, too large for this kind of file");
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return out;
}

// max counts input bytes, not the characters they expand to. With max 3, three letters appear
// whole and a fourth turns into the dots. A backslash is doubled so that a typed \n differs from a
// real newline.
std::string printable(std::string_view bytes, std::size_t max) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == max) {
      s += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\\') {
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

// Compares each file with those before it and throws at the first clash, naming both options.
void check_distinct(const std::vector<FileUse> &files) {
  struct Seen {
    const FileUse *use;
    std::string resolved;
    bool has_id = false, char_device = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Seen> seen;
  for (const FileUse &f : files) {
    Seen s{&f, f.path};
    if (f.path != "-") {
      std::error_code ec;
      // Resolves the part of the path that exists and keeps the rest, so outputs not yet created
      // can be compared too. On an error the path stays as given.
      const fs::path r = fs::weakly_canonical(fs::absolute(f.path, ec), ec);
      if (!ec) s.resolved = r.string();
      struct stat st {};
      // Device and inode also match hard links, whose resolved names differ.
      if (::stat(f.path.c_str(), &st) == 0) {
        s.has_id = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.char_device = S_ISCHR(st.st_mode);
      }
    }
    for (const Seen &o : seen) {
      if (!f.output && !o.use->output) continue;  // two inputs may share a file
      // Two outputs may share a character device, but an input and an output on the same one still
      // clash.
      if (f.output && o.use->output && s.char_device && o.char_device) continue;
      const bool same = s.resolved == o.resolved || (s.has_id && o.has_id && s.dev == o.dev && s.ino == o.ino);
      if (!same) continue;
      const std::string where = f.path == "-" ? std::string("standard output") : named(f.path);
      const std::string roles = o.use->output && f.output ? "two outputs" : "both an input and an output";
      throw InputError(o.use->option + " and " + f.option + " name the same file " + where + " (" + roles +
                       "): give each its own");
    }
    seen.push_back(s);
  }
}

}  // namespace linecam::io
