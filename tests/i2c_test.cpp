// I2C master operations against the I2C0 master model.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gpio.h"
#include "platform/hw.h"
#include "platform/i2c.h"
#include "platform/sysctl.h"
#include "sim/board/board.h"

namespace {

constexpr std::uint32_t kI2C0 = 0x40020000;
constexpr std::uint32_t kPortB = 0x40005000;
constexpr std::uint32_t kMtpr = 0x4002000C;
constexpr std::uint8_t kAddr = 0x3D;

// A slave that records what reaches it and when.
struct RecordingSlave : sim::I2cSlave {
  explicit RecordingSlave(sim::Scheduler &s) : sched(s) {}
  void i2c_start(bool read) override { events.push_back({'S', read ? 1 : 0, sched.now()}); }
  void i2c_write(std::uint8_t byte) override {
    events.push_back({'W', byte, sched.now()});
    bytes.push_back(byte);
  }
  void i2c_stop() override { events.push_back({'P', 0, sched.now()}); }
  struct Ev {
    char kind;
    int value;
    sim::Time at;
  };
  sim::Scheduler &sched;
  std::vector<Ev> events;
  std::vector<std::uint8_t> bytes;
};

void BringUpI2c(bool clock_50mhz = true) {
  if (clock_50mhz) SysCtlClockSet(0x01C002C0);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C0);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  GPIOPinTypeI2C(kPortB, 0x0C);
  I2CMasterInitExpClk(kI2C0, SysCtlClockGet(), 0);
}

// One write transaction paced as the OLED transport paces it: wait for the raw flag of the
// first completion, then a busy delay of (TPR + 1) x `multiple` counts before every byte after
// the first and once after the last; the START (address and first byte) is followed by
// `start_delays` delays in all.
void PacedBurst(const std::vector<std::uint8_t> &data, std::uint32_t multiple, int start_delays = 2) {
  std::uint32_t delay = (HWREG(kMtpr) + 1) * multiple;
  I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) {
      while (!I2CMasterIntStatus(kI2C0, 0)) {
      }
      SysCtlDelay(delay);
    }
    I2CMasterDataPut(kI2C0, data[i]);
    std::uint32_t cmd = i == 0 ? I2C_MASTER_CMD_BURST_SEND_START
                        : i + 1 == data.size() ? I2C_MASTER_CMD_BURST_SEND_FINISH
                                               : I2C_MASTER_CMD_BURST_SEND_CONT;
    I2CMasterControl(kI2C0, cmd);
    if (i == 0) {
      for (int k = 1; k < start_delays; ++k) SysCtlDelay(delay);
    }
  }
  while (!I2CMasterIntStatus(kI2C0, 0)) {
  }
  SysCtlDelay(delay);
}

TEST(I2cMaster, InitSetsPeriodForRequestedRate) {
  struct Case {
    std::uint32_t clock;
    tBoolean fast;
    std::uint32_t tpr;
  };
  // ceiling(clock / (20 x SCL)) - 1; only an explicit 1 selects 400 kHz.
  const Case cases[] = {{50000000, 0, 24}, {50000000, 1, 6}, {6000000, 0, 2}, {6000000, 1, 0}, {50000000, 2, 24},
                        {1000000000, 0, 255}};
  for (const Case &c : cases) {
    sim::Board b;
    b.start([&] {
      SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C0);
      I2CMasterInitExpClk(kI2C0, c.clock, c.fast);
    });
    b.run_for(sim::kMillisecond);
    EXPECT_EQ(b.i2c().tpr(), c.tpr) << "clock " << c.clock << " fast " << int(c.fast);
    EXPECT_TRUE(b.i2c().enabled());
    EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
  }
}

TEST(I2cMaster, PacedBurstReachesSlaveWithoutOverrun) {
  sim::Board b;
  RecordingSlave slave(b.scheduler());
  b.i2c().detach(kAddr);
  b.i2c().attach(kAddr, &slave);
  const std::vector<std::uint8_t> data = {0x80, 0xAE, 0x80, 0x40, 0x12, 0x34, 0x56, 0xFF, 0x00, 0xE3};
  bool done = false;
  std::uint32_t tpr = 0;
  b.start([&] {
    BringUpI2c();
    tpr = HWREG(kMtpr);
    PacedBurst(data, 68);
    done = true;
  });
  b.run_for(20 * sim::kMillisecond);
  ASSERT_TRUE(done);
  EXPECT_EQ(tpr, 24u);
  EXPECT_EQ(slave.bytes, data);
  ASSERT_EQ(slave.events.size(), data.size() + 2);
  EXPECT_EQ(slave.events.front().kind, 'S');
  EXPECT_EQ(slave.events.back().kind, 'P');
  // The first byte lands after the address byte and its own: 18 SCL periods of 20 x 25 clocks
  // (180 us at 50 MHz) after the START; each further byte 9 periods after its command.
  EXPECT_EQ(slave.events[1].at - slave.events[0].at, 180 * sim::kMicrosecond);
  EXPECT_EQ(b.i2c().overruns(), 0u);
  EXPECT_EQ(b.i2c().status(), sim::I2cMaster::kIdle);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(I2cMaster, TooShortDelayIsReportedAsOverrun) {
  sim::Board b;
  RecordingSlave slave(b.scheduler());
  b.i2c().detach(kAddr);
  b.i2c().attach(kAddr, &slave);
  bool done = false;
  b.start([&] {
    BringUpI2c();
    // 25 x 55 x 3 = 4125 cycles between commands: shorter than one 4500-cycle byte.
    PacedBurst({0x80, 0xAE, 0x80, 0xAF}, 55);
    done = true;
  });
  b.run_for(20 * sim::kMillisecond);
  ASSERT_TRUE(done);
  EXPECT_GT(b.i2c().overruns(), 0u);
  EXPECT_EQ(b.violations().count(), b.i2c().overruns());
  ASSERT_FALSE(b.violations().empty());
  EXPECT_EQ(b.violations().all().front().source, "I2C0 master");
  EXPECT_NE(b.violations().all().front().what.find("overrun"), std::string::npos);
  EXPECT_GT(b.violations().all().front().at, 0u);
  EXPECT_NE(slave.bytes.size(), 4u);  // the overrun commands were lost
}

// The START sends two bytes: one 10.2-period delay after it (the spacing of every other byte)
// writes the next command while the master is still sending the first data byte. The first
// transaction after reset is spared (its first status wait ends with the first completion);
// every later one, with the raw status left set, overruns.
TEST(I2cMaster, OneByteDelayAfterTheStartOverrunsTheMaster) {
  sim::Board b;
  RecordingSlave slave(b.scheduler());
  b.i2c().detach(kAddr);
  b.i2c().attach(kAddr, &slave);
  bool done = false;
  sim::Time second = 0;
  b.start([&] {
    BringUpI2c();
    PacedBurst({0x80, 0xAE, 0x80, 0xE3}, 68, 1);
    second = b.now();
    PacedBurst({0x80, 0xAF, 0x80, 0xE3}, 68, 1);
    done = true;
  });
  b.run_for(20 * sim::kMillisecond);
  ASSERT_TRUE(done);
  ASSERT_EQ(b.i2c().overruns(), 1u) << b.violations().summary();
  // 102 us (5100 cycles) after the second START, 78 us before the master is free.
  sim::Time late = b.violations().all().front().at - second;
  EXPECT_GE(late, 102 * sim::kMicrosecond);
  EXPECT_LT(late, 180 * sim::kMicrosecond);
  // The command for 0xAF was lost.
  EXPECT_EQ(slave.bytes, (std::vector<std::uint8_t>{0x80, 0xAE, 0x80, 0xE3, 0x80, 0x80, 0xE3}));
}

TEST(I2cMaster, StatusAndRawInterruptThroughOneByte) {
  sim::Board b;
  RecordingSlave slave(b.scheduler());
  b.i2c().detach(kAddr);
  b.i2c().attach(kAddr, &slave);
  b.start([] {
    BringUpI2c();
    HWREG(kI2C0 + 0x10) = 1;  // MIMR
    I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
    I2CMasterDataPut(kI2C0, 0x5A);
    I2CMasterControl(kI2C0, I2C_MASTER_CMD_SINGLE_SEND);
  });
  // Step until the START has gone out, then look inside the transfer: address, data byte
  // and stop condition, 9 + 9 + 1 SCL periods of 10 us.
  for (int i = 0; i < 5000 && slave.events.empty(); ++i) b.run_for(sim::kMicrosecond);
  ASSERT_FALSE(slave.events.empty());
  sim::Time start = slave.events[0].at;
  const sim::Time single = 190 * sim::kMicrosecond;
  ASSERT_LT(b.now(), start + single);
  EXPECT_EQ(b.i2c().status(), sim::I2cMaster::kBusy | sim::I2cMaster::kBusBsy);
  EXPECT_EQ(b.i2c().read(0x14), 0u);
  EXPECT_FALSE(b.nvic().line(8));
  b.run_until(start + single - sim::kMicrosecond);
  EXPECT_EQ(b.i2c().status(), sim::I2cMaster::kBusy | sim::I2cMaster::kBusBsy);
  b.run_until(start + single);
  EXPECT_EQ(b.i2c().status(), sim::I2cMaster::kIdle);
  EXPECT_EQ(b.i2c().read(0x14), 1u);  // MRIS
  EXPECT_TRUE(b.nvic().line(8));
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(b.i2c().read(0x14), 1u);  // kept until cleared
  b.i2c().write(0x10, 0);              // masked: the line drops, the raw flag stays
  EXPECT_FALSE(b.nvic().line(8));
  EXPECT_EQ(b.i2c().read(0x18), 0u);
  b.i2c().write(0x1C, 1);  // MICR
  EXPECT_EQ(b.i2c().read(0x14), 0u);
  EXPECT_EQ(slave.bytes, std::vector<std::uint8_t>{0x5A});
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(I2cMaster, MissingSlaveGivesAddressNack) {
  sim::Board b;
  b.i2c().detach(kAddr);  // nothing on the bus
  std::uint32_t first = 0, second = 0, after_stop = 0;
  b.start([&] {
    BringUpI2c();
    I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
    I2CMasterDataPut(kI2C0, 1);
    I2CMasterControl(kI2C0, I2C_MASTER_CMD_BURST_SEND_START);
    while (HWREG(kI2C0 + 4) & 1u) {
    }
    first = HWREG(kI2C0 + 4);
    I2CMasterControl(kI2C0, I2C_MASTER_CMD_BURST_SEND_CONT);
    while (HWREG(kI2C0 + 4) & 1u) {
    }
    second = HWREG(kI2C0 + 4);
    I2CMasterControl(kI2C0, 0x4);  // STOP: release the bus
    while (HWREG(kI2C0 + 4) & 1u) {
    }
    after_stop = HWREG(kI2C0 + 4);
  });
  b.run_for(5 * sim::kMillisecond);
  using M = sim::I2cMaster;
  EXPECT_EQ(first, M::kError | M::kAdrAck | M::kBusBsy);
  EXPECT_EQ(second, M::kError | M::kDatAck | M::kBusBsy);
  EXPECT_EQ(after_stop, M::kIdle);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(I2cMaster, CommandsNeedMasterEnabled) {
  sim::Board b;
  RecordingSlave slave(b.scheduler());
  b.i2c().detach(kAddr);
  b.i2c().attach(kAddr, &slave);
  b.start([] {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C0);
    I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
    I2CMasterDataPut(kI2C0, 7);
    I2CMasterControl(kI2C0, I2C_MASTER_CMD_SINGLE_SEND);  // MCR.MFE still clear
  });
  b.run_for(sim::kMillisecond);
  EXPECT_TRUE(slave.events.empty());
  ASSERT_EQ(b.violations().count(), 1u);
  EXPECT_NE(b.violations().all()[0].what.find("MFE"), std::string::npos);
}

// A command's end kept as a deadline is told to the slave after the fact, as of its time,
// when nothing else can see the end. Whatever the firmware does, the slave, the status the
// firmware reads and the rule checks see the same things at the same times as when every end
// is an event (Scheduler::set_deadlines_as_events).

struct LateCase {
  const char *name;
  // The firmware, noting what it sees: times, and the values of the registers it reads.
  std::function<void(sim::Board &, std::vector<sim::Time> &)> firmware;
  sim::Time reset_at = 0;  // if not 0: a reset then, nobody having looked since the start
};

struct Seen {
  std::vector<std::tuple<char, int, sim::Time>> slave;
  std::vector<sim::Time> marks;
  std::vector<std::uint32_t> status;  // MCS, MRIS and the interrupt line, sampled by the test
  std::string violations;
  std::uint64_t overruns = 0;
  bool operator==(const Seen &) const = default;
};

// With `sample`, the test looks at the master every 7 us (between runs, and through its
// views, which bring it up to date as a register read does); without, only at the end, so
// that the firmware's own accesses bring it up to date.
Seen RunLate(const LateCase &c, bool late, bool sample) {
  sim::Board b;
  b.scheduler().set_deadlines_as_events(!late);
  RecordingSlave slave(b.scheduler());
  b.i2c().detach(kAddr);
  b.i2c().attach(kAddr, &slave);
  Seen seen;
  // The interrupt, if the firmware enables it, notes its time and clears the flag.
  b.cpu().override_vector(16 + sim::I2cMaster::kIrq, [&] {
    seen.marks.push_back(b.now());
    HWREG(kI2C0 + 0x1C) = 1;  // MICR
  });
  b.start([&] { c.firmware(b, seen.marks); });
  if (c.reset_at != 0) {
    b.run_until(c.reset_at);
    b.reset();
  }
  for (sim::Time t = 0; sample && t < 3 * sim::kMillisecond; t += 7 * sim::kMicrosecond) {
    b.run_until(t);
    sim::I2cMaster &m = b.i2c();
    seen.status.push_back(m.status() | m.raw_interrupt() << 8);
  }
  b.run_until(3 * sim::kMillisecond);
  b.i2c();
  for (const auto &e : slave.events) seen.slave.emplace_back(e.kind, e.value, e.at);
  seen.violations = b.violations().summary();
  seen.overruns = b.i2c().overruns();
  return seen;
}

void Send(std::uint8_t byte, std::uint32_t cmd) {
  I2CMasterDataPut(kI2C0, byte);
  I2CMasterControl(kI2C0, cmd);
}

TEST(I2cMaster, AByteToldLateIsSeenAsAtItsEvent) {
  const LateCase cases[] = {
      {"paced bursts", [](sim::Board &, std::vector<sim::Time> &) {
         BringUpI2c();
         PacedBurst({0x80, 0xAE, 0x80, 0xE3}, 68);
         PacedBurst({0x80, 0x40, 0x12, 0x34}, 68);
       }},
      {"overruns", [](sim::Board &, std::vector<sim::Time> &) {
         BringUpI2c();
         PacedBurst({0x80, 0xAE, 0x80, 0xAF}, 55);
       }},
      {"polls BUSY after each byte", [](sim::Board &b, std::vector<sim::Time> &marks) {
         BringUpI2c();
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         for (int i = 0; i < 4; ++i) {
           Send(static_cast<std::uint8_t>(i), i == 0 ? I2C_MASTER_CMD_BURST_SEND_START
                                              : i == 3 ? I2C_MASTER_CMD_BURST_SEND_FINISH
                                                       : I2C_MASTER_CMD_BURST_SEND_CONT);
           while (HWREG(kI2C0 + 4) & 1u) {
           }
           marks.push_back(b.now());
         }
       }},
      {"polls the raw flag, cleared after each byte", [](sim::Board &b, std::vector<sim::Time> &marks) {
         BringUpI2c();
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         for (int i = 0; i < 3; ++i) {
           Send(0x80, i == 0 ? I2C_MASTER_CMD_BURST_SEND_START : I2C_MASTER_CMD_BURST_SEND_CONT);
           while (!I2CMasterIntStatus(kI2C0, 0)) {
           }
           marks.push_back(b.now());
           HWREG(kI2C0 + 0x1C) = 1;  // MICR
         }
       }},
      {"enables the interrupt mid-byte", [](sim::Board &, std::vector<sim::Time> &) {
         BringUpI2c();
         HWREG(0xE000E100) = 1u << sim::I2cMaster::kIrq;  // NVIC EN0
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         Send(0x80, I2C_MASTER_CMD_SINGLE_SEND);
         SysCtlDelay(100);
         HWREG(kI2C0 + 0x10) = 1;  // MIMR
         SysCtlDelay(100000);
       }},
      {"clock changed mid-byte", [](sim::Board &b, std::vector<sim::Time> &) {
         BringUpI2c();
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         b.at(b.now() + 50 * sim::kMicrosecond, [&b] { b.scheduler().set_cycle(40000); });
         Send(0x80, I2C_MASTER_CMD_SINGLE_SEND);
       }},
      {"reads the status after the end", [](sim::Board &, std::vector<sim::Time> &marks) {
         BringUpI2c();
         I2CMasterSlaveAddrSet(kI2C0, 0x11, 0);  // nobody there
         Send(0x80, I2C_MASTER_CMD_SINGLE_SEND);
         SysCtlDelay(5000);
         marks.push_back(HWREG(kI2C0 + 4));  // MCS: ERROR and ADRACK
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         Send(0x80, I2C_MASTER_CMD_SINGLE_SEND);
         SysCtlDelay(5000);
         marks.push_back(HWREG(kI2C0 + 4));
       }},
      {"reset after the last byte ended (the reset keeps the clock)", [](sim::Board &, std::vector<sim::Time> &) {
         BringUpI2c(false);
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         Send(0x80, I2C_MASTER_CMD_SINGLE_SEND);
       }, 3 * sim::kMillisecond},
      {"reset in the middle of a byte", [](sim::Board &, std::vector<sim::Time> &) {
         BringUpI2c();
         I2CMasterSlaveAddrSet(kI2C0, kAddr, 0);
         Send(0x80, I2C_MASTER_CMD_BURST_SEND_START);  // its byte ends at 688 us
         SysCtlDelay(3000);
         Send(0x81, I2C_MASTER_CMD_BURST_SEND_FINISH);
       }, 780 * sim::kMicrosecond},
  };
  for (const LateCase &c : cases) {
    for (bool sample : {true, false}) {
      const Seen evented = RunLate(c, false, sample);
      const Seen late = RunLate(c, true, sample);
      const std::string what = std::string(c.name) + (sample ? ", looked at every 7 us" : ", looked at once");
      EXPECT_FALSE(evented.slave.empty()) << what;
      EXPECT_EQ(late.slave, evented.slave) << what;
      EXPECT_EQ(late.marks, evented.marks) << what;
      EXPECT_EQ(late.status, evented.status) << what;
      EXPECT_EQ(late.violations, evented.violations) << what;
      EXPECT_EQ(late.overruns, evented.overruns) << what;
    }
  }
}

}  // namespace

namespace {

// The pin operations the OLED transport uses: each changes only the pins it is given.
TEST(GpioPins, OutputAndI2cPadsChangeOnlyTheirPins) {
  constexpr std::uint32_t kPortD = 0x40007000;
  sim::Board b;
  bool high = false, low = false, other = false;
  b.start([&] {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    // Port D pin 0 an output driven high, with pad bits that pin 7 must not disturb; pin 7
    // starts with every setting the output set-up has to undo.
    for (std::uint32_t off : {0x504u, 0x50Cu, 0x510u}) HWREG(kPortD + off) = 0x81;
    HWREG(kPortD + 0x514) = 0x02;  // a pull-down elsewhere (a pin has a pull-up or a pull-down)
    HWREG(kPortD + 0x400) = 0x01;
    HWREG(kPortD + 0x51C) = 0x01;
    HWREG(kPortD + 0x420) = 0x80;  // pin 0 not alternate, pin 7 alternate
    HWREG(kPortD + 0x3FC) = 0x01;
    GPIOPinTypeGPIOOutput(kPortD, 0x80);
    GPIOPinWrite(kPortD, 0x80, 0x80);
    high = b.gpio('D').level(7);
    GPIOPinWrite(kPortD, 0x80, 0x00);
    low = !b.gpio('D').level(7);
    other = b.gpio('D').level(0);
    HWREG(kPortB + 0x514) = 0x0C;  // pull-downs the I2C set-up must clear
    GPIOPinTypeI2C(kPortB, 0x0C);
  });
  b.run_for(sim::kMillisecond);
  const sim::GpioPort &d = b.gpio('D');
  EXPECT_EQ(d.dir(), 0x81);
  EXPECT_EQ(d.den(), 0x81);
  EXPECT_EQ(d.afsel(), 0x00);
  EXPECT_EQ(d.dr2r() & 0x80, 0x80);
  EXPECT_EQ(d.dr4r(), 0x01);
  EXPECT_EQ(d.odr(), 0x01);
  EXPECT_EQ(d.pur(), 0x01);
  EXPECT_EQ(d.pdr(), 0x02);
  EXPECT_TRUE(high);
  EXPECT_TRUE(low);
  EXPECT_TRUE(other);  // pin 0 kept its level through both writes
  const sim::GpioPort &pb = b.gpio('B');
  EXPECT_EQ(pb.afsel(), 0x0C);
  EXPECT_EQ(pb.odr(), 0x0C);
  EXPECT_EQ(pb.den(), 0x0C);
  EXPECT_EQ(pb.pur(), 0x0C);
  EXPECT_EQ(pb.pdr(), 0x00);
  EXPECT_EQ(pb.dr2r(), 0xFF);
  EXPECT_EQ(pb.dr4r() | pb.dr8r(), 0x00);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

}  // namespace
