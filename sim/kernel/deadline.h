// State that is a function of time. A device whose state changes by itself at a known time (a
// conversion's end, the end of a byte on the I2C bus) sets a deadline rather than arming an
// event: it keeps the time, and brings itself up to date (settle) wherever it is next touched
// (its registers, its own accessors, a reset, a clock change), doing the change as of that
// time, so that what it reports carries the right date. The timer's counter, worked out from
// its start time when it is read, is the same idea for a value that changes on every clock.
//
// Nothing can tell the difference from an event, because nothing sees the change as it
// happens, except:
//   - an interrupt line the change moves, a part that must hear of it at once, or a step of
//     the device that follows it: the device says so (seen), and the deadline is an event;
//   - a processor polling the device: its wait loop stops at the device's deadline as at an
//     event (Scheduler::next_stop), so the poll's next read sees the change. A wait on
//     another device, or on memory, goes past it: nothing it reads can change there;
//   - the controller, between two runs: Scheduler::catch_up brings every deadline passed up
//     to date before it looks at any model or part.
// Scheduler::set_deadlines_as_events makes every deadline an event: the reference
// configuration that tests compare runs against. Its waits go past an unseen deadline's event
// as they go past the deadline, so that the two configurations stop a wait at the same times.
#pragma once

#include <string>

#include "sim/kernel/scheduler.h"

namespace sim {

class Device;

class Deadline {
 public:
  // `change(context, at)`: what the device does when the time comes, `at` (it must arm no
  // event before now). A plain function, as it runs once per conversion. `owner`: the device
  // whose registers the change moves (a wait polling it stops at the deadline).
  using Change = void (*)(void *context, Time at);
  Deadline(Scheduler &sched, Device &owner, std::string name, Change change, void *context);
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

  // The change is due at `at` (not before now); none may be pending. `seen`: something sees
  // it as it happens, so it is an event. The usual case is one store.
  void set(Time at, bool seen) {
    if (seen || as_event_) [[unlikely]] return set_event(at, seen);
    at_ = at;
    wait_at_ = at;
  }
  // The change is now seen: an event at its time after all (nothing if none is pending or it
  // is one already).
  void show() {
    if (wait_at_ != kNever) [[unlikely]] show_slow();
  }
  void clear() {
    at_ = wait_at_ = kNever;
    if (evented_) [[unlikely]] cancel_event();
  }
  // The same change, at another time (a clock change rescales what is left).
  void move(Time at);
  bool pending() const { return at_ != kNever || evented_; }
  Time when() const { return at_ != kNever ? at_ : event_.when(); }
  // Brought up to date at `now`: a change due by then is done, as of its own time.
  void settle(Time now) {
    if (now >= at_) [[unlikely]] catch_up();
  }
  void settle() { settle(sched_.now()); }
  // The same, for a device whose every access settles it and whose late change touches only
  // its own registers (it reads no clock: it is given its time): due(now), then take() for
  // the change's time, the change then done by the device itself, inline.
  bool due(Time now) const { return now >= at_; }
  Time take() {
    const Time t = at_;
    at_ = wait_at_ = kNever;
    return t;
  }

 private:
  friend class Scheduler;
  Saved save_state() { return save_fields(at_, wait_at_, evented_, as_event_); }  // the scheduler's
  [[gnu::noinline]] void set_event(Time at, bool seen);
  [[gnu::noinline]] void show_slow();
  [[gnu::noinline]] void cancel_event();
  [[gnu::noinline]] void catch_up();
  void fire();

  Scheduler &sched_;
  // The change's time while it is pending and no event, else kNever: what settle compares.
  Time at_ = kNever;
  // The change's time while it is pending and unseen, else kNever: what a wait on the owner
  // reads (Device::deadline). In the reference configuration an unseen change is an event,
  // and only this holds its time.
  Time wait_at_ = kNever;
  bool evented_ = false;   // the change is an event
  bool as_event_ = false;  // Scheduler::set_deadlines_as_events
  Change change_;
  void *context_;
  Event event_;
};

}  // namespace sim
