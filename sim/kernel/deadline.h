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
//   - a processor polling the device: its wait loop stops at the next deadline as at the next
//     event (Scheduler::next_stop), so the poll's next read sees the change;
//   - the controller, between two runs: Scheduler::catch_up brings every deadline passed up
//     to date before it looks at any model or part.
// Scheduler::set_deadlines_as_events makes every deadline an event: the reference
// configuration that tests compare runs against.
#pragma once

#include <string>

#include "sim/kernel/scheduler.h"

namespace sim {

class Deadline {
 public:
  // `change(context)`: what the device does when the time comes (it must arm no event before
  // now). A plain function, as it runs once per conversion.
  using Change = void (*)(void *context);
  Deadline(Scheduler &sched, std::string name, Change change, void *context);
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

  // The change is due at `at` (not before now). `seen`: something sees it as it happens, so
  // it is an event.
  void set(Time at, bool seen) {
    if (seen || as_event_) [[unlikely]] {
      forget();
      evented_ = true;
      event_.arm(at);
      return;
    }
    if (evented_) [[unlikely]] cancel_event();
    at_ = at;
    sched_.set_deadline(slot_, at);
  }
  // The change is now seen: an event at its time after all.
  void show() {
    if (at_ == kNever) return;
    const Time t = at_;
    forget();
    evented_ = true;
    event_.arm(t);
  }
  void clear() {
    forget();
    if (evented_) cancel_event();
  }
  // The same change, at another time (a clock change rescales what is left).
  void move(Time at) {
    if (at_ != kNever) set(at, false);
    else if (evented_) event_.arm(at);
  }
  bool pending() const { return at_ != kNever || evented_; }
  Time when() const { return at_ != kNever ? at_ : event_.when(); }
  // Brought up to date at `now`: a change due by then is done, as of its own time.
  void settle(Time now) {
    if (now >= at_) [[unlikely]] catch_up();
  }
  void settle() { settle(sched_.now()); }
  // The same with the change inline: `change` is the owner's own, as given to the constructor
  // (a device whose every access settles it saves the call).
  template <class F>
  void settle(Time now, F &&change) {
    if (now >= at_) [[unlikely]] {
      const Time t = at_;
      forget();
      sched_.as_of(t, change);
    }
  }

 private:
  friend class Scheduler;
  Saved save_state() { return save_fields(at_, evented_, as_event_); }  // the scheduler's
  void forget() {
    at_ = kNever;
    sched_.set_deadline(slot_, kNever);
  }
  void cancel_event() {
    evented_ = false;
    event_.disarm();
  }
  [[gnu::noinline]] void catch_up();

  Scheduler &sched_;
  Time at_ = kNever;  // the change's time while it is no event
  bool evented_ = false;
  bool as_event_ = false;  // Scheduler::set_deadlines_as_events
  std::size_t slot_;
  Change change_;
  void *context_;
  Event event_;
};

}  // namespace sim
