/*
 * Runs the firmware on its own thread and ties its progress to simulated time. The firmware enters
 * through the hostport functions at the end, which pass each call to the one current Cpu. Accesses
 * go through boundary(), which advances the scheduler, takes interrupts and hands control back
 * once the limit is reached. The semaphores go_ and back_ pass the turn between the two threads,
 * so the members they share need no lock. Reset and shutdown are exceptions thrown where the
 * processor thread waits, unwinding the firmware's stack to thread_main().
 */
#include "sim/cpu.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/hostport.h"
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
namespace {

// Set while a Cpu exists. The hostport functions use it unchecked, so firmware code may run only
// during that time.
Cpu *g_cpu = nullptr;

// The initialised data as linked, captured before any firmware code runs: the host's
// counterpart of the data image in flash. Byte copies through volatile pointers, because the
// sections hold the sanitizer's red zones between variables.
std::vector<unsigned char> &image() {
  // Built on first use, because capture_image() runs before main() and possibly before this file's
  // own globals are constructed.
  static std::vector<unsigned char> bytes;
  return bytes;
}

__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *dst, const unsigned char *src, std::size_t n) {
  // Volatile also keeps the compiler from turning the loop into a memcpy call, which the sanitizer
  // would check.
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
    : sched_(sched), bus_(bus), nvic_(nvic), violations_(violations) {
  if (g_cpu != nullptr) throw std::logic_error("only one simulated board per process");
  g_cpu = this;
  // Started last, when all members are constructed; the thread then blocks on go_ until the first
  // reset() or the destructor.
  thread_ = std::thread([this] { thread_main(); });
}

Cpu::~Cpu() {
  terminate_ = true;
  // A started thread is waiting inside the firmware's call chain: it wakes, throws Terminate and
  // answers on back_. One that was never started still waits at the top of thread_main(), so a
  // plain release is enough before the join.
  if (halted_ || started_) {
    resume_processor();
  } else {
    go_.release();
  }
  thread_.join();
  if (g_cpu == this) g_cpu = nullptr;
}

void Cpu::runtime_init() {
  copy_bytes(__start_linecam_fw_data, image().data(), image().size());
  zero_bytes(__start_linecam_fw_bss, static_cast<std::size_t>(__stop_linecam_fw_bss - __start_linecam_fw_bss));
}

void Cpu::thread_main() {
  go_.acquire();
  for (;;) {
    try {
      if (terminate_) throw Terminate{};
      // Each pass of the loop is one life of the processor. The state is set afresh here because
      // an unwound handler skips the lines that would have restored its priority and depth.
      reset_requested_ = false;
      halted_ = false;
      primask_ = 0;
      exec_prio_ = Nvic::kThreadPriority;
      depth_ = 0;
      last_site_ = nullptr;
      fault_reason_.clear();
      if (entry_) {
        runtime_init();
        entry_();
      } else {
        __Vectors.entries[0]();  // word 1: Reset_Handler
      }
      // The program returned to the reset code: the processor idles, still taking interrupts.
      for (;;) wait_for_event();
    } catch (const ResetRequest &) {
      continue;
    } catch (const Terminate &) {
      // The destructor may be waiting on back_ in resume_processor(), so it must be released
      // before the thread ends.
      back_.release();
      return;
    }
  }
}

void Cpu::resume_processor() {
  go_.release();
  back_.acquire();
}

void Cpu::yield_to_controller() {
  back_.release();
  go_.acquire();
  // The controlling thread sets these flags before it releases go_, so they are looked at only
  // after waking.
  if (terminate_) throw Terminate{};
  if (reset_requested_) throw ResetRequest{};
}

void Cpu::reset(std::function<void()> entry) {
  entry_ = std::move(entry);
  stop_ = Stop{};
  // With the limit at the present time, the restarted firmware runs only to its first boundary and
  // then hands control back, so reset() returns with the processor waiting there.
  limit_ = sched_.now();
  if (!started_) {
    started_ = true;
    resume_processor();  // first start: runs up to its first instruction boundary
    return;
  }
  reset_requested_ = true;
  halted_ = false;
  resume_processor();
}

void Cpu::run_until(Time t) {
  if (!started_ || halted_) {
    sched_.advance_to(t);
    return;
  }
  limit_ = t;
  resume_processor();
  // The processor may halt before t; the rest of the interval then belongs to the peripherals
  // alone.
  if (halted_) sched_.advance_to(t);  // the peripherals run on while the processor loops
}

void Cpu::advance_cpu(Time to) { sched_.advance_to(to); }

// Time moves first, so an event due during these cycles can raise an interrupt that is taken
// before the access itself is made. At the initial 166,667 ps period, a 3-cycle bus access
// advances 500,001 ps.
void Cpu::boundary(std::uint32_t cycles) {
  ++accesses_;
  advance_cpu(sched_.now() + sched_.cycles(cycles));
  if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
  if (sched_.now() >= limit_) yield_to_controller();
}

void Cpu::wait_for_event() {
  Time t = std::min(sched_.next(), limit_);
  if (t > sched_.now()) advance_cpu(t);
  else advance_cpu(sched_.now());  // fire what is due now
  last_site_ = nullptr;
  if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
  if (sched_.now() >= limit_) yield_to_controller();
}

// Loops because further interrupts may be pending when a handler ends. Accesses inside a handler
// reach this method again through boundary(), now with the handler's priority in exec_prio_, which
// is how nesting arises.
void Cpu::take_interrupts() {
  for (;;) {
    if (primask_ != 0) return;
    int irq = nvic_.takeable(exec_prio_);
    if (irq < 0) return;
    int saved_prio = exec_prio_;
    std::string saved_reason = fault_reason_;
    nvic_.enter(irq);
    exec_prio_ = nvic_.priority(irq);
    ++depth_;
    advance_cpu(sched_.now() + sched_.cycles(costs_.exception_entry));
    last_site_ = nullptr;
    fault_reason_ = "interrupt " + std::to_string(irq) + " (vector word " + std::to_string(kFirstIrqWord + irq) + ")";
    // The table leaves out word 0, so a vector word's index is one less than its number.
    Handler h = __Vectors.entries[kFirstIrqWord + irq - 1];
    if (h == nullptr) {
      fault("vector for interrupt " + std::to_string(irq) + " is 0");
    } else {
      h();
    }
    advance_cpu(sched_.now() + sched_.cycles(costs_.exception_return));
    nvic_.leave(irq);
    exec_prio_ = saved_prio;
    fault_reason_ = saved_reason;
    --depth_;
    // The handler may have changed what the interrupted loop polls, so the loop must again see two
    // equal reads before it may skip ahead.
    last_site_ = nullptr;
  }
}

void Cpu::fault(const std::string &reason) {
  violations_.report(sched_.now(), "CPU", "fault: " + reason);
  // Recorded before the handler is called, since halt() copies it into the stop record.
  fault_reason_ = reason;
  // Bus faults escalate to a hard fault unless the firmware enabled the bus-fault handler.
  std::size_t word = (nvic_.shcsr() & (1u << 17)) != 0 ? 5 : 3;
  int saved = exec_prio_;
  // Lower numbers are more urgent, and interrupt priorities start at 0, so -1 holds them off while
  // the fault handler runs.
  exec_prio_ = -1;
  last_site_ = nullptr;
  __Vectors.entries[word - 1]();
  exec_prio_ = saved;  // only reached if a handler returns: the faulting access is dropped
}

void Cpu::halt(const char *handler) {
  stop_.stopped = true;
  stop_.at = sched_.now();
  stop_.handler = handler;
  stop_.reason = fault_reason_.empty() ? "entered at thread level" : fault_reason_;
  halted_ = true;
  back_.release();
  go_.acquire();
  if (terminate_) throw Terminate{};
  // Only reset() or the destructor wakes a halted processor, as run_until() does not resume it, so
  // this wait can end only in an exception.
  throw ResetRequest{};
}

std::uint32_t Cpu::bus_read(std::uint32_t addr, const void *site) {
  boundary(costs_.bus_access);
  std::string why;
  const Bus::Mapping *m = bus_.decode(addr, false, &why);
  if (m == nullptr) {
    fault("bus fault: " + why);
    return 0;
  }
  std::uint32_t off = addr - m->base;
  std::uint32_t v = m->dev->read(off);
  bool again = site == last_site_ && addr == last_addr_ && v == last_value_;
  last_site_ = site;
  last_addr_ = addr;
  last_value_ = v;
  // The value returned was read before the jump; the loop sees any change on its next read. As the
  // wait clears last_site_, an unchanged poll jumps on every second read.
  if (again && m->dev->stable(off)) wait_for_event();
  return v;
}

void Cpu::bus_write(std::uint32_t addr, std::uint32_t value) {
  boundary(costs_.bus_access);
  // A loop that also writes is doing work and must not be taken for a pure wait.
  last_site_ = nullptr;
  std::string why;
  const Bus::Mapping *m = bus_.decode(addr, true, &why);
  if (m == nullptr) {
    fault("bus fault: " + why);
    return;
  }
  m->dev->write(addr - m->base, value);
}

// Only accounts for the access to a firmware variable; nothing is stored here. The host address
// serves as the key for recognising a wait loop.
void Cpu::memory(const void *where, unsigned size, bool write, const void *site) {
  boundary(costs_.memory_access);
  if (write) {
    last_site_ = nullptr;
    return;
  }
  // Zeroed first, so a one-byte variable still compares as a full word.
  std::uint32_t v = 0;
  std::memcpy(&v, where, std::min<unsigned>(size, sizeof v));
  auto key = reinterpret_cast<std::uintptr_t>(where);
  bool again = site == last_site_ && key == last_addr_ && v == last_value_;
  last_site_ = site;
  last_addr_ = key;
  last_value_ = v;
  if (again) wait_for_event();
}

void Cpu::spin(std::uint64_t cycles) {
  last_site_ = nullptr;
  Time remaining = sched_.cycles(cycles);
  while (remaining > 0) {
    // Stops at each event, so interrupts are taken in the middle of a spin. Time spent in handlers
    // is not deducted and lengthens it. For 100 cycles of 166,667 ps with an event 10,000,000 ps
    // ahead, the first step leaves 6,666,700 ps to go.
    Time t = std::min({sched_.now() + remaining, sched_.next(), limit_});
    Time step = t > sched_.now() ? t - sched_.now() : 0;
    advance_cpu(sched_.now() + step);
    remaining -= step;
    if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
    if (sched_.now() >= limit_) yield_to_controller();
  }
}

void Cpu::set_primask(std::uint32_t v) {
  // The old mask still applies during this cycle: an interrupt already pending can be taken just
  // before masking starts, and after unmasking it is taken by the check below.
  boundary(1);
  primask_ = v & 1u;
  if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
}

}  // namespace sim

// ---- the firmware's view (platform/hostport.h) ----
namespace hostport {

// The return address is taken here because it identifies the calling code; inside bus_read() it
// would be this wrapper for every caller.
std::uint32_t read32(std::uint32_t addr) { return sim::Cpu::current()->bus_read(addr, __builtin_return_address(0)); }
void write32(std::uint32_t addr, std::uint32_t value) { sim::Cpu::current()->bus_write(addr, value); }
void memory_access(const void *where, unsigned size, bool write) {
  sim::Cpu::current()->memory(where, size, write, __builtin_return_address(0));
}
void spin_cycles(std::uint32_t n) { sim::Cpu::current()->spin(n); }
// Unlike setting it, reading PRIMASK is no boundary: it costs no simulated time and takes no
// interrupt.
std::uint32_t get_primask() { return sim::Cpu::current()->get_primask(); }
void set_primask(std::uint32_t value) { sim::Cpu::current()->set_primask(value); }
void halt(const char *handler) { sim::Cpu::current()->halt(handler); }
void runtime_init() { sim::Cpu::current()->runtime_init(); }

}  // namespace hostport
