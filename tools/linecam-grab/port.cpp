#include "tools/linecam-grab/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/lib/terminal_lock.h"

namespace linecam::grab {

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
  if (exclusive_) unlock_terminal(fd_);
  ::close(fd_);  // and with it the flock
}

std::string SerialPort::holders(const std::string &path) { return terminal_holders(path); }

SerialPort::Status SerialPort::open(const std::string &path, std::string &error) {
  path_ = path;
  // O_NONBLOCK: a serial device whose carrier line is low would otherwise block the open.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    error = path + ": cannot open: " + std::strerror(err);
    if (const std::string busy = in_use_message(path, err); !busy.empty()) {  // another opener's TIOCEXCL
      error = busy;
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
  switch (lock_terminal(fd_, path, exclusive_, error)) {
    case TerminalLock::kOk: break;
    case TerminalLock::kInUse:
      ::close(fd_);
      fd_ = -1;
      return Status::kInUse;
    case TerminalLock::kError:
      ::close(fd_);
      fd_ = -1;
      return Status::kOther;
  }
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
