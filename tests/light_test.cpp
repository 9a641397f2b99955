// Light that changes with time: the closed-form integrals of the moving and keyframed sources
// against brute-force sums, and the sensor's frames when the light is switched, moves, or has
// noise and dark signal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/parts/light.h"
#include "sim/parts/sensor.h"

namespace {

using sim::kMillisecond;
using sim::MovingLight;
using sim::PixelLight;
using sim::Time;

// The lit fraction of pixel k, from the geometry alone.
double overlap(double a, double b, int k) { return std::max(0.0, std::min(b, k + 1.0) - std::max(a, double(k))); }

double lit_fraction(const MovingLight::Params &p, double pos, int k) {
  if (p.shape == MovingLight::Shape::kEdge) return overlap(pos, 1e9, k);
  return overlap(pos - p.width / 2, pos + p.width / 2, k);
}

// Midpoint sum of the light over [t0, t1] from the source's position, in many small steps.
PixelLight sampled(const MovingLight &m, const MovingLight::Params &p, Time t0, Time t1, int steps) {
  PixelLight acc{};
  const double dt_ms = static_cast<double>(t1 - t0) / steps / static_cast<double>(kMillisecond);
  for (int i = 0; i < steps; ++i) {
    const Time t = t0 + static_cast<Time>((i + 0.5) * static_cast<double>(t1 - t0) / steps);
    const double pos = m.position(t);
    for (int k = 0; k < 128; ++k) acc[k] += (p.background + (p.level - p.background) * lit_fraction(p, pos, k)) * dt_ms;
  }
  return acc;
}

TEST(MovingLight, ClosedFormMatchesFineSampling) {
  using S = MovingLight::Shape;
  using M = MovingLight::Motion;
  struct Case {
    const char *name;
    MovingLight::Params p;
    Time t0, t1;
  };
  const std::vector<Case> cases = {
      {"spot, still", {S::kSpot, M::kBounce, 40.3, 0.0, 6.0, 100.0, 5.0}, 0, 8 * kMillisecond},
      {"spot, bounces off the right end", {S::kSpot, M::kBounce, 120.0, 2000.0, 8.0, 100.0, 5.0}, 0, 10 * kMillisecond},
      {"spot, moving left, bounces off 0", {S::kSpot, M::kBounce, 5.0, -1500.0, 3.5, 80.0, 0.0}, 1 * kMillisecond, 9 * kMillisecond},
      {"spot, wraps round", {S::kSpot, M::kWrap, 125.0, 1000.0, 10.0, 90.0, 10.0}, 0, 12 * kMillisecond},
      {"spot, fast: many turns in one exposure", {S::kSpot, M::kBounce, 64.0, 100000.0, 5.0, 120.0, 0.0}, 0, 8 * kMillisecond},
      {"edge, bounces", {S::kEdge, M::kBounce, 100.0, 5000.0, 0.0, 110.0, 12.0}, 3 * kMillisecond, 11 * kMillisecond},
      {"edge, wraps", {S::kEdge, M::kWrap, 110.0, 3000.0, 0.0, 110.0, 12.0}, 0, 9 * kMillisecond},
      {"edge, slow, inside a pixel", {S::kEdge, M::kBounce, 70.2, 10.0, 0.0, 110.0, 0.0}, 0, 8 * kMillisecond},
  };
  for (const Case &c : cases) {
    MovingLight m(c.p);
    PixelLight exact{};
    m.integrate(c.t0, c.t1, exact);
    const PixelLight ref = sampled(m, c.p, c.t0, c.t1, 40000);
    const double total_ms = static_cast<double>(c.t1 - c.t0) / kMillisecond;
    for (int k = 0; k < 128; ++k) {
      // The sampled sum is off by at most one step's worth of light at each jump of the position.
      EXPECT_NEAR(exact[k], ref[k], 2e-3 * c.p.level * total_ms + 1e-6) << c.name << ", pixel " << k;
    }
  }
}

TEST(MovingLight, SplitIntervalsAddUp) {
  MovingLight m({MovingLight::Shape::kSpot, MovingLight::Motion::kBounce, 10.0, 3000.0, 7.0, 100.0, 2.0});
  PixelLight whole{}, parts{};
  m.integrate(0, 20 * kMillisecond, whole);
  for (Time t = 0; t < 20 * kMillisecond; t += 3 * kMillisecond) m.integrate(t, std::min<Time>(t + 3 * kMillisecond, 20 * kMillisecond), parts);
  for (int k = 0; k < 128; ++k) EXPECT_NEAR(whole[k], parts[k], 1e-9) << "pixel " << k;
}

TEST(KeyframeLight, TrapezoidOverPiecesAndHeldEnds) {
  // Pixel 0 rises from 0 to 10 counts/ms between 2 ms and 12 ms, then falls to 4 at 22 ms;
  // pixel 1 stays at 3.
  PixelLight a{}, b{}, c{};
  a[1] = b[1] = c[1] = 3.0;
  b[0] = 10.0;
  c[0] = 4.0;
  sim::KeyframeLight light({{2 * kMillisecond, a}, {12 * kMillisecond, b}, {22 * kMillisecond, c}});
  struct Case {
    double t0_ms, t1_ms, pixel0;
  };
  for (const Case &cs : {Case{0, 2, 0.0},          // held before the first line
                         Case{2, 12, 50.0},        // the rise: mean 5 over 10 ms
                         Case{7, 17, 37.5 + 42.5}, // 7.5 avg x 5 ms, then 8.5 avg x 5 ms
                         Case{0, 30, 50 + 70 + 32},  // everything, 4 held for the last 8 ms
                         Case{25, 26, 4.0}}) {
    PixelLight acc{};
    light.integrate(static_cast<Time>(cs.t0_ms * kMillisecond), static_cast<Time>(cs.t1_ms * kMillisecond), acc);
    EXPECT_NEAR(acc[0], cs.pixel0, 1e-9) << cs.t0_ms << ".." << cs.t1_ms << " ms";
    EXPECT_NEAR(acc[1], 3.0 * (cs.t1_ms - cs.t0_ms), 1e-9);
  }
}

// A sensor driven by hand: a whole frame of 129 clock pulses at each call.
class SensorRig {
 public:
  explicit SensorRig(bool fast_paths = true) : sensor_(sched_, violations_) {
    sensor_.set_fast_paths(fast_paths);
    sensor_.power_on();
  }
  sim::LineSensor &sensor() { return sensor_; }
  void advance_to(Time t) { sched_.advance_to(t); }
  // The frame begins at t (its first rising clock edge); the edges are 100 ns apart, within
  // the sensor's minimum set-up and clock phases.
  sim::LineSensor::Raw frame_at(Time t) {
    constexpr Time kEdge = 100 * sim::kNanosecond;
    sched_.advance_to(t - kEdge);
    sensor_.start_changed(true);
    sched_.advance_to(t);
    sensor_.clock_changed(true);
    sched_.advance_to(sched_.now() + kEdge);
    sensor_.clock_changed(false);
    sensor_.start_changed(false);
    for (int i = 1; i < 129; ++i) {
      sched_.advance_to(sched_.now() + kEdge);
      sensor_.clock_changed(true);
      sched_.advance_to(sched_.now() + kEdge);
      sensor_.clock_changed(false);
    }
    EXPECT_EQ(violations_.count(), 0u);
    return sensor_.last_frame();
  }

 private:
  sim::Scheduler sched_;
  sim::Violations violations_;
  sim::LineSensor sensor_;
};

PixelLight uniform(double v) {
  PixelLight p;
  p.fill(v);
  return p;
}

TEST(SensorLightSource, SwitchDuringExposureCountsEachPart) {
  SensorRig rig;
  rig.sensor().set_scene(uniform(10.0));
  rig.frame_at(10 * kMillisecond);
  rig.advance_to(13 * kMillisecond);  // 3 ms of 10 counts/ms, then 5 ms of 50
  rig.sensor().set_scene(uniform(50.0));
  const auto f = rig.frame_at(18 * kMillisecond);
  for (auto v : f) EXPECT_EQ(v, 30 + 250);
  const auto g = rig.frame_at(20 * kMillisecond);
  for (auto v : g) EXPECT_EQ(v, 100);
}

TEST(SensorLightSource, MovingSpotAdvancesBySpeedTimesInterval) {
  SensorRig rig;
  // 1000 px/s: 10 pixels per 10 ms frame; a 4-pixel spot is smeared over 14 pixels.
  rig.sensor().set_light(std::make_shared<MovingLight>(
      MovingLight::Params{MovingLight::Shape::kSpot, MovingLight::Motion::kBounce, 20.0, 1000.0, 4.0, 20.0, 0.0}));
  auto centroid = [](const sim::LineSensor::Raw &f) {
    double s = 0, w = 0;
    for (int k = 0; k < 128; ++k) {
      s += f[k] * (k + 0.5);
      w += f[k];
    }
    return s / w;
  };
  std::vector<double> c;
  for (int i = 1; i <= 4; ++i) c.push_back(centroid(rig.frame_at(static_cast<Time>(i) * 10 * kMillisecond)));
  // Frame i holds the spot's path over ((i-1) x 10, i x 10] ms: its centre at the middle.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], 25.0 + 10.0 * i, 0.05) << "frame " << i + 1;
}

// The frames of one script, with the sensor's steady-light shortcut (a frame from the exposure
// alone, kept while the exposure repeats) or integrating every frame. The script goes through
// what can change a frame: exposures repeated and new, another scene switched in where the
// exposure begins (the same exposure, another light) and in the middle of one, raw mode and
// back, noise on and off. Scene A's values fall on and beside half counts at 8 ms, and its
// last pixel's irradiance is infinite.
std::vector<sim::LineSensor::Raw> steady_script(bool fast_paths) {
  SensorRig rig(fast_paths);
  PixelLight a{}, b{};
  for (int k = 0; k < 128; ++k) {
    a[k] = 0.0625 * k;  // 0.5 k counts at 8 ms
    b[k] = 130.0 - k;
  }
  a[127] = std::numeric_limits<double>::infinity();
  auto ms = [](Time n) { return n * kMillisecond; };
  std::vector<sim::LineSensor::Raw> f;
  rig.sensor().set_scene(a);
  for (Time t : {8, 16, 24, 27, 35}) f.push_back(rig.frame_at(ms(t)));  // 8 ms three times, 3, 8
  rig.advance_to(ms(40));
  rig.sensor().power_on();
  rig.sensor().set_scene(b);  // nothing of A in this exposure of 8 ms
  for (Time t : {48, 56}) f.push_back(rig.frame_at(ms(t)));
  rig.advance_to(ms(60));
  rig.sensor().set_scene(a);  // half B, half A
  for (Time t : {64, 72}) f.push_back(rig.frame_at(ms(t)));
  sim::LineSensor::Raw raw;
  raw.fill(500);
  rig.sensor().set_raw(raw);
  f.push_back(rig.frame_at(ms(80)));
  rig.sensor().set_scene(b);
  for (Time t : {88, 96}) f.push_back(rig.frame_at(ms(t)));
  rig.sensor().set_noise(sim::SensorNoise(2.0, 1.0, 5));
  f.push_back(rig.frame_at(ms(104)));
  rig.sensor().set_noise(std::nullopt);
  f.push_back(rig.frame_at(ms(112)));  // 8 ms of B again, after a frame with noise
  return f;
}

TEST(SensorLightSource, SteadyLightShortcutMatchesIntegratingEveryFrame) {
  const auto fast = steady_script(true), slow = steady_script(false);
  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i], slow[i]) << "frame " << i;
  // Rounding half away from zero, and an infinite light saturates.
  EXPECT_EQ(fast[0][1], 1);
  EXPECT_EQ(fast[0][2], 1);
  EXPECT_EQ(fast[0][3], 2);
  EXPECT_EQ(fast[0][127], 1023);
  EXPECT_EQ(fast[5][0], 1023);  // B over 8 ms: 1040 counts, saturated
  EXPECT_EQ(fast[5][127], 24);
}

TEST(SensorNoise, SameSeedSameFramesAndStatisticsAsSet) {
  auto run = [](std::uint64_t seed, bool raw) {
    SensorRig rig;
    rig.sensor().set_scene(uniform(40.0));  // 400 counts at 10 ms
    if (raw) {
      sim::LineSensor::Raw r;
      r.fill(321);
      rig.sensor().set_raw(r);
    }
    rig.sensor().set_noise(sim::SensorNoise(5.0, 2.0, seed));  // + 20 counts of dark signal at 10 ms
    std::vector<sim::LineSensor::Raw> frames;
    for (int i = 1; i <= 50; ++i) frames.push_back(rig.frame_at(static_cast<Time>(i) * 10 * kMillisecond));
    return frames;
  };
  const auto a = run(7, false), b = run(7, false), c = run(8, false);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  double sum = 0, sq = 0;
  int n = 0, unequal = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int k = 0; k < 128; ++k) {
      sum += a[i][k];
      sq += double(a[i][k]) * a[i][k];
      ++n;
      unequal += a[i][k] != c[i][k];
    }
  }
  const double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 420.0, 0.2);  // 6400 samples: the mean's own deviation is 5/80
  EXPECT_NEAR(sd, 5.0, 0.3);      // rounding adds 1/12 to the variance
  EXPECT_GT(unequal, n / 2);
  // Raw mode stays exact.
  for (const auto &f : run(7, true)) {
    for (auto v : f) ASSERT_EQ(v, 321);
  }
}

}  // namespace
