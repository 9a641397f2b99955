// The I2C0 master (0x40020000) and the slaves on its bus.
//
// Registers (offsets as the data sheet names them): MSA 0x00, MCS 0x04 (control when
// written, status when read), MDR 0x08, MTPR 0x0C, MIMR 0x10, MRIS 0x14, MMIS 0x18,
// MICR 0x1C, MCR 0x20.
//
// What the model does:
//   - Commands act only while MCR.MFE is set; a command written with the master disabled is
//     reported as a violation and ignored.
//   - BUSY lasts as long as the master drives the bus for the command, in SCL periods of
//     20 x (MTPR + 1) system clocks: a data byte and its acknowledge take 9; a START command
//     (START + RUN) sends the address byte from MSA and then the byte from MDR, 9 + 9 = 18
//     (180 us at 100 kHz); a command with STOP adds one period for the stop condition, and
//     a lone STOP takes that one period. The slave sees each byte at the end of its ninth
//     clock.
//   - The slave is chosen by the 7-bit address of the START: it sees i2c_start when the
//     command is written, i2c_write when the byte's ninth clock ends and i2c_stop then if
//     the command carries STOP. A START while a transaction is open is a repeated START.
//   - No slave at the address: the command completes with ERROR + ADRACK; further data
//     bytes of that transaction complete with ERROR + DATACK. The bus stays held (BUSBSY)
//     until a STOP. A receive (MSA bit 0 set) reads 0xFF into MDR: no slave here drives
//     data. A single master: ARBLST never sets.
//   - RUN without START while no transaction is open is reported and completes with ERROR.
//   - MRIS.RIS sets when a command completes and stays set until 1 is written to MICR;
//     MMIS = MRIS & MIMR drives IRQ 8.
//   - A command written while BUSY is an overrun: reported as a violation with its time,
//     counted (overruns()) and dropped; the transfer in progress goes on. MDR and MSA are
//     latched when a command starts, so rewriting them while BUSY does not change it.
//   - A change of the system clock mid-byte rescales the time left.
//   - A reset of the chip drops a transaction in progress without telling the slave.
//
// A command's end is a deadline (sim/kernel/deadline.h): an event only while the interrupt
// is enabled. The master brings itself up to date when it is next accessed, reset, or its
// clock changes, and the controller between runs: the command completes as of its own end, so
// the slave sees the byte, and reports anything, at that time. A poll of a register the end
// changes (MCS, MRIS, MDR of a receive) stops at the end, as at an event.
#pragma once

#include <cstdint>
#include <map>

#include "sim/kernel/deadline.h"
#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/kernel/snapshot.h"

namespace sim {

// A device on the I2C bus.
class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  virtual void i2c_start(bool read) = 0;        // START (or repeated START) with our address
  virtual void i2c_write(std::uint8_t byte) = 0;  // one data byte written to us
  virtual void i2c_stop() = 0;                  // STOP
};

class I2cMaster : public Device, public ClockListener {
 public:
  static constexpr int kIrq = 8;

  // MCS status bits.
  static constexpr std::uint32_t kBusy = 1u << 0;
  static constexpr std::uint32_t kError = 1u << 1;
  static constexpr std::uint32_t kAdrAck = 1u << 2;
  static constexpr std::uint32_t kDatAck = 1u << 3;
  static constexpr std::uint32_t kArbLst = 1u << 4;
  static constexpr std::uint32_t kIdle = 1u << 5;
  static constexpr std::uint32_t kBusBsy = 1u << 6;

  I2cMaster(Scheduler &sched, Nvic &nvic, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  // As read, without giving a late command its event.
  std::uint32_t peek(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;
  void clock_changed(Time old_cycle, Time new_cycle) override;

  void attach(std::uint8_t address7, I2cSlave *slave) { slaves_[address7] = slave; }
  void detach(std::uint8_t address7) { slaves_.erase(address7); }
  std::uint64_t overruns() const { return overruns_; }

  // Register views for tests.
  std::uint32_t tpr() const { return mtpr_; }
  // Up to date as of now, like a register read.
  std::uint32_t status() {  // MCS as the firmware reads it
    done_.settle();
    return mcs();
  }
  std::uint32_t raw_interrupt() {  // MRIS, without a register read
    done_.settle();
    return mris_;
  }
  bool busy() const { return done_.pending() && sched_.now() < done_.when(); }
  bool enabled() const { return (mcr_ & kMfe) != 0; }
  // One byte time (9 SCL periods) at the current MTPR and system clock.
  Time byte_time() const;
  // How long a command keeps the master busy (RUN, START, STOP bits as written to MCS).
  Time command_time(std::uint32_t cmd) const;
  std::uint64_t commands() const { return commands_; }  // commands that started a transfer

  // The state a board snapshot keeps (sim/kernel/snapshot.h); the slaves are structure, the
  // addressed one a pointer among them, the deadline the scheduler's.
  Saved save_state() {
    return save_fields(msa_, mdr_, mtpr_, mimr_, mris_, mcr_, errors_, bus_held_, slave_, cmd_, byte_, receive_, result_,
                       overruns_, commands_);
  }

 private:
  static constexpr std::uint32_t kRun = 1u << 0, kStart = 1u << 1, kStop = 1u << 2;
  static constexpr std::uint32_t kMfe = 1u << 4;

  void command(std::uint32_t cmd);
  void complete();
  void update_line();
  std::uint32_t mcs() const;

  Scheduler &sched_;
  Nvic &nvic_;
  Violations &violations_;
  std::map<std::uint8_t, I2cSlave *> slaves_;
  Deadline done_;  // the end of the command in flight

  std::uint32_t msa_ = 0, mdr_ = 0, mtpr_ = 1, mimr_ = 0, mris_ = 0, mcr_ = 0;
  std::uint32_t errors_ = 0;  // ERROR / ADRACK / DATACK of the last completed command
  bool bus_held_ = false;     // between a START and its STOP
  I2cSlave *slave_ = nullptr;  // the addressed slave of the open transaction, if any acked

  // The command in flight.
  std::uint32_t cmd_ = 0;
  std::uint8_t byte_ = 0;
  bool receive_ = false;
  std::uint32_t result_ = 0;

  std::uint64_t overruns_ = 0;
  std::uint64_t commands_ = 0;
};

}  // namespace sim
