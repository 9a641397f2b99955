// The simulation's core vocabulary: time, the event scheduler, the bus and the devices on it,
// and the log of hardware-rule violations.
//
// Time is absolute, in picoseconds (2^64 ps is about 213 days). Everything that happens is an
// event at a time; the processor advances time by a few cycles per access and jumps to the
// next event when it waits. Events due at the same time fire in the order in which their
// slots were created (the board's construction order), so a run is a pure function of its
// inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/hostport/hostbus.h"

namespace sim {

using Time = std::uint64_t;  // picoseconds

constexpr Time kPicosecond = 1;
constexpr Time kNanosecond = 1000;
constexpr Time kMicrosecond = 1000 * kNanosecond;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;
constexpr Time kNever = std::numeric_limits<Time>::max();

// Seconds as a double, for messages.
inline double seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kSecond); }
std::string format_time(Time t);  // "1.234567890 s"

class Scheduler;

// A re-armable event owned by a model: at most one pending occurrence at a time.
class Event {
 public:
  Event(Scheduler &sched, std::string name, std::function<void()> fire);
  ~Event();
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;

  inline void arm(Time at);        // (re)schedule at absolute time `at` (a time in the past means now)
  inline void arm_in(Time delay);  // now + delay
  inline void disarm();
  inline bool armed() const;
  inline Time when() const;   // kNever when not armed
  const std::string &name() const { return name_; }

 private:
  friend class Scheduler;
  Scheduler &sched_;
  std::string name_;
  std::function<void()> fire_;
  std::size_t slot_ = 0;
};

// Something that must follow the system clock (counters and bit timers in cycles).
class ClockListener {
 public:
  virtual ~ClockListener() = default;
  virtual void clock_changed(Time old_cycle, Time new_cycle) = 0;
};

class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler &) = delete;  // the clock may live elsewhere (bind_clock)
  Scheduler &operator=(const Scheduler &) = delete;
  Time now() const { return clk_->now; }
  Time next() const { return next_; }
  // Before the horizon a step of time is only a step of time: it is the earliest of the next
  // event and the run limit (set_limit), or now while an interrupt is pending, enabled and of
  // a priority the processor would take (the NVIC's best pending level against the
  // processor's own level). The processor's quiet path checks this one value.
  Time horizon() const { return clk_->horizon; }
  hostport::Clock &clock() { return *clk_; }  // for the host core's inlined accesses
  // Keep the clock in `c` from now on (the host core's, beside its access state).
  void bind_clock(hostport::Clock &c) {
    c = *clk_;
    clk_ = &c;
  }
  void unbind_clock() {
    own_clock_ = *clk_;
    clk_ = &own_clock_;
  }
  void set_limit(Time t) {
    limit_ = t;
    update_horizon();
  }
  // The NVIC: the best (lowest) priority among the interrupts pending and enabled, or
  // kNoInterrupt. The processor: it takes an interrupt of a priority below `level` (its
  // execution priority, or 0 while PRIMASK is set). A processor that never says counts
  // every pending and enabled interrupt as one it would take.
  static constexpr int kNoInterrupt = 1 << 20;
  void set_interrupt_level(int level) {
    irq_level_ = level;
    update_horizon();
  }
  void set_core_level(int level) {
    core_level_ = level;
    update_horizon();
  }

  // A model whose state changes at t without an event (it brings itself up to date when it
  // is next accessed) asks a waiting processor to look again at t: wait loops stop at
  // next_stop(), the earliest of the next event and such a wake-up.
  void wake_at(Time t) {
    if (t < wake_ || wake_ <= clk_->now) wake_ = t;  // a wake-up already passed is void
  }
  void cancel_wake(Time t) {
    if (wake_ == t) wake_ = kNever;
  }
  // Whether a wake-up falls in (from, to]: a model may have changed without an event there.
  bool wakes_within(Time from, Time to) const { return wake_ > from && wake_ <= to; }
  Time next_stop() {
    if (wake_ <= clk_->now) wake_ = kNever;
    return wake_ < next_ ? wake_ : next_;
  }

  // System clock period in picoseconds (the system-control model sets it).
  Time cycle() const { return cycle_; }
  Time cycles(std::uint64_t n) const { return n * cycle_; }
  std::uint32_t hz() const;
  // Listeners are told after the new period is in force.
  void set_cycle(Time period);
  void add_clock_listener(ClockListener *l) { clock_listeners_.push_back(l); }

  // Fire every event due at or before t, each at its own time and in order, then set now to
  // t (never backwards). The common case, nothing due, is a comparison and a store.
  void advance_to(Time t) {
    if (t < next_) {
      if (t > clk_->now) clk_->now = t;
      return;
    }
    advance_slow(t);
  }
  // Fire the earliest event if it is due at or before t; returns whether one fired.
  bool fire_next(Time t);
  // Run `f` as of time t, no later than now, then come back to now: a model that brings
  // itself up to date late does, and reports, what it did at t. `f` must neither arm events
  // nor move the clock.
  template <class F>
  void as_of(Time t, F &&f) {
    const Time saved = clk_->now;
    clk_->now = t;
    f();
    clk_->now = saved;
  }
  // advance_to for a caller that has checked t < next(): nothing is due.
  void advance_within(Time t) { clk_->now = t; }

 private:
  friend class Event;
  std::size_t add(Event *e);
  void remove(std::size_t slot);
  inline void arm(std::size_t slot, Time at);
  void disarm(std::size_t slot);
  void rescan();
  void advance_slow(Time t);
  void update_horizon() { clk_->horizon = irq_level_ < core_level_ ? 0 : (next_ < limit_ ? next_ : limit_); }

  hostport::Clock own_clock_{0, kNever};
  hostport::Clock *clk_ = &own_clock_;  // now, and the horizon
  Time next_ = kNever;        // earliest armed time
  Time limit_ = kNever;
  Time wake_ = kNever;
  int irq_level_ = kNoInterrupt;
  int core_level_ = kNoInterrupt + 1;
  std::size_t next_slot_ = 0;  // lowest slot armed at next_
  Time cycle_ = 166667;        // 6 MHz until the clock is set up
  std::vector<Time> when_;     // per slot; kNever when not armed
  std::vector<std::size_t> armed_;  // the armed slots, in no order (a few at a time)
  std::vector<std::size_t> armed_at_;  // per slot: its index in armed_
  std::vector<Event *> events_;
  std::vector<ClockListener *> clock_listeners_;
};

inline bool Event::armed() const { return sched_.when_[slot_] != kNever; }
inline Time Event::when() const { return sched_.when_[slot_]; }
inline void Event::arm(Time at) { sched_.arm(slot_, at < sched_.clk_->now ? sched_.clk_->now : at); }
inline void Event::arm_in(Time delay) { sched_.arm(slot_, sched_.clk_->now + delay); }
inline void Event::disarm() { sched_.disarm(slot_); }

inline void Scheduler::arm(std::size_t slot, Time at) {
  Time old = when_[slot];
  if (old == kNever) {
    armed_at_[slot] = armed_.size();
    armed_.push_back(slot);
  }
  when_[slot] = at;
  if (at < next_ || (at == next_ && slot < next_slot_)) {
    next_ = at;
    next_slot_ = slot;
    if (at < clk_->horizon) clk_->horizon = at;
  } else if (old == next_ && slot == next_slot_ && at != old) {
    rescan();  // the earliest event moved later
  }
}

struct Violation {
  Time at;
  std::string source;
  std::string what;
};

// Hardware rules the firmware broke. Tests fail on any entry; the runner reports them.
class Violations {
 public:
  void report(Time at, std::string source, std::string what);
  const std::vector<Violation> &all() const { return list_; }
  bool empty() const { return list_.empty(); }
  std::size_t count() const { return total_; }  // including those beyond the kept list
  std::string summary(std::size_t max_lines = 10) const;
  void clear() {
    list_.clear();
    total_ = 0;
  }
  std::function<void(const Violation &)> on_report;  // optional live observer

 private:
  static constexpr std::size_t kKeep = 1000;
  std::vector<Violation> list_;
  std::size_t total_ = 0;
};

// A peripheral block: registers by offset from its base address.
class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  virtual ~Device() = default;
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  virtual std::uint32_t read(std::uint32_t offset) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
  // Back to the state after a power-on or system reset.
  virtual void reset() = 0;
  // False for registers a loop may read the same value from twice without waiting: one whose
  // value changes without an event (a free-running counter), or one whose read has an effect
  // (a FIFO pop). A loop reading such a register is never fast-forwarded.
  virtual bool stable(std::uint32_t /*offset*/) const { return true; }

  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

class SysCtl;

// Address decoding for the peripheral region and the core's private peripheral bus, with the
// clock-gating rule: an access to a peripheral whose clock is off, an unaligned access, or an
// access to an address where this chip has no peripheral, is a bus fault. Assumed where the
// LM3S811's data sheet is unconfirmed: a gated-off peripheral faults, and the first access
// after its clock is switched on already works (no wait of a few clocks is required).
class Bus {
 public:
  struct Gate {
    int reg = -1;             // RCGC register 0..2, or -1: always clocked
    std::uint32_t mask = 0;
  };
  struct Mapping {
    Device *dev = nullptr;
    std::uint32_t base = 0;
    Gate gate;
    const std::uint32_t *gate_word = nullptr;  // the RCGC register itself, once resolved
    bool open = false;  // a peripheral is here and its clock is on (refresh_gates keeps it)
    hostport::Page direct{};  // the device's handlers when open
    // Device::stable for each word of the page, asked once when the device is mapped (it is a
    // property of the register, not of the device's state).
    std::array<std::uint64_t, 16> unstable{};
    bool stable_at(std::uint32_t addr) const {
      std::uint32_t word = (addr & 0xFFFu) >> 2;
      return ((unstable[word >> 6] >> (word & 63u)) & 1u) == 0;
    }
  };

  // A device of a known class gets handlers that call it directly (one 4 KB page); any other
  // is called through Device.
  template <class D>
  void map(std::uint32_t base, std::uint32_t size, D *dev, Gate gate = Gate{-1, 0}) {
    hostport::Page direct{};
    if constexpr (!std::is_same_v<D, Device>) {
      direct = hostport::Page{&read_of<D>, &write_of<D>, dev};
    }
    map_device(base, size, dev, gate, direct);
  }
  // Register handlers per page, for the host core's inlined access: the device's when it is
  // mapped and clocked, else those of the fault (set_fault_page, from the processor).
  void set_fault_page(const hostport::Page &p);
  // Keep the handlers in `table` from now on (the host core's, at a fixed address), or in the
  // bus's own table again (nullptr).
  void bind_pages(hostport::Page *table);

  Bus() = default;
  Bus(const Bus &) = delete;  // the handlers point into the bus
  Bus &operator=(const Bus &) = delete;
  // The system-control model whose RCGC registers gate the clocks; it tells the bus (through
  // refresh_gates) whenever they change, so that an access checks one cached flag.
  void set_sysctl(SysCtl *sc);
  void refresh_gates();

  // The mapping an access reaches, or nullptr when it faults (fault_reason says why).
  const Mapping *find(std::uint32_t addr) const {
    std::uint32_t p = (addr - 0x40000000u) >> 12;
    const Mapping *m;
    if (p < kPeripheralPages) {
      m = &pages_[p];
    } else if ((addr >> 12) == 0xE000Eu) {
      m = &pages_[kPeripheralPages];
    } else {
      return nullptr;
    }
    if (!m->open || (addr & 3u) != 0) return nullptr;
    return m;
  }
  std::string fault_reason(std::uint32_t addr, bool write) const;

  // The mapping of an address that has just been accessed without a fault.
  const Mapping &mapping(std::uint32_t addr) const {
    std::uint32_t p = (addr - 0x40000000u) >> 12;
    return pages_[p < kPeripheralPages ? p : kPeripheralPages];
  }

  // find() with the reason, for callers that want both at once.
  const Mapping *decode(std::uint32_t addr, bool write, std::string *why) const {
    const Mapping *m = find(addr);
    if (m == nullptr && why != nullptr) *why = fault_reason(addr, write);
    return m;
  }

 private:
  static constexpr std::uint32_t kPage = 0x1000;
  static constexpr std::uint32_t kPeripheralPages = 0x100;  // 0x40000000 .. 0x400FFFFF
  // Calls through the concrete class, for the devices of one page at a page boundary.
  template <class D>
  // A class with read_at / write_at takes the access's time from the handler.
  static std::uint32_t read_of(void *context, std::uint32_t addr, Time now) {
    D *d = static_cast<D *>(context);
    if constexpr (requires { d->read_at(addr, now); }) {
      return d->read_at(addr & (kPage - 1), now);
    } else {
      return d->D::read(addr & (kPage - 1));
    }
  }
  template <class D>
  static void write_of(void *context, std::uint32_t addr, std::uint32_t value, Time now) {
    D *d = static_cast<D *>(context);
    if constexpr (requires { d->write_at(addr, value, now); }) {
      d->write_at(addr & (kPage - 1), value, now);
    } else {
      d->D::write(addr & (kPage - 1), value);
    }
  }
  static std::uint32_t read_virtual(void *context, std::uint32_t addr, Time now);
  static void write_virtual(void *context, std::uint32_t addr, std::uint32_t value, Time now);
  void map_device(std::uint32_t base, std::uint32_t size, Device *dev, Gate gate, const hostport::Page &direct);
  void resolve(Mapping &m);
  const Mapping *page(std::uint32_t addr) const;
  std::array<Mapping, kPeripheralPages + 1> pages_{};  // + the PPB page
  std::array<hostport::Page, hostport::kPages> own_pages_{};  // + the page of everything unmapped
  hostport::Page *fast_ = own_pages_.data();
  hostport::Page fault_page_{};
  SysCtl *sysctl_ = nullptr;
};

}  // namespace sim
