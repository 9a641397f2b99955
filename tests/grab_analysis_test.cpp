// The live viewer's analysis: averaging, dark and flat-field correction, and the brightest
// feature's centroid and width.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "tools/lib/profile.h"

namespace linecam::grab {
namespace {

Frame filled(std::uint16_t v) {
  Frame f;
  f.fill(v);
  return f;
}

TEST(GrabAnalysis, AveragesTheNewestFrames) {
  std::deque<Frame> frames{filled(100), filled(10), filled(20), filled(30)};
  frames.back()[5] = 60;
  const Profile two = average(frames, 2);
  EXPECT_DOUBLE_EQ(two[0], 25.0);
  EXPECT_DOUBLE_EQ(two[5], 40.0);
  EXPECT_DOUBLE_EQ(average(frames, 99)[0], 40.0);  // all four when fewer than asked
  EXPECT_DOUBLE_EQ(average(frames, 1)[5], 60.0);
  EXPECT_DOUBLE_EQ(average({}, 3)[0], 0.0);
}

TEST(GrabAnalysis, DarkAndFlatFieldCorrection) {
  Profile raw(kPixels, 500), dark(kPixels, 100), ref(kPixels, 900);
  // Pixel 1 is twice as sensitive: its reference and raw value both read double above dark.
  ref[1] = 100 + 2 * 800;
  raw[1] = 100 + 2 * 400;
  ref[2] = 90;  // dead in the reference: no correction possible
  raw[3] = 50;  // below dark
  const Profile c = correct(raw, dark, ref);
  const double scale = (800.0 * (kPixels - 2) + 1600.0 + 0.0) / kPixels;  // mean of ref - dark, negatives as 0
  EXPECT_NEAR(c[0], 400 * scale / 800, 1e-9);
  EXPECT_NEAR(c[1], c[0], 1e-9);  // the sensitivity difference is gone
  EXPECT_DOUBLE_EQ(c[2], 0.0);
  EXPECT_DOUBLE_EQ(c[3], 0.0);
  EXPECT_DOUBLE_EQ(correct(raw, dark, std::nullopt)[0], 400.0);
  EXPECT_DOUBLE_EQ(correct(raw, std::nullopt, std::nullopt)[3], 50.0);
}

TEST(GrabAnalysis, BrightestFeaturePositionAndWidth) {
  struct Case {
    const char *what;
    std::function<double(int)> shape;
    bool found;
    double centroid, width;
  };
  auto gauss = [](double mu, double sigma, double amp) {
    return [=](int i) { return 50 + amp * std::exp(-0.5 * (i - mu) * (i - mu) / (sigma * sigma)); };
  };
  const Case cases[] = {
      {"centred gaussian", gauss(64.0, 4.0, 800), true, 64.0, 2.3548 * 4.0},
      {"between pixels", gauss(40.5, 3.0, 600), true, 40.5, 2.3548 * 3.0},
      {"box of 10 pixels", [](int i) { return (i >= 20 && i < 30) ? 900.0 : 100.0; }, true, 24.5, 10.0},
      {"two peaks: the higher wins", [](int i) { return (i >= 10 && i < 14) ? 500.0 : (i >= 90 && i < 96) ? 800.0 : 0.0; },
       true, 92.5, 6.0},
      {"equal bars: the first", [](int i) { return (i / 16) % 2 == 1 ? 1023.0 : 200.0; }, true, 23.5, 16.0},
      {"at the left edge", [](int i) { return i < 5 ? 1000.0 : 0.0; }, true, 2.0, 4.5},
      {"flat", [](int) { return 300.0; }, false, 0, 0},
      {"noise below the contrast floor", [](int i) { return 300.0 + (i % 3); }, false, 0, 0},
  };
  for (const Case &c : cases) {
    Profile p(kPixels);
    for (int i = 0; i < kPixels; ++i) p[static_cast<std::size_t>(i)] = c.shape(i);
    const auto f = brightest_feature(p);
    ASSERT_EQ(f.has_value(), c.found) << c.what;
    if (!f) continue;
    EXPECT_NEAR(f->centroid, c.centroid, 0.05) << c.what;
    EXPECT_NEAR(f->width, c.width, 0.15) << c.what;
    EXPECT_LE(f->left, f->centroid) << c.what;
    EXPECT_GE(f->right, f->centroid) << c.what;
  }
}

// Gaussian noise of `sigma` counts around `level`, the same for a given seed.
Profile noisy(double level, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, sigma);
  Profile p(kPixels);
  for (double &v : p) v = level + n(rng);
  return p;
}

TEST(GrabAnalysis, NoiseEstimateIgnoresSlopesAndEdges) {
  Profile ramp(kPixels), box(kPixels);
  for (int i = 0; i < kPixels; ++i) {
    ramp[static_cast<std::size_t>(i)] = 8.0 * i;
    box[static_cast<std::size_t>(i)] = (i >= 40 && i < 60) ? 900.0 : 100.0;
  }
  EXPECT_DOUBLE_EQ(noise_sigma(ramp), 0.0);
  EXPECT_DOUBLE_EQ(noise_sigma(box), 0.0);
  double sum = 0;
  for (unsigned seed = 1; seed <= 50; ++seed) {
    Profile p = noisy(0, 5.0, seed);
    for (int i = 0; i < kPixels; ++i) p[static_cast<std::size_t>(i)] += ramp[static_cast<std::size_t>(i)];
    sum += noise_sigma(p);
  }
  EXPECT_NEAR(sum / 50, 5.0, 0.4);
}

// A dark frame of the same light leaves pure noise: no feature may be reported in it, in
// the raw noise either, and a real spot of 20 sigma on the same noise is still found.
TEST(GrabAnalysis, NoFeatureInNoiseAndARealSpotAboveIt) {
  int false_features = 0, spots_found = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    const Profile dark = noisy(300, 5.0 / std::sqrt(8.0), seed + 10000);  // an average of 8
    const Profile raw = noisy(300, 5.0, seed);
    if (analyse(raw, dark, std::nullopt).feature) ++false_features;
    if (analyse(raw, std::nullopt, std::nullopt).feature) ++false_features;
    Profile spot = raw;
    for (int i = 0; i < kPixels; ++i) spot[static_cast<std::size_t>(i)] += 100 * std::exp(-0.5 * (i - 70) * (i - 70) / 9.0);
    const Analysis a = analyse(spot, dark, std::nullopt);
    if (a.feature && std::abs(a.feature->centroid - 70) < 1.0) ++spots_found;
  }
  EXPECT_EQ(false_features, 0);
  EXPECT_EQ(spots_found, 400);
}

}  // namespace
}  // namespace linecam::grab
