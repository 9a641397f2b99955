// The simulated Cortex-M3 core that runs the unmodified firmware.
//
// The firmware runs on a thread of its own (the "processor"); the controlling thread (a test,
// the runner) hands it a time limit and waits. Exactly one of the two runs at any moment, so
// the whole simulation is single-threaded in effect and deterministic.
//
// Every bus access and every access to a Volatile<T> variable is an instruction boundary:
// time advances by a few cycles, due events fire, and a pending interrupt that the current
// execution priority and PRIMASK allow is taken there, by calling its handler from the
// firmware's own vector table (nesting is plain C++ nesting). A wait loop, recognised as
// the same access instruction returning the same value twice in a row, jumps straight to the
// next event. A reset unwinds the processor's stack and starts again from the reset vector,
// with the firmware's variables restored from the linked image.
#pragma once

#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>

#include "sim/core.h"
#include "sim/nvic.h"

namespace sim {

struct Stop {
  bool stopped = false;
  Time at = 0;
  std::string handler;  // the handler the processor is looping in
  std::string reason;   // what brought it there
};

// Cycle costs of the processor's own work, at the current system clock.
struct CpuCosts {
  std::uint32_t bus_access = 3;     // load/store to a peripheral, with its instruction
  std::uint32_t memory_access = 2;  // load/store to SRAM
  std::uint32_t exception_entry = 12;
  std::uint32_t exception_return = 12;
};

class Cpu {
 public:
  Cpu(Scheduler &sched, Bus &bus, Nvic &nvic, Violations &violations);
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // ---- controlling thread ----
  // Power on, or reset: the processor (re)starts from the reset vector, or from `entry` at
  // thread level after the run-time start-up's data copy (for tests of single routines).
  void reset(std::function<void()> entry = {});
  // Run until simulated time t (the processor stops at the first instruction boundary at or
  // after t; a halted processor lets the peripherals run on alone).
  void run_until(Time t);
  const Stop &stop() const { return stop_; }
  bool running_firmware() const { return started_; }
  std::uint32_t primask() const { return primask_; }
  int execution_priority() const { return exec_prio_; }
  std::uint64_t accesses() const { return accesses_; }
  CpuCosts &costs() { return costs_; }

  // ---- processor thread (reached through hostport) ----
  std::uint32_t bus_read(std::uint32_t addr, const void *site);
  void bus_write(std::uint32_t addr, std::uint32_t value);
  void memory(const void *where, unsigned size, bool write, const void *site);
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
  void boundary(std::uint32_t cycles);   // advance, fire events, take interrupts, yield at the limit
  void advance_cpu(Time to);
  void take_interrupts();
  void yield_to_controller();
  void wait_for_event();                 // a wait loop: jump to the next event or the limit
  void resume_processor();

  Scheduler &sched_;
  Bus &bus_;
  Nvic &nvic_;
  Violations &violations_;
  CpuCosts costs_;

  std::thread thread_;
  std::binary_semaphore go_{0};
  std::binary_semaphore back_{0};
  Time limit_ = 0;
  bool started_ = false;
  bool reset_requested_ = false;
  bool terminate_ = false;
  bool halted_ = false;
  std::function<void()> entry_;

  std::uint32_t primask_ = 0;
  int exec_prio_ = Nvic::kThreadPriority;
  int depth_ = 0;
  Stop stop_;
  std::string fault_reason_;

  // wait-loop recognition: the last access
  const void *last_site_ = nullptr;
  std::uintptr_t last_addr_ = 0;
  std::uint32_t last_value_ = 0;
  std::uint64_t accesses_ = 0;
};

}  // namespace sim
