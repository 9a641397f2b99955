// Timer 0 model (two 16-bit halves, periodic and one-shot, prescaler, flags, loads written while
// running) and the firmware's Timer0A_Init / Timer0B_Init.
#include <gtest/gtest.h>

#include <functional>

#include "firmware_fixture.h"

namespace {

using sim::Time;

// The firmware's HWREG takes this base plus an offset; the model's own read and write in the tests
// below take the offset alone.
constexpr std::uint32_t kTimer0 = 0x40030000;
constexpr std::uint32_t kCtl = 0x0C, kImr = 0x18, kIcr = 0x24, kTailr = 0x28, kTbilr = 0x2C, kTapr = 0x38,
                        kTbpr = 0x3C;

// Timer 0 clocked, 16-bit configuration, half `half` periodic with the given prescale and load,
// and started; returns the time of the enabling write.
Time start_half(sim::Board &b, int half, std::uint32_t pr, std::uint32_t ilr, std::uint32_t mode = 2) {
  // Only the chosen half's mode, prescale and load are written. Both halves share CFG, CTL and the
  // clock gate.
  Time t0 = 0;
  fwtest::run_entry(b, [&] {
    // The clock gate comes first, because the timer's registers can't be used until the peripheral
    // is clocked.
    SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
    TIMER0_CFG_R = TIMER_CFG_16_BIT;
    HWREG(kTimer0 + (half == 0 ? 0x04 : 0x08)) = mode;
    HWREG(kTimer0 + (half == 0 ? kTapr : kTbpr)) = pr;
    HWREG(kTimer0 + (half == 0 ? kTailr : kTbilr)) = ilr;
    // The enable comes last, so the first period already runs with the new mode, prescale and
    // load. OR-ing the bit in leaves the other half's enable as it is.
    TIMER0_CTL_R |= half == 0 ? TIMER_CTL_TAEN : TIMER_CTL_TBEN;
    // Read inside the entry, straight after the enabling write: the callers add whole periods to
    // this time and compare to the picosecond.
    t0 = b.now();
  });
  return t0;
}

// At each of the next `n` time-outs due after now, one picosecond before and exactly at it:
// the half has timed out `base` times plus once for every k >= 0 with first + k x period
// already reached.
void expect_timeouts_at(sim::Board &b, int half, Time first, Time period, int n, std::uint64_t base = 0) {
  Time now = b.now();
  // Index of the first time-out still ahead. With now at first + 2.5 periods it is 2 + 1 = 3; with
  // now exactly at first it is 1, since that time-out has already counted. Before first it must be
  // 0, which the division would not give. The period must not be zero.
  std::uint64_t k0 = now < first ? 0 : (now - first) / period + 1;
  for (std::uint64_t k = k0; k < k0 + static_cast<std::uint64_t>(n); ++k) {
    Time due = first + k * period;
    // The due time is later than now for each k from k0 on, so stopping one picosecond before it
    // never asks the board to go back in time.
    b.run_until(due - 1);
    EXPECT_EQ(b.timer(0).timeouts(half), base + k) << "early, time-out " << k + 1;
    b.run_until(due);
    EXPECT_EQ(b.timer(0).timeouts(half), base + k + 1) << "late, time-out " << k + 1;
  }
}

// One half (0 is A, 1 is B) with the raw register values, each one less than the factor it stands
// for in the period.
struct PeriodCase {
  int half;
  std::uint32_t pr, ilr;
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const PeriodCase &c, std::ostream *os) {
  *os << "half " << c.half << ", prescale " << c.pr << ", load " << c.ilr;
}

class TimerPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TimerPeriod, HalfTimesOutEveryPrescalePlusOneTimesLoadPlusOneClocks) {
  const PeriodCase c = GetParam();
  sim::Board b;
  Time t0 = start_half(b, c.half, c.pr, c.ilr);
  // Both registers count down through zero, hence the plus ones: prescale 7 with load 52082 gives
  // 8 x 52083 = 416664 clocks. The cast makes the product 64 bits wide.
  Time period = b.scheduler().cycles(static_cast<std::uint64_t>(c.pr + 1) * (c.ilr + 1));
  expect_timeouts_at(b, c.half, t0 + period, period, 3);
  // 1 - half is the other half, which was never enabled and so must not have counted anything.
  EXPECT_EQ(b.timer(0).timeouts(1 - c.half), 0u);
  EXPECT_NO_VIOLATIONS(b);
}

// The extremes are a period of a single clock (prescale 0, load 0) and the longest one, 256 x
// 65536 = 16777216 clocks.
INSTANTIATE_TEST_SUITE_P(Cases, TimerPeriod,
                         ::testing::Values(PeriodCase{0, 0, 49999}, PeriodCase{0, 7, 52082}, PeriodCase{1, 79, 62499},
                                           PeriodCase{0, 255, 0xFFFF}, PeriodCase{1, 0, 0}, PeriodCase{1, 3, 9}));

TEST(TimerModel, OneShotTimesOutOnceAndStops) {
  sim::Board b;
  // Mode 1 is one-shot. Prescale 1 and load 999 make 2 x 1000 = 2000 clocks.
  Time t0 = start_half(b, 0, 1, 999, 1);
  Time period = b.scheduler().cycles(2000);
  expect_timeouts_at(b, 0, t0 + period, period, 1);
  // Four more periods go by, in which a periodic half would have reached a count of 5.
  b.run_until(t0 + 5 * period);
  EXPECT_EQ(b.timer(0).timeouts(0), 1u);
  EXPECT_FALSE(b.timer(0).running(0));
  // The model takes the enable bit back itself when the one-shot ends; nothing in the test writes
  // CTL after the start.
  EXPECT_EQ(b.timer(0).ctl() & TIMER_CTL_TAEN, 0u);
  EXPECT_NO_VIOLATIONS(b);
}

TEST(TimerModel, RawAndMaskedFlagsDriveTheLinesUntilCleared) {
  sim::Board b;
  b.start([] {
    SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
    TIMER0_CFG_R = TIMER_CFG_16_BIT;
    TIMER0_TAMR_R = TIMER_TAMR_TAMR_PERIOD;
    TIMER0_TBMR_R = TIMER_TBMR_TBMR_PERIOD;
    // With prescale left at 0, A's period is 1000 clocks and B's is 2000.
    TIMER0_TAILR_R = 999;
    TIMER0_TBILR_R = 1999;
    TIMER0_IMR_R = TIMER_IMR_TATOIM;  // only A passed on
    TIMER0_CTL_R = TIMER_CTL_TAEN | TIMER_CTL_TBEN;
  });
  // 2500 clocks take in A's time-outs at 1000 and 2000 and B's at 2000, with 500 clocks to spare
  // before A's next one.
  b.run_for(b.scheduler().cycles(2500));
  sim::Gptm &t = b.timer(0);
  // The raw status has both flags, bit 0 for A and bit 8 for B, although B is masked. The mask
  // only decides what reaches MIS and the interrupt lines, 19 for A and 20 for B.
  EXPECT_EQ(t.ris(), 0x101u);
  EXPECT_EQ(t.read(0x20), 0x001u);  // MIS
  EXPECT_TRUE(b.nvic().line(19));
  EXPECT_FALSE(b.nvic().line(20));

  // ICR clears the flags whose bits are written as one, so A's flag and its line must survive this
  // write.
  t.write(kIcr, 0x100);  // clears B's flag only
  EXPECT_EQ(t.ris(), 0x001u);
  EXPECT_TRUE(b.nvic().line(19));
  t.write(kIcr, 0x001);
  EXPECT_EQ(t.ris(), 0u);
  EXPECT_FALSE(b.nvic().line(19));

  t.write(kImr, TIMER_IMR_TATOIM | TIMER_IMR_TBTOIM);
  b.run_for(b.scheduler().cycles(2000));  // B times out again (and A twice)
  EXPECT_EQ(t.read(0x20), 0x101u);
  EXPECT_TRUE(b.nvic().line(20));
  EXPECT_NO_VIOLATIONS(b);
}

// Writing the load or the prescale of a running half abandons the period in progress and
// counts a whole new one from the write.
struct LoadWriteCase {
  const char *name;
  // The register offset and value handed to the model's write in the middle of a period.
  std::uint32_t offset, value;
  std::uint64_t new_period;  // clocks, with Timer A at prescale 0 / load 9999 before the write
};
void PrintTo(const LoadWriteCase &c, std::ostream *os) { *os << c.name; }

class TimerLoadWrite : public ::testing::TestWithParam<LoadWriteCase> {};

TEST_P(TimerLoadWrite, TakesEffectAtOnceWithAWholeNewPeriod) {
  const LoadWriteCase c = GetParam();
  sim::Board b;
  Time t0 = start_half(b, 0, 0, 9999);
  Time old_period = b.scheduler().cycles(10000);
  // 25000 clocks after the start: two time-outs are over and the third period is half done, so a
  // restart can be told from a period that simply runs on.
  Time write_at = t0 + 2 * old_period + old_period / 2;
  b.at(write_at, [&] { b.timer(0).write(c.offset, c.value); });
  b.run_until(write_at);
  ASSERT_EQ(b.timer(0).timeouts(0), 2u);
  Time period = b.scheduler().cycles(c.new_period);
  // The old third time-out would fall at 30000 clocks. A new period of 20000 ends at 45000, so the
  // count must still be 2 at 30000. The shorter load's 3000 ends at 28000, before that point, so
  // there the check would see a rightful third time-out and is left out.
  if (write_at + period > t0 + 3 * old_period) {
    b.run_until(t0 + 3 * old_period);
    EXPECT_EQ(b.timer(0).timeouts(0), 2u) << "the abandoned period still timed out";
  }
  // The base of 2 stands for the time-outs before the write; the new series is counted from the
  // write itself.
  expect_timeouts_at(b, 0, write_at + period, period, 2, 2);
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerLoadWrite,
                         ::testing::Values(LoadWriteCase{"LongerLoad", kTailr, 19999, 20000},
                                           LoadWriteCase{"ShorterLoad", kTailr, 2999, 3000},
                                           LoadWriteCase{"Prescale", kTapr, 1, 20000}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(TimerModel, SettingUpHalfBLeavesRunningHalfAAlone) {
  sim::Board b;
  Time t0 = start_half(b, 0, 0, 9999);
  Time period = b.scheduler().cycles(10000);
  // Half B is set up midway through A's second period, register by register, while A keeps
  // running.
  b.at(t0 + period + period / 2, [&] {
    sim::Gptm &t = b.timer(0);
    // CTL is shared, so B's bit is changed by read-modify-write; a plain write of B's bit would
    // stop A.
    t.write(kCtl, t.ctl() & ~TIMER_CTL_TBEN);
    // CFG belongs to both halves. Writing the value it already holds is allowed while A runs; a
    // different value would be reported.
    t.write(0x00, TIMER_CFG_16_BIT);
    t.write(0x08, TIMER_TBMR_TBMR_PERIOD);
    t.write(kTbpr, 79);
    t.write(kTbilr, 62499);
    t.write(kImr, t.imr() | TIMER_IMR_TBTOIM);
    // Only B's flag bit is written, since a one in A's position would drop a pending time-out of
    // A.
    t.write(kIcr, TIMER_ICR_TBTOCINT);
    t.write(kCtl, t.ctl() | TIMER_CTL_TBEN);
  });
  // The four time-outs span the set-up: the first comes before it, the other three must stay on
  // the grid that began at t0.
  expect_timeouts_at(b, 0, t0 + period, period, 4);
  EXPECT_EQ(b.timer(0).ris() & 0x1u, 0x1u) << "Timer A's flag was cleared by Timer B's set-up";
  EXPECT_TRUE(b.timer(0).running(1));
  EXPECT_NO_VIOLATIONS(b);
}

// The configuration of a running timer: a change is reported, the same value again is not.
struct ConfigWriteCase {
  const char *name;
  // Half A runs in periodic mode 2 when this value is written to this offset.
  std::uint32_t offset, value;
  const char *report;  // nullptr: nothing to report
};
void PrintTo(const ConfigWriteCase &c, std::ostream *os) { *os << c.name; }

class TimerConfigWhileRunning : public ::testing::TestWithParam<ConfigWriteCase> {};

TEST_P(TimerConfigWhileRunning, ChangeIsReported) {
  const ConfigWriteCase c = GetParam();
  sim::Board b;
  Time t0 = start_half(b, 0, 0, 9999);
  Time half_period = b.scheduler().cycles(5000);
  b.at(t0 + half_period, [&] { b.timer(0).write(c.offset, c.value); });
  // Stops one picosecond before A's first time-out, so the write is the only event under test
  // since the start.
  b.run_until(t0 + 2 * half_period - 1);
  if (c.report == nullptr) {
    EXPECT_NO_VIOLATIONS(b);
    return;
  }
  EXPECT_TRUE(fwtest::one_violation(b, "Timer0", c.report));
}

// Mode 2 is what start_half already wrote to TAMR, so it is no change. Half B's mode may change
// because B itself is stopped, even though A is running.
INSTANTIATE_TEST_SUITE_P(Cases, TimerConfigWhileRunning,
                         ::testing::Values(ConfigWriteCase{"SameCfg", 0x00, TIMER_CFG_16_BIT, nullptr},
                                           ConfigWriteCase{"SameTamr", 0x04, 2, nullptr},
                                           ConfigWriteCase{"StoppedHalfBMode", 0x08, 1, nullptr},
                                           ConfigWriteCase{"Cfg32Bit", 0x00, 0, "CFG changed to 0 while the timer runs"},
                                           ConfigWriteCase{"TamrOneShot", 0x04, 1, "TAMR changed to 1 while the timer runs"}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(TimerModel, ModesItDoesNotModelAreReported) {
  sim::Board b;
  // Any violation will do here; the wording of the report is not fixed by this test.
  start_half(b, 0, 0, 99, 3);  // capture
  EXPECT_FALSE(b.violations().empty());
}

// ---- Timer0A_Init / Timer0B_Init ----

struct InitCase {
  const char *name;
  int half;
  // Factors as the firmware's callers give them, not register values: the routines must program
  // each less one, so 8 and 52083 become 7 and 0xCB72 (52082).
  std::uint32_t divider, clocks;
  std::uint32_t pr, ilr;  // expected registers
};
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class Timer0Init : public ::testing::TestWithParam<InitCase> {};

TEST_P(Timer0Init, ProgramsAPeriodicHalf) {
  const InitCase c = GetParam();
  sim::Board b;
  Time returned = 0, before = 0, first = 0;
  fwtest::run_entry(b, [&] {
    // The clock is set before the timer starts, because the expected period below is counted in 50
    // MHz cycles.
    SysCtlClockSet(0x01C002C0);
    before = b.now();
    if (c.half == 0) {
      Timer0A_Init(c.divider, c.clocks, 2);
    } else {
      Timer0B_Init(c.divider, c.clocks, 3);
    }
    returned = b.now();
    // Taken from the model while still inside the entry, since the exact moment of the enabling
    // write within the routine isn't known to the test.
    first = b.timer(0).next_timeout(c.half);
    DisableInterrupts();  // keep the handlers off: the flags are watched directly
  });
  sim::Gptm &t = b.timer(0);
  EXPECT_EQ(t.cfg(), TIMER_CFG_16_BIT);
  EXPECT_EQ(t.read(c.half == 0 ? 0x04 : 0x08), 0x2u);
  EXPECT_EQ(t.pr(c.half), c.pr);
  EXPECT_EQ(t.ilr(c.half), c.ilr);
  std::uint32_t bit = c.half == 0 ? 0x1u : 0x100u;
  EXPECT_EQ(t.ctl() & bit, bit);
  EXPECT_EQ(t.imr() & bit, bit);

  Time period = fwtest::cycles_at_50mhz(static_cast<std::uint64_t>(c.divider) * c.clocks);
  // The enabling write lies somewhere between before and returned, so the first time-out must lie
  // between those two times plus one period. The later time-outs are then checked exactly from
  // first.
  EXPECT_GE(first, before + period);
  EXPECT_LE(first, returned + period);
  expect_timeouts_at(b, c.half, first, period, 3);
  EXPECT_NO_VIOLATIONS(b);
}

// The readout case gives 8 x 52083 = 416664 cycles, about 8.33 ms at 50 MHz. LargestA uses the
// greatest factors the 8-bit prescale and 16-bit load can hold.
INSTANTIATE_TEST_SUITE_P(Cases, Timer0Init,
                         ::testing::Values(InitCase{"Readout120Hz", 0, 8, 52083, 7, 0xCB72},
                                           InitCase{"DisplayTick10Hz", 1, 80, 62500, 79, 0xF423},
                                           InitCase{"LargestA", 0, 256, 65536, 255, 0xFFFF},
                                           InitCase{"ShortB", 1, 2, 100, 1, 99}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Timer0Init, SettingUpTimerBKeepsTimerAOnSchedule) {
  sim::Board b;
  Time a_due = 0, a_due_after = 0;
  fwtest::run_entry(b, [&] {
    SysCtlClockSet(0x01C002C0);
    Timer0A_Init(DIVIDER120HZ, CLOCKS120HZ, 2);
    // A's next due time is read on both sides of B's set-up; a restart of A, or a write to its
    // load or prescale, would move it.
    a_due = b.timer(0).next_timeout(0);
    Timer0B_Init(DIVIDER10HZ, CLOCKS10HZ, 3);
    a_due_after = b.timer(0).next_timeout(0);
    DisableInterrupts();
  });
  EXPECT_EQ(a_due_after, a_due);
  // 416664 is 8 x 52083, the same period as the Readout120Hz case.
  expect_timeouts_at(b, 0, a_due, fwtest::cycles_at_50mhz(416664), 3);
  // Compared as a whole register: both halves enabled and no other control bit set.
  EXPECT_EQ(b.timer(0).ctl(), TIMER_CTL_TAEN | TIMER_CTL_TBEN);
  EXPECT_NO_VIOLATIONS(b);
}

// ---- what the three set-up routines share: priority, enable, interrupt mask ----

struct Routine {
  const char *name;
  // The common signature that lets one test body drive all three routines; the wrappers below fix
  // the divider and clocks.
  void (*call)(std::uint16_t priority);
  int irq;
};

void CallTimer0A(std::uint16_t p) { Timer0A_Init(DIVIDER120HZ, CLOCKS120HZ, p); }
void CallTimer0B(std::uint16_t p) { Timer0B_Init(DIVIDER10HZ, CLOCKS10HZ, p); }
void CallButton(std::uint16_t p) { GPIO_UserbuttonInit(p); }

// The cases below pick entries by index and keep pointers into this table, so its order matters.
const Routine kRoutines[] = {{"Timer0A_Init", CallTimer0A, 19}, {"Timer0B_Init", CallTimer0B, 20},
                             {"GPIO_UserbuttonInit", CallButton, 2}};

struct PriorityCase {
  const Routine *routine;
  std::uint16_t priority;
  // The priority sits in the top three bits of the byte, so priority 3 gives 3 x 32 = 0x60 and 7
  // gives 0xE0.
  std::uint8_t byte;  // the IRQ's priority byte afterwards
};
void PrintTo(const PriorityCase &c, std::ostream *os) { *os << c.routine->name << ", priority " << c.priority; }

class SetupPriority : public ::testing::TestWithParam<PriorityCase> {};

// Entered with interrupts masked and with every other priority byte and enable bit set: only
// the routine's own byte and bit change, and it returns with interrupts unmasked.
TEST_P(SetupPriority, SetsOwnByteAndEnableOnlyAndEndsUnmasked) {
  const PriorityCase c = GetParam();
  const int irq = c.routine->irq;
  // Four IRQs share one priority word. IRQ 19 is in word 4, at 0xE000E410, in byte 3; IRQ 20 is
  // byte 0 of the next word.
  const std::uint32_t pri_addr = 0xE000E400u + 4u * static_cast<std::uint32_t>(irq / 4);
  // What must remain of the pattern once the routine's own byte is blanked: 0x00A0A0A0 for IRQ 19.
  const std::uint32_t others = 0xA0A0A0A0u & ~(0xFFu << (8 * (irq % 4)));
  // Bits 5, 30 and 0 belong to none of the routines under test (IRQs 2, 19 and 20).
  const std::uint32_t other_enables = (1u << 5) | (1u << 30) | (1u << 0);
  // Starts at 1, so the check for 0 fails unless the value was really read after the call.
  std::uint32_t primask_after = 1;
  sim::Board b;
  fwtest::run_entry(b, [&] {
    SysCtlClockSet(0x01C002C0);
    HWREG(pri_addr) = 0xA0A0A0A0u;
    NVIC_EN0_R = other_enables;
    // Entering masked means that a PRIMASK of 0 afterwards can only come from the routine.
    DisableInterrupts();
    c.routine->call(c.priority);
    primask_after = hostport::get_primask();
    DisableInterrupts();  // no handler runs in this test
  });
  EXPECT_EQ(primask_after, 0u);
  EXPECT_EQ(b.nvic().priority_byte(irq), c.byte);
  // The model's read takes an offset from 0xE000E000, while HWREG above takes the full address.
  EXPECT_EQ(b.nvic().read(pri_addr - 0xE000E000u) & ~(0xFFu << (8 * (irq % 4))), others);
  // For IRQ 19 this is 0x40000021 with bit 19 added, 0x40080021.
  EXPECT_EQ(b.nvic().read(0x100), other_enables | (1u << irq));
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupPriority,
                         ::testing::Values(PriorityCase{&kRoutines[0], 2, 0x40}, PriorityCase{&kRoutines[0], 7, 0xE0},
                                           PriorityCase{&kRoutines[0], 0, 0x00}, PriorityCase{&kRoutines[1], 3, 0x60},
                                           PriorityCase{&kRoutines[1], 7, 0xE0}, PriorityCase{&kRoutines[2], 3, 0x60},
                                           PriorityCase{&kRoutines[2], 7, 0xE0}),
                         [](const auto &p) {
                           // The priority is part of the name because each routine appears more
                           // than once and test names must be unique.
                           return std::string(p.param.routine->name) + "_" + std::to_string(p.param.priority);
                         });

struct RejectCase {
  const Routine *routine;
  std::uint32_t primask;
};
void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.routine->name << ", PRIMASK " << c.primask; }

class SetupRejects : public ::testing::TestWithParam<RejectCase> {};

// A priority of 8 returns before anything is touched: no bus or memory access at all, the
// interrupt mask as it was, the peripheral still unclocked.
TEST_P(SetupRejects, PriorityEightTouchesNothing) {
  const RejectCase c = GetParam();
  std::uint64_t accesses = 0;
  // 9 is no possible PRIMASK value, so a test body that never got this far would show.
  std::uint32_t primask_after = 9;
  sim::Board b;
  fwtest::run_entry(b, [&] {
    if (c.primask != 0) DisableInterrupts();
    // Counted from after the optional masking, so that the difference covers the call alone.
    std::uint64_t before = b.cpu().accesses();
    c.routine->call(8);
    accesses = b.cpu().accesses() - before;
    primask_after = hostport::get_primask();
  });
  EXPECT_EQ(accesses, 0u);
  EXPECT_EQ(primask_after, c.primask);
  // Both clock registers are checked for each routine, whichever one its peripheral uses.
  EXPECT_EQ(b.sysctl().rcgc(1), 0u);
  EXPECT_EQ(b.sysctl().rcgc(2), 0u);
  EXPECT_FALSE(b.nvic().enabled(c.routine->irq));
  EXPECT_NO_VIOLATIONS(b);
}

// Each routine is tried unmasked and masked: a rejecting path that ended by enabling interrupts
// would pass the first and fail the second.
INSTANTIATE_TEST_SUITE_P(Cases, SetupRejects,
                         ::testing::Values(RejectCase{&kRoutines[0], 0}, RejectCase{&kRoutines[0], 1},
                                           RejectCase{&kRoutines[1], 0}, RejectCase{&kRoutines[1], 1},
                                           RejectCase{&kRoutines[2], 0}, RejectCase{&kRoutines[2], 1}),
                         [](const auto &p) {
                           return std::string(p.param.routine->name) + "_primask" +
                                  std::to_string(p.param.primask);
                         });

}  // namespace
