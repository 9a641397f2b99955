// The camera's serial port: a terminal device (the board's USB serial port, or the
// simulator's pty) opened at 115200 baud, 8 data bits, no parity, one stop bit, raw: no echo,
// no line editing, no CR/LF translation, no flow control. The port is the opener's alone
// (tools/lib/terminal_lock.h: an exclusive flock and TIOCEXCL); a second opener is told which
// process holds it.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace linecam::grab {

class SerialPort {
 public:
  enum class Status { kOk, kNoDevice, kNoPermission, kNotTerminal, kInUse, kOther };
  enum class ReadResult { kData, kTimeout, kHangup, kInterrupted, kError };

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;

  // Opens and configures `path`. On failure returns the reason and sets `error` to a message
  // naming the device. The device's previous settings are restored when the port is closed.
  Status open(const std::string &path, std::string &error);

  // Appends what arrives to `buf`, waiting at most `wait`. kInterrupted: a signal arrived.
  ReadResult read_some(std::string &buf, std::chrono::milliseconds wait);
  bool write_all(std::string_view bytes);

  const std::string &path() const { return path_; }
  // "linecam-grab (pid 1234)": the processes other than this one that hold `path` open
  // (terminal_holders), or "another program" when none can be seen.
  static std::string holders(const std::string &path);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  termios saved_{};
  bool restore_ = false;
  bool exclusive_ = false;  // TIOCEXCL set by this opener
};

}  // namespace linecam::grab
