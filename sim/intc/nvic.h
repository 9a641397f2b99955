// The Cortex-M3 system control space at 0xE000E000: the nested vectored interrupt controller,
// the system control block, SysTick, and the exception state both processor cores share.
//
// 48 interrupt lines, each level-sensitive as the peripherals drive them. Pending state
// follows the ARMv7-M rules: an interrupt becomes pending when its line rises (also while
// its handler is active: a pulse during the handler runs it again), whenever its line is
// high and it is not active, or when software sets it (ISPR, STIR). Entering the handler
// clears pending; if the line is still high when the handler returns, the interrupt is
// pending again; clearing pending from software while the line is high and the handler is
// not active has no effect.
//
// The system exceptions: NMI (priority -2), HardFault (-1), MemManage, BusFault, UsageFault,
// SVCall, PendSV and SysTick with the priorities of SHPR1-3. Priorities keep the top three
// bits of each byte (8 levels, 0 most urgent); AIRCR.PRIGROUP splits them into the group
// priority, which decides preemption, and the subpriority, which with the exception number
// decides the order among pending exceptions. A priority "level" here is the group priority
// in those three bits (0..7), -1 and -2 for the fixed ones, kThreadPriority at thread level.
//
// SysTick counts the core clock (CLKSOURCE reads 1: this part has no reference clock, as
// STCALIB.NOREF says); its current value and COUNTFLAG are a function of time computed when
// read, and an event exists only for the interrupt (TICKINT). docs/simulation.md lists each
// register and what the model assumes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/snapshot.h"

namespace sim {

// Exception numbers (the vector word each one's handler address is in).
namespace exc {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr int kSvcall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstIrq = 16;
}  // namespace exc

// "interrupt 3 (vector word 19)", "exception 3": how reports name an exception.
std::string exception_name(int number);

// An exception being handled: its number, and the priority level it runs at.
struct ActiveException {
  int exception = 0;
  int priority = 0;
};

// The fault status bits (CFSR) by cause; HFSR's bits.
namespace fsr {
constexpr std::uint32_t kIaccviol = 1u << 0, kDaccviol = 1u << 1, kMunstkerr = 1u << 3, kMstkerr = 1u << 4,
                        kMmarvalid = 1u << 7;
constexpr std::uint32_t kIbuserr = 1u << 8, kPreciserr = 1u << 9, kImpreciserr = 1u << 10, kUnstkerr = 1u << 11,
                        kStkerr = 1u << 12, kBfarvalid = 1u << 15;
constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18, kNocp = 1u << 19,
                        kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
constexpr std::uint32_t kVecttbl = 1u << 1, kForced = 1u << 30;
}  // namespace fsr

class Nvic : public Device, private ClockListener {
 public:
  static constexpr int kIrqs = 48;
  static constexpr int kThreadPriority = 256;  // below every configurable priority
  static constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1

  Nvic();
  ~Nvic() override;
  // The scheduler told whenever "an exception is pending and enabled" changes (its horizon);
  // SysTick counts its clock.
  void attach(Scheduler *sched);

  // Whether an access of this kind at `offset` reaches a register modelled here (the others
  // read 0 and ignore writes; a processor reports them as accesses nothing models).
  static bool modelled(std::uint32_t offset, bool write);
  // Whether an access of `size` bytes at `offset` is one the architecture allows (byte and
  // halfword lanes of the priority and fault status registers; words everywhere).
  static bool size_allowed(std::uint32_t offset, unsigned size);
  // Whether unprivileged code may make this access (only STIR, with CCR.USERSETMPEND).
  bool unprivileged_ok(std::uint32_t offset, bool write) const {
    return write && offset == 0xF00 && (ccr_ & 2u) != 0;
  }

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  // Accesses of 1, 2 or 4 bytes at `offset` (the Cortex-M3 core's loads and stores): a byte
  // store to a priority register sets that one field.
  std::uint32_t read_sized(std::uint32_t offset, unsigned size);
  void write_sized(std::uint32_t offset, std::uint32_t value, unsigned size);
  void reset() override;

  // A system reset requested by software (AIRCR.SYSRESETREQ): `listener` is called at the
  // write (the processor stops its run there), and the board resets when the run returns.
  void set_reset_listener(std::function<void()> listener) { reset_listener_ = std::move(listener); }
  bool reset_requested() const { return reset_requested_; }
  void clear_reset_request() { reset_requested_ = false; }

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

  // ---- processor side ----
  bool any_pending_enabled() const { return (pending_ & enabled_) != 0 || sys_pending_ != 0; }
  bool nmi_pending() const { return (sys_pending_ & (1u << exc::kNmi)) != 0; }
  // The exception to take now at priority level `current` (the processor's, with its masks),
  // or 0: the pending one first in priority order (group, subpriority, number) if its group
  // priority is above `current`.
  int takeable(int current) const;
  // The group priority level an exception runs at.
  int exception_priority(int exception) const;
  // The group priority level of a priority byte (BASEPRI), under PRIGROUP.
  int group_level(std::uint32_t byte) const { return static_cast<int>((byte & group_mask_) >> 5); }
  void pend(int exception);  // a system exception becomes pending (SVCall, PendSV, SysTick, NMI)
  // IRQ views, by interrupt number.
  int priority(int irq) const { return prio_[irq] >> 5; }  // 0..7, subpriority included
  int priority_byte(int irq) const { return prio_[irq]; }
  bool enabled(int irq) const { return (enabled_ >> irq) & 1u; }
  bool pending(int irq) const { return (pending_ >> irq) & 1u; }
  bool active(int irq) const { return (active_ >> irq) & 1u; }
  bool exception_active(int exception) const;
  std::uint32_t shcsr() const;

  // The system control block as the processor uses it.
  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t ccr() const { return ccr_; }
  bool unalign_trap() const { return (ccr_ & (1u << 3)) != 0; }
  bool div0_trap() const { return (ccr_ & (1u << 4)) != 0; }
  bool stack_align() const { return (ccr_ & (1u << 9)) != 0; }
  bool thread_from_any_level() const { return (ccr_ & 1u) != 0; }  // NONBASETHRDENA
  bool sleep_on_exit() const { return (scr_ & 2u) != 0; }
  bool sev_on_pend() const { return (scr_ & 0x10u) != 0; }
  // A fault's status: its CFSR bits set, the address kept (MMFAR/BFAR) when `address_valid`.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t address = 0, bool address_valid = false);
  void record_hard_fault(std::uint32_t hfsr_bits) { hfsr_ |= hfsr_bits; }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }

  // ---- the exceptions being handled, for both processors ----
  // Handlers nest: each one taken preempts the one before, so the innermost runs at the
  // execution priority and the stack of them is what IPSR and the reports name.
  static constexpr int kMaxNesting = 64;
  // Exception entry: `exception` becomes active at `priority` (its pending state goes).
  // Throws std::logic_error beyond kMaxNesting.
  void activate(int exception, int priority);
  // Exception return from the innermost handler: returns what it was (an interrupt whose line
  // is still high is pending again).
  ActiveException deactivate();
  // A processor's reset: nothing is being handled any more (the interrupts' own state is the
  // NVIC's reset).
  void clear_active() {
    depth_ = 0;
    sys_active_ = 0;
  }
  int depth() const { return depth_; }
  // The innermost exception being handled (0 at thread level) and its priority
  // (kThreadPriority at thread level).
  int active_exception() const { return depth_ == 0 ? 0 : stack_[static_cast<std::size_t>(depth_ - 1)].exception; }
  int active_priority() const {
    return depth_ == 0 ? kThreadPriority : stack_[static_cast<std::size_t>(depth_ - 1)].priority;
  }
  // Escalation: the exception a fault of a configurable kind (exc::kUsageFault, kBusFault,
  // kMemManage) is taken as at priority level `current`: itself when its handler is enabled
  // (SHCSR) and its priority is above `current`; otherwise a hard fault (-1), recorded as
  // forced in HFSR. SVCall escalates the same way when it cannot be taken.
  ActiveException fault_target(int fault, int current);

  // SysTick, for tests and reports.
  std::uint32_t systick_current();

  // The DWT's cycle counter at 0xE0001000 (offsets from there): DWT_CTRL (CYCCNTENA, bit 0)
  // and CYCCNT, counting core clock cycles while DEMCR.TRCENA and CYCCNTENA are both set.
  std::uint32_t dwt_read(std::uint32_t offset) const;
  // The processor sleeps (WFI, WFE, SLEEPONEXIT) or wakes: CYCCNT counts the processor clock,
  // which the LM3S811 gates in sleep, so it stands still while the processor sleeps.
  void set_core_asleep(bool asleep) {
    if (asleep == core_asleep_) return;
    cyccnt_rebase();  // the cycles up to here; asleep, the count starts again at the wake-up
    core_asleep_ = asleep;
    cyccnt_rebase();
  }
  void dwt_write(std::uint32_t offset, std::uint32_t value);

  // The state a board snapshot keeps (sim/kernel/snapshot.h); SysTick's event is the
  // scheduler's, the reset listener structure.
  Saved save_state() {
    return save_fields(ready_level_, enabled_, pending_, active_, lines_, prio_, sys_pending_, sys_active_, sys_prio_,
                       fault_enables_, prigroup_, group_mask_, vtor_, scr_, ccr_, cfsr_, hfsr_, mmfar_, bfar_, demcr_,
                       core_asleep_, dwt_ctrl_, cyccnt_base_, cyccnt_since_, reset_requested_, st_ctrl_, st_reload_, st_base_time_,
                       st_base_value_, st_flag_, st_cycle_, stack_, depth_);
  }

 private:
  static constexpr std::uint64_t kAll = (1ull << kIrqs) - 1;
  void write_register(std::uint32_t offset, std::uint32_t value);
  void write_shcsr(std::uint32_t value);
  std::uint32_t icsr() const;
  int pending_exception() const;  // the first pending exception in priority order, or 0
  // The scheduler's horizon follows the best group priority pending and enabled.
  void track() {
    int level = any_pending_enabled() ? best_pending_priority() : Scheduler::kNoInterrupt;
    if (level != ready_level_ && sched_ != nullptr) [[unlikely]] {
      ready_level_ = level;
      sched_->set_interrupt_level(level);
    }
  }
  int best_pending_priority() const;
  void enter(int irq);   // pending -> active
  void leave(int irq);   // active -> inactive; pending again if the line is still high
  int sys_priority_byte(int exception) const;

  // SysTick: the counter as a function of the cycles since base_time_, when it held base_value_.
  std::uint64_t systick_cycles() const;
  std::uint32_t systick_value(std::uint64_t k) const;
  std::uint64_t systick_wraps(std::uint64_t k) const;  // 1 -> 0 transitions in k cycles
  void systick_rebase();                               // base to the last whole cycle
  void systick_arm();
  void systick_fire();
  void clock_changed(Time old_cycle, Time new_cycle) override;

  Scheduler *sched_ = nullptr;
  int ready_level_ = Scheduler::kNoInterrupt;
  std::uint64_t enabled_ = 0, pending_ = 0, active_ = 0, lines_ = 0;
  std::array<std::uint8_t, kIrqs> prio_{};
  std::uint32_t sys_pending_ = 0;  // bit per system exception number
  std::uint32_t sys_active_ = 0;
  std::array<std::uint8_t, 16> sys_prio_{};  // SHPR bytes, by exception number
  std::uint32_t fault_enables_ = 0;          // SHCSR bits 16..18
  std::uint32_t prigroup_ = 0;
  std::uint32_t group_mask_ = 0xE0u;
  std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0;
  std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
  std::uint32_t demcr_ = 0;
  bool cyccnt_counting() const { return !core_asleep_ && (dwt_ctrl_ & 1u) != 0 && (demcr_ & (1u << 24)) != 0; }
  bool core_asleep_ = false;
  void cyccnt_rebase();  // folds the cycles counted so far into cyccnt_base_
  std::uint32_t dwt_ctrl_ = 0;
  std::uint32_t cyccnt_base_ = 0;
  Time cyccnt_since_ = 0;
  bool reset_requested_ = false;
  std::function<void()> reset_listener_;

  std::uint32_t st_ctrl_ = 0, st_reload_ = 0;
  Time st_base_time_ = 0;
  std::uint32_t st_base_value_ = 0;
  bool st_flag_ = false;  // COUNTFLAG from before the base
  std::unique_ptr<Event> st_event_;
  Time st_cycle_ = 0;  // the clock it counts at (0: not attached)

  std::array<ActiveException, kMaxNesting> stack_{};
  int depth_ = 0;
};

}  // namespace sim
