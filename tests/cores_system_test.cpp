// The whole firmware from reset, the same script on both processors: what a person at the
// board sees and what the sensor's pins do.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cores_fixture.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;

const std::string kBanner = "\r\n\r\nBrexovantur Test Program";
const std::string kPrompt = "\r\nPress ENTER to display most recent data from the buffer.\r\n";

bool panel_lit(const sim::OledPanel &p) {
  for (int page = 0; page < 2; ++page) {
    for (int x = 0; x < 96; ++x) {
      if (p.visible(page, x) != 0) return true;
    }
  }
  return false;
}

class CoreSystem : public cores::CoreTest {};

// Reset vector, start-up (data copy, zeroing), main's power-up sequence: banner, the first
// prompt between the second and the third readout, the splash, the 120 Hz readouts.
TEST_P(CoreSystem, PowerUpTimeline) {
  sim::Board &b = board();
  fwtest::StartPulses pulses(b);
  b.power_on();
  b.run_for(2 * sim::kSecond);
  std::string text = b.uart(0).sent_text();
  ASSERT_EQ(text, kBanner + kPrompt);
  Time prompt_on_wire = b.uart(0).sent().at(kBanner.size()).at;
  ASSERT_GE(pulses.count(), 3u);
  EXPECT_GT(prompt_on_wire, pulses.times()[1]) << "prompt before the second readout";
  EXPECT_LT(prompt_on_wire, pulses.times()[2]) << "prompt waited for a third readout";
  for (Time dt : pulses.intervals_after(500 * sim::kMillisecond)) {
    EXPECT_NEAR(static_cast<double>(dt), static_cast<double>(fwtest::cycles_at_50mhz(416664)), 2.0 * sim::kMicrosecond);
  }
  EXPECT_TRUE(b.panel().on());
  EXPECT_TRUE(panel_lit(b.panel())) << "splash";
  // The initialised data came from flash, the counters have counted from there.
  EXPECT_EQ(cores::variable(b, "Ready"), 1);
  EXPECT_EQ(cores::variable(b, "InitialWait"), 100 - 19);
  EXPECT_NO_VIOLATIONS(b);
  EXPECT_FALSE(b.stop().stopped) << b.stop().reason;
}

INSTANTIATE_FOR_BOTH_CORES(CoreSystem);

}  // namespace
