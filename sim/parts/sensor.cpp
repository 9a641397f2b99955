#include "sim/parts/sensor.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace sim {

LineSensor::LineSensor(Scheduler &sched, Violations &violations)
    : sched_(sched), violations_(violations), light_(std::make_shared<StaticLight>(PixelLight{})), steady_(light_->steady()) {}

void LineSensor::set_scene(const Scene &s) { set_light(std::make_shared<StaticLight>(s)); }

void LineSensor::set_light(std::shared_ptr<const LightSource> light) {
  if (raw_mode_) {  // the exposure so far had no light from a scene
    acc_.fill(0.0);
    acc_clear_ = true;
    acc_from_ = sched_.now();
  } else {
    accumulate();
  }
  light_ = std::move(light);
  steady_ = light_->steady();
  frame_span_ = kNever;
  light_since_ = sched_.now();
  raw_mode_ = false;
  raw_fn_ = nullptr;
}

void LineSensor::set_noise(std::optional<SensorNoise> noise) { noise_ = noise; }

void LineSensor::accumulate() {
  const Time now = sched_.now();
  if (now > acc_from_) {
    light_->integrate(acc_from_ - light_since_, now - light_since_, acc_);
    acc_clear_ = false;
  }
  acc_from_ = now;
}

void LineSensor::set_raw(const Raw &r) {
  raw_ = r;
  raw_mode_ = true;
  raw_fn_ = nullptr;
}

void LineSensor::set_raw(std::function<std::uint16_t(int, std::uint64_t)> fn) {
  raw_fn_ = std::move(fn);
  raw_mode_ = true;
}

void LineSensor::power_on() {
  start_ = clock_ = in_frame_ = false;
  edges_in_start_ = 0;
  clocks_ = 0;
  last_start_ = sched_.now();
  clock_edge_ = sched_.now() - kSettled;
  acc_.fill(0.0);
  acc_clear_ = true;
  acc_from_ = sched_.now();
}

void LineSensor::violation(const std::string &what) { violations_.report(sched_.now(), "line sensor", what); }

void LineSensor::start_change_violation(bool level) {
  if (clock_) violation(std::string("start input ") + (level ? "rose" : "fell") + " while the clock was high");
  if (!level && edges_in_start_ == 0) violation("start pulse ended with no rising clock edge while it was high");
}

void LineSensor::edge_violation(int kind) {
  switch (kind) {
    case 0: violation("new frame started after only " + std::to_string(clocks_) + " of 129 clock pulses"); break;
    case 1:
      violation("start input high at rising clock edge " + std::to_string(clocks_ + 1) +
                " of a frame: only the first edge may see it high");
      break;
    case 2: violation("rising clock edge with no frame begun: start input not high at the first rising clock edge"); break;
    default: violation("more than 129 clock pulses in a frame"); break;
  }
}

void LineSensor::timing_violation(const char *what, Time measured, Time minimum) {
  auto ns = [](Time t) { return std::to_string(t / kNanosecond) + "." + std::to_string(t % kNanosecond / 100) + " ns"; };
  violation(std::string(what) + " " + ns(measured) + ", shorter than the sensor's minimum of " + ns(minimum));
}

void LineSensor::start_changed(bool level) {
  if (level == start_) return;
  if (clock_ || (!level && edges_in_start_ == 0)) start_change_violation(level);
  start_ = level;
  edges_in_start_ = 0;
  if (level) start_rose_ = sched_.now();
}

// A rising clock edge other than the usual one (clock_changed), `phase` after the falling
// edge: too soon, start high (a frame begins, or the rule that only its first edge sees start
// high is broken), no frame begun, or past the frame's 129th pulse.
void LineSensor::unusual_rise(Time phase) {
  if (phase < kClockLow) timing_violation("clock low for", phase, kClockLow);
  const Time now = sched_.now();
  if (start_) {
    if (edges_in_start_++ == 0) {
      if (in_frame_ && clocks_ < kClocks) edge_violation(0);
      if (now - start_rose_ < kStartSetup) timing_violation("start input high for", now - start_rose_, kStartSetup);
      begin_frame();
      return;
    }
    edge_violation(1);
  }
  if (!in_frame_) {
    edge_violation(2);
    return;
  }
  if (++clocks_ == kClocks + 1) edge_violation(3);
}

// The light rounded half away from zero and clipped at 1023, as std::round then std::min would
// give, without the library call (128 of them per frame). For 0 <= counts < 1022.5 the
// truncation t is exact and so is counts - t, so the comparison with one half decides exactly.
std::uint16_t LineSensor::light(double counts) {
  if (counts >= 1022.5) return 1023;  // rounds to 1023 or more (an infinity too)
  if (!(counts > 0.0)) return 0;      // zero, or not a number (an infinite scene times 0 ms)
  auto t = static_cast<std::uint32_t>(counts);
  return static_cast<std::uint16_t>(t + (counts - static_cast<double>(t) >= 0.5 ? 1u : 0u));
}

void LineSensor::begin_frame() {
  in_frame_ = true;
  clocks_ = 1;
  ++frames_;
  last_exposure_ = sched_.now() - last_start_;
  last_start_ = sched_.now();
  if (raw_mode_) {
    for (int k = 0; k < kPixels; ++k) {
      frame_[k] = std::min<std::uint16_t>(raw_fn_ ? raw_fn_(k, frames_) : raw_[k], 1023);
    }
    frame_span_ = kNever;
    return;
  }
  if (fast_ && steady_ != nullptr && acc_clear_ && !noise_) {
    // The whole exposure under one steady light: the frame depends on its length alone.
    const Time span = sched_.now() - acc_from_;
    acc_from_ = sched_.now();
    if (span != frame_span_) fill_steady(span);
    return;
  }
  frame_span_ = kNever;
  accumulate();
  if (noise_) {
    const double dark = noise_->dark_per_ms() * static_cast<double>(last_exposure_) / static_cast<double>(kMillisecond);
    for (int k = 0; k < kPixels; ++k) acc_[k] += dark + noise_->sigma() * noise_->next_normal();
  }
  for (int k = 0; k < kPixels; ++k) frame_[k] = light(acc_[k]);
  acc_.fill(0.0);
  acc_clear_ = true;
}

// The light of each pixel as StaticLight::integrate adds it to a clear sum, irradiance times
// milliseconds (0 + x is x for these non-negative values), so the frame is the same.
void LineSensor::fill_steady(Time span) {
  frame_span_ = span;
  const double ms = static_cast<double>(span) / static_cast<double>(kMillisecond);
  for (int k = 0; k < kPixels; ++k) frame_[k] = light((*steady_)[k] * ms);
}

std::uint16_t LineSensor::convert_violation() {
  if (clock_) {
    violation("conversion while the clock is high");
  } else {
    violation(in_frame_ && clocks_ >= kClocks ? "conversion after the 129th clock pulse"
                                              : "conversion with no pixel on the output");
  }
  return 0;
}

}  // namespace sim
