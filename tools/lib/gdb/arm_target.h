// The debugger's view of a board with the Cortex-M3 core: its registers, memory (flash, SRAM,
// the peripheral and system registers), breakpoints and watchpoints, and run control.
//
// Breakpoints are kept here and checked before each instruction (ArmCore::Debugger): the
// simulated flash is never modified, so the image, its checksums and what the firmware reads of
// itself stay as flashed. Watchpoints see every load and store of an instruction, peripheral
// registers included; the stop comes after the instruction that made the access (the stop
// reply names the address and whether it was read or written). A debugger's read of a
// peripheral register goes to the model's peek: no FIFO pop, no flag cleared, no event armed.
//
// The run itself belongs to the owner (linecam-sim's run loop): while the target holds, the
// owner lets no simulated time pass; after each slice it calls after_run(), which turns a stop
// of the core into the stop reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "tools/lib/gdb/session.h"

namespace linecam::gdb {

class ArmTarget final : public Target, private sim::ArmCore::Debugger {
 public:
  // The board must run the Cortex-M3 core (throws std::invalid_argument otherwise). The target
  // starts halted.
  explicit ArmTarget(sim::Board &board);
  ~ArmTarget() override;
  ArmTarget(const ArmTarget &) = delete;
  ArmTarget &operator=(const ArmTarget &) = delete;

  // ---- for the owner ----
  void set_session(Session *s) { session_ = s; }
  // Whether simulated time stands still now.
  bool holding() const { return holding_; }
  // After the board ran: a stop of the core becomes the debugger's stop reply.
  void after_run();
  // Stop now (a hard fault, a violation seen outside a run), with the message shown first.
  void halt(const Stop &why);
  // Let the board run freely (a detach, a connection that closed).
  void release();
  // Hold from now on (a debugger connects between two runs: the processor is at a boundary).
  void hold();
  // A run the owner makes for a monitor command (until T): breakpoints and watchpoints stop it.
  // end_monitor_run says whether one did, and holds again.
  void begin_monitor_run();
  std::optional<Stop> end_monitor_run();
  // "halted at 0x000001f8 (Timer0A_Handler)" while holding; "" otherwise.
  std::string status() const;
  // The owner's monitor commands (monitor help lists them); output text.
  std::function<std::string(const std::string &)> on_monitor;
  std::function<void()> on_kill;
  // Whether the last stop wants the board left where it is (the debugger's `kill` ends the run).
  bool killed() const { return killed_; }

  // ---- Target ----
  std::optional<std::uint32_t> read_register(int n) override;
  bool write_register(int n, std::uint32_t value) override;
  std::optional<std::string> read_memory(std::uint32_t addr, std::size_t len) override;
  bool write_memory(std::uint32_t addr, std::string_view bytes) override;
  std::optional<bool> insert_point(int type, std::uint32_t addr, std::uint32_t len) override;
  std::optional<bool> remove_point(int type, std::uint32_t addr, std::uint32_t len) override;
  void resume(Resume how, std::uint32_t start, std::uint32_t end) override;
  void interrupt() override;
  std::string monitor(const std::string &command) override;
  void detach() override;
  void kill() override;
  bool reverse() const override { return false; }
  std::string target_xml() const override;
  std::string memory_map_xml() const override;

 private:
  struct Watch {
    std::uint32_t addr, len;
    int type;  // 2 write, 3 read, 4 access
  };
  // ArmCore::Debugger
  bool stop_before(std::uint32_t pc) override;
  void accessed(std::uint32_t addr, unsigned size, bool write) override;
  void stopped_at_instruction();
  std::optional<std::uint32_t> read_byte(std::uint32_t addr);

  sim::Board &board_;
  sim::ArmCore &core_;
  Session *session_ = nullptr;
  bool holding_ = true;
  bool killed_ = false;
  Resume mode_ = Resume::kContinue;
  std::uint32_t range_start_ = 0, range_end_ = 0;
  std::uint64_t executed_ = 0;      // instructions begun since the resume
  std::set<std::uint32_t> soft_, hard_;
  std::vector<Watch> watches_;
  std::optional<Stop> pending_;     // what stopped the core within the run
  bool interrupted_ = false;
  bool last_was_watch_ = false;  // the last stop was a watchpoint's, and nothing ran since
  bool fault_reported_ = false;
  std::function<void(const sim::Violation &)> chained_;
};

}  // namespace linecam::gdb
