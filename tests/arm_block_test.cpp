// The Cortex-M3 core's decoded blocks against the per-instruction path: one session each way
// on the camera's image (power-up, dumps, presses with bounce, the 1 ms exposure, with and
// without the idle shortcuts, under the typical and the worst reading of the cycle rules) and on the round-robin example (SVC, PendSV, SysTick, PSP and
// unprivileged threads, exceptions taken between and inside blocks' code). Everything the
// board shows must be the same: every pin edge of every port and every serial byte at the
// same picosecond, the panel at four moments, the instruction, cycle and access counts, the
// core's figures and the violations; and the blocks must have run most of the instructions.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cores_fixture.h"
#include "sim/cpu/armv7m/cycle_model.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;

#ifdef LINECAM_ROUNDROBIN_ELF
constexpr const char *kRoundRobin = LINECAM_ROUNDROBIN_ELF;
#else
constexpr const char *kRoundRobin = nullptr;
#endif

struct Edge {
  char port;
  int pin;
  bool level;
  Time at;
  bool operator==(const Edge &o) const { return std::tie(port, pin, level, at) == std::tie(o.port, o.pin, o.level, o.at); }
};

struct Session {
  std::vector<Edge> edges;
  std::vector<sim::Uart::Byte> sent;
  std::vector<sim::OledPanel::Image> panels;
  std::uint64_t instructions = 0, in_blocks = 0, cycles = 0, accesses = 0;
  sim::CoreStats stats;
  std::string violations;
  bool stopped = false;
};

struct BlockCase {
  const char *name;
  const char *image;                                  // nullptr: the camera's image
  bool shortcuts;                                     // the idle shortcuts (wait loops, WFI, countdowns)
  Time until;
  std::function<void(sim::Board &)> script;           // inputs, before the power-up
  std::uint64_t min_in_blocks;                        // instructions at least that the blocks ran
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

Session run(const BlockCase &c, bool blocks) {
  auto board = c.image == nullptr ? cores::make_board(sim::CoreKind::kArm)
                                  : std::make_unique<sim::Board>(sim::BoardConfig{sim::CoreKind::kArm, c.image, nullptr});
  sim::Board &b = *board;
  auto &core = static_cast<sim::ArmCore &>(b.core());
  core.set_block_cache(blocks);
  core.set_shortcuts(c.shortcuts);
  Session s;
  for (char port : {'A', 'B', 'C', 'D', 'E'}) {
    b.gpio(port).add_listener([&s, &b, port](int pin, bool level) { s.edges.push_back({port, pin, level, b.now()}); });
  }
  if (c.script) c.script(b);
  b.power_on();
  for (int i = 1; i <= 4; ++i) {
    b.run_until(c.until * i / 4);
    s.panels.push_back(b.panel().image());
  }
  s.sent.assign(b.uart(0).sent().begin(), b.uart(0).sent().end());
  s.instructions = core.instructions();
  s.in_blocks = core.block_instructions();
  s.cycles = core.cycles_executed();
  s.accesses = core.accesses();
  s.stats = core.stats();
  s.violations = b.violations().summary();
  s.stopped = b.stop().stopped;
  return s;
}

class ArmBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ArmBlocks, SameAsInstructionByInstruction) {
  const BlockCase &c = GetParam();
  if (c.image != nullptr && kRoundRobin == nullptr) GTEST_SKIP() << "the example image is not part of this build";
  const Session blocks = run(c, true), single = run(c, false);
  EXPECT_EQ(single.in_blocks, 0u);
  EXPECT_GE(blocks.in_blocks, c.min_in_blocks)
      << blocks.in_blocks << " of " << blocks.instructions << " in blocks: too little of the session to prove much";
  EXPECT_EQ(blocks.instructions, single.instructions);
  EXPECT_EQ(blocks.cycles, single.cycles);
  EXPECT_EQ(blocks.accesses, single.accesses);
  EXPECT_EQ(blocks.stats.busy_time, single.stats.busy_time);
  EXPECT_EQ(blocks.stats.max_masked_cycles, single.stats.max_masked_cycles);
  EXPECT_EQ(blocks.stats.stack_high_water, single.stats.stack_high_water);
  EXPECT_EQ(blocks.violations, single.violations);
  EXPECT_EQ(blocks.stopped, single.stopped);
  EXPECT_FALSE(single.edges.empty());
  ASSERT_EQ(blocks.edges.size(), single.edges.size());
  for (std::size_t i = 0; i < single.edges.size(); ++i) {
    ASSERT_TRUE(blocks.edges[i] == single.edges[i]) << "edge " << i << " of port " << single.edges[i].port << " pin "
                                                    << single.edges[i].pin << " at " << single.edges[i].at << " ps";
  }
  EXPECT_FALSE(single.sent.empty());
  ASSERT_EQ(blocks.sent.size(), single.sent.size());
  for (std::size_t i = 0; i < single.sent.size(); ++i) {
    ASSERT_EQ(blocks.sent[i].at, single.sent[i].at) << "byte " << i;
    ASSERT_EQ(blocks.sent[i].value, single.sent[i].value) << "byte " << i;
  }
  EXPECT_TRUE(blocks.panels == single.panels);
}

void camera_session(sim::Board &b) {
  b.set_knob(300);
  b.at(1 * sim::kSecond, [&b] { b.uart(0).type("\r"); });  // a dump during the splash
  fwtest::press(b, 2 * sim::kSecond);
  b.at(3 * sim::kSecond, [&b] { b.set_knob(0); });  // 1 ms exposure: 1000 readouts/s
  fwtest::press(b, 3500 * sim::kMillisecond, 5);    // bouncing, on the bar graph
  b.at(4 * sim::kSecond, [&b] { b.uart(0).type("\r\r"); });
}

// The same under the worst reading of the cycle rules, where literal loads and branches cost
// their longest.
void camera_session_worst(sim::Board &b) {
  static_cast<sim::ArmCore &>(b.core()).set_timing(sim::cycles::Reading::kWorst);
  camera_session(b);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ArmBlocks,
    ::testing::Values(BlockCase{"Camera", nullptr, true, 4500 * sim::kMillisecond, camera_session, 2000000},
                      BlockCase{"CameraWithoutShortcuts", nullptr, false, 1500 * sim::kMillisecond, camera_session, 2000000},
                      BlockCase{"CameraWorstReading", nullptr, true, 4500 * sim::kMillisecond, camera_session_worst, 2000000},
                      BlockCase{"RoundRobin", kRoundRobin, true, 2 * sim::kSecond, {}, 500000}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
