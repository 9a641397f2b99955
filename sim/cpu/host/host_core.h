// The simulated Cortex-M3 core that runs the unmodified firmware.
//
// The firmware runs on a thread of its own (the "processor"); the controlling thread (a test,
// the runner) hands it a time limit and waits. Exactly one of the two runs at any moment, so
// the whole simulation is single-threaded in effect and deterministic.
//
// Every bus access and every access to a Volatile<T> variable is an instruction boundary:
// time advances by a few cycles, due events fire, and a pending interrupt that the current
// execution priority and PRIMASK allow is taken there, before the access, by calling its
// handler from the firmware's own vector table (nesting is plain C++ nesting; the handler's
// return is the exception return, after which further pending interrupts are taken at once).
// A wait loop, recognised as the same access instruction returning the same value twice in a
// row with nothing in between, jumps straight to the next event. A reset unwinds the processor's stack (a C++
// exception thrown at the instruction boundary where the processor is parked) and starts
// again from the reset vector, with the firmware's variables restored from the linked image.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>

#include "sim/hostport/hostport.h"
#include "sim/kernel/bus.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/cpu/processor.h"

namespace sim {

// Cycle costs of the processor's own work, at the current system clock.
struct CpuCosts {
  std::uint32_t bus_access = 3;     // load/store to a peripheral, with its instruction
  std::uint32_t memory_access = 2;  // load/store to SRAM
  std::uint32_t exception_entry = 12;
  std::uint32_t exception_return = 12;
};

class Cpu final : public Processor, private ClockListener {
 public:
  Cpu(Scheduler &sched, Bus &bus, Nvic &nvic, Violations &violations);
  ~Cpu() override;
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // ---- controlling thread ----
  // Power on, or reset: the processor (re)starts from the reset vector, or from `entry` at
  // thread level after the run-time start-up's data copy (for tests of single routines).
  // A processor parked anywhere in the firmware (deep in a handler, or halted in a fault
  // handler) is unwound first. The new run begins with the next run_until; no time passes here.
  void reset(std::function<void()> entry = {}) override;
  // Run until simulated time t: the processor stops at the first instruction boundary at or
  // after t. A halted processor lets the peripherals run on alone; so does one that was never
  // powered. A time not after now does nothing.
  void run_until(Time t) override;
  const Stop &stop() const override { return stop_; }
  bool running_firmware() const { return powered_; }
  std::uint32_t primask() const override { return primask_; }
  int execution_priority() const override { return exec_prio_; }
  int nesting() const override { return nvic_.depth(); }     // exceptions active now
  // Bus and variable accesses made since the board was built.
  std::uint64_t accesses() const override;
  CoreStats stats() const override {
    CoreStats s;
    s.accesses = accesses();
    return s;
  }
  CoreKind kind() const override { return CoreKind::kHost; }
  const CpuCosts &costs() const { return costs_; }
  void set_costs(const CpuCosts &c) {
    costs_ = c;
    refresh_costs();
  }
  // The reference configuration: every access takes the general boundary (the quiet path's
  // shortcut is off). Runs are the same either way; tests compare the two.
  void set_fast_paths(bool on) {
    fast_ = on;
    apply_limit();
  }
  bool fast_paths() const { return fast_; }

  // For tests of the core: run `fn` instead of the firmware's handler at vector word `word`
  // (16 + IRQ for interrupts, 3 for the hard fault). An empty function restores the table.
  void override_vector(std::size_t word, std::function<void()> fn);

  // ---- processor thread (reached through hostport) ----
  // Inlined into the hostport functions (sim/cpu/host/host_core.cpp), which are their only callers.
  inline std::uint32_t bus_read(std::uint32_t addr, const void *site);
  inline void bus_write(std::uint32_t addr, std::uint32_t value);
  inline void memory(const void *where, unsigned size, bool write, const void *site);
  void spin(std::uint64_t cycles);
  std::uint32_t get_primask() const { return primask_; }
  void set_primask(std::uint32_t v);
  [[noreturn]] void halt(const char *handler);
  void runtime_init();

  // A fault from the processor's point of view (bus fault on an access): records the reason
  // and takes the fault exception, which does not return with this firmware.
  void fault(const std::string &reason);

  static Cpu *current();  // the one processor of this process (the firmware is a singleton)

 private:
  struct ResetRequest {};
  struct Terminate {};

  void thread_main();
  // The access costs in picoseconds at the current clock, ready for the access path. A
  // zero cost turns the quiet path off: a wait loop is told from a repeated read, and quiet
  // accesses are counted, by the time each access takes.
  void refresh_costs() {
    settle_count();
    port_.bus_ps = sched_.cycles(costs_.bus_access);
    port_.mem_ps = sched_.cycles(costs_.memory_access);
    apply_limit();
  }
  bool quiet_ok() const { return fast_ && port_.bus_ps > 0 && port_.mem_ps > 0; }
  // The run's limit for the scheduler; 0 (a horizon of 0) sends every access the general way.
  void apply_limit() { sched_.set_limit(quiet_ok() ? limit_ : 0); }
  // Every move of the clock that is not a quiet step goes through here (see accesses()).
  void advance_to(Time t);
  void settle_count();
  std::uint64_t quiet_register_accesses() const;
  void clock_changed(Time, Time) override { refresh_costs(); }
  // The scheduler's horizon counts only interrupts this processor would take now.
  void track_level() { sched_.set_core_level(primask_ != 0 ? 0 : exec_prio_); }
  // An instruction boundary: advance, fire events, take interrupts, yield at the limit.
  void boundary(Time cost) {
    ++port_.accesses;
    advance_to(sched_.now() + cost);
    if (primask_ == 0 && nvic_.any_pending_enabled()) take_interrupts();
    if (sched_.now() >= limit_) yield_to_controller();
  }
  // The common case of a boundary at time t: nothing falls due, nothing could be taken, the
  // limit is not reached. Then the boundary is only the time step.
  bool quiet_until(Time t) const {
    return t < sched_.horizon();
  }
  // The rest of each access, after its boundary; and the general form, boundary included.
  // `before`: the time at which the access began (the wait-loop test).
  std::uint32_t read_done(std::uint32_t addr, const void *site, Time before, std::uint32_t v);
  std::uint32_t read_after(std::uint32_t addr, const void *site, Time before);
  void write_after(std::uint32_t addr, std::uint32_t value);
  void memory_after(const void *where, unsigned size, bool write, const void *site, Time before);
  std::uint32_t read_slow(std::uint32_t addr, const void *site);
  void write_slow(std::uint32_t addr, std::uint32_t value);
  void memory_slow(const void *where, unsigned size, bool write, const void *site);
  // A quiet read repeating the one before (sim/hostport/hostport.h); a wait loop on a register.
  std::uint32_t read_repeat(std::uint32_t addr);
  std::uint32_t read_again(std::uint32_t addr, const Bus::Mapping &m);
  std::uint32_t read_wait(std::uint32_t addr);
  bool usual_wait(std::uint32_t addr, Time stop, std::uint32_t &v);  // stop: Scheduler::next_stop(polled)
  std::uint32_t wait_and_read(std::uint32_t addr);
  void memory_wait(const void *where, unsigned size, const void *site);
  std::uint32_t read_fault(std::uint32_t addr);
  void write_fault(std::uint32_t addr);
  friend std::uint32_t hostport::read32_general(std::uint32_t, const void *);
  friend void hostport::write32_general(std::uint32_t, std::uint32_t);
  friend std::uint32_t hostport::read32_repeat(std::uint32_t);
  friend void hostport::memory_general(const void *, unsigned, bool, const void *);
  friend void hostport::memory_wait(const void *, unsigned, const void *);
  void take_interrupts();
  void call_vector(std::size_t word);
  void yield_to_controller();
  // A wait loop on `polled`'s registers (nullptr: on memory, or idle): jump to the next event,
  // its deadline or the limit.
  void wait_for_event(const Device *polled = nullptr);
  void resume_processor();
  std::string context() const;           // what the processor is running, for reports

  Scheduler &sched_;
  Bus &bus_;
  Nvic &nvic_;
  Violations &violations_;
  CpuCosts costs_;

  std::thread thread_;
  std::binary_semaphore go_{0};
  std::binary_semaphore back_{0};
  Time limit_ = 0;
  bool powered_ = false;        // reset() has been called: run_until runs the processor
  bool in_firmware_ = false;    // the processor thread is inside a run (parked or halted)
  bool reset_requested_ = false;
  bool terminate_ = false;
  bool halted_ = false;
  std::function<void()> entry_;
  std::array<std::function<void()>, 64> overrides_{};
  bool any_override_ = false;
  bool fast_ = true;

  std::uint32_t primask_ = 0;
  int exec_prio_ = Nvic::kThreadPriority;
  Stop stop_;
  std::string fault_reason_;

  // The state the firmware's inlined accesses share: the access costs, the count, and the
  // last read for wait-loop recognition.
  hostport::Port &port_;
  // The count's segment since the costs last changed (see accesses()).
  Time segment_start_ = 0;
  std::uint64_t segment_steps_ = 0;     // port_.memory_steps at its start
  Time unseen_ = 0;                     // time in it that quiet steps did not take
  std::uint64_t settled_registers_ = 0;  // quiet register accesses of earlier segments
  bool advancing_ = false;              // inside advance_to, which began at advance_from_
  Time advance_from_ = 0;
};

}  // namespace sim
