// The Cortex-M3 nested vectored interrupt controller and the few system-control-block
// registers the firmware could touch, at 0xE000E000.
//
// 48 interrupt lines, each level-sensitive as the peripherals drive them. Pending state
// follows the ARMv7-M rules: an interrupt becomes pending when its line rises (also while
// its handler is active: a pulse during the handler runs it again), whenever its line is
// high and it is not active, or when software sets it (EN/PEND, STIR). Entering the handler
// clears pending; if the line is still high when the handler returns, the interrupt is
// pending again; clearing pending from software while the line is high and the handler is
// not active has no effect. Priorities keep the top three bits of each byte (8 levels, 0 most
// urgent, PRIGROUP 0: all three bits preempt); an interrupt preempts only code running at a
// numerically higher priority, and of two pending at the same priority the lower IRQ number
// is taken first. PRIMASK lives in the CPU. SysTick, VTOR, SHPR and SHCSR are storage only
// (the firmware never starts SysTick or moves the table); AIRCR, and with it a software
// reset request, is not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"

namespace sim {

// Exception numbers (the vector word each one's handler address is in).
namespace exc {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr int kSvcall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstIrq = 16;
}  // namespace exc

// "interrupt 3 (vector word 19)", "exception 3": how reports name an exception.
std::string exception_name(int number);

// An exception being handled: its number, and the priority it runs at (-1: the hard fault).
struct ActiveException {
  int exception = 0;
  int priority = 0;
};

class Nvic : public Device {
 public:
  static constexpr int kIrqs = 48;
  static constexpr int kThreadPriority = 256;  // below every configurable priority

  Nvic() : Device("NVIC") {}
  // The scheduler told whenever "an interrupt is pending and enabled" changes (its horizon).
  void attach(Scheduler *sched) {
    sched_ = sched;
    ready_level_ = Scheduler::kNoInterrupt;
    sched_->set_interrupt_level(ready_level_);
    track();
  }

  // Whether an access of this kind at `offset` reaches a register modelled here (the others
  // read 0 and ignore writes; a processor reports them as accesses nothing models).
  static bool modelled(std::uint32_t offset, bool write);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  // Peripheral side: the level of an interrupt line.
  void set_line(int irq, bool level) {
    std::uint64_t bit = 1ull << irq;
    if (level) {
      if ((lines_ & bit) == 0 || (active_ & bit) == 0) pending_ |= bit;
      lines_ |= bit;
      track();
    } else {
      lines_ &= ~bit;
    }
  }
  bool line(int irq) const { return (lines_ >> irq) & 1u; }

  // CPU side.
  bool any_pending_enabled() const { return (pending_ & enabled_) != 0; }
  // The interrupt to take now at execution priority `current`, or -1.
  int takeable(int current) const;
  void enter(int irq);   // pending -> active
  void leave(int irq);   // active -> inactive; pending again if the line is still high
  int priority(int irq) const { return prio_[irq] >> 5; }  // 0..7
  int priority_byte(int irq) const { return prio_[irq]; }
  bool enabled(int irq) const { return (enabled_ >> irq) & 1u; }
  bool pending(int irq) const { return (pending_ >> irq) & 1u; }
  bool active(int irq) const { return (active_ >> irq) & 1u; }
  std::uint32_t shcsr() const { return shcsr_; }

  // ---- the exceptions being handled, for both processors ----
  // Handlers nest: each one taken preempts the one before, so the innermost runs at the
  // execution priority and the stack of them is what IPSR and the reports name.
  static constexpr int kMaxNesting = 64;
  // Exception entry: `exception` becomes active at `priority` (an interrupt's pending state
  // goes to active). Throws std::logic_error beyond kMaxNesting.
  void activate(int exception, int priority);
  // Exception return from the innermost handler: returns what it was (an interrupt whose line
  // is still high is pending again).
  ActiveException deactivate();
  // A processor's reset: nothing is being handled any more (the interrupts' own state is the
  // NVIC's reset).
  void clear_active() { depth_ = 0; }
  int depth() const { return depth_; }
  // The innermost exception being handled (0 at thread level) and its priority
  // (kThreadPriority at thread level).
  int active_exception() const { return depth_ == 0 ? 0 : stack_[static_cast<std::size_t>(depth_ - 1)].exception; }
  int active_priority() const {
    return depth_ == 0 ? kThreadPriority : stack_[static_cast<std::size_t>(depth_ - 1)].priority;
  }
  // Escalation: the exception a fault of a configurable kind (exc::kBusFault) is taken as at
  // execution priority `current`. It is taken as itself only when its handler is enabled
  // (SHCSR) and its priority beats the current one; otherwise it is a hard fault (priority -1).
  ActiveException fault_target(int fault, int current) const;

 private:
  static constexpr std::uint64_t kAll = (1ull << kIrqs) - 1;
  void write_register(std::uint32_t offset, std::uint32_t value);
  // The scheduler's horizon follows the best priority pending and enabled.
  void track() {
    int level = any_pending_enabled() ? best_pending_priority() : Scheduler::kNoInterrupt;
    if (level != ready_level_ && sched_ != nullptr) [[unlikely]] {
      ready_level_ = level;
      sched_->set_interrupt_level(level);
    }
  }
  int best_pending_priority() const;
  Scheduler *sched_ = nullptr;
  int ready_level_ = Scheduler::kNoInterrupt;
  std::uint64_t enabled_ = 0, pending_ = 0, active_ = 0, lines_ = 0;
  std::array<std::uint8_t, kIrqs> prio_{};
  std::uint32_t shcsr_ = 0;
  std::uint32_t vtor_ = 0;
  std::array<std::uint32_t, 3> shpr_{};
  std::array<std::uint32_t, 4> systick_{};
  std::array<ActiveException, kMaxNesting> stack_{};
  int depth_ = 0;
};

}  // namespace sim
