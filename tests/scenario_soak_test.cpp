// A short version of the day soak (linecam-soak day runs 24 simulated hours): the camera at
// the 1 ms exposure with a dump every 2 s and presses every 10 and 15 s. Every readout on
// time, every dump whole and well-formed, Ready within -1 .. 1, no fault, no broken rule.
#include <gtest/gtest.h>

#include "tools/soak/scenarios.h"

namespace {

TEST(ScenarioSoak, HalfAMinuteAtTheShortestExposure) {
  linecam::soak::DayOptions o;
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

}  // namespace
