/*
 * Turns edges on the start and clock inputs into frames of pixel values that convert() returns. A
 * rising clock edge with start high makes begin_frame() fill frame_ at once, falling edges then
 * step presented_ through it, and a conversion reads the pixel presented at that moment. Protocol
 * errors are reported, and the simulation carries on.
 */
#include "sim/sensor.h"

#include <algorithm>
#include <cmath>

namespace sim {

LineSensor::LineSensor(Scheduler &sched, Violations &violations) : sched_(sched), violations_(violations) {}

void LineSensor::set_scene(const Scene &s) {
  scene_ = s;
  raw_mode_ = false;
  raw_fn_ = nullptr;
}

void LineSensor::set_raw(const Raw &r) {
  raw_ = r;
  raw_mode_ = true;
  // begin_frame() tests raw_fn_ first, so a function left in place would hide this array.
  raw_fn_ = nullptr;
}

void LineSensor::set_raw(std::function<std::uint16_t(int, std::uint64_t)> fn) {
  raw_fn_ = std::move(fn);
  raw_mode_ = true;
}

void LineSensor::power_on() {
  start_ = clock_ = in_frame_ = false;
  clocks_ = 0;
  presented_ = -1;
  last_start_ = sched_.now();
}

void LineSensor::violation(const std::string &what) { violations_.report(sched_.now(), "line sensor", what); }

void LineSensor::start_changed(bool level) { start_ = level; }

void LineSensor::clock_changed(bool level) {
  if (level == clock_) return;
  clock_ = level;
  if (level) {  // rising edge
    if (start_) {
      if (in_frame_ && clocks_ < kClocks) {
        violation("start input high at rising clock edge " + std::to_string(clocks_ + 1) +
                  " of a frame: a frame has 129 clock pulses and only the first sees it high");
      }
      begin_frame();
    } else if (!in_frame_) {
      violation("start input not high at the first rising clock edge of a frame");
    } else {
      ++clocks_;
      if (clocks_ == kClocks + 1) violation("more than 129 clock pulses in a frame");
    }
  } else {  // falling edge: the next pixel appears on the output
    // Pulse 1 presents pixel 0 and pulse 128 pixel 127; the fall of pulse 129 leaves nothing on
    // the output.
    presented_ = (in_frame_ && clocks_ >= 1 && clocks_ <= kPixels) ? clocks_ - 1 : -1;
  }
}

void LineSensor::begin_frame() {
  in_frame_ = true;
  clocks_ = 1;
  // Counted before the pixels are filled, so raw_fn_ sees 1 for the first frame.
  ++frames_;
  last_exposure_ = sched_.now() - last_start_;
  last_start_ = sched_.now();
  double ms = static_cast<double>(last_exposure_) / static_cast<double>(kMillisecond);
  for (int k = 0; k < kPixels; ++k) {
    if (raw_fn_) {
      frame_[k] = std::min<std::uint16_t>(raw_fn_(k, frames_), 1023);
    } else if (raw_mode_) {
      frame_[k] = std::min<std::uint16_t>(raw_[k], 1023);
    } else {
      // Negative light counts as 0. For example 2.5 counts per ms over 4.2 ms is 10.5, which
      // rounds to 11.
      double v = std::round(std::max(0.0, scene_[k]) * ms);
      frame_[k] = static_cast<std::uint16_t>(std::min(v, 1023.0));
    }
  }
}

std::uint16_t LineSensor::convert() {
  ++conversions_;
  if (clock_) {
    violation("conversion while the clock is high");
    return 0;
  }
  if (presented_ < 0) {
    violation(in_frame_ && clocks_ >= kClocks ? "conversion after the 129th clock pulse"
                                              : "conversion with no pixel on the output");
    return 0;
  }
  return frame_[presented_];
}

}  // namespace sim
