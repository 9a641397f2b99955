// The simulation's core vocabulary: time, the event scheduler, the bus and the devices on it,
// and the log of hardware-rule violations.
//
// Time is absolute, in picoseconds (2^64 ps is about 213 days). Everything that happens is an
// event at a time; the processor advances time by a few cycles per access and jumps to the
// next event when it waits. Ties are broken by the order in which event slots were created,
// so a run is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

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

  void arm(Time at);          // (re)schedule at absolute time `at` (not before now)
  void arm_in(Time delay);    // now + delay
  void disarm();
  bool armed() const { return when_ != kNever; }
  Time when() const { return when_; }
  const std::string &name() const { return name_; }

 private:
  friend class Scheduler;
  Scheduler &sched_;
  std::string name_;
  std::function<void()> fire_;
  Time when_ = kNever;
  std::size_t index_ = 0;
};

// Something that must follow the system clock (counters and bit timers in cycles).
class ClockListener {
 public:
  virtual ~ClockListener() = default;
  virtual void clock_changed(Time old_cycle, Time new_cycle) = 0;
};

class Scheduler {
 public:
  Time now() const { return now_; }
  Time next() const { return next_; }

  // System clock period in picoseconds (the system-control model sets it).
  Time cycle() const { return cycle_; }
  Time cycles(std::uint64_t n) const { return n * cycle_; }
  std::uint32_t hz() const;
  void set_cycle(Time period);
  void add_clock_listener(ClockListener *l) { clock_listeners_.push_back(l); }

  // Fire every event due at or before t, each at its own time, then set now to t.
  void advance_to(Time t);
  // Fire the earliest event if it is due at or before t; returns whether one fired.
  bool fire_next(Time t);

 private:
  friend class Event;
  void rescan();
  Time now_ = 0;
  Time next_ = kNever;
  Time cycle_ = 166667;  // 6 MHz until the clock is set up
  std::vector<Event *> events_;
  std::vector<ClockListener *> clock_listeners_;
};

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
  std::size_t count() const { return total_; }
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
  // False for registers whose value changes without an event (a free-running counter):
  // a loop polling one of those is not fast-forwarded.
  virtual bool stable(std::uint32_t /*offset*/) const { return true; }

  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

class SysCtl;

// Address decoding for the peripheral region and the core's private peripheral bus, with the
// clock-gating rule: an access to a peripheral whose clock is off, or to an address where this
// chip has no peripheral, is a bus fault.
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
  };
  struct Result {
    bool ok;
    std::string fault;  // why not, when !ok
  };

  void map(std::uint32_t base, std::uint32_t size, Device *dev) { map(base, size, dev, Gate{-1, 0}); }
  void map(std::uint32_t base, std::uint32_t size, Device *dev, Gate gate);
  void set_sysctl(const SysCtl *sc) { sysctl_ = sc; }

  // Decode; nullptr and a reason when the access would fault.
  const Mapping *decode(std::uint32_t addr, bool write, std::string *why) const;

 private:
  static constexpr std::uint32_t kPage = 0x1000;
  std::vector<Mapping> pages_ = std::vector<Mapping>(0x100 + 1);  // 0x400xx000 pages + PPB
  const SysCtl *sysctl_ = nullptr;
  const Mapping *page(std::uint32_t addr) const;
};

}  // namespace sim
