// A general-purpose timer block (Timer0 at 0x40030000; Timer1, Timer2 follow at 0x1000 steps).
//
// Modelled: 32-bit one-shot/periodic (CFG 0) and two 16-bit halves A and B (CFG 4), each half
// one-shot or periodic with its 8-bit prescaler: a half times out every
// (TnPR + 1) x (TnILR + 1) system clocks. Raw (RIS) and masked (MIS) time-out flags, clear
// (ICR); the halves' lines are IRQ 19/20 for Timer0 (21/22, 23/24 for Timers 1 and 2).
//
// Writing TnILR or TnPR while the half runs takes effect at once: the counter loads the new
// values on the next clock and counts a whole new period, (TnPR + 1) x (TnILR + 1) clocks,
// from that write; the period that was running is abandoned, its time-out never comes. This
// is the rule the family's data sheets give for this timer block (the newer parts' TnILD bit,
// which defers the load to the next time-out, does not exist here); it is not confirmed on
// LM3S811 silicon. When the system clock changes, a running period keeps the number of
// clocks it has left.
// Changing the configuration (CFG while either half is enabled, TnMR while its half is
// enabled) is reported: the data sheet has a timer configured only with its TnEN bit clear.
// Writing the value a register already holds changes nothing and is not reported (the
// firmware's second set-up writes CFG again while Timer A runs).
// Capture, PWM and RTC modes are not modelled and are reported when enabled.
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class Gptm : public Device, public ClockListener {
 public:
  Gptm(int index, Scheduler &sched, Nvic &nvic, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;
  bool stable(std::uint32_t offset) const override { return offset != 0x48 && offset != 0x4C; }
  void clock_changed(Time old_cycle, Time new_cycle) override;

  std::uint64_t timeouts(int half) const { return halves_[half].timeouts; }
  // Period of a half in system clocks, as currently configured.
  std::uint64_t period_cycles(int half) const;
  bool running(int half) const { return halves_[half].event.armed(); }
  // When the running period of a half ends (kNever while it is stopped).
  Time next_timeout(int half) const { return halves_[half].event.when(); }
  std::uint32_t cfg() const { return cfg_; }
  std::uint32_t ctl() const { return ctl_; }
  std::uint32_t imr() const { return imr_; }
  std::uint32_t ris() const { return ris_; }
  std::uint32_t ilr(int half) const { return halves_[half].ilr; }
  std::uint32_t pr(int half) const { return halves_[half].pr; }
  std::uint32_t mr(int half) const { return halves_[half].mr; }

  // The state a board snapshot keeps (sim/kernel/snapshot.h); the halves' events are the
  // scheduler's.
  Saved save_state() {
    Half &a = halves_[0], &b = halves_[1];
    return save_fields(cfg_, ctl_, imr_, ris_, a.mr, a.ilr, a.pr, a.matchr, a.pmr, a.started, a.timeouts, b.mr, b.ilr,
                       b.pr, b.matchr, b.pmr, b.started, b.timeouts);
  }

 private:
  struct Half {
    explicit Half(Scheduler &s, const std::string &name, std::function<void()> fire) : event(s, name, std::move(fire)) {}
    std::uint32_t mr = 0, ilr = 0, pr = 0, matchr = 0, pmr = 0;
    Time started = 0;
    Event event;
    std::uint64_t timeouts = 0;
  };

  void restart(int half);   // (re)start the half's period from now, if enabled
  void timeout(int half);
  void update_lines();
  [[gnu::cold]] void config_while_running(const char *reg, std::uint32_t value);
  bool enabled(int half) const { return (ctl_ & (half == 0 ? 0x1u : 0x100u)) != 0; }

  int index_;
  Scheduler &sched_;
  Nvic &nvic_;
  Violations &violations_;
  std::uint32_t cfg_ = 0, ctl_ = 0, imr_ = 0, ris_ = 0;
  std::array<Half, 2> halves_;
};

}  // namespace sim
