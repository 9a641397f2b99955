// A short version of the day soak (linecam-soak day runs 24 simulated hours): the camera at
// the 1 ms exposure with a dump every 2 s and presses every 10 and 15 s, on both cores. Every
// readout on time, every dump whole and well-formed, Ready within -1 .. 1, no fault, no broken
// rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/soak/scenarios.h"

#ifndef LINECAM_TARGET_ELF
#error "the build passes the ARM image's path as LINECAM_TARGET_ELF"
#endif

namespace {

linecam::soak::CoreChoice core_choice(sim::CoreKind kind) {
  if (kind == sim::CoreKind::kHost) return {};
  return {kind, std::make_shared<const sim::ElfImage>(sim::ElfImage::load(LINECAM_TARGET_ELF))};
}

class ScenarioSoak : public ::testing::TestWithParam<sim::CoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == sim::CoreKind::kArm && !std::filesystem::exists(LINECAM_TARGET_ELF)) {
      GTEST_SKIP() << "no ARM image (make target)";
    }
  }
};

TEST_P(ScenarioSoak, HalfAMinuteAtTheShortestExposure) {
  linecam::soak::DayOptions o;
  o.core = core_choice(GetParam());
  o.duration = 30 * sim::kSecond;
  o.dump_every = 2 * sim::kSecond;
  o.press_gaps = {10 * sim::kSecond, 15 * sim::kSecond};
  linecam::soak::Report r = linecam::soak::run_day(o);
  EXPECT_TRUE(r.ok()) << r.summary();
  EXPECT_EQ(r.dumps, 15u) << r.summary();
  EXPECT_EQ(r.presses, 3u);
  EXPECT_GT(r.readouts, 29000u) << "the readout does not run at 1 ms: " << r.summary();
  EXPECT_EQ(r.ready_min, -1);
  EXPECT_EQ(r.ready_max, 1);
}

// A stop requested right after a carriage return was typed: the dump it asked for is still
// received and counted, and the report of the run so far holds.
TEST_P(ScenarioSoak, StopRightAfterACarriageReturn) {
  linecam::soak::DayOptions o;
  o.core = core_choice(GetParam());
  o.duration = 30 * sim::kSecond;
  o.dump_every = sim::kSecond;  // CRs at 1, 2, ... 10 s; progress is told at 10 s in the same step
  bool stop = false;
  o.progress = [&](sim::Time) { stop = true; };
  o.stop = [&] { return stop; };
  linecam::soak::Report r = linecam::soak::run_day(o);
  EXPECT_TRUE(r.interrupted);
  EXPECT_TRUE(r.ok()) << r.summary();
  EXPECT_EQ(r.dumps, 10u) << r.summary();
}

INSTANTIATE_TEST_SUITE_P(Cores, ScenarioSoak, ::testing::Values(sim::CoreKind::kHost, sim::CoreKind::kArm),
                         [](const ::testing::TestParamInfo<sim::CoreKind> &p) { return p.param == sim::CoreKind::kArm ? "Arm" : "Host"; });

}  // namespace
