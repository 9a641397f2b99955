#include "sim/cpu/host/host_core.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/hostport/hostport.h"
#include "platform/vectors.h"

// The firmware's initialised data and zero area, gathered into two sections of their own when
// the host build links the firmware objects (see cmake/host.cmake).
extern "C" {
extern unsigned char __start_linecam_fw_data[];  // NOLINT(bugprone-reserved-identifier)
extern unsigned char __stop_linecam_fw_data[];   // NOLINT(bugprone-reserved-identifier)
extern unsigned char __start_linecam_fw_bss[];   // NOLINT(bugprone-reserved-identifier)
extern unsigned char __stop_linecam_fw_bss[];    // NOLINT(bugprone-reserved-identifier)
}

namespace sim {

Cpu *g_cpu = nullptr;  // the firmware is a singleton, and so is the processor running it

namespace {

// The initialised data as linked, captured before any firmware code runs: the host's
// counterpart of the data image in flash. Byte copies through volatile pointers, because the
// sections hold the sanitizer's red zones between variables.
std::vector<unsigned char> &image() {
  static std::vector<unsigned char> bytes;
  return bytes;
}

__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *dst, const unsigned char *src, std::size_t n) {
  volatile unsigned char *d = dst;
  const volatile unsigned char *s = src;
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

__attribute__((no_sanitize("address"))) void zero_bytes(unsigned char *dst, std::size_t n) {
  volatile unsigned char *d = dst;
  for (std::size_t i = 0; i < n; ++i) d[i] = 0;
}

__attribute__((constructor)) void capture_image() {
  std::size_t n = static_cast<std::size_t>(__stop_linecam_fw_data - __start_linecam_fw_data);
  image().resize(n);
  copy_bytes(image().data(), __start_linecam_fw_data, n);
}

}  // namespace

Cpu *Cpu::current() { return g_cpu; }

Cpu::Cpu(Scheduler &sched, Bus &bus, Nvic &nvic, Violations &violations)
    : sched_(sched), bus_(bus), nvic_(nvic), violations_(violations), port_(hostport::port) {
  if (g_cpu != nullptr) throw std::logic_error("only one simulated board per process");
  g_cpu = this;
  port_ = hostport::Port{};
  sched_.bind_clock(port_.clock);
  segment_start_ = sched_.now();
  bus_.bind_pages(port_.pages);
  bus_.set_fault_page(hostport::Page{
      [](void *, std::uint32_t addr, std::uint64_t) { return g_cpu->read_fault(addr); },
      [](void *, std::uint32_t addr, std::uint32_t, std::uint64_t) { g_cpu->write_fault(addr); }, nullptr});
  sched_.add_clock_listener(this);
  // AIRCR.SYSRESETREQ: the run stops at the next boundary, and the board resets.
  nvic_.set_reset_listener([this] {
    limit_ = sched_.now();
    apply_limit();
  });
  refresh_costs();
  thread_ = std::thread([this] { thread_main(); });
}

Cpu::~Cpu() {
  // Wherever the processor waits (parked at a boundary, halted, or before a run), it wakes,
  // sees terminate_, unwinds and leaves its thread.
  terminate_ = true;
  resume_processor();
  thread_.join();
  bus_.bind_pages(nullptr);
  sched_.unbind_clock();
  if (g_cpu == this) g_cpu = nullptr;
}

void Cpu::runtime_init() {
  copy_bytes(__start_linecam_fw_data, image().data(), image().size());
  zero_bytes(__start_linecam_fw_bss, static_cast<std::size_t>(__stop_linecam_fw_bss - __start_linecam_fw_bss));
}

// ---- the count of accesses ----
// A quiet register access moves the clock by exactly bus_ps and counts nothing (a counter
// that every access increments costs the firmware's inlined accesses a tenth of their speed).
// Everything else that moves the clock on this core goes through advance_to or is added to
// unseen_ where it happens; the quiet variable steps are counted. So, since the costs last
// changed, the quiet register accesses are the rest of the time divided by bus_ps.
std::uint64_t Cpu::quiet_register_accesses() const {
  if (port_.bus_ps == 0) return 0;  // zero costs take the general path throughout
  Time end = advancing_ ? advance_from_ : sched_.now();
  Time quiet = end - segment_start_ - unseen_;
  Time steps = (port_.memory_steps - segment_steps_) * port_.mem_ps;
  return (quiet - steps) / port_.bus_ps;
}

std::uint64_t Cpu::accesses() const {
  return port_.accesses + port_.memory_steps + settled_registers_ + quiet_register_accesses();
}

// Before the costs change (the system clock, set_costs): what the time so far says is kept.
// An advance under way (an event that switches the clock) goes on in the new segment.
void Cpu::settle_count() {
  settled_registers_ += quiet_register_accesses();
  segment_start_ = sched_.now();
  segment_steps_ = port_.memory_steps;
  unseen_ = 0;
  if (advancing_) advance_from_ = sched_.now();
}

void Cpu::advance_to(Time t) {
  advancing_ = true;
  advance_from_ = sched_.now();
  sched_.advance_to(t);
  unseen_ += sched_.now() - advance_from_;
  advancing_ = false;
}

void Cpu::override_vector(std::size_t word, std::function<void()> fn) {
  overrides_.at(word) = std::move(fn);
  any_override_ = std::any_of(overrides_.begin(), overrides_.end(), [](const auto &f) { return bool(f); });
}

// The processor thread: each pass is one run of the firmware, from reset until the next
// reset (or the end of the board).
void Cpu::thread_main() {
  for (;;) {
    go_.acquire();
    if (terminate_) break;
    in_firmware_ = true;
    reset_requested_ = false;
    halted_ = false;
    primask_ = 0;
    exec_prio_ = Nvic::kThreadPriority;
    track_level();
    nvic_.clear_active();
    port_.last_end = hostport::kNoRead;
    fault_reason_.clear();
    try {
      if (entry_) {
        runtime_init();
        entry_();
      } else {
        __Vectors.entries[0]();  // word 1: Reset_Handler
      }
      // The program returned to the reset code: the processor idles, still taking interrupts.
      for (;;) wait_for_event();
    } catch (const ResetRequest &) {
      in_firmware_ = false;
      back_.release();  // unwound: the controller may go on
      continue;
    } catch (const Terminate &) {
      break;
    }
  }
  in_firmware_ = false;
  back_.release();
}

void Cpu::resume_processor() {
  go_.release();
  back_.acquire();
}

void Cpu::yield_to_controller() {
  back_.release();
  go_.acquire();
  if (terminate_) throw Terminate{};
  if (reset_requested_) throw ResetRequest{};
}

void Cpu::reset(std::function<void()> entry) {
  if (in_firmware_) {
    reset_requested_ = true;
    resume_processor();  // the processor unwinds its stack and waits for the next run
  }
  // The core's own state is back at reset now, before the new run begins.
  primask_ = 0;
  exec_prio_ = Nvic::kThreadPriority;
  track_level();
  nvic_.clear_active();
  port_.last_end = hostport::kNoRead;
  fault_reason_.clear();
  entry_ = std::move(entry);
  stop_ = Stop{};
  halted_ = false;
  powered_ = true;
}

void Cpu::run_until(Time t) {
  if (t <= sched_.now()) return;
  if (!powered_ || halted_) {
    advance_to(t);
    return;
  }
  limit_ = t;
  apply_limit();
  resume_processor();
  if (halted_) advance_to(t);  // the peripherals run on while the processor loops
}

void Cpu::wait_for_event(const Device *polled) {
  Time t = std::min(polled != nullptr ? sched_.next_stop(*polled) : sched_.next_seen(), limit_);
  advance_to(std::max(t, sched_.now()));
  port_.last_end = hostport::kNoRead;
  if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
  if (sched_.now() >= limit_) yield_to_controller();
}

void Cpu::call_vector(std::size_t word) {
  if (any_override_ && overrides_[word]) {
    overrides_[word]();
    return;
  }
  Handler h = __Vectors.entries[word - 1];
  if (h == nullptr) {
    fault("vector word " + std::to_string(word) + " is 0");
    return;
  }
  h();
}

void Cpu::take_interrupts() {
  for (;;) {
    if (primask_ != 0) return;
    // Interrupts and the system exceptions a native firmware can raise: PendSV, SysTick, NMI.
    int e = nvic_.takeable(exec_prio_);
    if (e == 0) return;
    nvic_.activate(e, nvic_.exception_priority(e));
    exec_prio_ = nvic_.active_priority();
    track_level();
    advance_to(sched_.now() + sched_.cycles(costs_.exception_entry));
    port_.last_end = hostport::kNoRead;
    call_vector(static_cast<std::size_t>(e));
    advance_to(sched_.now() + sched_.cycles(costs_.exception_return));
    nvic_.deactivate();
    exec_prio_ = nvic_.active_priority();
    track_level();
    port_.last_end = hostport::kNoRead;
    // Tail-chaining: the loop takes whatever is pending and allowed now.
  }
}

std::string Cpu::context() const {
  if (nvic_.depth() == 0) return "at thread level";
  return "in the handler of " + exception_name(nvic_.active_exception());
}

void Cpu::fault(const std::string &reason) {
  std::string full = reason + ", " + context();
  violations_.report(sched_.now(), "CPU", "fault: " + full);
  fault_reason_ = full;
  // A bus fault, or the hard fault it escalates to (sim/intc/nvic.h).
  nvic_.record_fault(fsr::kPreciserr);
  ActiveException target = nvic_.fault_target(exc::kBusFault, exec_prio_);
  nvic_.activate(target.exception, target.priority);
  exec_prio_ = target.priority;
  track_level();
  port_.last_end = hostport::kNoRead;
  call_vector(static_cast<std::size_t>(target.exception));
  // Only reached if the handler returns (a test's override): the faulting access is dropped.
  nvic_.deactivate();
  exec_prio_ = nvic_.active_priority();
  track_level();
}

void Cpu::halt(const char *handler) {
  stop_.stopped = true;
  stop_.at = sched_.now();
  stop_.handler = handler;
  if (!fault_reason_.empty()) {
    stop_.reason = fault_reason_;
  } else if (nvic_.depth() > 0) {
    stop_.reason = "entered for " + exception_name(nvic_.active_exception());
  } else {
    stop_.reason = "called at thread level";
  }
  halted_ = true;
  back_.release();
  go_.acquire();  // only a reset or the end of the board wakes a halted processor
  if (terminate_) throw Terminate{};
  throw ResetRequest{};
}

// ---- accesses ----
// Each access is the quiet case (a time step: nothing falls due, nothing could be taken, no
// limit), inlined so that the common path calls nothing but the device, or the general case
// with a full boundary. The work after the boundary is the same in both.


// A read just made at time now (value v), which began at `before`: recorded, unless it
// repeats the one before (the same instruction and address, beginning where that one ended,
// the same value). Then it is a wait loop, unless the register changes without an event or
// its read has an effect.
[[gnu::always_inline]] inline std::uint32_t Cpu::read_done(std::uint32_t addr, const void *site, Time before,
                                                           std::uint32_t v) {
  const std::uint64_t key = hostport::site_key(site, addr);
  if (key == port_.last_key && before == port_.last_end && v == port_.last_value) [[unlikely]] {
    port_.last_end = sched_.now();
    const Bus::Mapping &m = bus_.mapping(addr);
    if (m.stable_at(addr)) return read_wait(addr);
    return v;
  }
  port_.last_key = key;
  port_.last_value = v;
  port_.last_end = sched_.now();
  return v;
}

[[gnu::always_inline]] inline std::uint32_t Cpu::read_after(std::uint32_t addr, const void *site, Time before) {
  const Bus::Mapping *m = bus_.find(addr);
  if (m == nullptr) [[unlikely]] return read_fault(addr);
  return read_done(addr, site, before, m->dev->read(addr - m->base));
}

[[gnu::always_inline]] inline void Cpu::write_after(std::uint32_t addr, std::uint32_t value) {
  port_.last_end = hostport::kNoRead;  // a zero-cost access would not move the clock (set_costs)
  const Bus::Mapping *m = bus_.find(addr);
  if (m == nullptr) [[unlikely]] return write_fault(addr);
  m->dev->write(addr - m->base, value);
}

namespace {
[[gnu::always_inline]] inline std::uint64_t load(const void *where, unsigned size) {
  switch (size) {
    case 1: return *static_cast<const std::uint8_t *>(where);
    case 2: return *static_cast<const std::uint16_t *>(where);
    case 4: return *static_cast<const std::uint32_t *>(where);
    default: {
      std::uint64_t v = 0;
      std::memcpy(&v, where, std::min<unsigned>(size, sizeof v));
      return v;
    }
  }
}
}  // namespace

[[gnu::always_inline]] inline void Cpu::memory_after(const void *where, unsigned size, bool write,
                                                     const void *site, Time before) {
  if (write) {
    port_.last_end = hostport::kNoRead;
    return;
  }
  // The value the load is about to return (an interrupt taken at the boundary may just have
  // changed it).
  std::uint64_t v = load(where, size);
  const auto addr = reinterpret_cast<std::uintptr_t>(where);
  const std::uint64_t key = hostport::site_key(site, addr);
  if (key == port_.last_key && before == port_.last_end && addr == port_.last_addr && v == port_.last_value)
      [[unlikely]] {
    return memory_wait(where, size, site);
  }
  port_.last_key = key;
  port_.last_addr = addr;
  port_.last_value = v;
  port_.last_end = sched_.now();
}

// The quiet paths for callers that cannot inline them (hostport::read32 and friends): the
// same steps as sim/hostport/hostport.h's, counted the same way.
[[gnu::always_inline]] inline std::uint32_t Cpu::bus_read(std::uint32_t addr, const void *site) {
  Time before = sched_.now();
  Time t = before + port_.bus_ps;
  if (!quiet_until(t)) [[unlikely]] return read_slow(addr, site);
  port_.clock.now = t;
  return read_after(addr, site, before);
}

[[gnu::always_inline]] inline void Cpu::bus_write(std::uint32_t addr, std::uint32_t value) {
  Time t = sched_.now() + port_.bus_ps;
  if (!quiet_until(t)) [[unlikely]] return write_slow(addr, value);
  port_.clock.now = t;
  write_after(addr, value);
}

[[gnu::always_inline]] inline void Cpu::memory(const void *where, unsigned size, bool write, const void *site) {
  Time before = sched_.now();
  Time t = before + port_.mem_ps;
  if (!quiet_until(t)) [[unlikely]] return memory_slow(where, size, write, site);
  ++port_.memory_steps;
  port_.clock.now = t;
  memory_after(where, size, write, site, before);
}

[[gnu::noinline]] std::uint32_t Cpu::read_slow(std::uint32_t addr, const void *site) {
  Time before = sched_.now();
  boundary(port_.bus_ps);
  return read_after(addr, site, before);
}

[[gnu::noinline]] void Cpu::write_slow(std::uint32_t addr, std::uint32_t value) {
  boundary(port_.bus_ps);
  write_after(addr, value);
}

[[gnu::noinline]] void Cpu::memory_slow(const void *where, unsigned size, bool write, const void *site) {
  Time before = sched_.now();
  boundary(port_.mem_ps);
  memory_after(where, size, write, site, before);
}

// The usual wait (a conversion poll): it ends at a model's wake-up or an event, and the loop's
// next read still comes before anything falls due, can be taken or is the limit. Then the wait
// and the read are two time steps: the jump counts as unseen time, and the read after it is a
// quiet step through the page handler. (A wake-up is earlier than the horizon; an event or the
// limit never is.) False when the wait is not the usual one.
[[gnu::always_inline]] inline bool Cpu::usual_wait(std::uint32_t addr, Time stop, std::uint32_t &v) {
  const Time t = stop + port_.bus_ps;
  if (stop >= sched_.horizon() || t >= sched_.horizon()) [[unlikely]] return false;
  unseen_ += stop - sched_.now();
  port_.clock.now = t;
  port_.last_end = t;
  const hostport::Page &pg = port_.pages[hostport::page_of(addr)];
  v = pg.read(pg.context, addr, t);  // same site and address
  port_.last_value = v;
  return true;
}

// A quiet read (its step made) of the instruction and address of the read before, beginning
// where that one ended: nothing happened in between but the passing of one step. A register
// that changes only at events and wake-ups, and whose read has no effect, still holds the
// value the read before saw unless a wake-up came in that step: the loop is waiting, and the
// device need not be asked again. Otherwise the read is made, and waits if its value repeats.
[[gnu::noinline]] std::uint32_t Cpu::read_repeat(std::uint32_t addr) {
  // The read before went through, so its page is mapped and clocked; nothing since could
  // have changed that.
  const Bus::Mapping &m = bus_.mapping(addr);
  // The next stop after the read before: not after now when a deadline fell in between.
  const Time stop = sched_.next_stop(port_.last_end, *m.dev);
  if (m.stable_at(addr) && stop > sched_.now()) [[likely]] {
    std::uint32_t v;
    if (usual_wait(addr, stop, v)) [[likely]] return v;  // inline here: no other call, no saved registers
    return wait_and_read(addr);
  }
  port_.last_end = sched_.now();
  return read_again(addr, m);
}

// The rest of read_repeat: a register read for real each time, or a wake-up in between.
[[gnu::noinline]] std::uint32_t Cpu::read_again(std::uint32_t addr, const Bus::Mapping &m) {
  const hostport::Page &pg = port_.pages[hostport::page_of(addr)];
  std::uint32_t v = pg.read(pg.context, addr, sched_.now());
  if (!m.stable_at(addr) || v != port_.last_value) {
    port_.last_value = v;
    return v;
  }
  return read_wait(addr);
}

// A wait loop on a register, its latest read made: jump to the next model's wake-up or
// event, then make the loop's next read at once (an unrelated event just means another wait).
std::uint32_t Cpu::read_wait(std::uint32_t addr) {
  std::uint32_t v;
  if (usual_wait(addr, sched_.next_stop(*bus_.mapping(addr).dev), v)) return v;
  return wait_and_read(addr);
}

// The general wait: to the next event or the limit, with whatever falls due taken, then the
// loop's next read with a boundary of its own. Out of line, so that the usual wait above
// saves no registers for it.
[[gnu::noinline]] std::uint32_t Cpu::wait_and_read(std::uint32_t addr) {
  const std::uint64_t key = port_.last_key;
  wait_for_event(bus_.mapping(addr).dev);  // mapped: the loop's read before went through
  boundary(port_.bus_ps);
  const Bus::Mapping *m = bus_.find(addr);  // a handler taken meanwhile may have gated the clock
  if (m == nullptr) return read_fault(addr);
  std::uint32_t v = m->dev->read(addr - m->base);
  port_.last_key = key;
  port_.last_value = v;
  port_.last_end = sched_.now();
  return v;
}

[[gnu::noinline]] std::uint32_t Cpu::read_fault(std::uint32_t addr) {
  fault("bus fault: " + bus_.fault_reason(addr, false));
  return 0;  // only reached if a fault handler returns (a test's override): the read yields 0
}

[[gnu::noinline]] void Cpu::write_fault(std::uint32_t addr) {
  fault("bus fault: " + bus_.fault_reason(addr, true));
  // Only reached if a fault handler returns (a test's override): the write is dropped.
}

// A wait loop on a variable: only a handler can change it, and a handler runs only at an
// event. The load itself happens on return, after the wait.
[[gnu::noinline]] void Cpu::memory_wait(const void *where, unsigned size, const void *site) {
  wait_for_event();
  port_.last_key = hostport::site_key(site, reinterpret_cast<std::uintptr_t>(where));
  port_.last_addr = reinterpret_cast<std::uintptr_t>(where);
  port_.last_value = load(where, size);
  port_.last_end = sched_.now();
}

void Cpu::spin(std::uint64_t cycles) {
  port_.last_end = hostport::kNoRead;
  Time remaining = sched_.cycles(cycles);
  // The usual delay (the display's between two bytes): over before anything falls due, could
  // be taken or is the limit. Then it is one step of unseen time.
  if (sched_.now() + remaining < sched_.horizon()) [[likely]] {
    unseen_ += remaining;
    port_.clock.now = sched_.now() + remaining;
    return;
  }
  while (remaining > 0) {
    Time t = std::min({sched_.now() + remaining, sched_.next(), limit_});
    Time step = t > sched_.now() ? t - sched_.now() : 0;
    advance_to(sched_.now() + step);
    remaining -= step;
    if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
    if (sched_.now() >= limit_) yield_to_controller();
  }
}

void Cpu::set_primask(std::uint32_t v) {
  boundary(sched_.cycles(1));
  primask_ = v & 1u;
  track_level();
  if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
}

}  // namespace sim

// ---- the firmware's view (sim/hostport/hostport.h) ----
namespace hostport {

Port port{};

std::uint32_t read32_general(std::uint32_t addr, const void *site) { return sim::g_cpu->read_slow(addr, site); }
void write32_general(std::uint32_t addr, std::uint32_t value) { sim::g_cpu->write_slow(addr, value); }
std::uint32_t read32_repeat(std::uint32_t addr) { return sim::g_cpu->read_repeat(addr); }
void memory_general(const void *where, unsigned size, bool write, const void *site) {
  sim::g_cpu->memory_slow(where, size, write, site);
}
void memory_wait(const void *where, unsigned size, const void *site) { sim::g_cpu->memory_wait(where, size, site); }

std::uint32_t read32(std::uint32_t addr) { return sim::g_cpu->bus_read(addr, __builtin_return_address(0)); }
void write32(std::uint32_t addr, std::uint32_t value) { sim::g_cpu->bus_write(addr, value); }
void memory_access(const void *where, unsigned size, bool write) {
  sim::g_cpu->memory(where, size, write, __builtin_return_address(0));
}
void memory_read(const void *where, unsigned size) {
  sim::g_cpu->memory(where, size, false, __builtin_return_address(0));
}
void memory_write(const void *where) { sim::g_cpu->memory(where, 0, true, nullptr); }
void spin_cycles(std::uint32_t n) { sim::Cpu::current()->spin(n); }
std::uint32_t get_primask() { return sim::Cpu::current()->get_primask(); }
void set_primask(std::uint32_t value) { sim::Cpu::current()->set_primask(value); }
void halt(const char *handler) { sim::Cpu::current()->halt(handler); }
void runtime_init() { sim::Cpu::current()->runtime_init(); }

}  // namespace hostport
