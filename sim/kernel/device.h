// A peripheral block as the bus sees it.
#pragma once

#include <cstdint>
#include <string>

#include "sim/kernel/time.h"

namespace sim {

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
  // False for registers a loop may read the same value from twice without waiting: one whose
  // value changes without an event (a free-running counter), or one whose read has an effect
  // (a FIFO pop). A loop reading such a register is never fast-forwarded.
  virtual bool stable(std::uint32_t /*offset*/) const { return true; }
  // The register's value as a debugger reads it, with no effect on what the firmware sees: no
  // FIFO pop, no flag cleared, no event armed (a model may bring its own deferred state up to
  // date, as any read at this time would). The default is read(): a model whose reads have an
  // effect overrides it.
  virtual std::uint32_t peek(std::uint32_t offset) { return read(offset); }

  const std::string &name() const { return name_; }
  // The time of the device's deadline (sim/kernel/deadline.h) while one is pending and
  // unseen, else kNever: where a wait polling it must stop. A device without one reads kNever.
  Time deadline() const { return *deadline_; }

 private:
  friend class Deadline;
  static constexpr Time kNoDeadline = kNever;
  std::string name_;
  const Time *deadline_ = &kNoDeadline;
};

}  // namespace sim
