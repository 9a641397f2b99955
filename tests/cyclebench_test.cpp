// The cycle rules' microbenchmark (examples/cyclebench) on the Cortex-M3 core under each reading:
// every case, timed by the image itself with the DWT cycle counter, takes the cycles the rules'
// table (sim::cycles::rules(), the table docs/figures.md prints) gives for that reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/cycle_model.h"

namespace sim::cycles {
// Test names and failure messages show the reading by its name.
void PrintTo(Reading r, std::ostream *os) { *os << reading_name(r); }
}  // namespace sim::cycles

namespace {

#ifdef LINECAM_CYCLEBENCH_ELF
constexpr const char *kImage = LINECAM_CYCLEBENCH_ELF;
#else
constexpr const char *kImage = nullptr;
#endif

using sim::cycles::Reading;

class CycleBench : public ::testing::TestWithParam<Reading> {};

TEST_P(CycleBench, EveryCaseTakesTheCyclesOfItsRule) {
  if (kImage == nullptr) GTEST_SKIP() << "the microbenchmark image is not part of this build";
  const Reading r = GetParam();
  sim::BoardConfig config{sim::CoreKind::kArm, kImage, nullptr};
  config.timing = r;
  sim::Board b(config);
  auto &core = static_cast<sim::ArmCore &>(b.core());
  b.power_on();
  b.run_for(sim::kMillisecond);
  ASSERT_FALSE(b.stop().stopped) << b.stop().reason;
  ASSERT_EQ(b.violations().count(), 0u) << b.violations().summary();
  ASSERT_EQ(core.peek(core.address_of("g_done"), 4), 1u) << "the benchmark did not finish";
  const auto &rules = sim::cycles::rules();
  ASSERT_EQ(core.peek(core.address_of("g_count"), 4), rules.size()) << "cases in the image and rows in the table";
  const std::uint32_t results = core.address_of("g_results");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto &rule = rules[i];
    const std::uint32_t expected = r == Reading::kBest ? rule.best : r == Reading::kWorst ? rule.worst : rule.typical;
    const auto measured = static_cast<std::int32_t>(core.peek(results + 4u * static_cast<std::uint32_t>(i), 4));
    EXPECT_EQ(measured, static_cast<std::int32_t>(expected)) << rule.id << ": " << rule.what;
  }
  // The interrupted LDM's frame: the LDM's continuation state, EPSR.ICI = 3 (r1 and r2 loaded,
  // r3 next), the IT bits clear (the flags aside).
  EXPECT_EQ(core.peek(core.address_of("g_ldm_xpsr"), 4) & 0x07FFFFFFu, 0x01003000u);
  // The timed STREX found its monitor open and stored.
  EXPECT_EQ(core.peek(core.address_of("g_strex_status"), 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(Readings, CycleBench, ::testing::Values(Reading::kBest, Reading::kTypical, Reading::kWorst),
                         [](const auto &p) { return std::string(sim::cycles::reading_name(p.param)); });

}  // namespace
