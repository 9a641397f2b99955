/*
 * Fires events in time order and lets a model hold a dated change, its deadline, either as an
 * armed event or as a bare time applied late. In a Deadline, at_ is a change with no event behind
 * it, evented_ says that event_ carries it, and wait_at_ is the time at which a polling wait must
 * stop. fire() applies the change from the event, while catch_up() applies it afterwards with the
 * clock set back.
 */
#include "sim/kernel/scheduler.h"

#include "sim/kernel/deadline.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

std::string format_time(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%09llu s", static_cast<unsigned long long>(t / kSecond),
                static_cast<unsigned long long>((t % kSecond) / 1000));
  return buf;
}

// ---- Event ----

Event::Event(Scheduler &sched, std::string name, std::function<void()> fire)
    : sched_(sched), name_(std::move(name)), fire_(std::move(fire)) {
  slot_ = sched_.add(this);
}

Event::~Event() { sched_.remove(slot_); }

// ---- Deadline ----

Deadline::Deadline(Scheduler &sched, Device &owner, std::string name, Change change, void *context)
    : sched_(sched), change_(change), context_(context), event_(sched, std::move(name), [this] { fire(); }) {
  // The device reads its deadline through this pointer, and the scheduler stores the same address,
  // so a Deadline must stay where it was built.
  owner.deadline_ = &wait_at_;
  sched.add_deadline(this);
}

void Deadline::set_event(Time at, bool seen) {
  at_ = kNever;
  wait_at_ = seen ? kNever : at;  // an unseen one (the reference configuration) keeps its time for waits
  evented_ = true;
  event_.arm(at);
}

// Hands a held change over to an event at the same time. at_ is cleared only after arm has read
// it, and clearing wait_at_ stops waits from halting for this deadline.
void Deadline::show_slow() {
  if (!evented_) {
    evented_ = true;
    event_.arm(at_);
  }
  at_ = wait_at_ = kNever;
}

void Deadline::cancel_event() {
  evented_ = false;
  event_.disarm();
}

void Deadline::move(Time at) {
  if (evented_) event_.arm(at);
  // Only times in use are moved, so an idle deadline stays idle and one already seen stays hidden
  // from waits.
  if (at_ != kNever) at_ = at;
  if (wait_at_ != kNever) wait_at_ = at;
}

void Deadline::fire() {
  // The state is cleared before the callback, so a new deadline that the change sets is not wiped
  // out.
  at_ = wait_at_ = kNever;
  evented_ = false;
  change_(context_, sched_.now());
}

// The change as of its own time: the clock reads that time while it runs.
void Deadline::catch_up() {
  const Time t = take();
  sched_.as_of(t, [this, t] { change_(context_, t); });
}

// ---- Scheduler ----

void Scheduler::add_deadline(Deadline *d) {
  d->as_event_ = deadlines_as_events_;
  deadlines_.push_back(d);
  wait_times_.push_back(&d->wait_at_);
}

Time Scheduler::next_seen_event() const {
  Time best = kNever;
  for (std::size_t slot : armed_) {
    bool unseen = false;
    // An event carrying a deadline still unseen is passed over: with such an event at 100 and an
    // ordinary one at 250, the result is 250 although next_ is 100.
    for (const Deadline *d : deadlines_) unseen = unseen || (d->event_.slot_ == slot && d->wait_at_ != kNever);
    if (!unseen && when_[slot] < best) best = when_[slot];
  }
  return best;
}

Saved Scheduler::save_state() {
  if (!owns_clock()) throw std::logic_error("a scheduler whose clock the host core holds cannot be saved");
  std::vector<Saved> parts;
  parts.push_back(save_fields(own_clock_, next_, limit_, irq_level_, core_level_, next_slot_, cycle_, when_, armed_,
                              armed_at_, deadlines_as_events_));
  for (Deadline *d : deadlines_) parts.push_back(d->save_state());
  return Saved::all(std::move(parts));
}

void Scheduler::catch_up() {
  for (Deadline *d : deadlines_) d->settle(clk_->now);
}

void Scheduler::set_deadlines_as_events(bool on) {
  deadlines_as_events_ = on;
  for (Deadline *d : deadlines_) {
    d->as_event_ = on;
    // wait_at_ is left alone, so the change still counts as unseen. Switching the mode off
    // converts nothing back: events already armed stay armed.
    if (on && d->at_ != kNever) {  // an unseen change due: its event, at its time
      d->evented_ = true;
      d->event_.arm(d->at_);
      d->at_ = kNever;
    }
  }
}

// Adding half a period rounds to the nearest hertz; the period 166667 ps gives 5999988.
std::uint32_t Scheduler::hz() const { return static_cast<std::uint32_t>((kSecond + cycle_ / 2) / cycle_); }

void Scheduler::set_cycle(Time period) {
  if (period == cycle_) return;
  Time old = cycle_;
  cycle_ = period;
  for (ClockListener *l : clock_listeners_) l->clock_changed(old, period);
}

std::size_t Scheduler::add(Event *e) {
  events_.push_back(e);
  when_.push_back(kNever);
  armed_at_.push_back(0);
  armed_.reserve(events_.size());  // arming never allocates
  return events_.size() - 1;
}

void Scheduler::remove(std::size_t slot) {
  // Events live as long as their board; keep the table consistent anyway.
  disarm(slot);
  events_[slot] = nullptr;
}

void Scheduler::disarm(std::size_t slot) {
  Time old = when_[slot];
  if (old == kNever) return;
  when_[slot] = kNever;
  std::size_t i = armed_at_[slot];
  std::size_t last = armed_.back();
  armed_[i] = last;
  armed_at_[last] = i;
  armed_.pop_back();
  // Another slot armed at the same time leaves the cached earliest valid, so only losing
  // next_slot_ itself costs a scan.
  if (old == next_ && slot == next_slot_) rescan();
}

void Scheduler::rescan() {
  Time best = kNever;
  std::size_t best_slot = 0;
  for (std::size_t slot : armed_) {
    Time w = when_[slot];
    if (w < best || (w == best && slot < best_slot)) {  // the lowest slot wins a tie
      best = w;
      best_slot = slot;
    }
  }
  next_ = best;
  next_slot_ = best_slot;
  update_horizon();
}

bool Scheduler::fire_next(Time t) {
  // The second test matters when t is kNever, since an empty queue would otherwise pass the first.
  if (next_ > t || next_ == kNever) return false;
  std::size_t slot = next_slot_;
  clk_->now = next_;
  disarm(slot);
  events_[slot]->fire_();  // may re-arm itself or others, at now or later
  return true;
}

void Scheduler::advance_slow(Time t) {
  while (fire_next(t)) {
  }
  if (t > clk_->now) clk_->now = t;
}

}  // namespace sim
