// The I2C0 master (0x40020000) and the slaves on its bus.
// (Skeleton: register storage only. The full model -- byte timing from MTPR, busy status,
// raw interrupt, transactions handed to slaves, overrun reports -- is being written.)
#pragma once

#include <cstdint>
#include <map>

#include "sim/core.h"
#include "sim/nvic.h"

namespace sim {

// A device on the I2C bus.
class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  virtual void i2c_start(bool read) = 0;        // START (or repeated START) with our address
  virtual void i2c_write(std::uint8_t byte) = 0;  // one data byte written to us
  virtual void i2c_stop() = 0;                  // STOP
};

class I2cMaster : public Device {
 public:
  I2cMaster(Scheduler &sched, Nvic &nvic, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  void attach(std::uint8_t address7, I2cSlave *slave) { slaves_[address7] = slave; }
  std::uint64_t overruns() const { return overruns_; }

 protected:
  Scheduler &sched_;
  Nvic &nvic_;
  Violations &violations_;
  std::map<std::uint8_t, I2cSlave *> slaves_;
  std::uint32_t regs_[0x24 / 4] = {};
  std::uint64_t overruns_ = 0;
};

}  // namespace sim
