// The sensor's conversion of light (counts) into a pixel value: half away from zero, clipped
// at 1023, exactly as std::round followed by the clip, including the values next to a half.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sim/parts/sensor.h"

namespace {

std::uint16_t reference(double x) { return static_cast<std::uint16_t>(std::min(std::round(x), 1023.0)); }

TEST(SensorLight, MatchesRoundAndClipAroundEveryHalf) {
  std::vector<double> xs = {0.0, 1e-300, 0.49999999999999994, 0.5, 1.5, 2.5, 511.5, 1022.4999999999999,
                            1022.5, 1023.0, 1023.5, 4096.0, 1e300, std::numeric_limits<double>::infinity()};
  // Every half-count up to the clip and past it, with its two neighbouring doubles.
  for (int h = 1; h < 2 * 1030; h += 2) {
    double half = h / 2.0;
    xs.push_back(half);
    xs.push_back(std::nextafter(half, 0.0));
    xs.push_back(std::nextafter(half, 1e9));
  }
  for (double x : xs) EXPECT_EQ(sim::LineSensor::light(x), reference(x)) << "x = " << x;
}

TEST(SensorLight, SpotValues) {
  struct Case {
    double x;
    std::uint16_t want;
  };
  for (const Case &c : {Case{0.0, 0}, Case{0.49999999999999994, 0}, Case{0.5, 1}, Case{2.5, 3}, Case{1022.49, 1022},
                        Case{1022.5, 1023}, Case{5000.0, 1023}, Case{std::nan(""), 0}}) {
    EXPECT_EQ(sim::LineSensor::light(c.x), c.want) << "x = " << c.x;
  }
}

}  // namespace
