// The simulator's core: event order, time and cycle costs, wait-loop fast-forward, interrupt
// nesting and PRIMASK, level-sensitive lines, faults, and reset.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "app/camera.h"
#include "core_fixture.h"
#include "platform/cpu.h"
#include "platform/sysctl.h"
#include "sim/board/board.h"

namespace {

using sim::Time;

#define EXPECT_CLEAN(b) EXPECT_TRUE((b).violations().empty()) << (b).violations().summary()

// ---- the event scheduler ----

struct Arm {
  int event;  // index into the case's events, which are created in index order
  Time at;
};

struct OrderCase {
  const char *name;
  std::vector<Arm> arms;      // in the order they are made
  std::vector<int> disarms;   // then these
  Time advance_to;
  std::string fired;          // "event@time ..." in firing order
};
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class SchedulerOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SchedulerOrder, FiresDueEventsAtTheirTimesTiesInCreationOrder) {
  const OrderCase &c = GetParam();
  sim::Scheduler s;
  std::string fired;
  std::vector<std::unique_ptr<sim::Event>> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(std::make_unique<sim::Event>(s, std::to_string(i), [&s, &fired, i] {
      fired += std::to_string(i) + "@" + std::to_string(s.now()) + " ";
    }));
  }
  for (const Arm &a : c.arms) events[static_cast<std::size_t>(a.event)]->arm(a.at);
  for (int d : c.disarms) events[static_cast<std::size_t>(d)]->disarm();
  s.advance_to(c.advance_to);
  EXPECT_EQ(fired, c.fired);
  EXPECT_EQ(s.now(), c.advance_to);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerOrder,
    ::testing::Values(OrderCase{"TimeOrder", {{2, 30}, {0, 10}, {1, 20}}, {}, 100, "0@10 1@20 2@30 "},
                      OrderCase{"TieByCreationNotArmOrder", {{3, 10}, {1, 10}, {2, 10}, {0, 10}}, {}, 10,
                                "0@10 1@10 2@10 3@10 "},
                      OrderCase{"RearmMovesAnEvent", {{0, 10}, {1, 20}, {0, 30}}, {}, 100, "1@20 0@30 "},
                      OrderCase{"RearmEarlierBeatsATie", {{1, 50}, {2, 40}, {1, 40}}, {}, 100, "1@40 2@40 "},
                      OrderCase{"DisarmTheEarliest", {{0, 10}, {1, 20}, {2, 5}}, {2, 0}, 100, "1@20 "},
                      OrderCase{"NotYetDue", {{0, 10}, {1, 200}}, {}, 100, "0@10 "}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Scheduler, AnEventMayRearmItselfOrOthersWhileFiring) {
  sim::Scheduler s;
  std::vector<Time> ticks;
  std::unique_ptr<sim::Event> other;
  sim::Event tick(s, "tick", [&] {
    ticks.push_back(s.now());
    if (ticks.size() < 4) tick.arm_in(7);
    other->arm(0);  // in the past: fires now, after this one
  });
  int others = 0;
  other = std::make_unique<sim::Event>(s, "other", [&] { ++others; });
  tick.arm(3);
  s.advance_to(100);
  EXPECT_EQ(ticks, (std::vector<Time>{3, 10, 17, 24}));
  EXPECT_EQ(others, 4);
  EXPECT_FALSE(tick.armed());
}

TEST(Scheduler, ClockListenersHearEveryChangeOfPeriod) {
  struct Recorder : sim::ClockListener {
    std::vector<std::pair<Time, Time>> changes;
    void clock_changed(Time o, Time n) override { changes.emplace_back(o, n); }
  } rec;
  sim::Scheduler s;
  s.add_clock_listener(&rec);
  Time six = s.cycle();
  s.set_cycle(20000);
  s.set_cycle(20000);  // no change, no call
  s.set_cycle(six);
  EXPECT_EQ(rec.changes, (std::vector<std::pair<Time, Time>>{{six, 20000}, {20000, six}}));
}

// A wait stops at the deadline of the device it polls and at seen changes, never at another
// device's unseen deadline, and the reference configuration (every deadline an event) stops
// it at the same times. Then a deadline passed is done once, as of its time, either way.
class WaitStops : public ::testing::TestWithParam<bool> {};

TEST_P(WaitStops, OnlyThePolledDevicesDeadlineAndSeenChanges) {
  struct Stub : sim::Device {
    std::vector<Time> changes;
    sim::Deadline end;
    Stub(sim::Scheduler &s, const char *name)
        : Device(name), end(s, *this, name, [](void *self, Time at) { static_cast<Stub *>(self)->changes.push_back(at); },
                            this) {}
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
    void reset() override {}
  };
  sim::Scheduler s;
  Stub adc(s, "adc"), i2c(s, "i2c");
  sim::Event other(s, "other", [] {});
  s.set_deadlines_as_events(GetParam());
  other.arm(300);
  adc.end.set(200, false);
  i2c.end.set(100, false);
  EXPECT_EQ(s.next_stop(adc), 200u);
  EXPECT_EQ(s.next_stop(i2c), 100u);
  EXPECT_EQ(s.next_seen(), 300u) << "a wait on memory goes past both";
  EXPECT_EQ(s.next_stop(150, i2c), 300u) << "from a read after the deadline: none between";
  i2c.end.show();  // its end now raises a line: every wait stops there
  EXPECT_EQ(s.next_stop(adc), 100u);
  EXPECT_EQ(s.next_seen(), 100u);
  s.advance_to(250);
  EXPECT_EQ(i2c.changes, std::vector<Time>{100});
  // An unseen deadline waits for a look; its event (the reference configuration) fires.
  EXPECT_EQ(adc.changes, GetParam() ? std::vector<Time>{200} : std::vector<Time>{});
  adc.end.settle();
  EXPECT_EQ(adc.changes, std::vector<Time>{200});
  EXPECT_FALSE(adc.end.pending());
  s.advance_to(400);
  EXPECT_EQ(adc.changes, std::vector<Time>{200}) << "done once";
}

INSTANTIATE_TEST_SUITE_P(Configurations, WaitStops, ::testing::Values(false, true),
                         [](const auto &p) { return std::string(p.param ? "deadlines_as_events" : "deadlines"); });

// ---- time, cycle costs, hand-off ----

// Each bus access costs three system-clock cycles, each variable access two; the clock is the
// one RCC selects at that moment.
TEST(SimTime, AccessesCostCyclesOfTheCurrentClock) {
  sim::Board b;
  Time bus6 = 0, mem6 = 0, bus50 = 0, mem50 = 0;
  static Volatile<std::uint32_t> var;
  auto measure = [&b](Time &bus, Time &mem) {
    Time t = b.now();
    for (int i = 0; i < 100; ++i) GPIO_PORTC5 = 0;
    bus = b.now() - t;
    t = b.now();
    for (int i = 0; i < 100; ++i) var = static_cast<std::uint32_t>(i);
    mem = b.now() - t;
  };
  b.start([&] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    measure(bus6, mem6);
    fixture::clock_50mhz();
    measure(bus50, mem50);
  });
  b.run_for(10 * sim::kMillisecond);
  EXPECT_EQ(bus6, 100 * 3 * 166667u);
  EXPECT_EQ(mem6, 100 * 2 * 166667u);
  EXPECT_EQ(bus50, 100 * 3 * 20000u);
  EXPECT_EQ(mem50, 100 * 2 * 20000u);
  EXPECT_EQ(b.sysctl().system_clock_hz(), 50000000u);
  EXPECT_CLEAN(b);
}

// Every access counts once, whichever path it takes: 100 pin writes, 100 pin reads, 50
// variable writes and 50 reads of a local, at 6 MHz, at 50 MHz, with accesses that cost no
// time, and at 50 MHz again.
class AccessCount : public ::testing::TestWithParam<bool> {};

TEST_P(AccessCount, EachBlockOfAccessesCountsExactlyAcrossClockAndCostChanges) {
  sim::Board b;
  b.set_fast_paths(GetParam());
  static Volatile<std::uint32_t> var;
  std::vector<std::uint64_t> counts;
  std::vector<Time> durations;
  auto block = [&b, &counts, &durations] {
    VolatileLocal<std::uint32_t> local;
    std::uint32_t sum = 0;
    std::uint64_t a = b.cpu().accesses();
    Time t = b.now();
    for (std::uint32_t i = 0; i < 100; ++i) {
      GPIO_PORTC5 = (i & 1u) << 5;
      sum += GPIO_PORTC5;  // alternate values, never a wait
    }
    for (std::uint32_t i = 0; i < 50; ++i) var = i;
    for (std::uint32_t i = 0; i < 50; ++i) sum += local;
    durations.push_back(b.now() - t);
    counts.push_back(b.cpu().accesses() - a);
    (void)sum;
  };
  b.start([&] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    GPIO_PORTC_DIR_R = 0x20;
    GPIO_PORTC_DEN_R = 0x20;
    block();
    fixture::clock_50mhz();
    block();
    sim::CpuCosts costs = b.cpu().costs();
    sim::CpuCosts free = costs;
    free.bus_access = 0;
    b.cpu().set_costs(free);
    block();
    b.cpu().set_costs(costs);
    block();
  });
  b.run_for(10 * sim::kMillisecond);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{300, 300, 300, 300}));
  EXPECT_EQ(durations, (std::vector<Time>{200 * 3 * 166667u + 100 * 2 * 166667u, 200 * 3 * 20000u + 100 * 2 * 20000u,
                                         100 * 2 * 20000u, 200 * 3 * 20000u + 100 * 2 * 20000u}));
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Paths, AccessCount, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Quiet" : "General"; });

// run_for hands the processor a limit and gets it back there, whatever it is doing; scripted
// actions run at their own times.
TEST(SimTime, RunStopsAtTheLimitAndActionsRunOnTime) {
  enum Doing { kIdle, kPolling, kBusy };
  for (Doing doing : {kIdle, kPolling, kBusy}) {
    sim::Board b;
    Time action_at = 0;
    b.at(1234 * sim::kMicrosecond, [&] { action_at = b.now(); });
    b.start([doing] {
      SYSCTL_RCGC0_R |= SYSCTL_RCGC0_ADC;
      if (doing == kIdle) return;
      for (;;) {
        // Polling: a stable register, fast-forwarded. Busy: the FIFO, read for real each time.
        std::uint32_t v = doing == kPolling ? static_cast<std::uint32_t>(ADC0_RIS_R)
                                            : static_cast<std::uint32_t>(ADC0_SSFIFO3_R);
        (void)v;
      }
    });
    for (Time t : {sim::kMillisecond, 2 * sim::kMillisecond, 2 * sim::kMillisecond + 1}) {
      b.run_until(t);
      EXPECT_GE(b.now(), t) << doing;
      EXPECT_LT(b.now(), t + sim::kMicrosecond) << doing;  // one access at 6 MHz is 0.5 us
    }
    EXPECT_EQ(action_at, 1234 * sim::kMicrosecond) << doing;
    std::uint64_t reads = b.cpu().accesses();
    if (doing == kBusy) {
      EXPECT_GT(reads, 3000u);
    } else if (doing == kPolling) {
      EXPECT_LT(reads, 20u);
    }
    EXPECT_CLEAN(b);
  }
}

// ---- wait-loop fast-forward ----

// A loop polling a register that changes at an event jumps to that event: it ends at once
// with the time-out, after a handful of reads. A loop on a variable that a handler changes
// does the same.
TEST(WaitLoop, PollingJumpsToTheEventThatEndsIt) {
  sim::Board b;
  static Volatile<std::int32_t> flag;
  b.cpu().override_vector(16 + 7, [] { flag = 1; });
  Time timed_out = 0, register_loop_end = 0, variable_loop_end = 0;
  std::uint64_t register_reads = 0, variable_reads = 0;
  b.at(15 * sim::kMillisecond, [&b] { b.nvic().set_line(7, true); });
  b.at(15 * sim::kMillisecond + 1, [&b] { b.nvic().set_line(7, false); });
  b.start([&] {
    SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
    TIMER0_CFG_R = TIMER_CFG_16_BIT;
    TIMER0_TAMR_R = 1;           // one-shot
    TIMER0_TAILR_R = 59999;      // 10 ms at 6 MHz
    TIMER0_CTL_R = TIMER_CTL_TAEN;
    timed_out = b.timer(0).next_timeout(0);
    std::uint64_t a = b.cpu().accesses();
    while ((HWREG(0x4003001C) & 1u) == 0) {  // TIMER0_RIS
    }
    register_loop_end = b.now();
    register_reads = b.cpu().accesses() - a;
    NVIC_EN0_R = 1u << 7;
    flag = 0;
    a = b.cpu().accesses();
    while (flag == 0) {
    }
    variable_loop_end = b.now();
    variable_reads = b.cpu().accesses() - a;
  });
  b.run_for(20 * sim::kMillisecond);
  ASSERT_GT(variable_loop_end, 0u);
  EXPECT_GE(register_loop_end, timed_out);
  EXPECT_LT(register_loop_end - timed_out, sim::kMicrosecond);
  EXPECT_LE(register_reads, 4u);
  EXPECT_GE(variable_loop_end, 15 * sim::kMillisecond);  // the handler ran at 15 ms
  EXPECT_LT(variable_loop_end, 15 * sim::kMillisecond + 10 * sim::kMicrosecond);
  EXPECT_LE(variable_reads, 4u);
  EXPECT_CLEAN(b);
}

// A poll whose loop also writes is no wait: each pass makes its write. Here a pin write or a
// variable write in the body, until a one-shot time-out 1 ms on: every pass of read and write
// takes its time, so the passes fill the millisecond.
TEST(WaitLoop, ALoopThatAlsoWritesRunsEveryPass) {
  for (bool pin : {true, false}) {
    sim::Board b;
    static Volatile<std::uint32_t> var;
    std::uint32_t passes = 0;
    Time start = 0, end = 0;
    b.start([&] {
      SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
      SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
      TIMER0_CFG_R = TIMER_CFG_16_BIT;
      TIMER0_TAMR_R = 1;      // one-shot
      TIMER0_TAILR_R = 5999;  // 1 ms at 6 MHz
      start = b.now();
      TIMER0_CTL_R = TIMER_CTL_TAEN;
      while ((HWREG(0x4003001C) & 1u) == 0) {  // TIMER0_RIS
        if (pin) {
          GPIO_PORTC5 = 0;
        } else {
          var = 0;
        }
        ++passes;
      }
      end = b.now();
    });
    b.run_for(5 * sim::kMillisecond);
    const Time pass = (pin ? 6 : 5) * 166667u;
    EXPECT_GE(end - start, sim::kMillisecond) << pin;
    EXPECT_NEAR(static_cast<double>(passes), static_cast<double>(sim::kMillisecond / pass), 2.0) << pin;
    EXPECT_CLEAN(b);
  }
}

// A register whose read has an effect is read for real every time, and once, even when the
// same value comes back: draining the result FIFO is not a wait loop, and each read of equal
// results pops one of them.
TEST(WaitLoop, ReadsWithAnEffectAreNeverSkipped) {
  sim::Board b;
  b.set_knob(512);
  Time elapsed = 0;
  std::size_t left = 0;
  int reads = 0;
  std::uint32_t underflow = 1;
  b.start([&] {
    SYSCTL_RCGC0_R |= SYSCTL_RCGC0_ADC;
    Time t = b.now();
    for (int i = 0; i < 1000; ++i) {
      std::uint32_t v = ADC0_SSFIFO3_R;  // empty: the same value again and again
      (void)v;
    }
    elapsed = b.now() - t;
    HWREG(0x40038018) = 0xF;          // USTAT: clear the underflows above
    HWREG(0x40038040) = 0;            // SSMUX0: the knob on all eight steps
    HWREG(0x40038044) = 0x60000000;   // SSCTL0: END and IE on step 7
    ADC_ACTSS_R = 1;
    ADC0_PSSI_R = 1;
    while ((ADC0_RIS_R & 1u) == 0) {
    }
    while (b.adc().fifo_level(0) > 4) {  // a loop the compiler cannot unroll: one read site
      std::uint32_t v = HWREG(0x40038048);  // SSFIFO0: eight equal results
      (void)v;
      ++reads;
    }
    left = b.adc().fifo_level(0);
    underflow = HWREG(0x40038018);
  });
  b.run_for(10 * sim::kMillisecond);
  EXPECT_EQ(elapsed, 1000 * 3 * 166667u);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(left, 4u);
  EXPECT_EQ(underflow, 0u);
  EXPECT_CLEAN(b);
}

// ---- interrupts: priority, nesting, PRIMASK ----

// Three interrupts whose lines nothing else drives (SSI, PWM 0 and 1: not modelled), with
// handlers of the test's own.
constexpr std::array<int, 3> kIrq = {7, 10, 11};

struct NestCase {
  const char *name;
  std::array<int, 3> prio;               // of kIrq[0..2]
  std::vector<int> thread_pends;         // indexes into kIrq, pended with PRIMASK set, then unmasked
  std::array<std::vector<int>, 3> pends;  // what each handler pends on entry
  bool handler0_masks;                   // handler 0 pends with PRIMASK set, unmasking after
  std::string trace;
  int depth;                             // deepest nesting of handlers
};
void PrintTo(const NestCase &c, std::ostream *os) { *os << c.name; }

class Nesting : public ::testing::TestWithParam<NestCase> {};

TEST_P(Nesting, PreemptionFollowsPriorityAndPrimask) {
  const NestCase &c = GetParam();
  sim::Board b;
  std::string trace;
  int max_nesting = 0;
  bool priorities_ok = true;
  auto pend = [](int i) { HWREG(0xE000E200) = 1u << kIrq[static_cast<std::size_t>(i)]; };
  for (int i = 0; i < 3; ++i) {
    b.cpu().override_vector(16 + static_cast<std::size_t>(kIrq[static_cast<std::size_t>(i)]), [&, i] {
      trace += "+" + std::to_string(i) + " ";
      max_nesting = std::max(max_nesting, b.cpu().nesting());
      priorities_ok = priorities_ok && b.cpu().execution_priority() == c.prio[static_cast<std::size_t>(i)];
      bool mask = i == 0 && c.handler0_masks;
      if (mask) DisableInterrupts();
      for (int p : c.pends[static_cast<std::size_t>(i)]) pend(p);
      GPIO_PORTC5 = 0;  // an instruction boundary after the pends
      if (mask) {
        trace += "unmask ";
        EnableInterrupts();
      }
      trace += "-" + std::to_string(i) + " ";
    });
  }
  b.start([&] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    for (int i = 0; i < 3; ++i) {
      int irq = kIrq[static_cast<std::size_t>(i)];
      std::uint32_t reg = 0xE000E400u + 4u * static_cast<std::uint32_t>(irq / 4);
      int shift = 8 * (irq % 4) + 5;
      HWREG(reg) = (HWREG(reg) & ~(0x7u << shift)) | (static_cast<std::uint32_t>(c.prio[static_cast<std::size_t>(i)]) << shift);
      NVIC_EN0_R = 1u << irq;
    }
    DisableInterrupts();
    for (int p : c.thread_pends) pend(p);
    trace += "unmask ";
    EnableInterrupts();
    trace += "thread";
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(trace, c.trace);
  EXPECT_TRUE(priorities_ok) << "execution priority inside a handler is the handler's own";
  EXPECT_EQ(max_nesting, c.depth);
  EXPECT_EQ(b.cpu().nesting(), 0);
  EXPECT_EQ(b.cpu().execution_priority(), sim::Nvic::kThreadPriority);
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Nesting,
    ::testing::Values(
        NestCase{"MoreUrgentPreempts", {3, 2, 7}, {0}, {{{1}, {}, {}}}, false, "unmask +0 +1 -1 -0 thread", 2},
        NestCase{"EqualWaitsForReturn", {3, 3, 7}, {0}, {{{1}, {}, {}}}, false, "unmask +0 -0 +1 -1 thread", 1},
        NestCase{"LessUrgentWaits", {2, 3, 7}, {0}, {{{1}, {}, {}}}, false, "unmask +0 -0 +1 -1 thread", 1},
        NestCase{"ThreeLevelsDeep", {3, 2, 1}, {0}, {{{1}, {2}, {}}}, false, "unmask +0 +1 +2 -2 -1 -0 thread", 3},
        NestCase{"UnmaskTakesMostUrgentFirst", {3, 1, 2}, {0, 1, 2}, {}, false,
                 "unmask +1 -1 +2 -2 +0 -0 thread", 1},
        NestCase{"SamePriorityLowerNumberFirst", {3, 3, 3}, {2, 1, 0}, {}, false,
                 "unmask +0 -0 +1 -1 +2 -2 thread", 1},
        NestCase{"PrimaskHoldsOffEvenTheMostUrgent", {3, 0, 7}, {0}, {{{1}, {}, {}}}, true,
                 "unmask +0 unmask +1 -1 -0 thread", 2}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- level-sensitive lines ----

struct LevelCase {
  const char *name;
  int lower_on_run;   // the handler lowers the line on this run (0: never touches it)
  bool pulse_in_run1;  // the first run lowers and raises the line again, then lowers it
  bool unpend_while_high;  // thread: raise the line masked, clear pending, then lower it
  int runs;
};
void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class LevelLines : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelLines, PendingFollowsTheLine) {
  const LevelCase c = GetParam();
  sim::Board b;
  int runs = 0;
  bool pending_after_unpend = false;
  b.cpu().override_vector(16 + 7, [&] {
    ++runs;
    if (c.pulse_in_run1 && runs == 1) {
      b.nvic().set_line(7, false);
      b.nvic().set_line(7, true);
      b.nvic().set_line(7, false);
    }
    if (runs == c.lower_on_run) b.nvic().set_line(7, false);
    if (runs > 10) b.nvic().set_line(7, false);  // (a runaway guard)
  });
  b.start([&] {
    NVIC_EN0_R = 1u << 7;
    DisableInterrupts();
    b.nvic().set_line(7, true);
    if (c.unpend_while_high) {
      HWREG(0xE000E280) = 1u << 7;  // clear pending: the line is still high
      pending_after_unpend = b.nvic().pending(7);
      b.nvic().set_line(7, false);
      HWREG(0xE000E280) = 1u << 7;  // now it clears
    }
    EnableInterrupts();
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(runs, c.runs);
  if (c.unpend_while_high) {
    EXPECT_TRUE(pending_after_unpend);
  }
  EXPECT_FALSE(b.nvic().pending(7));
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, LevelLines,
                         ::testing::Values(LevelCase{"HandlerClearsTheSourceAtOnce", 1, false, false, 1},
                                           LevelCase{"StillHighAtReturnRunsAgain", 3, false, false, 3},
                                           LevelCase{"PulseWhileActiveRunsAgain", 0, true, false, 2},
                                           LevelCase{"ClearPendingWhileHighHasNoEffect", 0, false, true, 0}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- faults ----

struct FaultCase {
  const char *name;
  void (*run)();          // runs with the readout core set up (readouts every 1 ms)
  const char *handler;
  std::vector<const char *> reason;  // substrings of the stop reason
  bool violation;         // a bus fault is a broken rule; an unserved interrupt is not
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

bool g_after_fault = false;

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheDeviceInItsHandlerWithAReport) {
  const FaultCase &c = GetParam();
  sim::Board b;
  fixture::numbered_frames(b);
  int entries = 0;
  g_after_fault = false;
  b.start([&] {
    ++entries;
    fixture::camera_core(1, 50000);
    while (Ready < 1) {
    }
    c.run();
    g_after_fault = true;
  });
  b.run_for(10 * sim::kMillisecond);
  const sim::Stop &stop = b.stop();
  ASSERT_TRUE(stop.stopped);
  EXPECT_EQ(stop.handler, c.handler);
  for (const char *part : c.reason) EXPECT_NE(stop.reason.find(part), std::string::npos) << stop.reason;
  EXPECT_FALSE(g_after_fault) << "code after the fault ran";
  if (c.violation) {
    ASSERT_EQ(b.violations().count(), 1u) << b.violations().summary();
    EXPECT_EQ(b.violations().all()[0].at, stop.at);
    EXPECT_EQ(b.violations().all()[0].source, "CPU");
  } else {
    EXPECT_CLEAN(b);
  }
  // For good: the peripherals run on, the processor takes no more interrupts.
  std::uint64_t frames = b.sensor().frames(), timeouts = b.timer(0).timeouts(0);
  b.run_for(10 * sim::kMillisecond);
  EXPECT_EQ(b.sensor().frames(), frames);
  EXPECT_GE(b.timer(0).timeouts(0), timeouts + 9);
  // Only a reset brings it back.
  b.reset();
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(entries, 2);
  EXPECT_FALSE(b.stop().stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"UnclockedPeripheralAtThreadLevel",
                  [] { HWREG(0x4000C018) = 0; },  // UART0, clock off
                  "HardFault_Handler",
                  {"bus fault", "write of 0x4000C018", "UART0", "not clocked", "at thread level"},
                  true},
        FaultCase{"UnclockedPeripheralInTheReadout",
                  [] {
                    SYSCTL_RCGC2_R &= ~SYSCTL_RCGC2_GPIOC;  // the next readout's pin write faults
                    for (;;) {
                      std::uint32_t v = ADC0_RIS_R;  // wait for it
                      (void)v;
                    }
                  },
                  "HardFault_Handler",
                  {"GPIO port C", "not clocked", "in the handler of interrupt 19"},
                  true},
        FaultCase{"NoPeripheralThere",
                  [] {
                    std::uint32_t v = HWREG(0x40010000);
                    (void)v;
                  },
                  "HardFault_Handler", {"read of 0x40010000", "no peripheral"}, true},
        FaultCase{"UnalignedRegister",
                  [] {
                    std::uint32_t v = HWREG(0x40006402);
                    (void)v;
                  },
                  "HardFault_Handler", {"unaligned"}, true},
        FaultCase{"InterruptWithoutHandler",
                  [] {
                    NVIC_EN0_R = 1u << 5;  // UART0: the default handler
                    HWREG(0xE000E200) = 1u << 5;
                    GPIO_PORTC5 = 0;
                  },
                  "IntDefaultHandler", {"interrupt 5", "vector word 21"}, false}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- reset ----

struct Snapshot {
  std::int16_t ready = 0;
  std::uint16_t initial = 0, sleep = 0;
  std::array<unsigned char, 6> text{};
  int nonzero_pixels = -1;
  std::uint32_t primask = 1;
  int nesting = -1;
};

Snapshot snapshot(sim::Board &b) {
  Snapshot s;
  s.ready = Ready.peek();
  s.initial = InitialWait.peek();
  s.sleep = SleepWait.peek();
  for (std::size_t i = 0; i < 6; ++i) s.text[i] = ExposureString[i];
  s.nonzero_pixels = 0;
  for (int i = 0; i < PIXELS; ++i) s.nonzero_pixels += ADCbuffer[i].peek() != 0 ? 1 : 0;
  s.primask = b.cpu().primask();
  s.nesting = b.cpu().nesting();
  return s;
}

// A reset while the processor is deep in the readout (priority 2) that preempted a priority-3
// handler: every firmware variable is back at its reset value when the program starts again,
// no handler is active, and the restarted system works.
TEST(Reset, RestoresEveryVariableEvenFromDeepInsideAHandler) {
  sim::Board b;
  fixture::numbered_frames(b);
  std::vector<Snapshot> at_entry;
  // A priority-3 handler that keeps running until the readout preempts it.
  b.cpu().override_vector(16 + 7, [] {
    for (;;) GPIO_PORTC5 = 0;
  });
  b.start([&] {
    at_entry.push_back(snapshot(b));
    fixture::camera_core(1, 50000);
    InitialWait = 5;
    SleepWait = 7;
    ExposureString[0] = 'x';
    ExposureString[5] = 'y';
    while (Ready < 1) {
    }
    HWREG(0xE000E404) = 0x60u << 24;  // IRQ 7 at priority 3
    NVIC_EN0_R = 1u << 7;
    HWREG(0xE000E200) = 1u << 7;
    for (;;) {
      std::uint32_t v = ADC0_RIS_R;
      (void)v;
    }
  });
  // Into the middle of a readout.
  Time end = b.now() + 20 * sim::kMillisecond;
  while (!(b.cpu().nesting() == 2 && b.sensor().clocks_in_frame() > 50 && b.sensor().clocks_in_frame() < 100) &&
         b.now() < end) {
    b.run_for(3 * sim::kMicrosecond);
  }
  ASSERT_EQ(b.cpu().nesting(), 2) << "not inside the readout";
  ASSERT_EQ(b.cpu().execution_priority(), 2);
  Snapshot before = snapshot(b);
  EXPECT_EQ(before.ready, 1);
  EXPECT_EQ(before.initial, 5);
  EXPECT_GT(before.nonzero_pixels, 0);

  b.reset();
  EXPECT_EQ(b.cpu().nesting(), 0);
  EXPECT_FALSE(b.nvic().active(19));
  EXPECT_FALSE(b.nvic().active(7));
  b.run_for(10 * sim::kMillisecond);
  ASSERT_EQ(at_entry.size(), 2u);
  const Snapshot &s = at_entry[1];
  EXPECT_EQ(s.ready, -1);
  EXPECT_EQ(s.initial, 100);
  EXPECT_EQ(s.sleep, 3000);
  EXPECT_EQ(s.text, (std::array<unsigned char, 6>{}));
  EXPECT_EQ(s.nonzero_pixels, 0);
  EXPECT_EQ(s.primask, 0u);
  EXPECT_EQ(s.nesting, 0);
  // The second run reaches the same place: readouts again, the priority-3 handler preempted.
  EXPECT_EQ(Ready.peek(), 1);
  EXPECT_EQ(b.cpu().nesting() >= 1, true);
  EXPECT_CLEAN(b);
}

}  // namespace

// ---- the system exceptions a native firmware can use ----

// SysTick's interrupt runs the SysTick vector every RELOAD + 1 cycles; PendSV set in ICSR from
// it runs the PendSV vector after it (lower priority by SHPR3).
TEST(HostCoreSystem, SysTickAndPendSvRunTheirHandlers) {
  sim::Board b;
  static Volatile<std::int32_t> ticks, pendsv;  // the firmware's (read by it only)
  static std::vector<Time> at;
  static int seen_ticks = 0, seen_pendsv = 0;
  at.clear();
  b.cpu().override_vector(15, [&b] {
    ticks = ticks + 1;
    at.push_back(b.now());
    if (ticks == 3) HWREG(0xE000ED04) = 1u << 28;  // PENDSVSET
  });
  b.cpu().override_vector(14, [] { pendsv = pendsv + 1; });
  b.start([] {
    ticks = 0;
    pendsv = 0;
    HWREG(0xE000ED20) = 0x40E00000u;  // SHPR3: SysTick 2, PendSV 7
    HWREG(0xE000E014) = 5999;         // 1 ms at the 6 MHz reset clock
    HWREG(0xE000E018) = 0;
    HWREG(0xE000E010) = 7;
    while (ticks < 5) {
    }
    HWREG(0xE000E010) = 0;
    seen_ticks = ticks;
    seen_pendsv = pendsv;
  });
  b.run_for(20 * sim::kMillisecond);
  EXPECT_EQ(seen_ticks, 5);
  EXPECT_EQ(seen_pendsv, 1);
  ASSERT_EQ(at.size(), 5u);
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_EQ((at[i] - at[i - 1]) / b.scheduler().cycle(), 6000u) << "tick " << i;
  }
  EXPECT_CLEAN(b);
}

// AIRCR.SYSRESETREQ (with its key) resets the board: the program starts again.
TEST(HostCoreSystem, SysResetReqRestartsTheProgram) {
  sim::Board b;
  static int starts = 0;
  starts = 0;
  b.start([] {
    ++starts;
    if (starts == 1) HWREG(0xE000ED0C) = 0x05FA0004u;
    for (;;) SysCtlDelay(1000);
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(starts, 2);
  EXPECT_FALSE(b.stop().stopped);
}
