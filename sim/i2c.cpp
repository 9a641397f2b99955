/*
 * Stores nine register words at offsets 0x00 to 0x20, with word 3 reset to 1; offsets from 0x24 up
 * read 0 and ignore writes.
 */
#include "sim/i2c.h"

namespace sim {

I2cMaster::I2cMaster(Scheduler &sched, Nvic &nvic, Violations &violations)
    : Device("I2C0 master"), sched_(sched), nvic_(nvic), violations_(violations) {
  reset();
}

void I2cMaster::reset() {
  for (auto &r : regs_) r = 0;
  regs_[0x0C / 4] = 1;
}

std::uint32_t I2cMaster::read(std::uint32_t off) { return off < 0x24 ? regs_[off / 4] : 0; }

void I2cMaster::write(std::uint32_t off, std::uint32_t value) {
  if (off < 0x24) regs_[off / 4] = value;
}

}  // namespace sim
