#include "tools/linecam-grab/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace linecam::grab {

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
  if (exclusive_) ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // and with it the flock
}

namespace {

std::string process_name(const std::string &pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "pid " + pid : name + " (pid " + pid + ")";
}

}  // namespace

std::string SerialPort::holders(const std::string &path) {
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return "another program";
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  // The flock's owner first: /proc/locks names it by the device file's inode
  // ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF").
  std::ifstream locks("/proc/locks");
  char node[64];
  std::snprintf(node, sizeof node, "%02x:%02x:%llu", ::major(want.st_dev), ::minor(want.st_dev),
                static_cast<unsigned long long>(want.st_ino));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string n, kind, mode, rw, pid, where;
    if (in >> n >> kind >> mode >> rw >> pid >> where && kind == "FLOCK" && where == node && pid != self)
      found.push_back(process_name(pid));
  }
  // Otherwise every process with the terminal open (another program's TIOCEXCL).
  std::error_code ec;
  for (const auto &proc : std::filesystem::directory_iterator("/proc", ec)) {
    if (!found.empty()) break;
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code fd_ec;
    for (const auto &fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      struct stat st{};
      if (::stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev) {
        found.push_back(process_name(pid));
        break;
      }
    }
  }
  if (found.empty()) return "another program";
  std::string out;
  for (std::size_t i = 0; i < found.size(); ++i) out += (i == 0 ? "" : ", ") + found[i];
  return out;
}

SerialPort::Status SerialPort::open(const std::string &path, std::string &error) {
  path_ = path;
  // O_NONBLOCK: a serial device whose carrier line is low would otherwise block the open.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    error = path + ": cannot open: " + std::strerror(err);
    if (err == EBUSY) {  // TIOCEXCL of another opener
      error = path + ": in use by " + holders(path);
      return Status::kInUse;
    }
    if (err == ENOENT || err == ENXIO || err == ENODEV) {
      error = path + ": no such device (is the camera plugged in, or the simulator running?)";
      return Status::kNoDevice;
    }
    if (err == EACCES || err == EPERM) {
      error = path + ": permission denied (on Debian, serial devices belong to the group dialout)";
      return Status::kNoPermission;
    }
    return Status::kOther;
  }
  if (!::isatty(fd_)) {
    error = path + ": not a terminal (give the camera's serial device, e.g. /dev/ttyUSB0, or the simulator's pty)";
    ::close(fd_);
    fd_ = -1;
    return Status::kNotTerminal;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) {
      error = path + ": in use by " + holders(path);
      return Status::kInUse;
    }
    error = path + ": cannot lock: " + std::strerror(err);
    return Status::kOther;
  }
  exclusive_ = ::ioctl(fd_, TIOCEXCL) == 0;
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    error = path + ": cannot read the terminal settings: " + std::strerror(errno);
    return Status::kOther;
  }
  saved_ = tio;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    error = path + ": cannot set 115200 8-N-1 raw: " + std::strerror(errno);
    return Status::kOther;
  }
  restore_ = true;
  // Input already waiting is stale: the end of a dump someone else asked for, the tail of a
  // prompt. The capture does not rely on it; it brings the device to a fresh prompt or dump.
  ::tcflush(fd_, TCIFLUSH);
  return Status::kOk;
}

SerialPort::ReadResult SerialPort::read_some(std::string &buf, std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n < 0) return errno == EINTR ? ReadResult::kInterrupted : ReadResult::kError;
  if (n == 0) return ReadResult::kTimeout;
  char chunk[4096];
  const ssize_t got = ::read(fd_, chunk, sizeof chunk);
  if (got > 0) {
    buf.append(chunk, static_cast<std::size_t>(got));
    return ReadResult::kData;
  }
  if (got < 0 && errno == EINTR) return ReadResult::kInterrupted;
  if (got < 0 && errno == EAGAIN) return ReadResult::kTimeout;
  // A pty whose other side has closed reads EIO (POLLHUP); a USB serial device that went
  // away reads 0 or an error.
  if ((p.revents & POLLHUP) != 0 || got == 0 || errno == EIO) return ReadResult::kHangup;
  return ReadResult::kError;
}

bool SerialPort::write_all(std::string_view bytes) {
  int stalls = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && ++stalls < 50) {  // a line that takes nothing for 5 s is dead
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace linecam::grab
