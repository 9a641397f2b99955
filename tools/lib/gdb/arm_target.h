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
// owner lets no simulated time pass; it runs the board through run_until(), which records the
// run, takes a checkpoint when one is due and turns a stop of the core into the stop reply.
//
// Backward (bs, bc): the board's past is a Timeline (timeline.h): checkpoints and a log of the
// runs and of the inputs from outside (the owner's through input(), the debugger's own
// register and memory writes). A reverse step or continue restores the latest checkpoint
// before the place it goes to and replays the log to it, with the same runs and inputs; there
// the log is cut, and the board goes on from that place as it is (forward runs are live).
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
#include "tools/lib/gdb/timeline.h"

namespace linecam::gdb {

class ArmTarget final : public Target, private sim::ArmCore::Debugger {
 public:
  // The board must run the Cortex-M3 core (throws std::invalid_argument otherwise). The target
  // starts halted.
  explicit ArmTarget(sim::Board &board, Timeline::Limits history = {});
  ~ArmTarget() override;
  ArmTarget(const ArmTarget &) = delete;
  ArmTarget &operator=(const ArmTarget &) = delete;

  // ---- for the owner ----
  void set_session(Session *s) { session_ = s; }
  // Whether simulated time stands still now.
  bool holding() const { return holding_; }
  // The board run to `end` (or to a stop), recorded for the way back; then after_run().
  // `report` false: a stop is left for the caller (a monitor command's run).
  void run_until(sim::Time end, bool report = true);
  // After the board ran: a stop of the core becomes the debugger's stop reply.
  void after_run();
  // An input from outside the board (a key, a web action, a monitor command, the pty): applied
  // now and recorded, so that a replay applies it again at the same place. Inside a run (a
  // scripted action of the board's own, which its snapshots hold) or a replay it is only
  // applied.
  void input(const std::function<void()> &apply);
  // Whether the board is being replayed to a place in its past: what it does then, it did
  // before, and its outputs have been shown.
  bool replaying() const { return replaying_; }
  const Timeline &timeline() const { return timeline_; }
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
  bool reverse() const override { return reverse_; }
  // Reverse execution off (bs and bc not offered): the run has outputs that record the board
  // as it goes, which a replay of its past would record again.
  void disable_reverse() { reverse_ = false; }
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
  bool stop_here(std::uint32_t pc);
  void stop_during();  // a stop asked for in the middle of an instruction
  void set_shortcuts(bool on);
  void set_register(int n, std::uint32_t value);
  void store_memory(std::uint32_t addr, const std::string &bytes);
  void at_history_start();
  std::string history() const;  // monitor history
  void finish_reverse(Stop s);
  // A place in the past: the log's run `entry`, stopped before the instruction after the
  // processor's count `count` (kBefore) or at the end of instruction `count` (kDuring).
  struct Place {
    std::size_t entry = 0;
    std::uint64_t count = 0;
    RunEnd::Kind kind = RunEnd::Kind::kBefore;
    std::uint64_t global = 0;
    Stop stop;  // what the debugger is told there
  };
  void reverse_step();
  void reverse_continue();
  // Restores the checkpoint before `place` and replays the log to it; the log is cut there.
  void go_to(const Place &place);
  // The run of the log in which the instruction with global number `n` (from 1) executes.
  std::optional<std::size_t> entry_of(std::uint64_t n) const;
  // Replays entries [from, to) after the checkpoint's restore, recording breakpoint and
  // watchpoint hits before global position `until` (scan) or stopping at `place` (seek).
  void replay(const Timeline::Checkpoint &c, std::size_t to, const Place *seek, std::uint64_t until);
  void run_entry(std::size_t e, const Place *seek);
  void diverged(std::size_t e);
  std::uint64_t global_of(std::uint64_t count) const { return replay_base_ + count; }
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

  // the past
  Timeline timeline_;
  bool shortcuts_ = true;   // the idle shortcuts as set on the core
  bool in_run_ = false;     // inside the owner's run
  RunEnd run_end_;          // how the run in progress stopped (kBefore, kDuring), if it did
  bool replaying_ = false;
  bool reverse_ = true;
  RunEnd reproduce_;        // the recorded end of the run being replayed
  const Place *seek_ = nullptr;  // the place a replay goes to, in the run being replayed
  bool reached_ = false;
  bool scanning_ = false;
  std::size_t scan_entry_ = 0;
  std::uint64_t scan_until_ = 0;
  std::optional<Place> last_hit_;  // the latest breakpoint or watchpoint hit of a scan
  std::uint64_t replay_base_ = 0;
  std::string divergence_;  // a replay that did not do what the log says, for the next stop  // global position minus the processor's count, in the run being replayed
};

}  // namespace linecam::gdb
