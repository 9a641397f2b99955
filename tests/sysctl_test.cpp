// System control operations (clock set-up, clock query, delay, peripheral presence and
// gating) against the system-control model.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/hw.h"
#include "platform/sysctl.h"
#include "sim/board/board.h"

namespace {

constexpr std::uint32_t kSysCtl = 0x400FE000;
constexpr std::uint32_t kRis = kSysCtl + 0x050, kImc = kSysCtl + 0x054, kMisc = kSysCtl + 0x058;
constexpr std::uint32_t kRcc = kSysCtl + 0x060;
constexpr std::uint32_t kPllLock = 1u << 6;

TEST(SysCtlClock, FromResetRunsAt50MHzFromLockedPll) {
  sim::Board b;
  std::uint32_t hz = 0;
  sim::Time begin = 0, end = 0;
  b.start([&] {
    begin = b.now();
    SysCtlClockSet(0x01C002C0);
    end = b.now();
    hz = SysCtlClockGet();
  });
  b.run_for(5 * sim::kMillisecond);
  EXPECT_EQ(hz, 50000000u);
  EXPECT_EQ(b.sysctl().system_clock_hz(), 50000000u);
  EXPECT_EQ(b.scheduler().cycle(), 20 * sim::kNanosecond);
  EXPECT_TRUE(b.sysctl().pll_locked());
  EXPECT_EQ(b.sysctl().rcc() & ((1u << 11) | (1u << 12) | (1u << 13)), 0u);  // BYPASS, OEN, PWRDN clear
  EXPECT_GE(end - begin, sim::SysCtl::kDefaultPllLockTime);                 // it waited for the lock
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

// The clock set-up must work whether the lock flag rises on the very RCC write that powers the
// PLL (as QEMU does it) or some time later (as the chip does), and when an earlier lock left
// the flag set.
TEST(SysCtlClock, LockFlagOrderWorksForEveryLockTiming) {
  for (sim::Time lock : {sim::Time{0}, 10 * sim::kMicrosecond, sim::SysCtl::kDefaultPllLockTime}) {
    sim::Board b;
    b.sysctl().set_pll_lock_time(lock);
    int done = 0;
    b.start([&] {
      SysCtlClockSet(0x01C002C0);
      ++done;
      SysCtlClockSet(0x03C002C0);  // again, with the flag left set by the first lock
      ++done;
      SysCtlClockSet(0x01C002C0);
      ++done;
    });
    b.run_for(10 * sim::kMillisecond);
    EXPECT_EQ(done, 3) << "lock time " << lock;
    EXPECT_EQ(b.sysctl().system_clock_hz(), 50000000u);
    EXPECT_TRUE(b.violations().empty()) << "lock time " << lock << "\n" << b.violations().summary();
  }
}

// The two wrong orders the set-up avoids, to show the model tells them apart.
TEST(SysCtlClock, WrongLockFlagHandlingIsCaught) {
  {
    // Clearing the flag after the power-up write loses a lock that came with that write.
    sim::Board b;
    b.sysctl().set_pll_lock_time(0);
    bool returned = false;
    b.start([&] {
      HWREG(kRcc) = 0x078E3AC0 & ~(1u << 22);
      HWREG(kRcc) = (HWREG(kRcc) & ~((1u << 13) | (1u << 12)));
      HWREG(kMisc) = kPllLock;
      while ((HWREG(kRis) & kPllLock) == 0) {
      }
      returned = true;
    });
    b.run_for(10 * sim::kMillisecond);
    EXPECT_FALSE(returned);
  }
  {
    // Not clearing a stale flag leaves the bypass before the new lock.
    sim::Board b;
    b.start([&] {
      SysCtlClockSet(0x01C002C0);
      std::uint32_t rcc = HWREG(kRcc) | (1u << 11) | (1u << 13);
      HWREG(kRcc) = rcc;                           // bypass, power down
      HWREG(kRcc) = rcc & ~(1u << 13);             // power up: a new lock is due
      while ((HWREG(kRis) & kPllLock) == 0) {      // stale: passes at once
      }
      HWREG(kRcc) = rcc & ~((1u << 13) | (1u << 11));
    });
    b.run_for(10 * sim::kMillisecond);
    ASSERT_EQ(b.violations().count(), 1u);
    EXPECT_NE(b.violations().all()[0].what.find("not locked"), std::string::npos);
  }
}

TEST(SysCtlClock, ClockGetFollowsRcc) {
  struct Case {
    std::uint32_t config;
    std::uint32_t hz;
  };
  const Case cases[] = {
      {0x01C002C0, 50000000},  // PLL / 4
      {0x03C002C0, 25000000},  // PLL / 8
      {0x07C00380, 12500000},  // PLL / 16, 8 MHz crystal
      {0x00002AC0, 6000000},   // bypass: the 6 MHz crystal, PLL off
      {0x01C02AC0, 1500000},   // bypass, crystal / 4
      {0x00002B80, 8000000},   // bypass, 8 MHz crystal
      {0x00002AD0, 15000000},  // bypass, internal oscillator
      {0x00002AE0, 3750000},   // bypass, internal oscillator / 4
  };
  for (const Case &c : cases) {
    sim::Board b;
    std::uint32_t hz = 0;
    b.start([&] {
      SysCtlClockSet(c.config);
      hz = SysCtlClockGet();
    });
    b.run_for(5 * sim::kMillisecond);
    EXPECT_EQ(hz, c.hz) << std::hex << c.config;
    EXPECT_EQ(b.sysctl().system_clock_hz(), c.hz) << std::hex << c.config;
    EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
  }
  // Straight out of reset, before any set-up: the crystal.
  sim::Board b;
  std::uint32_t hz = 0;
  b.start([&] { hz = SysCtlClockGet(); });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(hz, 6000000u);
}

TEST(SysCtlDelay, ThreeCyclesPerCount) {
  sim::Board b;
  sim::Time d1 = 0, d1700 = 0;
  b.start([&] {
    SysCtlClockSet(0x01C002C0);
    sim::Time t = b.now();
    SysCtlDelay(1);
    d1 = b.now() - t;
    t = b.now();
    SysCtlDelay(1700);
    d1700 = b.now() - t;
  });
  b.run_for(5 * sim::kMillisecond);
  EXPECT_EQ(d1, 3 * 20 * sim::kNanosecond);
  EXPECT_EQ(d1700, 5100 * 20 * sim::kNanosecond);
}

TEST(SysCtlPeripheral, PresenceFromCapabilityRegisters) {
  struct Case {
    std::uint32_t id;
    tBoolean present;
  };
  const Case cases[] = {
      {SYSCTL_PERIPH_UART0, 1}, {SYSCTL_PERIPH_UART1, 1}, {SYSCTL_PERIPH_UART2, 0}, {SYSCTL_PERIPH_I2C0, 1},
      {SYSCTL_PERIPH_TIMER0, 1}, {SYSCTL_PERIPH_ADC, 1},  {SYSCTL_PERIPH_GPIOA, 1}, {SYSCTL_PERIPH_GPIOE, 1},
      {0x20000020, 0},  // GPIO F
      {0x10080000, 0},  // Timer 3
      {0x10000005, 0},  // UART0 and UART2 together: not all there
      {0x30000001, 0},  // no such selector
      {0x10000000, 0},  // empty mask
  };
  sim::Board b;
  tBoolean got[std::size(cases)] = {};
  bool done = false;
  b.start([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) got[i] = SysCtlPeripheralPresent(cases[i].id);
    done = true;
  });
  // Reading the same register twice from one place looks like a wait loop to the simulated
  // processor, which then idles to the end of the run: give it a few runs.
  for (int i = 0; i < 100 && !done; ++i) b.run_for(sim::kMillisecond);
  ASSERT_TRUE(done);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].present) << std::hex << cases[i].id;
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(SysCtlPeripheral, EnableSetsOnlyItsGatingBit) {
  sim::Board b;
  b.start([] {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_ADC);
    SysCtlPeripheralEnable(0x30000001);  // no such selector: nothing changes
    HWREG(0x40007400) = 0;               // port D is clocked: no bus fault
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(b.sysctl().rcgc(0), 0x00010000u);
  EXPECT_EQ(b.sysctl().rcgc(1), 0x00001001u);
  EXPECT_EQ(b.sysctl().rcgc(2), 0x0000000Au);
  EXPECT_FALSE(b.stop().stopped);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(SysCtlModel, IdentificationAndInterrupt) {
  for (auto panel : {sim::SysCtl::Panel::kOsram, sim::SysCtl::Panel::kRit}) {
    sim::Board b;
    b.set_panel_variant(panel);
    std::uint32_t did1 = 0;
    b.start([&] {
      did1 = HWREG(kSysCtl + 0x004);
      HWREG(kImc) = kPllLock;
      SysCtlClockSet(0x01C002C0);
    });
    b.run_for(5 * sim::kMillisecond);
    EXPECT_EQ((did1 >> 12) & 1u, panel == sim::SysCtl::Panel::kRit ? 1u : 0u);
    EXPECT_EQ(did1 & ~(1u << 12), 0x0032000Eu);
    EXPECT_TRUE(b.nvic().line(28));  // PLL lock with its mask set
    b.sysctl().write(0x058, kPllLock);
    EXPECT_FALSE(b.nvic().line(28));
    EXPECT_EQ(b.sysctl().ris(), 0u);
  }
}

}  // namespace
