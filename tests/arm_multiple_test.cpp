// The Cortex-M3 core's interruptible LDM/STM on a small image of its own (tests/arm/multiple.s):
// SysTick's one interrupt swept over every cycle of a run of load and store multiples. Each
// run ends with the registers, the stack pointer and the memory of the run without an
// interrupt; the frames show the continuation (EPSR.ICI) where the architecture allows it and
// a restart where it does not; and the interrupt's latency is the same wherever it arrives,
// since a multiple stops at its next transfer instead of running to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"

namespace {

#ifdef LINECAM_ARM_MULTIPLE_IMAGE
constexpr const char *kImage = LINECAM_ARM_MULTIPLE_IMAGE;
#else
constexpr const char *kImage = nullptr;
#endif

constexpr std::uint32_t kDelay = 0x20000000, kCase = 0x20000004, kResult = 0x20000010, kDst = 0x20000050,
                        kLog = 0x20000090, kT0 = 0x200000A0, kDone = 0x200000A8;

struct Outcome {
  std::array<std::uint32_t, 14> regs{};  // r0-r12, SP
  std::array<std::uint32_t, 16> dst{};
  std::uint32_t stacked_pc = 0, stacked_xpsr = 0, latency = 0;  // latency: handler's CYCCNT - start - DELAY
};

Outcome run(std::uint32_t which, std::uint32_t delay) {
  sim::Board b(sim::BoardConfig{sim::CoreKind::kArm, kImage, nullptr});
  auto &core = static_cast<sim::ArmCore &>(b.core());
  for (std::uint32_t a = kDelay; a < kDone + 4; a += 4) core.poke(a, 0, 4);
  core.poke(kDelay, delay, 4);
  core.poke(kCase, which, 4);
  b.power_on();
  b.run_for(sim::kMillisecond / 10);
  EXPECT_FALSE(b.stop().stopped) << b.stop().reason;
  EXPECT_EQ(core.peek(kDone, 4), 1u) << "case " << which << ", delay " << delay << ": the run did not finish";
  Outcome o;
  for (std::uint32_t i = 0; i < 14; ++i) o.regs[i] = core.peek(kResult + 4 * i, 4);
  for (std::uint32_t i = 0; i < 16; ++i) o.dst[i] = core.peek(kDst + 4 * i, 4);
  o.stacked_pc = core.peek(kLog, 4);
  o.stacked_xpsr = core.peek(kLog + 4, 4);
  o.latency = core.peek(kLog + 8, 4) - core.peek(kT0, 4) - delay;
  return o;
}

std::uint32_t symbol(const char *name) {
  sim::Board b(sim::BoardConfig{sim::CoreKind::kArm, kImage, nullptr});
  return static_cast<sim::ArmCore &>(b.core()).address_of(name);
}

constexpr std::uint32_t ici(std::uint32_t xpsr) { return (xpsr & 0x0600FC00u) == (xpsr & 0xF000u) ? (xpsr >> 12) & 15u : 0; }
constexpr std::uint32_t it_bits(std::uint32_t xpsr) { return ((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu); }

struct Case {
  const char *name;
  std::uint32_t which;
  const char *multiple;  // the instruction the interrupt must find continued or restarted
  bool continued;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ArmMultiple : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (kImage == nullptr) GTEST_SKIP() << "no ARM binutils: the test image was not built";
  }
};

TEST_P(ArmMultiple, AnInterruptAtEveryCycleLeavesTheResultsOfTheRunWithout) {
  const Case &c = GetParam();
  const Outcome reference = run(c.which, 0);
  const std::uint32_t begin = symbol(c.which == 0 ? "work_begin" : c.multiple), end = symbol("work_end");
  const std::uint32_t at = symbol(c.multiple);
  int inside = 0, seen = 0;
  std::uint32_t lo = ~0u, hi = 0;
  for (std::uint32_t delay = 1; delay < 80; ++delay) {
    const Outcome o = run(c.which, delay);
    EXPECT_EQ(o.regs, reference.regs) << "delay " << delay;
    EXPECT_EQ(o.dst, reference.dst) << "delay " << delay;
    if (o.stacked_pc < begin || o.stacked_pc >= end) continue;
    ++inside;
    lo = std::min(lo, o.latency);
    hi = std::max(hi, o.latency);
    if (c.which == 0) {
      // Anywhere in the run: a continuation names a register of a multiple, nothing else.
      if (ici(o.stacked_xpsr) != 0) ++seen;
      EXPECT_EQ(it_bits(o.stacked_xpsr) & 0x0Fu, 0u) << "delay " << delay;
    } else if (o.stacked_pc == at) {
      ++seen;
      EXPECT_EQ(ici(o.stacked_xpsr), 0u) << "delay " << delay << ": restarted, not continued";
      if (c.which == 1) {
        EXPECT_NE(it_bits(o.stacked_xpsr) & 0x0Fu, 0u) << "delay " << delay << ": its IT state";
      }
    }
  }
  EXPECT_GE(inside, 10) << "the sweep reaches the multiples";
  EXPECT_GT(seen, 3) << (c.continued ? "continued multiples" : "restarted multiples");
  // A multiple stops at the end of its cycle in which the interrupt arrives (a 2-cycle LDR of
  // the harness aside): the latency does not depend on where in it the interrupt falls.
  EXPECT_LE(hi - lo, 1u) << "latency " << lo << " to " << hi;
}

INSTANTIATE_TEST_SUITE_P(Forms, ArmMultiple,
                         ::testing::Values(Case{"Continued", 0, "work_begin", true},
                                           Case{"RestartedInsideIt", 1, "it_ldm", false},
                                           Case{"RestartedWithTheBaseInTheList", 2, "base_ldm", false}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
