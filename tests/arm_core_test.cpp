// The Cortex-M3 core's own mechanics, on a small image of its own (tests/arm/exceptions.s):
// preemption by priority, tail-chaining, PRIMASK, BASEPRI, the exception frame and EXC_RETURN,
// an interrupt inside an IT block, the hard fault and the stop it ends in, the stack watch, a
// store to flash; and, on the camera's image, that the idle shortcuts are exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cores_fixture.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;

#ifdef LINECAM_ARM_TEST_IMAGE
constexpr const char *kImage = LINECAM_ARM_TEST_IMAGE;
#else
constexpr const char *kImage = nullptr;
#endif

constexpr std::uint32_t kScenario = 0x20000000, kLog = 0x20000100;
constexpr std::uint32_t kDone = 0xFF;

enum Scenario : std::uint32_t {
  kPreempt, kPrimask, kBasepri, kUndefined, kBusFault, kOverflow, kItBlock, kFlashWrite, kSystemRegister,
  kFaultReturns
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

// A board with the test image, the scenario poked into SRAM, powered on (not yet run).
ImageRun start(Scenario s) {
  ImageRun r;
  r.board = std::make_unique<sim::Board>(sim::BoardConfig{sim::CoreKind::kArm, kImage, nullptr});
  r.core = &static_cast<sim::ArmCore &>(r.board->core());
  r.core->poke(kScenario, s, 4);
  r.board->power_on();
  return r;
}

class ArmCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kImage == nullptr) GTEST_SKIP() << "no ARM binutils: the test image was not built";
  }
};

// IRQ0 (priority 2) pends IRQ1 (1), which preempts it at once, and IRQ2 (3), which waits and
// is tail-chained when IRQ0 returns: 6 cycles from IRQ0's return to IRQ2's first instruction
// instead of a 12-cycle return and a 12-cycle entry. IRQ1 sees IPSR 17 and EXC_RETURN 0xFFFFFFF1
// (it interrupted a handler).
TEST_F(ArmCore, PreemptionByPriorityAndTailChaining) {
  ImageRun r = start(kPreempt);
  Time irq0_return = 0, irq2_first = 0;
  const auto irq0 = r.core->image().symbol("irq0");
  ASSERT_TRUE(irq0.has_value());
  const std::uint32_t irq0_bx = irq0->value + irq0->size - 2, irq2 = r.core->address_of("irq2");
  r.core->set_instruction_hook([&](const sim::ArmCore &c, std::uint32_t pc) {
    if (pc == irq0_bx) irq0_return = r.board->now();
    if (pc == irq2 && irq2_first == 0) irq2_first = r.board->now();
    (void)c;
  });
  r.board->run_for(sim::kMillisecond);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0x10, 0x20, 17, 0xFFFFFFF1u, 0x11, 0x30, kDone}));
  ASSERT_GT(irq2_first, irq0_return);
  // BX LR (1) and the tail-chain; the return's pop and refill do not happen.
  EXPECT_EQ((irq2_first - irq0_return) / r.board->scheduler().cycle(), 1 + sim::cycles::Model::kTailChain)
      << "IRQ2 not tail-chained";
  EXPECT_EQ(r.core->nesting(), 0);
  EXPECT_FALSE(r.board->stop().stopped);
  EXPECT_NO_VIOLATIONS(*r.board);
}

// CPSID holds the pended IRQ0 off; CPSIE lets it in before the next instruction.
TEST_F(ArmCore, PrimaskHoldsInterruptsUntilCpsie) {
  ImageRun r = start(kPrimask);
  r.board->run_for(sim::kMillisecond);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{1, 0x10, 0x20, 17, 0xFFFFFFF1u, 0x11, 0x30, 2, kDone}));
  EXPECT_GT(r.core->stats().max_masked_cycles, 0u);
}

// BASEPRI 0x40 (priority 2) keeps IRQ0 (2) pending and lets IRQ1 (1) in, from thread level
// (EXC_RETURN 0xFFFFFFF9); writing 0 lets IRQ0 in.
TEST_F(ArmCore, BasepriMasksItsLevelAndBelow) {
  ImageRun r = start(kBasepri);
  r.board->run_for(sim::kMillisecond);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0x20, 17, 0xFFFFFFF9u, 0x40, 0x10, 0x20, 17, 0xFFFFFFF1u, 0x11, 0x30,
                                                 4, kDone}));
  EXPECT_EQ(r.core->basepri(), 0u);
}

// An interrupt taken inside an IT block, at each of its boundaries: the frame keeps the block's
// state and the return resumes it, although the handler changed the flags.
TEST_F(ArmCore, InterruptInsideAnItBlockResumesIt) {
  const std::uint32_t it = [] {
    ImageRun probe = start(kItBlock);
    return probe.core->address_of("it_site");
  }();
  for (std::uint32_t at : {it + 2, it + 4}) {  // before the first and before the second conditional
    // Where the instruction at `at` starts, from a run without the interrupt.
    Time t = 0;
    {
      ImageRun probe = start(kItBlock);
      probe.core->set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
        if (pc == at && t == 0) t = probe.board->now();
      });
      probe.board->run_for(sim::kMillisecond);
      ASSERT_GT(t, 0u);
    }
    ImageRun r = start(kItBlock);
    r.board->at(t, [&r] { r.board->nvic().write(0x200, 1u << 3); });  // pend IRQ3 (ISPR0)
    std::uint32_t entered_from = 0;
    r.core->set_instruction_hook([&](const sim::ArmCore &c, std::uint32_t pc) {
      if (pc == c.address_of("irq3") && entered_from == 0) entered_from = c.peek(c.reg(13) + 24, 4);
    });
    r.board->run_for(sim::kMillisecond);
    EXPECT_EQ(entered_from, at) << "the interrupt was not taken where the test put it";
    EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0x40, 1, 0, kDone})) << "interrupted before " << std::hex << at;
  }
}

struct FaultCase {
  Scenario scenario;
  const char *site;    // the faulting instruction's symbol
  const char *reason;  // part of the stop's reason
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.site << ": " << c.reason; }

class ArmCoreFault : public ArmCore, public ::testing::WithParamInterface<FaultCase> {};

// The hard fault handler runs with the faulting instruction as its return address, and its
// branch to itself stops the processor: the stop names the handler and the reason, the fault
// is a violation, and linecam-sim's status for it is 4.
TEST_P(ArmCoreFault, HardFaultStopsInItsHandler) {
  const FaultCase &c = GetParam();
  ImageRun r = start(c.scenario);
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(r.board->stop().stopped);
  EXPECT_EQ(r.board->stop().handler, "hard_fault");
  EXPECT_NE(r.board->stop().reason.find(c.reason), std::string::npos) << r.board->stop().reason;
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0xF3, r.core->address_of(c.site)}));
  EXPECT_EQ(r.core->execution_priority(), -1);
  EXPECT_FALSE(r.board->violations().empty());
  const Time stopped_at = r.board->stop().at;
  r.board->run_for(sim::kMillisecond);
  EXPECT_EQ(r.board->stop().at, stopped_at) << "a stopped processor ran on";
}

INSTANTIATE_TEST_SUITE_P(Faults, ArmCoreFault,
                         ::testing::Values(FaultCase{kUndefined, "udf_site", "undefined instruction"},
                                           FaultCase{kBusFault, "bus_site", "bus fault: read at 0x50000000"}),
                         [](const auto &p) { return std::string(p.param.site); });

// The stack pointer going below the stack's base (the image's StackMem) is reported once, with
// the running context; the high-water mark counts from the initial stack pointer.
TEST_F(ArmCore, StackIntoTheStaticDataIsAViolation) {
  ImageRun r = start(kOverflow);
  r.board->run_for(sim::kMillisecond);
  ASSERT_EQ(r.board->violations().count(), 1u) << r.board->violations().summary();
  const std::string what = r.board->violations().all()[0].what;
  EXPECT_NE(what.find("stack overflow"), std::string::npos) << what;
  EXPECT_NE(what.find("deep"), std::string::npos) << what;
  EXPECT_EQ(r.core->stats().stack_high_water, 40u * 20);  // 40 frames of 5 registers
  EXPECT_EQ(r.log(), std::vector<std::uint32_t>{kDone});
}

// A hard fault handler that returns to the faulting instruction: it faults again at once, and
// the processor stops there (one violation, not one per round; status 4, not 3).
TEST_F(ArmCore, FaultHandlerThatReturnsStops) {
  ImageRun r = start(kFaultReturns);
  r.board->run_for(sim::kMillisecond);
  ASSERT_TRUE(r.board->stop().stopped);
  EXPECT_NE(r.board->stop().reason.find("the fault handler returned to the faulting instruction"), std::string::npos)
      << r.board->stop().reason;
  EXPECT_NE(r.board->stop().reason.find("undefined instruction"), std::string::npos) << r.board->stop().reason;
  EXPECT_EQ(r.board->violations().count(), 1u) << r.board->violations().summary();
  const std::uint32_t site = r.core->address_of("udf_again_site");
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{0xF3, site}));
  EXPECT_EQ(r.core->pc(), site);
}

struct RuleCase {
  Scenario scenario;
  const char *what;  // part of the violation
  std::uint32_t logged;
};
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.what; }

class ArmCoreRule : public ArmCore, public ::testing::WithParamInterface<RuleCase> {};

// A store to flash (which stays as it was) and a read of a system register that nothing
// models: each one violation, and the program goes on.
TEST_P(ArmCoreRule, ViolationWithoutFault) {
  const RuleCase &c = GetParam();
  ImageRun r = start(c.scenario);
  const std::uint32_t flash_before = r.core->peek(0x100, 4);
  r.board->run_for(sim::kMillisecond);
  ASSERT_EQ(r.board->violations().count(), 1u) << r.board->violations().summary();
  EXPECT_NE(r.board->violations().all()[0].what.find(c.what), std::string::npos) << r.board->violations().summary();
  EXPECT_EQ(r.core->peek(0x100, 4), flash_before);
  EXPECT_EQ(r.log(), (std::vector<std::uint32_t>{c.logged, kDone}));
  EXPECT_FALSE(r.board->stop().stopped);
}

INSTANTIATE_TEST_SUITE_P(Rules, ArmCoreRule,
                         ::testing::Values(RuleCase{kFlashWrite, "write to flash", 7},
                                           RuleCase{kSystemRegister, "0xe000ed30, a system register that nothing models", 8}),
                         [](const auto &p) { return p.param.scenario == kFlashWrite ? std::string("FlashWrite") : std::string("SystemRegister"); });

// The camera's image with the idle shortcuts and without them (every pass executed): the
// countdown (SysCtlDelay's loop done in one step) and the wait loops (the ADC's and the UART's
// flags, the main loop's, their passes skipped up to the one an event falls in), under each
// reading of the cycle rules. The same instructions and accesses, and the same pin edges and
// serial bytes at the same picoseconds, through the power-up (its delays), readouts, a second
// of display refreshes and a dump.
struct ShortcutCase {
  const char *name;
  sim::cycles::Reading reading;
};
void PrintTo(const ShortcutCase &c, std::ostream *os) { *os << c.name; }

class ArmCoreShortcut : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P(ArmCoreShortcut, SkipEqualsExecutingIt) {
  const ShortcutCase c = GetParam();
  struct Result {
    std::vector<std::pair<Time, int>> edges;
    std::vector<sim::Uart::Byte> sent;
    std::uint64_t instructions = 0, accesses = 0;
  };
  auto run = [&c](bool skip) {
    Result res;
    sim::BoardConfig config{sim::CoreKind::kArm, LINECAM_TARGET_ELF, nullptr};
    config.timing = c.reading;
    sim::Board b(config);
    auto &core = static_cast<sim::ArmCore &>(b.core());
    core.set_shortcuts(skip);
    b.gpio('C').add_listener([&](int pin, bool level) { res.edges.emplace_back(b.now(), pin * 2 + (level ? 1 : 0)); });
    b.power_on();
    b.at(11 * sim::kSecond, [&b] { b.uart(0).type("\r"); });
    b.run_until(11300 * sim::kMillisecond);
    res.sent.assign(b.uart(0).sent().begin(), b.uart(0).sent().end());
    res.instructions = core.instructions();
    res.accesses = core.accesses();
    EXPECT_NO_VIOLATIONS(b);
    EXPECT_FALSE(b.stop().stopped) << b.stop().reason;
    return res;
  };
  const Result skipped = run(true), executed = run(false);
  EXPECT_GT(skipped.sent.size(), 1000u) << "the dumps";
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_EQ(skipped.accesses, executed.accesses);
  ASSERT_EQ(skipped.edges.size(), executed.edges.size());
  for (std::size_t i = 0; i < skipped.edges.size(); ++i) {
    ASSERT_EQ(skipped.edges[i], executed.edges[i]) << "edge " << i;
  }
  ASSERT_EQ(skipped.sent.size(), executed.sent.size());
  for (std::size_t i = 0; i < skipped.sent.size(); ++i) {
    ASSERT_EQ(skipped.sent[i].at, executed.sent[i].at) << "byte " << i;
    ASSERT_EQ(skipped.sent[i].value, executed.sent[i].value) << "byte " << i;
  }
}

using sim::cycles::Reading;
INSTANTIATE_TEST_SUITE_P(Readings, ArmCoreShortcut,
                         ::testing::Values(ShortcutCase{"Best", Reading::kBest},
                                           ShortcutCase{"Typical", Reading::kTypical},
                                           ShortcutCase{"Worst", Reading::kWorst}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
