/*
 * Keeps simulated time and routes register accesses to peripherals. Each event owns a slot: when_
 * holds its time, armed_ lists the armed slots in no order, and next_ with next_slot_ cache the
 * earliest, which fire_next disarms and runs with the clock at its time. The bus holds one mapping
 * per 4 KB page and a parallel handler table, fast_, which resolve fills with the device's
 * handlers or the fault handlers. A change to the RCGC words reaches that table only through
 * refresh_gates.
 */
#include "sim/kernel/kernel.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/periph/sysctl.h"

namespace sim {

std::string format_time(Time t) {
  char buf[48];
  // The fraction is cut to whole nanoseconds, not rounded: 1234567890999 ps prints as 1.234567890
  // s.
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

// ---- Scheduler ----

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
  // The last armed slot fills the gap, so removal needs no shifting: with armed_ {4, 7, 2},
  // disarming 4 leaves {2, 7} and armed_at_[2] becomes 0.
  std::size_t i = armed_at_[slot];
  std::size_t last = armed_.back();
  armed_[i] = last;
  armed_at_[last] = i;
  armed_.pop_back();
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
  if (next_ > t || next_ == kNever) return false;
  std::size_t slot = next_slot_;
  clk_->now = next_;
  // Disarming comes before the call so that a re-arm made by the callback survives. It may also
  // rescan and change next_slot_, hence the local copy.
  disarm(slot);
  events_[slot]->fire_();  // may re-arm itself or others, at now or later
  return true;
}

void Scheduler::advance_slow(Time t) {
  // next_ is tested afresh after each callback, so an event that a callback arms at or before t
  // fires in this same call.
  while (fire_next(t)) {
  }
  if (t > clk_->now) clk_->now = t;
}

// ---- Violations ----

void Violations::report(Time at, std::string source, std::string what) {
  ++total_;
  Violation v{at, std::move(source), std::move(what)};
  // The observer must run before v is moved into the list. It also hears of violations beyond the
  // first kKeep, which are counted but not stored.
  if (on_report) on_report(v);
  if (list_.size() < kKeep) list_.push_back(std::move(v));
}

std::string Violations::summary(std::size_t max_lines) const {
  std::ostringstream out;
  std::size_t shown = 0;
  for (const Violation &v : list_) {
    if (shown == max_lines) break;
    out << format_time(v.at) << "  " << v.source << ": " << v.what << "\n";
    ++shown;
  }
  // The remainder covers lines cut by max_lines and violations never stored: 1200 reports with
  // max_lines 10 end in "1190 more".
  if (total_ > shown) out << "... (" << (total_ - shown) << " more)\n";
  return out.str();
}

// ---- Bus ----

const Bus::Mapping *Bus::page(std::uint32_t addr) const {
  // 0x40004000 gives index 4. Unlike find(), this returns the mapping even when it is closed,
  // which map_device and fault_reason rely on.
  if (addr >= 0x40000000u && addr < 0x40100000u) return &pages_[(addr - 0x40000000u) / kPage];
  if (addr >= 0xE000E000u && addr < 0xE000F000u) return &pages_[kPeripheralPages];
  return nullptr;
}

std::uint32_t Bus::read_virtual(void *context, std::uint32_t addr, Time /*now*/) {
  const auto *m = static_cast<const Mapping *>(context);
  // The offset counts from the device's base, not the page's, so a device spanning several pages
  // sees continuous offsets.
  return m->dev->read(addr - m->base);
}

void Bus::write_virtual(void *context, std::uint32_t addr, std::uint32_t value, Time /*now*/) {
  const auto *m = static_cast<const Mapping *>(context);
  m->dev->write(addr - m->base, value);
}

void Bus::resolve(Mapping &m) {
  // A null gate word means always clocked; that is also the result for a gated device while no
  // system-control model is set.
  m.gate_word = (m.gate.reg >= 0 && sysctl_ != nullptr) ? sysctl_->rcgc_words() + m.gate.reg : nullptr;
  m.open = m.dev != nullptr && (m.gate_word == nullptr || (*m.gate_word & m.gate.mask) == m.gate.mask);
  auto index = static_cast<std::size_t>(&m - pages_.data());
  // The fallback handlers receive &m as their context, so a mapping must stay at its address while
  // the table is in use.
  fast_[index] = m.open ? (m.direct.read != nullptr ? m.direct : hostport::Page{&read_virtual, &write_virtual, &m})
                        : fault_page_;
}

void Bus::refresh_gates() {
  for (Mapping &m : pages_) resolve(m);
}

void Bus::set_fault_page(const hostport::Page &p) {
  fault_page_ = p;
  fast_[hostport::kPages - 1] = p;
  refresh_gates();
}

void Bus::bind_pages(hostport::Page *table) {
  if (table == nullptr) table = own_pages_.data();
  if (table == fast_) return;
  // The current handlers are copied before the switch, so the new table is complete at once; later
  // calls to resolve write only to it.
  std::copy(fast_, fast_ + hostport::kPages, table);
  fast_ = table;
}

void Bus::map_device(std::uint32_t base, std::uint32_t size, Device *dev, Gate gate, const hostport::Page &direct) {
  // The direct handlers take the offset within one page at a page boundary.
  bool one_page = (base & (kPage - 1)) == 0 && size == kPage;
  for (std::uint32_t a = base; a < base + size; a += kPage) {
    auto *m = const_cast<Mapping *>(page(a));
    if (m == nullptr) continue;
    *m = Mapping{dev, base, gate, nullptr, false, one_page ? direct : hostport::Page{}, {}};
    std::uint32_t page_start = a & ~(kPage - 1);
    for (std::uint32_t word = 0; word < kPage / 4; ++word) {
      std::uint32_t addr = page_start + 4 * word;
      if (addr < base || addr - base >= size) continue;
      // One bit per word: offset 0x104 in the page is word 65, so bit 1 of unstable[1]. Words
      // outside the device are skipped above and keep their zero, which reads as stable.
      if (!dev->stable(addr - base)) m->unstable[word >> 6] |= 1ull << (word & 63u);
    }
    resolve(*m);
  }
}

void Bus::set_sysctl(SysCtl *sc) {
  sysctl_ = sc;
  if (sc != nullptr) sc->attach_bus(this);
  refresh_gates();
}

std::string Bus::fault_reason(std::uint32_t addr, bool write) const {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%s of 0x%08X: ", write ? "write" : "read", addr);
  std::string why(buf, static_cast<std::size_t>(n));
  const Mapping *m = page(addr);
  // The order decides the message: a missing device is reported before misalignment, and
  // misalignment before a stopped clock.
  if (m == nullptr || m->dev == nullptr) return why + "no peripheral at this address on the LM3S811";
  if ((addr & 3u) != 0) return why + "unaligned register access";
  if (m->gate_word != nullptr && (*m->gate_word & m->gate.mask) != m->gate.mask) {
    std::snprintf(buf, sizeof buf, " is not clocked (RCGC%d bit 0x%08X clear)", m->gate.reg, m->gate.mask);
    return why + m->dev->name() + buf;
  }
  return why + "no fault";
}

}  // namespace sim
