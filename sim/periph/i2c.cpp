#include "sim/periph/i2c.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {
constexpr std::uint32_t kSclUnits = 20;  // system clocks per SCL period per (TPR + 1)
constexpr std::uint32_t kByteScl = 9;    // 8 data bits and the acknowledge

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}
}  // namespace

I2cMaster::I2cMaster(Scheduler &sched, Nvic &nvic, Violations &violations)
    : Device("I2C0 master"), sched_(sched), nvic_(nvic), violations_(violations),
      done_(sched, *this, "I2C0 byte done", [](void *master, Time /*at*/) { static_cast<I2cMaster *>(master)->complete(); }, this) {
  sched_.add_clock_listener(this);
  I2cMaster::reset();
}

void I2cMaster::reset() {
  done_.settle();  // a command that ended before the reset has had its effect
  done_.clear();
  msa_ = mdr_ = mimr_ = mris_ = mcr_ = 0;
  mtpr_ = 1;
  errors_ = 0;
  bus_held_ = false;
  slave_ = nullptr;
  cmd_ = 0;
  result_ = 0;
  update_line();
}

Time I2cMaster::byte_time() const { return sched_.cycles(std::uint64_t{kByteScl} * kSclUnits * (mtpr_ + 1)); }

Time I2cMaster::command_time(std::uint32_t cmd) const {
  std::uint64_t scl = 0;
  if ((cmd & kRun) != 0) scl += kByteScl;                       // the data byte
  if ((cmd & (kRun | kStart)) == (kRun | kStart)) scl += kByteScl;  // the address byte before it
  if ((cmd & kStop) != 0) scl += 1;                             // the stop condition
  return sched_.cycles(scl * kSclUnits * (mtpr_ + 1));
}

std::uint32_t I2cMaster::mcs() const {
  std::uint32_t s = errors_;
  if (busy()) s = kBusy;  // error bits describe the last completed command
  if (busy() || bus_held_) s |= kBusBsy;
  else s |= kIdle;
  return s;
}

void I2cMaster::update_line() { nvic_.set_line(kIrq, (mris_ & mimr_ & 1u) != 0); }

// The command in flight ends as many clocks from now as it did.
void I2cMaster::clock_changed(Time old_cycle, Time new_cycle) {
  done_.settle();
  if (!done_.pending()) return;
  const Time now = sched_.now();
  done_.move(now + (done_.when() - now) / old_cycle * new_cycle);
}

void I2cMaster::command(std::uint32_t cmd) {
  cmd &= 0xFu;
  if ((mcr_ & kMfe) == 0) {
    violations_.report(sched_.now(), name(), "command " + hex(cmd) + " written while the master is disabled (MCR.MFE clear)");
    return;
  }
  if (busy()) {
    ++overruns_;
    violations_.report(sched_.now(), name(),
                       "overrun: command " + hex(cmd) + " written while the previous byte is still being sent");
    return;
  }
  if ((cmd & (kRun | kStop)) == 0) return;  // neither a transfer nor a STOP: nothing happens

  cmd_ = cmd;
  result_ = 0;
  Time duration = command_time(cmd);
  if ((cmd & kRun) == 0) {
    // a lone STOP
  } else if ((cmd & kStart) != 0) {
    // START or repeated START with the address in MSA.
    std::uint8_t addr = static_cast<std::uint8_t>((msa_ >> 1) & 0x7Fu);
    receive_ = (msa_ & 1u) != 0;
    I2cSlave *next = nullptr;
    if (auto it = slaves_.find(addr); it != slaves_.end()) next = it->second;
    if (slave_ != nullptr && slave_ != next) slave_->i2c_stop();  // the old slave is no longer addressed
    slave_ = next;
    bus_held_ = true;
    if (slave_ != nullptr) slave_->i2c_start(receive_);
    else result_ = kError | kAdrAck;
  } else if (!bus_held_) {
    violations_.report(sched_.now(), name(), "RUN without START while no transaction is open (command " + hex(cmd) + ")");
    result_ = kError;
  } else if (slave_ == nullptr) {
    result_ = kError | kDatAck;  // nobody acknowledged the address
  }
  byte_ = static_cast<std::uint8_t>(mdr_);
  ++commands_;
  done_.set(sched_.now() + duration, (mimr_ & 1u) != 0);  // its end raises the line
}

void I2cMaster::complete() {
  if ((cmd_ & kRun) != 0 && result_ == 0 && slave_ != nullptr) {
    if (receive_) mdr_ = 0xFF;
    else slave_->i2c_write(byte_);
  }
  if ((cmd_ & kStop) != 0 && bus_held_) {
    if (slave_ != nullptr) slave_->i2c_stop();
    slave_ = nullptr;
    bus_held_ = false;
  }
  errors_ = result_;
  mris_ |= 1u;
  update_line();
}

std::uint32_t I2cMaster::read(std::uint32_t off) {
  done_.settle();
  switch (off) {
    case 0x00: return msa_;
    case 0x04: return mcs();
    case 0x08: return mdr_;
    case 0x0C: return mtpr_;
    case 0x10: return mimr_;
    case 0x14: return mris_;
    case 0x18: return mris_ & mimr_;
    case 0x20: return mcr_;
    default: return 0;  // MICR is write-only; the slave block is not modelled
  }
}

// No register of the master changes when it is read: a look is a read (both bring a command
// that has ended up to its end).
std::uint32_t I2cMaster::peek(std::uint32_t off) { return read(off); }

void I2cMaster::write(std::uint32_t off, std::uint32_t v) {
  done_.settle();
  switch (off) {
    case 0x00: msa_ = v & 0xFFu; break;
    case 0x04: command(v); break;
    case 0x08: mdr_ = v & 0xFFu; break;
    case 0x0C: mtpr_ = v & 0xFFu; break;
    case 0x10:
      mimr_ = v & 1u;
      if (mimr_ != 0) done_.show();  // its end raises the line
      update_line();
      break;
    case 0x1C:
      mris_ &= ~(v & 1u);
      update_line();
      break;
    case 0x20: mcr_ = v & 0x31u; break;
    default: break;
  }
}

}  // namespace sim
