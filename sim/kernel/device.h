// A peripheral block as the bus sees it.
#pragma once

#include <cstdint>
#include <string>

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

  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace sim
