// One debugger's conversation over the remote protocol: the packets gdb-multiarch sends,
// answered from a Target (the registers, memory, breakpoints and run control of a board).
//
// Run control is asynchronous: a `c`, `s` or `vCont` resumes the target and is answered only
// when the owner reports the stop (stopped()); meanwhile the debugger may send only the
// interrupt byte, which asks the target to stop at once. No file I/O packets, nothing that runs
// a host command; an unknown packet gets the empty reply, a malformed one an error reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/lib/gdb/rsp.h"

namespace linecam::gdb {

// Why the target stopped, as the stop reply says it.
struct Stop {
  enum class Kind { kSignal, kSoftwareBreak, kHardwareBreak, kWatch, kHistoryEnd };
  enum class Access { kWrite, kRead, kAccess };
  Kind kind = Kind::kSignal;
  int signal = 5;  // SIGTRAP; SIGINT (2) after an interrupt, SIGSEGV (11) for a fault
  Access access = Access::kWrite;
  std::uint32_t address = 0;  // kWatch: the data address
  std::string message;        // shown on the debugger's console before the stop ("" none)
};

enum class Resume { kContinue, kStep, kRange, kReverseContinue, kReverseStep };

// The registers in the target description's order.
enum Register : int {
  kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16,
  kMsp, kPsp, kPrimask, kBasepri, kFaultmask, kControl,
  kRegisterCount
};

class Target {
 public:
  virtual ~Target() = default;
  // nullopt: the core does not have that register (the reply says so).
  virtual std::optional<std::uint32_t> read_register(int n) = 0;
  virtual bool write_register(int n, std::uint32_t value) = 0;
  // Reads have no effect on the board; nullopt where nothing can be read.
  virtual std::optional<std::string> read_memory(std::uint32_t addr, std::size_t len) = 0;
  virtual bool write_memory(std::uint32_t addr, std::string_view bytes) = 0;
  // type: 0 software and 1 hardware breakpoint, 2 write, 3 read and 4 access watchpoint.
  // nullopt: that type is not supported (the empty reply).
  virtual std::optional<bool> insert_point(int type, std::uint32_t addr, std::uint32_t len) = 0;
  virtual std::optional<bool> remove_point(int type, std::uint32_t addr, std::uint32_t len) = 0;
  // [start, end): the range of vCont's r.
  virtual void resume(Resume how, std::uint32_t start, std::uint32_t end) = 0;
  virtual void interrupt() = 0;
  // A monitor command: its output (each line ends with a newline).
  virtual std::string monitor(const std::string &command) = 0;
  virtual void detach() = 0;
  virtual void kill() = 0;
  virtual bool reverse() const = 0;  // bs and bc are served
  virtual std::string target_xml() const = 0;
  virtual std::string memory_map_xml() const = 0;
};

class Session {
 public:
  // `send` puts bytes on the connection.
  Session(Target &target, std::function<void(std::string_view)> send);

  void receive(std::string_view bytes);
  // The target stopped after a resume: the stop reply, with the message first.
  void stopped(const Stop &stop);
  bool running() const { return running_; }
  // The debugger detached or killed the target: the connection is done.
  bool finished() const { return finished_; }
  // Console output outside a stop: sent at once while the target runs, else with the next stop.
  void console(std::string_view text);

 private:
  void packet(const std::string &p);
  void reply(std::string_view payload);
  std::string stop_reply(const Stop &s) const;
  std::string read_registers();
  std::string xfer(std::string_view annex, std::string_view args, const std::string &document);
  bool resume_packet(std::string_view p);
  std::string monitor_packet(std::string_view hex);

  Target &target_;
  std::function<void(std::string_view)> send_;
  Decoder decoder_;
  bool acks_ = true;
  bool running_ = false;
  bool finished_ = false;
  std::string last_reply_;  // framed, for a resend after -
  Stop last_stop_;
};

// Standard signal numbers as gdb's remote protocol has them.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

}  // namespace linecam::gdb
