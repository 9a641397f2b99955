/*
 * Keeps simulated time and fires what falls due, logs hardware-rule violations and decodes
 * peripheral addresses. An Event enters itself in its scheduler's table, and next_ caches the
 * earliest time in that table, so a check for due work need not scan it. fire_next() moves the
 * clock to that time and calls the event, and advance_to() repeats this up to a limit. The bus
 * only finds the mapping and checks the access; the caller then reads or writes the device itself.
 */
#include "sim/core.h"

#include <cstdio>
#include <sstream>

#include "sim/sysctl.h"

namespace sim {

std::string format_time(Time t) {
  char buf[48];
  // The fraction is in whole nanoseconds, cut off rather than rounded: 1,234,567,890,999 ps gives
  // "1.234567890 s".
  std::snprintf(buf, sizeof buf, "%llu.%09llu s", static_cast<unsigned long long>(t / kSecond),
                static_cast<unsigned long long>((t % kSecond) / 1000));
  return buf;
}

// ---- Event ----

Event::Event(Scheduler &sched, std::string name, std::function<void()> fire)
    : sched_(sched), name_(std::move(name)), fire_(std::move(fire)) {
  index_ = sched_.events_.size();
  sched_.events_.push_back(this);
}

Event::~Event() {
  // Events live as long as their scheduler's board; keep the table consistent anyway.
  sched_.events_[index_] = nullptr;
  if (when_ != kNever) {
    when_ = kNever;
    sched_.rescan();
  }
}

void Event::arm(Time at) {
  if (at < sched_.now_) at = sched_.now_;
  // next_ must stay the minimum over the table. An earlier time simply replaces it; a scan is
  // needed only when the event that held the minimum does not move earlier.
  bool was_min = when_ == sched_.next_;
  when_ = at;
  if (at < sched_.next_) {
    sched_.next_ = at;
  } else if (was_min) {
    sched_.rescan();
  }
}

void Event::arm_in(Time delay) { arm(sched_.now_ + delay); }

void Event::disarm() {
  if (when_ == kNever) return;
  bool was_min = when_ == sched_.next_;
  when_ = kNever;
  if (was_min) sched_.rescan();
}

// ---- Scheduler ----

std::uint32_t Scheduler::hz() const { return static_cast<std::uint32_t>((kSecond + cycle_ / 2) / cycle_); }

void Scheduler::set_cycle(Time period) {
  if (period == cycle_) return;
  Time old = cycle_;
  cycle_ = period;
  // cycle() already gives the new period while the listeners run, so the old one is passed along.
  for (ClockListener *l : clock_listeners_) l->clock_changed(old, period);
}

void Scheduler::rescan() {
  Time best = kNever;
  for (const Event *e : events_) {
    if (e != nullptr && e->when_ < best) best = e->when_;
  }
  next_ = best;
}

bool Scheduler::fire_next(Time t) {
  if (next_ > t) return false;
  Event *first = nullptr;
  for (Event *e : events_) {
    if (e != nullptr && e->when_ == next_) {
      first = e;  // lowest index among the earliest: creation order breaks ties
      break;
    }
  }
  if (first == nullptr) {
    rescan();
    return false;
  }
  now_ = first->when_;
  // Cleared before the callback runs, so that fire_ may arm this same event again; clearing it
  // afterwards would erase the new time.
  first->when_ = kNever;
  rescan();
  first->fire_();
  return true;
}

void Scheduler::advance_to(Time t) {
  // A callback may arm another event at or before t; the same loop fires that one too.
  while (fire_next(t)) {
  }
  if (t > now_) now_ = t;
}

// ---- Violations ----

void Violations::report(Time at, std::string source, std::string what) {
  ++total_;
  Violation v{at, std::move(source), std::move(what)};
  // The observer also hears of reports past kKeep, which are counted but not stored. It is called
  // first because v is moved into the list below.
  if (on_report) on_report(v);
  if (list_.size() < kKeep) list_.push_back(std::move(v));
}

std::string Violations::summary(std::size_t max_lines) const {
  std::ostringstream out;
  std::size_t n = 0;
  for (const Violation &v : list_) {
    if (n++ == max_lines) {
      // With 25 reports and max_lines 10, ten lines are printed and then "... (15 more)".
      out << "... (" << (total_ - max_lines) << " more)\n";
      break;
    }
    out << format_time(v.at) << "  " << v.source << ": " << v.what << "\n";
  }
  return out.str();
}

// ---- Bus ----

const Bus::Mapping *Bus::page(std::uint32_t addr) const {
  if (addr >= 0x40000000u && addr < 0x40100000u) return &pages_[(addr - 0x40000000u) / kPage];
  if (addr >= 0xE000E000u && addr < 0xE000F000u) return &pages_[0x100];
  return nullptr;
}

void Bus::map(std::uint32_t base, std::uint32_t size, Device *dev, Gate gate) {
  for (std::uint32_t a = base; a < base + size; a += kPage) {
    auto *m = const_cast<Mapping *>(page(a));
    // Each page stores the base of the whole block, so offsets in a block of several pages count
    // from the block's start.
    if (m != nullptr) *m = Mapping{dev, base, gate};
  }
}

const Bus::Mapping *Bus::decode(std::uint32_t addr, bool write, std::string *why) const {
  const Mapping *m = page(addr);
  auto describe = [&](const std::string &what) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " of 0x%08X: ", addr);
    *why = (write ? "write" : "read") + std::string(buf) + what;
  };
  if (m == nullptr || m->dev == nullptr) {
    describe("no peripheral at this address on the LM3S811");
    return nullptr;
  }
  if ((addr & 3u) != 0) {
    describe("unaligned register access");
    return nullptr;
  }
  // Checked last, so a missing device or a misaligned address is reported in preference to a
  // stopped clock.
  if (m->gate.reg >= 0 && sysctl_ != nullptr && !sysctl_->clocked(m->gate.reg, m->gate.mask)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " is not clocked (RCGC%d bit 0x%08X clear)", m->gate.reg, m->gate.mask);
    describe(m->dev->name() + buf);
    return nullptr;
  }
  return m;
}

}  // namespace sim
