/*
 * Models a timer without ticking it: starting a half arms one scheduler event a full period ahead,
 * and the counter value is worked out from the start time when it is read. Control writes and
 * reloads go through restart(), while a time-out sets a raw flag and either arms the next period
 * or clears the enable bit. Flags and mask together drive one interrupt line per half. The start
 * time and the event must move together, or the counter would disagree with the time-out.
 */
#include "sim/periph/timer.h"

namespace sim {

// The base class is built first, so name() is usable for the event names. The callbacks capture
// this, so the timer must stay at one address.
Gptm::Gptm(int index, Scheduler &sched, Nvic &nvic, Violations &violations)
    : Device("Timer" + std::to_string(index)), index_(index), sched_(sched), nvic_(nvic), violations_(violations),
      halves_{Half(sched, name() + "A time-out", [this] { timeout(0); }),
              Half(sched, name() + "B time-out", [this] { timeout(1); })} {
  sched_.add_clock_listener(this);
  Gptm::reset();
}

void Gptm::reset() {
  cfg_ = ctl_ = imr_ = ris_ = 0;
  for (Half &h : halves_) {
    h.mr = h.pr = h.matchr = h.pmr = 0;
    h.ilr = 0xFFFFFFFFu;
    h.event.disarm();
    h.timeouts = 0;
  }
  update_lines();
}

// In the 16-bit configuration, a prescaler of 49 and a load of 999 give 50 x 1000 = 50000 clocks.
// The 32-bit sum is widened before adding 1, since a load of 0xFFFFFFFF would otherwise wrap to a
// period of 0.
std::uint64_t Gptm::period_cycles(int half) const {
  const Half &h = halves_[half];
  if (cfg_ == 0x4) return static_cast<std::uint64_t>((h.pr & 0xFFu) + 1) * ((h.ilr & 0xFFFFu) + 1);
  return static_cast<std::uint64_t>(halves_[0].ilr) + 1;  // 32-bit modes: timer A only
}

void Gptm::restart(int half) {
  Half &h = halves_[half];
  // Disarming comes first so that a half just disabled, or set to a mode that is not modelled,
  // does not time out from its old period.
  h.event.disarm();
  if (!enabled(half)) return;
  if (half == 1 && cfg_ != 0x4) return;  // timer B exists only in the 16-bit configuration
  std::uint32_t mode = h.mr & 3u;
  // Of the low two mode bits, 1 (one-shot) and 2 (periodic) pass. A rejected half keeps its enable
  // bit in ctl_ but has no event, so it does not run.
  if (cfg_ == 0x1 || (cfg_ != 0x0 && cfg_ != 0x4) || mode == 0 || mode == 3 || (h.mr & 0x8u) != 0) {
    violations_.report(sched_.now(), name(), "timer mode not modelled (CFG " + std::to_string(cfg_) + ", TnMR " +
                                                 std::to_string(h.mr) + ")");
    return;
  }
  h.started = sched_.now();
  h.event.arm_in(sched_.cycles(period_cycles(half)));
}

void Gptm::timeout(int half) {
  Half &h = halves_[half];
  ++h.timeouts;
  ris_ |= half == 0 ? 0x1u : 0x100u;
  // Mode and configuration are looked up at the time-out, so a TnMR or CFG write made while the
  // half runs shows its effect here, not at the write.
  if ((h.mr & 3u) == 2) {
    h.started = sched_.now();
    h.event.arm_in(sched_.cycles(period_cycles(half)));
  } else {
    // Besides showing firmware that the half has stopped, this lets the next write of the enable
    // bit count as a change, which is what calls restart().
    ctl_ &= half == 0 ? ~0x1u : ~0x100u;  // one-shot: the half stops
  }
  update_lines();
}

void Gptm::update_lines() {
  std::uint32_t mis = ris_ & imr_;
  int irq_a = 19 + 2 * index_;
  nvic_.set_line(irq_a, (mis & 0x00FFu) != 0);
  nvic_.set_line(irq_a + 1, (mis & 0xFF00u) != 0);
}

void Gptm::clock_changed(Time old_cycle, Time new_cycle) {
  for (Half &h : halves_) {
    if (!h.event.armed()) continue;
    Time left = h.event.when() - sched_.now();
    Time elapsed = sched_.now() - h.started;
    // Dividing first gives whole clocks: with 20000 units left, going from a cycle of 20 to 80
    // leaves 1000 clocks, now 80000 units.
    h.event.arm(sched_.now() + left / old_cycle * new_cycle);
    Time scaled = elapsed / old_cycle * new_cycle;  // keeps TnR counting on from where it was
    // When the clock slows early in the run, the scaled start could fall before time zero; it is
    // then held at 0.
    h.started = scaled <= sched_.now() ? sched_.now() - scaled : 0;
  }
}

std::uint32_t Gptm::read(std::uint32_t off) {
  switch (off) {
    case 0x00: return cfg_;
    case 0x04: return halves_[0].mr;
    case 0x08: return halves_[1].mr;
    case 0x0C: return ctl_;
    case 0x18: return imr_;
    case 0x1C: return ris_;
    case 0x20: return ris_ & imr_;
    case 0x28: return cfg_ == 0x4 ? halves_[0].ilr & 0xFFFFu : halves_[0].ilr;
    case 0x2C: return halves_[1].ilr & 0xFFFFu;
    case 0x30: return halves_[0].matchr;
    case 0x34: return halves_[1].matchr;
    case 0x38: return halves_[0].pr;
    case 0x3C: return halves_[1].pr;
    case 0x40: return halves_[0].pmr;
    case 0x44: return halves_[1].pmr;
    case 0x48: case 0x4C: {
      int half = off == 0x48 ? 0 : 1;
      const Half &h = halves_[half];
      // A stopped half reads as its load value, not as the count where it stopped.
      if (!h.event.armed()) return cfg_ == 0x4 ? h.ilr & 0xFFFFu : h.ilr;
      std::uint64_t elapsed = (sched_.now() - h.started) / sched_.cycle();
      if (cfg_ == 0x4) {
        // The prescaler divides the clocks: with a prescaler of 49 and a load of 999, 5000 elapsed
        // clocks make 100 counts, so the register reads 899.
        std::uint64_t counts = elapsed / ((h.pr & 0xFFu) + 1);
        return static_cast<std::uint32_t>(((h.ilr & 0xFFFFu) - counts) & 0xFFFFu);
      }
      return static_cast<std::uint32_t>(h.ilr - elapsed);
    }
    default: return 0;
  }
}

// Just reports; the caller stores the new value all the same.
void Gptm::config_while_running(const char *reg, std::uint32_t v) {
  violations_.report(sched_.now(), name(),
                     std::string(reg) + " changed to " + std::to_string(v) +
                         " while the timer runs: a timer is configured with its TnEN bit clear");
}

void Gptm::write(std::uint32_t off, std::uint32_t v) {
  switch (off) {
    case 0x00:
      if ((v & 7u) != cfg_ && (ctl_ & 0x101u) != 0) config_while_running("CFG", v);
      cfg_ = v & 7u;
      break;
    case 0x04:
      if ((v & 0xFu) != halves_[0].mr && enabled(0)) config_while_running("TAMR", v);
      halves_[0].mr = v & 0xFu;
      break;
    case 0x08:
      if ((v & 0xFu) != halves_[1].mr && enabled(1)) config_while_running("TBMR", v);
      halves_[1].mr = v & 0xFu;
      break;
    case 0x0C: {
      std::uint32_t old = ctl_;
      ctl_ = v & 0x6F7Fu;
      // A half restarts when its enable bit changes, so rewriting CTL with the bit still set
      // leaves the running period alone. Mode, load and prescaler should be in place before this
      // write, as restart() reads them.
      if (((old ^ ctl_) & 0x1u) != 0) restart(0);
      if (((old ^ ctl_) & 0x100u) != 0) restart(1);
      break;
    }
    case 0x18: imr_ = v & 0x070Fu; update_lines(); break;
    case 0x24: ris_ &= ~v; update_lines(); break;
    case 0x28:
      if (cfg_ == 0x4) {
        halves_[0].ilr = v & 0xFFFFu;
      } else {
        halves_[0].ilr = v;
        // In the other configurations a load is 32 bits wide and its upper half shows up in B:
        // 0x00012345 leaves 0x0001 there.
        halves_[1].ilr = v >> 16;
      }
      // Testing the event rather than the enable bit keeps a half in a mode that is not modelled
      // from being reported again at each load write.
      if (halves_[0].event.armed()) restart(0);
      break;
    case 0x2C: halves_[1].ilr = v & 0xFFFFu; if (halves_[1].event.armed()) restart(1); break;
    case 0x30: halves_[0].matchr = v; break;
    case 0x34: halves_[1].matchr = v & 0xFFFFu; break;
    case 0x38: halves_[0].pr = v & 0xFFu; if (halves_[0].event.armed()) restart(0); break;
    case 0x3C: halves_[1].pr = v & 0xFFu; if (halves_[1].event.armed()) restart(1); break;
    case 0x40: halves_[0].pmr = v & 0xFFu; break;
    case 0x44: halves_[1].pmr = v & 0xFFu; break;
    default: break;
  }
}

}  // namespace sim
