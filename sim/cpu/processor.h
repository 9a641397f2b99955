// The seam between the board and whatever executes the firmware. sim::Board owns the
// scheduler, the bus, the models and the wiring; one Processor runs on them: the host core
// (sim::Cpu: the firmware compiled for this machine, each access an instruction boundary) or
// the Cortex-M3 core (sim::ArmCore: the flashed ARM image, instruction by instruction). The
// models never know which one runs: they see accesses at a time and drive NVIC lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/kernel/time.h"

namespace sim {

struct Stop {
  bool stopped = false;
  Time at = 0;
  std::string handler;  // the handler the processor is looping in
  std::string reason;   // what brought it there
};

enum class CoreKind { kHost, kArm };

// Figures a run reports about its processor (those a core cannot tell stay 0).
struct CoreStats {
  std::uint64_t instructions = 0;        // executed instructions (ARM core)
  std::uint64_t accesses = 0;            // bus and memory accesses seen by the board
  std::uint64_t busy_cycles = 0;         // cycles spent executing, not waiting (ARM core)
  Time busy_time = 0;                    // the time those cycles took at the clock of the moment
  std::uint64_t max_masked_cycles = 0;   // longest stretch with PRIMASK set (ARM core)
  std::uint32_t stack_high_water = 0;    // deepest stack use in bytes (ARM core)
};

class Processor {
 public:
  virtual ~Processor() = default;

  // Power on, or reset: the processor (re)starts from the reset vector at the next run_until;
  // no time passes here. `entry` (host core only) runs a routine at thread level instead.
  virtual void reset(std::function<void()> entry = {}) = 0;
  // Run until simulated time t: the processor stops at the first instruction boundary at or
  // after t. A halted or unpowered processor lets the peripherals run on alone.
  virtual void run_until(Time t) = 0;
  virtual const Stop &stop() const = 0;
  virtual std::uint32_t primask() const = 0;
  virtual int execution_priority() const = 0;  // Nvic::kThreadPriority at thread level
  virtual int nesting() const = 0;             // exceptions active now
  virtual std::uint64_t accesses() const = 0;
  virtual CoreStats stats() const = 0;
  virtual CoreKind kind() const = 0;
};

const char *core_name(CoreKind k);  // "host", "arm"

}  // namespace sim
