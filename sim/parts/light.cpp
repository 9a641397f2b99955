#include "sim/parts/light.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim {
namespace {

constexpr int kPixels = 128;
constexpr double kLine = 128.0;

double ms_between(Time t0, Time t1) { return static_cast<double>(t1 - t0) / static_cast<double>(kMillisecond); }

// The length of [k, k+1] below x, and its integral over x.
double below(int k, double x) { return std::clamp(x - k, 0.0, 1.0); }
double below_integral(int k, double x) {
  const double d = x - k;
  if (d <= 0.0) return 0.0;
  if (d <= 1.0) return 0.5 * d * d;
  return d - 0.5;
}

}  // namespace

StaticLight::StaticLight(const PixelLight &counts_per_ms) : irradiance_(counts_per_ms) {
  for (double &v : irradiance_) v = std::max(0.0, v);
}

void StaticLight::integrate(Time t0, Time t1, PixelLight &acc) const {
  const double ms = ms_between(t0, t1);
  for (int k = 0; k < kPixels; ++k) acc[k] += irradiance_[k] * ms;
}

MovingLight::MovingLight(const Params &p) : p_(p) {
  if (p_.shape == Shape::kSpot && p_.motion == Motion::kWrap) {
    // The spot leaves the line completely before it comes back at the other end.
    lo_ = -p_.width / 2;
    period_ = kLine + p_.width;
  } else {
    lo_ = 0.0;
    period_ = p_.motion == Motion::kWrap ? kLine : 2 * kLine;
  }
}

double MovingLight::unfolded(Time t) const { return p_.from + p_.speed * static_cast<double>(t) / static_cast<double>(kSecond); }

double MovingLight::fold(double u) const {
  double m = std::fmod(u - lo_, period_);
  if (m < 0) m += period_;
  if (p_.motion == Motion::kWrap) return lo_ + m;
  return m <= kLine ? m : 2 * kLine - m;  // bounce: 0 .. 128 .. 0
}

double MovingLight::position(Time t) const { return fold(unfolded(t)); }

double MovingLight::coverage(int k, double p) const {
  if (p_.shape == Shape::kEdge) return 1.0 - below(k, p);
  return below(k, p + p_.width / 2) - below(k, p - p_.width / 2);
}

double MovingLight::antiderivative(int k, double p) const {
  if (p_.shape == Shape::kEdge) return p - below_integral(k, p);
  return below_integral(k, p + p_.width / 2) - below_integral(k, p - p_.width / 2);
}

void MovingLight::add_coverage(double u0, double u1, double scale, PixelLight &acc) const {
  // Split [u0, u1] where the folded position jumps (wrap) or turns (bounce). On piece n the
  // position is u - n x period (wrap), u - n x 128 (bounce, n even) or (n + 1) x 128 - u
  // (bounce, n odd), and the integral of the lit fraction over the piece is the difference of
  // its antiderivative at the two ends, taken in the order that makes it non-negative.
  const double piece = p_.motion == Motion::kWrap ? period_ : kLine;
  auto local = [&](double n, double u) {
    if (p_.motion == Motion::kWrap) return u - n * period_;
    return std::fmod(n, 2.0) == 0.0 ? u - n * kLine : (n + 1) * kLine - u;
  };
  double u = u0;
  while (u < u1) {
    const double n = std::floor((u - lo_) / piece);
    double next = std::min(u1, lo_ + (n + 1) * piece);
    if (next <= u) next = u1;  // rounding at a fold point: the rest as one piece
    const double pa = local(n, u), pb = local(n, next);
    for (int k = 0; k < kPixels; ++k) acc[k] += scale * std::fabs(antiderivative(k, pb) - antiderivative(k, pa));
    u = next;
  }
}

void MovingLight::integrate(Time t0, Time t1, PixelLight &acc) const {
  const double ms = ms_between(t0, t1);
  if (ms <= 0.0) return;
  for (double &a : acc) a += p_.background * ms;
  const double lit = p_.level - p_.background;
  double u0 = unfolded(t0), u1 = unfolded(t1);
  if (u1 < u0) std::swap(u0, u1);
  const double du = u1 - u0;
  if (du < 1e-9) {  // (nearly) still: the lit fraction at the position times the time
    const double p = fold(u0);
    for (int k = 0; k < kPixels; ++k) acc[k] += lit * coverage(k, p) * ms;
    return;
  }
  // dt = du x (ms / du): the integral over the position, scaled to time.
  add_coverage(u0, u1, lit * ms / du, acc);
}

KeyframeLight::KeyframeLight(std::vector<Key> keys) : keys_(std::move(keys)) {
  if (keys_.empty()) throw std::invalid_argument("a keyframe scene needs at least one line");
  for (std::size_t i = 1; i < keys_.size(); ++i) {
    if (keys_[i].at <= keys_[i - 1].at) throw std::invalid_argument("keyframe times must increase");
  }
  for (Key &key : keys_) {
    for (double &v : key.counts_per_ms) v = std::max(0.0, v);
  }
}

void KeyframeLight::integrate(Time t0, Time t1, PixelLight &acc) const {
  if (t1 <= t0) return;
  auto hold = [&](const Key &key, Time a, Time b) {
    const double ms = ms_between(a, b);
    for (int k = 0; k < kPixels; ++k) acc[k] += key.counts_per_ms[k] * ms;
  };
  const Key &first = keys_.front(), &last = keys_.back();
  if (t0 < first.at) hold(first, t0, std::min(t1, first.at));
  for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
    const Key &a = keys_[i], &b = keys_[i + 1];
    const Time lo = std::max(t0, a.at), hi = std::min(t1, b.at);
    if (lo >= hi) continue;
    const double span = static_cast<double>(b.at - a.at);
    const double fa = static_cast<double>(lo - a.at) / span, fb = static_cast<double>(hi - a.at) / span;
    const double ms = ms_between(lo, hi);
    for (int k = 0; k < kPixels; ++k) {
      const double d = b.counts_per_ms[k] - a.counts_per_ms[k];
      const double va = a.counts_per_ms[k] + d * fa, vb = a.counts_per_ms[k] + d * fb;
      acc[k] += 0.5 * (va + vb) * ms;
    }
  }
  if (t1 > last.at) hold(last, std::max(t0, last.at), t1);
}

SensorNoise::SensorNoise(double sigma, double dark_per_ms, std::uint64_t seed)
    : sigma_(sigma), dark_per_ms_(dark_per_ms), seed_(seed), gen_(seed) {}

double SensorNoise::next_normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Two uniforms in (0, 1] from the top 53 bits of each draw.
  auto uniform = [this] { return (static_cast<double>(gen_() >> 11) + 1.0) * 0x1.0p-53; };
  const double u1 = uniform(), u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * std::numbers::pi * u2;
  spare_ = r * std::sin(a);
  has_spare_ = true;
  return r * std::cos(a);
}

}  // namespace sim
