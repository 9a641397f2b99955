// The Cortex-M3 core's system control block and exception model, on a small image of its own
// (tests/arm/system.s): each scenario logs what the architecture says it sees, and the test
// compares the log. Then SysTick as a function of time, on the NVIC alone.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cores_fixture.h"
#include "firmware_fixture.h"
#include "sim/intc/nvic.h"

namespace {

using sim::Time;

#ifdef LINECAM_ARM_SYSTEM_IMAGE
constexpr const char *kImage = LINECAM_ARM_SYSTEM_IMAGE;
#else
constexpr const char *kImage = nullptr;
#endif

constexpr std::uint32_t kScenario = 0x20000000, kArg = 0x20000004, kResets = 0x20000008, kFlag = 0x20000010;
constexpr std::uint32_t kArg2 = 0x20000014, kArg3 = 0x20000018;
constexpr std::uint32_t kLog = 0x20000100;
constexpr std::uint32_t kDone = 0xFF;

enum Scenario : std::uint32_t {
  kResetValues, kByteAccess, kSvcPendSv, kPrigroup, kPsp, kUnprivileged, kFault, kSysResetReq, kVtor, kBitBand,
  kDwt, kSysTick, kFaultmask, kNmi, kLate, kSramCode, kDwtSleep, kIdleTick
};

struct ImageRun {
  std::unique_ptr<sim::Board> board;
  sim::ArmCore *core = nullptr;
  std::vector<std::uint32_t> log() const {
    std::vector<std::uint32_t> out;
    std::uint32_t n = core->peek(kLog, 4);
    for (std::uint32_t i = 1; i <= n && i < 64; ++i) out.push_back(core->peek(kLog + 4 * i, 4));
    return out;
  }
};

ImageRun start(Scenario s, std::uint32_t arg = 0, std::uint32_t arg2 = 0, std::uint32_t arg3 = 0) {
  ImageRun r;
  r.board = std::make_unique<sim::Board>(sim::BoardConfig{sim::CoreKind::kArm, kImage, nullptr});
  r.core = &static_cast<sim::ArmCore &>(r.board->core());
  r.core->poke(kScenario, s, 4);
  r.core->poke(kArg, arg, 4);
  r.core->poke(kArg2, arg2, 4);
  r.core->poke(kArg3, arg3, 4);
  r.core->poke(kResets, 0, 4);
  r.core->poke(kFlag, 0, 4);
  r.board->power_on();
  return r;
}

class ArmSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kImage == nullptr) GTEST_SKIP() << "no ARM binutils: the test image was not built";
  }
};

struct LogCase {
  const char *name;
  Scenario scenario;
  std::uint32_t arg;
  std::vector<std::uint32_t> log;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class ArmSystemLog : public ArmSystem, public ::testing::WithParamInterface<LogCase> {};

// Each scenario runs to its end with the log the architecture gives, and no violation.
TEST_P(ArmSystemLog, LogsWhatTheArchitectureSays) {
  const LogCase &c = GetParam();
  ImageRun r = start(c.scenario, c.arg);
  r.board->run_for(5 * sim::kMillisecond);
  EXPECT_EQ(r.log(), c.log) << r.board->stop().reason;
  EXPECT_FALSE(r.board->stop().stopped) << r.board->stop().reason;
  EXPECT_EQ(r.core->nesting(), 0);
  EXPECT_NO_VIOLATIONS(*r.board);
}

constexpr std::uint32_t kPspTop = 0x20000A00, kStackTop = 0x20001000;

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ArmSystemLog,
    ::testing::Values(
        // CPUID, ICSR, VTOR, AIRCR, SCR, CCR (r1p1: STKALIGN clear), SHPR1-3, SHCSR, CFSR, HFSR,
        // STCTRL (CLKSOURCE reads 1), STRELOAD, STCALIB (no reference clock), DEMCR, CONTROL, FAULTMASK
        LogCase{"ResetValues", kResetValues, 0,
                {0x411FC231u, 0, 0, 0xFA050000u, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0x80000000u, 0, 0, 0, kDone}},
        // a byte store sets one priority field (three bits kept); SHPR bytes and halfwords
        LogCase{"ByteAndHalfwordAccess", kByteAccess, 0,
                {0xE060A040u, 0x60, 0xC0A00000u, 0x60000000u, 0xC0A0, kDone}},
        // SVCall sees its number; PendSV, pended in it at a lower priority, is tail-chained
        // after it (ICSR: PENDSVSET, VECTPENDING 14, RETTOBASE, VECTACTIVE 11)
        LogCase{"SvcThenPendSv", kSvcPendSv, 0, {11, 42, 0x1000E80Bu, 0x1F, 14, 0x77, kDone}},
        // PRIGROUP 0: 0x40 preempts 0x60; PRIGROUP 5 (group bits 7:6): both group 1, no preemption
        LogCase{"Prigroup0Preempts", kPrigroup, 0, {0xFA050000u, 0x10, 0x20, 0x21, 0x11, kDone}},
        LogCase{"Prigroup5SameGroupWaits", kPrigroup, 5, {0xFA050500u, 0x10, 0x11, 0x20, 0x21, kDone}},
        LogCase{"Prigroup7NoPreemption", kPrigroup, 7, {0xFA050700u, 0x10, 0x11, 0x20, 0x21, kDone}},
        // thread mode on PSP: EXC_RETURN 0xFFFFFFFD, the frame on the process stack (no padding
        // with STKALIGN clear), back on PSP with CONTROL.SPSEL; MSP untouched
        LogCase{"ProcessStack", kPsp, 0,
                {kPspTop, 0x30, 0xFFFFFFFDu, kPspTop - 32, 0x31, kPspTop, 2, kStackTop, kDone}},
        // the table in SRAM through VTOR: IRQ0's entry there is irq1
        LogCase{"VectorTableInSram", kVtor, 0, {0x20000400u, 0x20, 0x21, kDone}},
        // bit 3 set and bit 7 cleared through the SRAM alias; RCGC2 bit 0 set through the
        // peripheral alias, bit 1 read as 0
        LogCase{"BitBandAliases", kBitBand, 0, {0x89, 0x09, 1, 1, 0, kDone}},
        // RELOAD 999: the current value cleared by the write; each handler entry reads
        // COUNTFLAG set (and clears it), the third disables SysTick
        LogCase{"SysTickInterrupts", kSysTick, 999, {0, 0x10007, 0x10007, 0x10007, 4, kDone}},
        LogCase{"FaultmaskHoldsInterrupts", kFaultmask, 0, {1, 0x10, 0x11, 2, kDone}},
        LogCase{"NmiThroughPrimask", kNmi, 0, {2, 3, kDone}},
        LogCase{"CodeInSram", kSramCode, 0, {0x5A0, kDone}}),
    [](const auto &p) { return std::string(p.param.name); });

struct FaultCase {
  const char *name;
  std::uint32_t which;   // fault_table's entry
  std::uint32_t shcsr;   // the enables
  std::uint32_t ccr;
  const char *site;      // the symbol of the stacked PC (nullptr: `pc` instead)
  std::uint32_t pc;
  std::uint32_t ipsr, cfsr, hfsr, mmfar, bfar;
  const char *reason;    // part of the stop's reason
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class ArmSystemFault : public ArmSystem, public ::testing::WithParamInterface<FaultCase> {};

constexpr std::uint32_t kMemEna = 1u << 16, kBusEna = 1u << 17, kUsgEna = 1u << 18;

// Each fault: the handler it reaches (or the hard fault it escalates to, FORCED), the status
// bits it sets, the address kept, and the stacked PC.
TEST_P(ArmSystemFault, SetsItsStatusBits) {
  const FaultCase &c = GetParam();
  ImageRun r = start(kFault, c.which, c.shcsr, c.ccr);
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(r.board->stop().stopped);
  EXPECT_EQ(r.board->stop().handler, "fault");
  EXPECT_NE(r.board->stop().reason.find(c.reason), std::string::npos) << r.board->stop().reason;
  const std::uint32_t pc = c.site != nullptr ? r.core->address_of(c.site) : c.pc;
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{c.ipsr, c.cfsr, c.hfsr, c.mmfar, c.bfar, pc}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ArmSystemFault,
    ::testing::Values(
        FaultCase{"UndefinedToUsageFault", 0, kUsgEna, 0, "undefined_site", 0, 6, 1u << 16, 0, 0, 0, "undefined"},
        FaultCase{"UndefinedEscalates", 0, 0, 0, "undefined_site", 0, 3, 1u << 16, 1u << 30, 0, 0, "undefined"},
        // the fault comes at the even target, not at the BX
        FaultCase{"BranchToEvenAddress", 1, kUsgEna, 0, "even_target", 0, 6, 1u << 17, 0, 0, 0, "Thumb bit"},
        FaultCase{"UnmappedRead", 2, kBusEna, 0, "unmapped_site", 0, 5, (1u << 9) | (1u << 15), 0, 0, 0x30000004u,
                  "nothing is mapped"},
        FaultCase{"UnmappedReadEscalates", 2, kUsgEna | kMemEna, 0, "unmapped_site", 0, 3, (1u << 9) | (1u << 15),
                  1u << 30, 0, 0x30000004u, "nothing is mapped"},
        // the system region is execute-never: MemManage IACCVIOL, no address kept
        FaultCase{"ExecuteInSystemRegion", 3, kMemEna, 0, nullptr, 0xE0000000u, 4, 1u << 0, 0, 0, 0,
                  "execute never"},
        // CCR's traps: UDIV by zero (DIV_0_TRP, bit 4), an unaligned LDR (UNALIGN_TRP, bit 3)
        FaultCase{"DivideByZeroTrap", 7, kUsgEna, 1u << 4, "div0_site", 0, 6, 1u << 25, 0, 0, 0, "by zero"},
        FaultCase{"UnalignedTrap", 8, kUsgEna, 1u << 3, "unaligned_site", 0, 6, 1u << 24, 0, 0, 0, "unaligned"},
        // at the handler's own priority (0, as UsageFault's) the fault cannot preempt: escalated
        FaultCase{"BadExcReturnEscalates", 5, kUsgEna, 0, "bad_return_site", 0, 3, 1u << 18, 1u << 30, 0, 0,
                  "exception return"}),
    [](const auto &p) { return std::string(p.param.name); });

// Without CCR's traps the same division gives 0 and the unaligned load is made.
TEST_F(ArmSystem, WithoutTheTrapsNothingFaults) {
  ImageRun div = start(kFault, 7, kUsgEna, 0);
  div.board->run_for(sim::kMillisecond);
  EXPECT_EQ(div.log(), (std::vector<std::uint32_t>{0, kDone}));
  ImageRun unaligned = start(kFault, 8, kUsgEna, 0);
  unaligned.board->run_for(sim::kMillisecond);
  EXPECT_EQ(unaligned.log(), (std::vector<std::uint32_t>{0x55, kDone}));
  EXPECT_FALSE(unaligned.board->stop().stopped);
}

// SVC with PRIMASK set cannot be taken: a forced hard fault, returning after the SVC.
TEST_F(ArmSystem, MaskedSvcEscalatesToHardFault) {
  ImageRun r = start(kFault, 4);
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(r.board->stop().stopped);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{3, 0, 1u << 30, 0, 0, r.core->address_of("svc_site") + 2}));
}

// A fault in the hard fault handler: lockup, the processor stops there.
TEST_F(ArmSystem, FaultInTheHardFaultHandlerLocksUp) {
  ImageRun r = start(kFault, 6);
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(r.board->stop().stopped);
  EXPECT_NE(r.board->stop().reason.find("lockup"), std::string::npos) << r.board->stop().reason;
  EXPECT_TRUE(r.log().empty());
}

// Unprivileged thread mode: MSR PRIMASK is ignored (and reads 0), CONTROL reads nPRIV, and a
// load from the system control block is a precise bus fault with its address.
TEST_F(ArmSystem, UnprivilegedAccessToTheScbFaults) {
  ImageRun r = start(kUnprivileged);
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(r.board->stop().stopped);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0, 1, 5, (1u << 9) | (1u << 15), 0, 0, 0xE000ED00u,
                                                 r.core->address_of("unpriv_site")}));
  EXPECT_EQ(r.core->primask(), 0u);
}

// SYSRESETREQ (with the key; without it the write is ignored) resets the board: the image
// starts again, its SRAM as it was.
TEST_F(ArmSystem, SysResetReqResetsTheBoard) {
  ImageRun r = start(kSysResetReq);
  r.board->run_for(sim::kMillisecond);
  EXPECT_EQ(r.core->peek(kResets, 4), 2u);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{2, kDone}));
  EXPECT_FALSE(r.board->stop().stopped);
  EXPECT_NO_VIOLATIONS(*r.board);
}

// CYCCNT counts the cycles between two reads exactly, once DEMCR.TRCENA and CYCCNTENA are set.
TEST_F(ArmSystem, CycleCounterCountsCycles) {
  ImageRun r = start(kDwt);
  Time first = 0, second = 0;
  const std::uint32_t a = r.core->address_of("cyccnt_first"), b = r.core->address_of("cyccnt_second");
  r.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
    if (pc == a) first = r.board->now();
    if (pc == b) second = r.board->now();
  });
  r.board->run_for(sim::kMillisecond);
  ASSERT_GT(second, first);
  const std::uint32_t cycles = static_cast<std::uint32_t>((second - first) / r.board->scheduler().cycle());
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0, cycles, kDone}));
}

// CYCCNT counts the processor clock, which the chip gates while the processor sleeps: across a
// WFI that SysTick ends it counts every cycle awake (the WFI, the exception entry, the
// handler, the return, the reads) and none asleep, from the end of the WFI's cycle to the
// wake-up, where the entry's 12 cycles to the handler's first instruction begin.
TEST_F(ArmSystem, CycleCounterStandsStillInSleep) {
  ImageRun r = start(kDwtSleep, 4999);
  Time first = 0, wfi = 0, second = 0, handler = 0;
  const std::uint32_t a = r.core->address_of("sleep_first"), w = r.core->address_of("sleep_wfi");
  const std::uint32_t b = r.core->address_of("sleep_second"), h = r.core->address_of("systick");
  r.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
    const Time now = r.board->now();
    if (pc == a) first = now;
    if (pc == w) wfi = now;
    if (pc == b) second = now;
    if (pc == h && handler == 0) handler = now;
  });
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(first < wfi && wfi < handler && handler < second);
  const Time cycle = r.board->scheduler().cycle();
  const Time asleep = handler - 12 * cycle - (wfi + cycle);
  ASSERT_GT(asleep, 4000 * cycle) << "the sleep is most of SysTick's period";
  const std::vector<std::uint32_t> log = r.log();
  ASSERT_GE(log.size(), 2u);  // the handler's read of CTRL, then the difference
  EXPECT_EQ(log[1], static_cast<std::uint32_t>((second - first - asleep) / cycle));
  EXPECT_NO_VIOLATIONS(*r.board);
}

// A fault while the exception frame is stacked is a derived exception, not a lockup: an SVC
// from a thread whose process stack lies where nothing is mapped sets STKERR and enters the
// BusFault when it is enabled and above SVCall, else the hard fault (FORCED). (The handler's
// own read of the stacked PC then faults, which ends the run: only its first five words count.)
struct StackingCase {
  const char *name;
  std::uint32_t shcsr;
  std::uint32_t ipsr, hfsr;
};

void PrintTo(const StackingCase &c, std::ostream *os) { *os << c.name; }

class ArmSystemStacking : public ArmSystem, public ::testing::WithParamInterface<StackingCase> {};

TEST_P(ArmSystemStacking, StackingErrorIsADerivedException) {
  const StackingCase &c = GetParam();
  ImageRun r = start(kFault, 9, c.shcsr);
  r.board->run_for(sim::kMillisecond);
  const std::vector<std::uint32_t> log = r.log();
  ASSERT_GE(log.size(), 5u) << "the fault handler was not entered: " << r.board->stop().reason;
  constexpr std::uint32_t kStkerr = 1u << 12;
  EXPECT_EQ(std::vector<std::uint32_t>(log.begin(), log.begin() + 5), (std::vector<std::uint32_t>{c.ipsr, kStkerr, c.hfsr, 0, 0}));
  ASSERT_FALSE(r.board->violations().empty());
  EXPECT_NE(r.board->violations().all()[0].what.find("stacking error entering exception 11"), std::string::npos)
      << r.board->violations().summary();
}

INSTANTIATE_TEST_SUITE_P(Stacking, ArmSystemStacking,
                         ::testing::Values(StackingCase{"BusFault", kBusEna, 5, 0},
                                           StackingCase{"Escalated", 0, 3, 1u << 30}),
                         [](const auto &p) { return std::string(p.param.name); });

// SysTick's interrupt every RELOAD + 1 cycles of the core clock.
TEST_F(ArmSystem, SysTickPeriodIsReloadPlusOne) {
  ImageRun r = start(kSysTick, 999);
  std::vector<Time> entries;
  const std::uint32_t handler = r.core->address_of("systick");
  r.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
    if (pc == handler) entries.push_back(r.board->now());
  });
  r.board->run_for(sim::kMillisecond);
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ((entries[i] - entries[i - 1]) / r.board->scheduler().cycle(), 1000u) << "tick " << i;
  }
}

// The idle shortcuts against executing every pass: a thread in a branch to itself or in a
// poll loop while SysTick interrupts it three times, under each reading of the cycle rules.
// The shortcut skips the passes before each wrap and executes the one the wrap falls in, so
// every handler entry is at the picosecond where executing the loop puts it (the instruction
// boundary after the wrap), and the instruction count and the log are the same.
struct IdleCase {
  const char *name;
  std::uint32_t poll;  // 0: a branch to itself; 1: a loop polling a word of SRAM
  sim::cycles::Reading reading;
};
void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class ArmSystemIdle : public ArmSystem, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ArmSystemIdle, ShortcutLandsWhereExecutingTheLoopDoes) {
  const IdleCase &c = GetParam();
  struct Result {
    std::vector<Time> entries;
    std::uint64_t instructions = 0;
    std::vector<std::uint32_t> log;
  };
  auto run = [&c](bool shortcuts) {
    ImageRun r = start(kIdleTick, 996, c.poll);
    r.core->set_timing(c.reading);
    r.core->set_shortcuts(shortcuts);
    Result res;
    const std::uint32_t handler = r.core->address_of("systick");
    r.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
      if (pc == handler) res.entries.push_back(r.board->now());
    });
    r.board->run_for(sim::kMillisecond);
    res.instructions = r.core->instructions();
    res.log = r.log();
    EXPECT_TRUE(r.board->violations().empty()) << r.board->violations().summary();
    return res;
  };
  const Result skipped = run(true), executed = run(false);
  ASSERT_EQ(executed.entries.size(), 3u);
  EXPECT_EQ(skipped.entries, executed.entries);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_EQ(skipped.log, executed.log);
}

using sim::cycles::Reading;
INSTANTIATE_TEST_SUITE_P(Loops, ArmSystemIdle,
                         ::testing::Values(IdleCase{"BranchToItselfBest", 0, Reading::kBest},
                                           IdleCase{"BranchToItselfTypical", 0, Reading::kTypical},
                                           IdleCase{"BranchToItselfWorst", 0, Reading::kWorst},
                                           IdleCase{"PollLoopBest", 1, Reading::kBest},
                                           IdleCase{"PollLoopTypical", 1, Reading::kTypical},
                                           IdleCase{"PollLoopWorst", 1, Reading::kWorst}),
                         [](const auto &p) { return std::string(p.param.name); });

// Late arrival: IRQ1 (more urgent) pended while IRQ2's frame is being pushed is taken first,
// on the same frame and at the time IRQ2's handler would have started; IRQ2 follows it.
TEST_F(ArmSystem, LateArrivalTakesTheMoreUrgent) {
  Time irq2_start = 0;
  {
    ImageRun probe = start(kLate);
    const std::uint32_t irq2 = probe.core->address_of("irq2");
    probe.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
      if (pc == irq2 && irq2_start == 0) irq2_start = probe.board->now();
    });
    probe.board->run_for(sim::kMillisecond);
    ASSERT_GT(irq2_start, 0u);
  }
  ImageRun r = start(kLate);
  const Time cycle = r.board->scheduler().cycle();
  r.board->at(irq2_start - 6 * cycle, [&r] { r.board->nvic().write(0x200, 1u << 1); });
  Time irq1_start = 0;
  const std::uint32_t irq1 = r.core->address_of("irq1");
  r.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
    if (pc == irq1 && irq1_start == 0) irq1_start = r.board->now();
  });
  r.board->run_for(sim::kMillisecond);
  EXPECT_EQ(irq1_start, irq2_start);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0x20, 0x21, 0x30, 0xFFFFFFF9u, 0, 0x31, kDone}));
}

// ---- SysTick on the NVIC alone: the counter as a function of time ----

struct TickCase {
  std::uint64_t cycles;  // after enabling with the current value cleared
  std::uint32_t value;
  bool countflag;
};

// RELOAD 9: the first cycle loads 9, the tenth reaches 0 (COUNTFLAG), the eleventh reloads.
TEST(SysTickModel, CountsDownFromReloadAndSetsCountflag) {
  for (const TickCase &c : {TickCase{0, 0, false}, TickCase{1, 9, false}, TickCase{9, 1, false},
                            TickCase{10, 0, true}, TickCase{11, 9, true}, TickCase{25, 5, true}}) {
    sim::Scheduler sched;
    sim::Nvic nvic;
    nvic.attach(&sched);
    nvic.write(0x014, 9);
    nvic.write(0x018, 123);  // any write clears it
    nvic.write(0x010, 1);    // ENABLE, no interrupt
    sched.advance_to(sched.now() + sched.cycles(c.cycles));
    EXPECT_EQ(nvic.read(0x018), c.value) << c.cycles << " cycles";
    const std::uint32_t ctrl = nvic.read(0x010);
    EXPECT_EQ((ctrl >> 16) & 1u, c.countflag ? 1u : 0u) << c.cycles << " cycles";
    EXPECT_EQ((nvic.read(0x010) >> 16) & 1u, 0u) << "COUNTFLAG cleared by the read";
    EXPECT_FALSE(nvic.takeable(sim::Nvic::kThreadPriority) == sim::exc::kSysTick) << "no TICKINT";
  }
}

// With TICKINT, SysTick becomes pending at each 1 -> 0 step, not before; a write to the
// current value restarts the count; RELOAD is 24 bits.
TEST(SysTickModel, InterruptAtEachWrap) {
  sim::Scheduler sched;
  sim::Nvic nvic;
  nvic.attach(&sched);
  nvic.write(0x014, 0xFF000063u);
  EXPECT_EQ(nvic.read(0x014), 0x63u);
  nvic.write(0x018, 0);
  nvic.write(0x010, 3);
  sched.advance_to(sched.now() + sched.cycles(99));
  EXPECT_EQ(nvic.takeable(sim::Nvic::kThreadPriority), 0);
  sched.advance_to(sched.now() + sched.cycles(1));
  EXPECT_EQ(nvic.takeable(sim::Nvic::kThreadPriority), sim::exc::kSysTick);
  EXPECT_EQ(nvic.read(0xD04) & (1u << 26), 1u << 26) << "ICSR.PENDSTSET";
  nvic.write(0xD04, 1u << 25);  // PENDSTCLR
  EXPECT_EQ(nvic.takeable(sim::Nvic::kThreadPriority), 0);
  sched.advance_to(sched.now() + sched.cycles(50));
  nvic.write(0x018, 7);  // restart: 100 more cycles to the next wrap
  sched.advance_to(sched.now() + sched.cycles(99));
  EXPECT_EQ(nvic.takeable(sim::Nvic::kThreadPriority), 0);
  sched.advance_to(sched.now() + sched.cycles(1));
  EXPECT_EQ(nvic.takeable(sim::Nvic::kThreadPriority), sim::exc::kSysTick);
}

}  // namespace
