// Light on the line sensor as a function of time, and the sensor's noise.
//
// A light source gives, for each of the 128 pixels, the light integrated over an interval of
// time, in ADC counts (irradiance in counts per millisecond times milliseconds). Times are
// relative to the moment the source was switched on, so a moving scene starts where it was
// told to whenever it is switched in. Every source here integrates exactly, not by sampling:
//
// - StaticLight: irradiance x duration (its irradiance is steady(), for the sensor's shortcut).
// - MovingLight: a spot (a lit interval `width` pixels wide) or an edge (lit from its position
//   to the right end) whose position moves linearly at `speed` pixels per second and either
//   bounces between the ends of the line or wraps around. Pixel k covers [k, k+1); its light
//   is background + (level - background) x the lit fraction of the pixel. The position is
//   piecewise linear in time, and the lit fraction of a pixel is piecewise linear in the
//   position, so the time integral is a piecewise quadratic of the position, evaluated in
//   closed form over each linear piece.
// - KeyframeLight: whole lines at given times, linearly interpolated between them (held
//   before the first and after the last); the integral is the trapezoid rule over each piece,
//   which is exact for a linear interpolation.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/kernel/time.h"

namespace sim {

using PixelLight = std::array<double, 128>;

class LightSource {
 public:
  virtual ~LightSource() = default;
  // Adds to `acc` the light of each pixel integrated over [t0, t1] (t0 <= t1), in counts.
  virtual void integrate(Time t0, Time t1, PixelLight &acc) const = 0;
  // For a light that never changes, its irradiance: integrate adds exactly irradiance[k] x
  // the interval in milliseconds (the double (t1 - t0) / kMillisecond) to pixel k, so a caller
  // may compute an interval's light itself. nullptr for every other light.
  virtual const PixelLight *steady() const { return nullptr; }
};

class StaticLight : public LightSource {
 public:
  explicit StaticLight(const PixelLight &counts_per_ms);
  void integrate(Time t0, Time t1, PixelLight &acc) const override;
  const PixelLight *steady() const override { return &irradiance_; }

 private:
  PixelLight irradiance_;
};

class MovingLight : public LightSource {
 public:
  enum class Shape { kSpot, kEdge };
  enum class Motion { kBounce, kWrap };
  struct Params {
    Shape shape = Shape::kSpot;
    Motion motion = Motion::kBounce;
    double from = 0.0;        // position (pixels) when switched on: the spot's centre, the edge
    double speed = 0.0;       // pixels per second; negative moves towards pixel 0
    double width = 8.0;       // the spot's width in pixels (> 0)
    double level = 0.0;       // lit irradiance, counts per ms
    double background = 0.0;  // irradiance elsewhere, counts per ms
  };
  explicit MovingLight(const Params &p);
  void integrate(Time t0, Time t1, PixelLight &acc) const override;
  // The position (pixels) at time t after switch-on.
  double position(Time t) const;

 private:
  double unfolded(Time t) const;
  double fold(double u) const;
  // Adds the integral over u in [u0, u1] of the lit fraction of each pixel, times `scale`.
  void add_coverage(double u0, double u1, double scale, PixelLight &acc) const;
  double antiderivative(int k, double p) const;  // of pixel k's lit fraction over the position
  double coverage(int k, double p) const;

  Params p_;
  double period_;  // of the folded position, in unfolded pixels
  double lo_;      // lowest position
};

class KeyframeLight : public LightSource {
 public:
  struct Key {
    Time at = 0;
    PixelLight counts_per_ms{};
  };
  // Keys in strictly increasing time order, at least one.
  explicit KeyframeLight(std::vector<Key> keys);
  void integrate(Time t0, Time t1, PixelLight &acc) const override;

 private:
  std::vector<Key> keys_;
};

// Read noise and dark signal, added to a pixel's light before it is rounded and clipped:
// dark_per_ms x exposure (ms) + a normal deviate of standard deviation `sigma` counts, drawn
// independently for every pixel of every frame. The generator is a 64-bit Mersenne Twister,
// whose output the C++ standard fixes, turned into normal deviates by the Box-Muller method
// written here (std::normal_distribution differs between standard libraries), so the same seed
// gives the same frames everywhere.
class SensorNoise {
 public:
  SensorNoise(double sigma, double dark_per_ms, std::uint64_t seed);
  double sigma() const { return sigma_; }
  double dark_per_ms() const { return dark_per_ms_; }
  std::uint64_t seed() const { return seed_; }
  double next_normal();  // a standard normal deviate

 private:
  double sigma_, dark_per_ms_;
  std::uint64_t seed_;
  std::mt19937_64 gen_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace sim
