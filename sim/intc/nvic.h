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

#include "sim/kernel/kernel.h"

namespace sim {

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
};

}  // namespace sim
