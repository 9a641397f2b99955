/*
 * Models the Cortex-M interrupt controller with SysTick and the DWT cycle counter, from register
 * access to the choice of the exception to take. Pending and enabled bits feed
 * pending_exception(), takeable() weighs the result against the current priority, and activate()
 * and deactivate() move an exception through the nesting stack. The two counters hold no running
 * value: each has a base value and a base time, and the count is worked out from the scheduler's
 * clock. Code that changes how a counter runs must therefore first settle the cycles already
 * passed. attach() supplies the scheduler and cycle length, without which neither counter
 * advances.
 */
#include "sim/intc/nvic.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

std::string exception_name(int number) {
  if (number >= exc::kFirstIrq) {
    return "interrupt " + std::to_string(number - exc::kFirstIrq) + " (vector word " + std::to_string(number) + ")";
  }
  return "exception " + std::to_string(number);
}

namespace {
// The system exceptions that have a pending and an active state here, and a priority byte.
constexpr std::uint32_t kConfigurable = (1u << exc::kMemManage) | (1u << exc::kBusFault) | (1u << exc::kUsageFault) |
                                        (1u << exc::kSvcall) | (1u << exc::kDebugMonitor) | (1u << exc::kPendSv) |
                                        (1u << exc::kSysTick);
constexpr std::uint32_t kStCountflag = 1u << 16;
}  // namespace

Nvic::Nvic() : Device("NVIC") {}
Nvic::~Nvic() = default;

void Nvic::attach(Scheduler *sched) {
  sched_ = sched;
  ready_level_ = Scheduler::kNoInterrupt;
  sched_->set_interrupt_level(ready_level_);
  st_event_ = std::make_unique<Event>(*sched_, "SysTick wrap", [this] { systick_fire(); });
  st_cycle_ = sched_->cycle();
  st_base_time_ = sched_->now();
  sched_->add_clock_listener(this);
  track();
}

void Nvic::reset() {
  enabled_ = active_ = 0;
  // Lines follow their peripherals, which the board resets first: one still high is pending.
  pending_ = lines_;
  prio_.fill(0);
  sys_pending_ = sys_active_ = 0;
  sys_prio_.fill(0);
  fault_enables_ = 0;
  prigroup_ = 0;
  // The value the AIRCR write computes for PRIGROUP 0: 0xE0 & ~1 = 0xE0. It has to agree with
  // prigroup_ above.
  group_mask_ = 0xE0u;
  vtor_ = scr_ = 0;
  ccr_ = 0;  // r1p1: STKALIGN resets to 0 (from r2p0 on it resets to 1)
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  demcr_ = 0;
  dwt_ctrl_ = 0;
  cyccnt_base_ = 0;
  core_asleep_ = false;
  reset_requested_ = false;
  st_ctrl_ = st_reload_ = 0;
  st_base_value_ = 0;
  st_flag_ = false;
  // A reset may come before attach(), when there is neither a scheduler nor an event, hence the
  // two checks.
  if (sched_ != nullptr) st_base_time_ = sched_->now();
  if (st_event_) st_event_->disarm();
  depth_ = 0;
  track();
}

// ---- priorities and the choice of exception ----

int Nvic::sys_priority_byte(int exception) const { return sys_prio_[static_cast<std::size_t>(exception)]; }

// Lower numbers are more urgent. Reset, NMI and HardFault have fixed negative levels and ignore
// the priority tables; the others take their byte from prio_ or sys_prio_, depending on whether
// they are interrupts.
int Nvic::exception_priority(int exception) const {
  if (exception == exc::kNmi) return -2;
  if (exception == exc::kHardFault) return -1;
  if (exception == exc::kReset) return -3;
  std::uint32_t byte = exception >= exc::kFirstIrq ? prio_[static_cast<std::size_t>(exception - exc::kFirstIrq)]
                                                    : sys_prio_[static_cast<std::size_t>(exception)];
  return group_level(byte);
}

// The pending exception first in priority order: the lowest priority byte (group, then
// subpriority), then the lowest exception number; NMI before everything.
int Nvic::pending_exception() const {
  if (nmi_pending()) return exc::kNmi;
  int best = 0;
  // One above the largest byte value, so the first pending exception found wins whatever its
  // priority.
  std::uint32_t best_byte = 0x100;
  std::uint32_t sys = sys_pending_ & kConfigurable;
  while (sys != 0) {
    int e = __builtin_ctz(sys);
    sys &= sys - 1;
    std::uint32_t b = sys_prio_[static_cast<std::size_t>(e)];
    // Strictly less, with bits scanned from the lowest up, so a tie keeps the lower number. System
    // exceptions are scanned first for the same reason: PendSV and interrupt 0 both at 0x40 give
    // PendSV.
    if (b < best_byte) {
      best = e;
      best_byte = b;
    }
  }
  // Interrupts need their enable bit to compete; the system exceptions above are considered on
  // their pending bit alone.
  std::uint64_t ready = pending_ & enabled_;
  while (ready != 0) {
    int irq = __builtin_ctzll(ready);
    ready &= ready - 1;
    std::uint32_t b = prio_[static_cast<std::size_t>(irq)];
    if (b < best_byte) {
      best = exc::kFirstIrq + irq;
      best_byte = b;
    }
  }
  return best;
}

// Returns the exception to take now, or 0. It must be strictly more urgent than `current`: a
// pending level of 64 does not preempt 64, but 32 does. NMI skips the comparison and is held back
// only by itself.
int Nvic::takeable(int current) const {
  int e = pending_exception();
  if (e == 0) return 0;
  if (e == exc::kNmi) return exception_active(exc::kNmi) ? 0 : e;
  return exception_priority(e) < current ? e : 0;
}

int Nvic::best_pending_priority() const {
  int e = pending_exception();
  return e == 0 ? Scheduler::kNoInterrupt : exception_priority(e);
}

bool Nvic::exception_active(int exception) const {
  if (exception >= exc::kFirstIrq) return active(exception - exc::kFirstIrq);
  return (sys_active_ >> exception) & 1u;
}

void Nvic::pend(int exception) {
  if (exception >= exc::kFirstIrq) {
    pending_ |= 1ull << (exception - exc::kFirstIrq);
  } else {
    sys_pending_ |= 1u << exception;
  }
  track();
}

void Nvic::enter(int irq) {
  pending_ &= ~(1ull << irq);
  active_ |= 1ull << irq;
}

// A line still high when its handler ends becomes pending again, so a handler that does not quiet
// its peripheral is entered once more. The caller, deactivate(), runs track() afterwards.
void Nvic::leave(int irq) {
  std::uint64_t bit = 1ull << irq;
  active_ &= ~bit;
  if ((lines_ & bit) != 0) pending_ |= bit;
}

// ---- the exceptions being handled ----

void Nvic::activate(int exception, int priority) {
  // Checked before any state changes, so the throw leaves the stack and the pending and active
  // bits as they were.
  if (depth_ == kMaxNesting) throw std::logic_error("exception nesting beyond the model's depth");
  stack_[static_cast<std::size_t>(depth_++)] = ActiveException{exception, priority};
  if (exception >= exc::kFirstIrq) {
    enter(exception - exc::kFirstIrq);
  } else {
    sys_pending_ &= ~(1u << exception);
    sys_active_ |= 1u << exception;
  }
  track();
}

// Takes exceptions off in the reverse order of activate(). Precondition: depth_ is at least 1,
// because the entry is read at --depth_.
ActiveException Nvic::deactivate() {
  ActiveException e = stack_[static_cast<std::size_t>(--depth_)];
  if (e.exception >= exc::kFirstIrq) {
    leave(e.exception - exc::kFirstIrq);
  } else {
    sys_active_ &= ~(1u << e.exception);
  }
  track();
  return e;
}

// Chooses the handler for a fault raised at priority `current`. MemManage, BusFault and UsageFault
// need their enable bit, 16, 17 or 18 of fault_enables_; SVCall has none. If the fault is disabled
// or not more urgent than `current`, it escalates to HardFault and FORCED is recorded.
ActiveException Nvic::fault_target(int fault, int current) {
  int n = fault - exc::kMemManage;
  bool enabled = fault == exc::kSvcall || (n >= 0 && n < 3 && (fault_enables_ & (1u << (16 + n))) != 0);
  if (enabled) {
    int prio = exception_priority(fault);
    if (prio < current) return ActiveException{fault, prio};
  }
  hfsr_ |= fsr::kForced;
  return ActiveException{exc::kHardFault, -1};
}

void Nvic::record_fault(std::uint32_t bits, std::uint32_t address, bool address_valid) {
  cfsr_ |= bits;
  if (!address_valid) return;
  // The low byte of CFSR holds the MemManage bits, so a bit there sends the address to MMFAR;
  // otherwise it goes to BFAR. Status bits accumulate until software writes ones to them.
  if ((bits & 0xFFu) != 0) {
    mmfar_ = address;
    cfsr_ |= fsr::kMmarvalid;
  } else {
    bfar_ = address;
    cfsr_ |= fsr::kBfarvalid;
  }
}

// ---- SysTick ----
// Counting from base_value_ at base_time_: every cycle the counter steps down, and a counter
// at 0 loads RELOAD. The 1 -> 0 step sets COUNTFLAG and, with TICKINT, pends SysTick.

std::uint64_t Nvic::systick_cycles() const {
  // Whole cycles since the base time, with a part cycle dropped. A stopped counter yields 0, so
  // systick_value() then returns the base value unchanged.
  if ((st_ctrl_ & 1u) == 0 || sched_ == nullptr || st_cycle_ == 0) return 0;
  return (sched_->now() - st_base_time_) / st_cycle_;
}

// The counter's value k cycles after the base. With RELOAD 4 the period is 5; from base 3, k = 3
// gives 0, k = 4 gives 4, k = 7 gives 1 and k = 8 gives 0 again. With RELOAD 0 the counter runs
// down once and stays at 0.
std::uint32_t Nvic::systick_value(std::uint64_t k) const {
  if (k == 0) return st_base_value_;
  std::uint64_t v = st_base_value_;
  if (st_reload_ == 0) return k >= v ? 0 : static_cast<std::uint32_t>(v - k);
  std::uint64_t period = std::uint64_t{st_reload_} + 1;
  if (v == 0) v = period;  // the first step loads RELOAD
  if (k < v) return static_cast<std::uint32_t>(v - k);
  std::uint64_t m = (k - v) % period;
  return m == 0 ? 0 : static_cast<std::uint32_t>(period - m);
}

// Counts the 1 -> 0 steps within k cycles, with the same period as systick_value(). From base 3
// with RELOAD 4, k = 2 gives 0, k = 3 gives 1 and k = 8 gives 2.
std::uint64_t Nvic::systick_wraps(std::uint64_t k) const {
  std::uint64_t v = st_base_value_;
  if (st_reload_ == 0) return v != 0 && k >= v ? 1 : 0;
  std::uint64_t period = std::uint64_t{st_reload_} + 1;
  if (v == 0) v = period;
  return k < v ? 0 : 1 + (k - v) / period;
}

void Nvic::systick_rebase() {
  std::uint64_t k = systick_cycles();
  if (k == 0) return;
  // Wraps must be counted before the base moves, as systick_wraps() and systick_value() both work
  // from the old base value.
  st_flag_ = st_flag_ || systick_wraps(k) > 0;
  st_base_value_ = systick_value(k);
  // Advances by whole cycles and not to the present time, so the part cycle is kept. With a cycle
  // of 20 and 50 elapsed, the base moves by 40 and 10 remain for the next count.
  st_base_time_ += k * st_cycle_;
}

void Nvic::systick_arm() {
  if (!st_event_) return;
  // An event is needed only when a wrap raises the exception, which takes both ENABLE and TICKINT.
  // Without TICKINT the value and COUNTFLAG are worked out when read.
  if ((st_ctrl_ & 3u) != 3u) {
    st_event_->disarm();
    return;
  }
  // The next 1 -> 0 step after now.
  std::uint64_t k = systick_cycles();
  std::uint64_t v = st_base_value_;
  std::uint64_t next;
  if (st_reload_ == 0) {
    if (v == 0 || k >= v) {
      st_event_->disarm();
      return;
    }
    next = v;
  } else {
    std::uint64_t period = std::uint64_t{st_reload_} + 1;
    if (v == 0) v = period;
    // Strictly after the present cycle, so a wrap happening now is not armed again. From base 3
    // with RELOAD 4, k = 2 gives 3, but k = 3 gives 3 + 5 = 8.
    next = k < v ? v : v + ((k - v) / period + 1) * period;
  }
  st_event_->arm(st_base_time_ + next * st_cycle_);
}

void Nvic::systick_fire() {
  pend(exc::kSysTick);
  // Rebased on this step, so that the counter's arithmetic stays small.
  systick_rebase();
  // The rebase leaves a base value of 0 on the wrap itself, so the next event falls RELOAD + 1
  // cycles later.
  systick_arm();
}

std::uint32_t Nvic::systick_current() { return systick_value(systick_cycles()); }

void Nvic::clock_changed(Time old_cycle, Time new_cycle) {
  // Time already passed ran at the old clock and must be divided by old_cycle: 100 time units at a
  // cycle of 10 are 10 cycles, while a new cycle of 5 would make them 20.
  if (cyccnt_counting() && old_cycle != 0) {
    std::uint64_t k = (sched_->now() - cyccnt_since_) / old_cycle;
    cyccnt_base_ += static_cast<std::uint32_t>(k);
  }
  cyccnt_since_ = sched_->now();
  // The counter goes on from where it is, at the new clock.
  if ((st_ctrl_ & 1u) != 0 && old_cycle != 0) {
    std::uint64_t k = (sched_->now() - st_base_time_) / old_cycle;
    st_flag_ = st_flag_ || systick_wraps(k) > 0;
    st_base_value_ = systick_value(k);
    st_base_time_ = sched_->now();
  }
  st_cycle_ = new_cycle;
  // The armed time was computed with the old cycle length, so the event has to be placed anew.
  systick_arm();
}

// ---- the DWT cycle counter ----

void Nvic::cyccnt_rebase() {
  if (sched_ == nullptr || st_cycle_ == 0) return;
  if (cyccnt_counting()) {
    std::uint64_t k = (sched_->now() - cyccnt_since_) / st_cycle_;
    // The sum wraps modulo 2^32, as the 32-bit hardware counter does.
    cyccnt_base_ += static_cast<std::uint32_t>(k);
    cyccnt_since_ += k * st_cycle_;
  } else {
    // While the counter stands still its base time follows the clock, so the pause is not counted
    // once it starts again.
    cyccnt_since_ = sched_->now();
  }
}

std::uint32_t Nvic::dwt_read(std::uint32_t off) const {
  switch (off) {
    // DWT_CTRL: NUMCOMP 4 comparators (not modelled), CYCCNTENA as written.
    case 0x000: return 0x40000000u | dwt_ctrl_;
    case 0x004: {
      if (!cyccnt_counting() || sched_ == nullptr || st_cycle_ == 0) return cyccnt_base_;
      return cyccnt_base_ + static_cast<std::uint32_t>((sched_->now() - cyccnt_since_) / st_cycle_);
    }
    default: return 0;
  }
}

void Nvic::dwt_write(std::uint32_t off, std::uint32_t v) {
  // Settles the count under the old enable bit. Without this, stopping would lose the cycles since
  // the last base, and starting would add the time spent stopped.
  cyccnt_rebase();
  if (off == 0x000) dwt_ctrl_ = v & 1u;
  if (off == 0x004) cyccnt_base_ = v;
  cyccnt_rebase();
}

// ---- registers ----

namespace {
// Interrupts are held in 64-bit masks but accessed as 32-bit words: interrupt 37 is bit 5 of word
// 1. to_bits() is the way back.
std::uint32_t word_bits(std::uint64_t v, std::uint32_t word) { return static_cast<std::uint32_t>(v >> (32 * word)); }
std::uint64_t to_bits(std::uint32_t v, std::uint32_t word) { return static_cast<std::uint64_t>(v) << (32 * word); }
}  // namespace

bool Nvic::modelled(std::uint32_t off, bool write) {
  if (off >= 0x010 && off <= 0x01C) return !write || off != 0x01C;        // SysTick (CALIB read-only)
  if (off >= 0x100 && off < 0x108) return true;                           // ISER
  if (off >= 0x180 && off < 0x188) return true;                           // ICER
  if (off >= 0x200 && off < 0x208) return true;                           // ISPR
  if (off >= 0x280 && off < 0x288) return true;                           // ICPR
  if (off >= 0x300 && off < 0x308) return !write;                         // IABR
  if (off >= 0x400 && off < 0x400 + kIrqs) return true;                   // IPR
  if (off >= 0xD04 && off <= 0xD2C) return true;                          // ICSR .. HFSR
  if (off == 0xD34 || off == 0xD38) return true;                          // MMFAR, BFAR
  if (off == 0xDFC) return true;                                          // DEMCR
  if (off == 0x004 || off == 0xD00) return !write;                        // ICTR, CPUID
  return off == 0xF00 && write;                                           // STIR
}

bool Nvic::size_allowed(std::uint32_t off, unsigned size) {
  if (size == 4) return true;
  if (off >= 0x400 && off < 0x400 + kIrqs) return true;                   // IPR: bytes, halfwords
  if (off >= 0xD18 && off < 0xD24) return true;                           // SHPR1-3
  // CFSR is made of two status bytes and a halfword at 0xD2A. Bytes at 0xD28 to 0xD2A and
  // halfwords at 0xD28 and 0xD2A are accepted; the byte at 0xD2B is not.
  if (off >= 0xD28 && off < 0xD2C) return size == 1 ? off != 0xD2B : off == 0xD28 || off == 0xD2A;  // CFSR
  return false;
}

std::uint32_t Nvic::icsr() const {
  std::uint32_t v = static_cast<std::uint32_t>(active_exception()) & 0x1FFu;  // VECTACTIVE
  // RETTOBASE: in a handler, no other exception active.
  if (depth_ == 1) v |= 1u << 11;
  int pend = pending_exception();
  v |= (static_cast<std::uint32_t>(pend) & 0x1FFu) << 12;                     // VECTPENDING
  if ((pending_ & enabled_) != 0) v |= 1u << 22;                              // ISRPENDING
  if (sys_pending_ & (1u << exc::kSysTick)) v |= 1u << 26;
  if (sys_pending_ & (1u << exc::kPendSv)) v |= 1u << 28;
  if (nmi_pending()) v |= 1u << 31;
  return v;
}

std::uint32_t Nvic::shcsr() const {
  std::uint32_t v = fault_enables_;
  auto act = [this](int e) { return (sys_active_ >> e) & 1u; };
  auto pend = [this](int e) { return (sys_pending_ >> e) & 1u; };
  v |= act(exc::kMemManage) << 0 | act(exc::kBusFault) << 1 | act(exc::kUsageFault) << 3;
  v |= act(exc::kSvcall) << 7 | act(exc::kDebugMonitor) << 8 | act(exc::kPendSv) << 10 | act(exc::kSysTick) << 11;
  v |= pend(exc::kUsageFault) << 12 | pend(exc::kMemManage) << 13 | pend(exc::kBusFault) << 14 | pend(exc::kSvcall) << 15;
  return v;
}

// Sets the pending and active masks directly and leaves the nesting stack alone, so depth_ does
// not change. The caller, write(), runs track() afterwards.
void Nvic::write_shcsr(std::uint32_t v) {
  fault_enables_ = v & (7u << 16);
  // The active and pending bits are writable (a context switch restores them).
  auto set = [](std::uint32_t &mask, int e, std::uint32_t b) { mask = (mask & ~(1u << e)) | ((b & 1u) << e); };
  set(sys_active_, exc::kMemManage, v >> 0);
  set(sys_active_, exc::kBusFault, v >> 1);
  set(sys_active_, exc::kUsageFault, v >> 3);
  set(sys_active_, exc::kSvcall, v >> 7);
  set(sys_active_, exc::kDebugMonitor, v >> 8);
  set(sys_active_, exc::kPendSv, v >> 10);
  set(sys_active_, exc::kSysTick, v >> 11);
  set(sys_pending_, exc::kUsageFault, v >> 12);
  set(sys_pending_, exc::kMemManage, v >> 13);
  set(sys_pending_, exc::kBusFault, v >> 14);
  set(sys_pending_, exc::kSvcall, v >> 15);
}

std::uint32_t Nvic::read(std::uint32_t off) {
  if (off >= 0x100 && off < 0x108) return word_bits(enabled_, (off - 0x100) / 4);
  if (off >= 0x180 && off < 0x188) return word_bits(enabled_, (off - 0x180) / 4);
  if (off >= 0x200 && off < 0x208) return word_bits(pending_, (off - 0x200) / 4);
  if (off >= 0x280 && off < 0x288) return word_bits(pending_, (off - 0x280) / 4);
  if (off >= 0x300 && off < 0x308) return word_bits(active_, (off - 0x300) / 4);
  if (off >= 0x400 && off < 0x400 + kIrqs) {
    std::uint32_t n = off - 0x400;
    return prio_[n] | (prio_[n + 1] << 8) | (prio_[n + 2] << 16) | (static_cast<std::uint32_t>(prio_[n + 3]) << 24);
  }
  switch (off) {
    case 0x004: return 1;  // ICTR: lines in groups of 32, two groups
    case 0x010: {          // STCTRL: reading clears COUNTFLAG
      std::uint64_t k = systick_cycles();
      bool flag = st_flag_ || systick_wraps(k) > 0;
      // Moves the base past the wraps just reported. Without it, systick_wraps() would count them
      // again and the next read would show COUNTFLAG once more. The rebase may set st_flag_, so
      // the flag is cleared after it.
      systick_rebase();
      st_flag_ = false;
      return st_ctrl_ | 4u | (flag ? kStCountflag : 0u);
    }
    case 0x014: return st_reload_;
    case 0x018: return systick_current();
    case 0x01C: return 0x80000000u;  // STCALIB: NOREF, no ten-millisecond figure
    case 0xD00: return kCpuid;
    case 0xD04: return icsr();
    case 0xD08: return vtor_;
    case 0xD0C: return 0xFA050000u | (prigroup_ << 8);  // AIRCR: VECTKEYSTAT, little-endian
    case 0xD10: return scr_;
    case 0xD14: return ccr_;
    case 0xD18: case 0xD1C: case 0xD20: {
      std::size_t e = 4 + (off - 0xD18);
      return sys_prio_[e] | (sys_prio_[e + 1] << 8) | (sys_prio_[e + 2] << 16) |
             (static_cast<std::uint32_t>(sys_prio_[e + 3]) << 24);
    }
    case 0xD24: return shcsr();
    case 0xD28: return cfsr_;
    case 0xD2C: return hfsr_;
    case 0xD34: return mmfar_;
    case 0xD38: return bfar_;
    case 0xDFC: return demcr_;
    default: return 0;
  }
}

std::uint32_t Nvic::read_sized(std::uint32_t off, unsigned size) {
  // read() expects word offsets, as it gathers four consecutive priority bytes. A narrow read has
  // the side effects of the whole word: a byte of STCTRL also clears COUNTFLAG. A halfword at
  // 0xD2A reads 0xD28 and shifts by 16.
  std::uint32_t word = off & ~3u;
  std::uint32_t v = read(word);
  if (size == 4) return v;
  return (v >> (8 * (off & 3u))) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void Nvic::write(std::uint32_t off, std::uint32_t v) {
  write_register(off, v);
  track();
}

void Nvic::write_sized(std::uint32_t off, std::uint32_t v, unsigned size) {
  if (size == 4) return write(off, v);
  std::uint32_t word = off & ~3u;
  unsigned shift = 8 * (off & 3u);
  std::uint32_t lanes = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
  v = (v << shift) & lanes;
  // A byte 0x40 written to 0x401 becomes 0x4000 in lane 0xFF00, and the other three priorities are
  // merged in from the present word.
  if ((word >= 0x400 && word < 0x400 + kIrqs) || (word >= 0xD18 && word < 0xD24)) {
    // Byte fields: the others keep their values.
    write(word, (read(word) & ~lanes) | v);
    return;
  }
  // Merging the old value here would write back ones in the other lanes and clear status bits the
  // access never addressed.
  if (word == 0xD28) {  // CFSR: write-one-to-clear, the lanes not written are zeros
    write(word, v);
    return;
  }
  write(word, v);  // a lane of a word register (reported by the processor)
}

void Nvic::write_register(std::uint32_t off, std::uint32_t v) {
  if (off >= 0x100 && off < 0x108) { enabled_ |= to_bits(v, (off - 0x100) / 4) & kAll; return; }
  if (off >= 0x180 && off < 0x188) { enabled_ &= ~to_bits(v, (off - 0x180) / 4); return; }
  if (off >= 0x200 && off < 0x208) { pending_ |= to_bits(v, (off - 0x200) / 4) & kAll; return; }
  if (off >= 0x280 && off < 0x288) {
    // A line that is high keeps its interrupt pending unless the handler is running.
    pending_ &= ~(to_bits(v, (off - 0x280) / 4) & ~(lines_ & ~active_));
    return;
  }
  if (off >= 0x400 && off < 0x400 + kIrqs) {
    std::uint32_t n = off - 0x400;
    for (std::uint32_t b = 0; b < 4; ++b) prio_[n + b] = static_cast<std::uint8_t>((v >> (8 * b)) & 0xE0u);
    return;
  }
  switch (off) {
    case 0x010: {  // STCTRL: ENABLE, TICKINT; CLKSOURCE reads 1
      // Must come before st_ctrl_ changes: once ENABLE is clear, systick_cycles() returns 0 and
      // the cycles run so far would be lost.
      systick_rebase();
      bool was_on = (st_ctrl_ & 1u) != 0;
      st_ctrl_ = v & 3u;
      // The base time does not move while the counter is off, so starting it without this would
      // count the stopped time as well.
      if (!was_on && (st_ctrl_ & 1u) != 0 && sched_ != nullptr) st_base_time_ = sched_->now();
      systick_arm();
      break;
    }
    case 0x014:  // STRELOAD: 24 bits, used at the next reload
      // Cycles already passed belong to the old RELOAD, which the value and wrap arithmetic use,
      // so they are settled before it is replaced.
      systick_rebase();
      st_reload_ = v & 0x00FFFFFFu;
      systick_arm();
      break;
    case 0x018:  // STCURRENT: any write clears it and COUNTFLAG
      st_base_value_ = 0;
      st_flag_ = false;
      if (sched_ != nullptr) st_base_time_ = sched_->now();
      systick_arm();
      break;
    case 0xD04: {  // ICSR
      if (v & (1u << 31)) sys_pending_ |= 1u << exc::kNmi;
      // When a write has both the clear and the set bit, clear wins, here and for SysTick below.
      if (v & (1u << 27)) sys_pending_ &= ~(1u << exc::kPendSv);
      else if (v & (1u << 28)) sys_pending_ |= 1u << exc::kPendSv;
      if (v & (1u << 25)) sys_pending_ &= ~(1u << exc::kSysTick);
      else if (v & (1u << 26)) sys_pending_ |= 1u << exc::kSysTick;
      break;
    }
    case 0xD08: vtor_ = v & 0x3FFFFF80u; break;  // TBLOFF bits 29:7 (bit 29: SRAM)
    case 0xD0C:
      if ((v >> 16) != 0x05FAu) break;  // without the key, the write is ignored
      prigroup_ = (v >> 8) & 7u;
      // Group priority bits [7:PRIGROUP+1] of the three implemented ones.
      group_mask_ = 0xE0u & ~((2u << prigroup_) - 1u) & 0xFFu;
      if (v & 4u) {  // SYSRESETREQ
        reset_requested_ = true;
        if (reset_listener_) reset_listener_();
      }
      break;
    case 0xD10: scr_ = v & 0x16u; break;             // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
    case 0xD14: ccr_ = v & 0x31Bu; break;            // STKALIGN, BFHFNMIGN, DIV_0_TRP, UNALIGN_TRP, USERSETMPEND, NONBASETHRDENA
    case 0xD18: case 0xD1C: case 0xD20: {
      std::size_t e = 4 + (off - 0xD18);
      for (std::size_t b = 0; b < 4; ++b) {
        // Only the configurable exceptions have a priority field.
        if ((kConfigurable >> (e + b)) & 1u) sys_prio_[e + b] = static_cast<std::uint8_t>((v >> (8 * b)) & 0xE0u);
      }
      break;
    }
    case 0xD24: write_shcsr(v); break;
    case 0xD28: cfsr_ &= ~v; break;                  // write one to clear
    case 0xD2C: hfsr_ &= ~(v & 0xC0000002u); break;
    case 0xD34: mmfar_ = v; break;
    case 0xD38: bfar_ = v; break;
    case 0xDFC:
      // Rebased on both sides as in dwt_write(), so cycles before the write are settled under the
      // old DEMCR value.
      cyccnt_rebase();
      demcr_ = v & 0x010F03F1u;
      cyccnt_rebase();
      break;
    // Numbers from kIrqs up are ignored, which also keeps the shift in range. The interrupt
    // becomes pending even if it is not enabled, and waits for its enable bit.
    case 0xF00: if ((v & 0x1FFu) < kIrqs) pending_ |= 1ull << (v & 0x1FFu); break;  // STIR
    default: break;
  }
}

}  // namespace sim
