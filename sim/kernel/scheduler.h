// The event scheduler: the simulation's clock and the events the models arm on it.
//
// Everything that happens outside the processor is an event at a time; the processor advances
// time by a few cycles per access and jumps to the next event when it waits. Events due at the
// same time fire in the order in which their slots were created (the board's construction
// order), so a run is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/hostport/hostbus.h"
#include "sim/kernel/device.h"
#include "sim/kernel/snapshot.h"
#include "sim/kernel/time.h"

namespace sim {

class Scheduler;
class Deadline;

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

  // Where a processor's wait loop polling `polled` stops: the earliest of the next event and the polled device's
  // deadline after `from` (sim/kernel/deadline.h), since the device may change there
  // without an event; another device's deadline changes nothing the loop reads. From the end
  // of a wait loop's read before, it also says whether the deadline fell in the step since
  // (then it is not after now): the one look a repeated read needs. In the reference
  // configuration an unseen deadline's event is passed over the same way. Worked out at the
  // wait from the deadlines' times as they stand, so that setting or clearing a deadline is
  // one store.
  Time next_stop(Time from, const Device &polled) const {
    const Time t = next_seen();
    const Time d = polled.deadline();
    return d > from && d < t ? d : t;
  }
  Time next_stop(const Device &polled) const { return next_stop(clk_->now, polled); }
  // A wait on memory, or an idle processor: the next event (only a handler changes memory).
  Time next_seen() const {
    if (deadlines_as_events_) [[unlikely]] return next_seen_event();
    return next_;
  }
  // The same for a wait that does not say what it polls: every event and every deadline.
  Time next_stop() const {
    Time t = next_;
    for (const Time *d : wait_times_) t = *d > clk_->now && *d < t ? *d : t;
    return t;
  }
  // Every deadline passed by now brought up to date: for the controller, between two runs,
  // which may look at any model or part.
  void catch_up();
  // The reference configuration: every deadline is an event (tests compare runs both ways).
  void set_deadlines_as_events(bool on);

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

  // The state a board snapshot keeps (sim/kernel/snapshot.h): the clock, every event's and
  // deadline's time, the limit and the levels. The events, deadlines and listeners themselves
  // are structure. Only a scheduler that keeps its own clock is saved (throws
  // std::logic_error when the host core holds it).
  Saved save_state();
  bool owns_clock() const { return clk_ == &own_clock_; }

 private:
  friend class Event;
  friend class Deadline;
  // Run `f` with the clock at t, no later than now, then back at now: a deadline's change
  // done late, as of its time.
  template <class F>
  void as_of(Time t, F &&f) {
    const Time saved = clk_->now;
    clk_->now = t;
    f();
    clk_->now = saved;
  }
  void add_deadline(Deadline *d);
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
  int irq_level_ = kNoInterrupt;
  int core_level_ = kNoInterrupt + 1;
  std::size_t next_slot_ = 0;  // lowest slot armed at next_
  Time cycle_ = 166667;        // 6 MHz until the clock is set up
  std::vector<Time> when_;     // per slot; kNever when not armed
  std::vector<std::size_t> armed_;  // the armed slots, in no order (a few at a time)
  std::vector<std::size_t> armed_at_;  // per slot: its index in armed_
  std::vector<Event *> events_;
  std::vector<ClockListener *> clock_listeners_;
  std::vector<Deadline *> deadlines_;
  std::vector<const Time *> wait_times_;  // each deadline's time for waits (Deadline::wait_at_)
  [[gnu::cold]] Time next_seen_event() const;  // the earliest event but an unseen deadline's (reference configuration)
  bool deadlines_as_events_ = false;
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

}  // namespace sim
