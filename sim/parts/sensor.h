// The 128-pixel linear image sensor wired to PC6 (start), PC7 (clock) and ADC channel 1.
//
// Protocol it follows: a rising clock edge with start high begins a frame and transfers the
// light integrated since the previous frame's start into the output register; the falling
// edge of clock pulse k (k = 1..128) presents pixel k-1 on the analog output, which a
// conversion then samples. A frame has exactly 129 clock pulses.
//
// Violations it records, each once where it happens: a rising clock edge with no frame begun
// (start was not high at the first edge), start high at a rising edge other than the first of
// its frame (held across two edges), a new frame begun before the 129th pulse of the previous
// one, a 130th clock pulse, a start pulse that ends with no rising clock edge while it was high,
// the start input changing while the clock is high, a conversion while the clock is high,
// and a conversion with no pixel on the output (before the first pulse has ended, or after
// the 129th).
//
// Timing it enforces (the minimums of a typical 128-pixel line sensor's data sheet, the
// TSL1401 class): the start input high for at least 20 ns before the rising clock edge that
// begins a frame (set-up), and each clock phase, high and low, at least 50 ns. The start
// input's hold time after that edge is 0 ns, and the rule above (start never changes while
// the clock is high) already covers it.
//
// Light: a light source (sim/parts/light.h) gives each pixel's irradiance in ADC counts per
// millisecond, possibly changing with time; a frame's value is that light integrated over the
// exposure (plus the dark signal and read noise, if set), rounded and clipped at 1023
// (saturation). The exposure of a frame is the time between its start pulse and the previous
// one (for the first frame after power-up, the time since power-up). A source switched in
// during an exposure counts from that moment: the frame holds the old light up to the switch
// and the new light after it. Raw mode instead presents fixed values per pixel, whatever the
// exposure, without noise. A frame whose whole exposure had one steady light (StaticLight) and
// no noise is computed from the exposure's length alone, and kept while that length repeats
// (the same values as integrating it; set_fast_paths(false) integrates every frame).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/parts/light.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class LineSensor {
 public:
  static constexpr int kPixels = 128;
  static constexpr int kClocks = 129;
  static constexpr Time kStartSetup = 20 * kNanosecond;  // start high before the first rising edge
  static constexpr Time kClockHigh = 50 * kNanosecond;   // shortest clock high phase
  static constexpr Time kClockLow = 50 * kNanosecond;    // shortest clock low phase
  using Scene = std::array<double, kPixels>;
  using Raw = std::array<std::uint16_t, kPixels>;

  LineSensor(Scheduler &sched, Violations &violations);

  // A static scene in counts per ms, from now on.
  void set_scene(const Scene &s);
  // The light from now on; its time 0 is now. Leaves raw mode.
  void set_light(std::shared_ptr<const LightSource> light);
  // Dark signal and read noise of scene mode (nullopt: none).
  void set_noise(std::optional<SensorNoise> noise);
  void set_raw(const Raw &r);
  void set_raw(std::function<std::uint16_t(int pixel, std::uint64_t frame)> fn);  // per frame
  bool raw_mode() const { return raw_mode_; }
  // Off: every frame integrates its light (the reference configuration), rather than taking a
  // steady light's shortcut (begin_frame).
  void set_fast_paths(bool on) {
    fast_ = on;
    frame_span_ = kNever;
  }

  // Wiring. The clock's edges and the conversions (twice and once per pixel) are inline, their
  // rule breaks and the frame's start out of line.
  void start_changed(bool level);
  void clock_changed(bool level) { clock_changed(level, sched_.now()); }
  void clock_changed(bool level, Time now) {  // at `now`, the time of the pin's change
    if (level == clock_) return;
    clock_ = level;
    const Time phase = now - clock_edge_;  // the first edge after power-up sees a settled clock
    clock_edge_ = now;
    if (!level) {  // falling edge: the pixel of this pulse appears on the output (convert)
      if (phase < kClockHigh) [[unlikely]] timing_violation("clock high for", phase, kClockHigh);
      return;
    }
    // Rising edge: the output moves on. The usual one: long enough low, start low, pulse
    // 2..129 of a frame begun (clocks_ 1..128 before it). The others: the frame's first edge,
    // and the rule breaks.
    const bool usual = phase >= kClockLow && !start_ && clocks_ >= 1 && clocks_ <= kPixels;
    if (!usual) [[unlikely]] return unusual_rise(phase);
    ++clocks_;
  }
  // The analog output as the ADC samples it now: while the clock is low after pulse k
  // (1..128) of a frame, pixel k-1; otherwise nothing (clocks_ is 0 outside a frame, and
  // changes only at rising edges).
  std::uint16_t convert() {
    ++conversions_;
    const auto k = static_cast<unsigned>(clocks_ - 1);
    if (clock_ || k >= kPixels) [[unlikely]] return convert_violation();
    return frame_[k];
  }
  // A pixel's value from its light in counts (0 or more): rounded half away from zero and
  // clipped at 1023.
  static std::uint16_t light(double counts);
  void power_on();          // board power-up: integration starts, protocol state cleared

  // Observations.
  std::uint64_t frames() const { return frames_; }             // start pulses seen
  std::uint64_t conversions() const { return conversions_; }
  int clocks_in_frame() const { return clocks_; }
  Time last_exposure() const { return last_exposure_; }
  const Raw &last_frame() const { return frame_; }              // values of the frame in the register

  // The state a board snapshot keeps (sim/kernel/snapshot.h), the light (immutable, shared)
  // and the noise generator included.
  Saved save_state() {
    return save_fields(light_, steady_, light_since_, acc_, acc_clear_, acc_from_, frame_span_, fast_, noise_, raw_,
                       raw_fn_, raw_mode_, start_, clock_, in_frame_, edges_in_start_, clocks_,
                       last_start_, start_rose_, clock_edge_, last_exposure_, frame_, frames_, conversions_);
  }

 private:
  [[gnu::cold, gnu::noinline]] void violation(const std::string &what);
  [[gnu::cold, gnu::noinline]] void start_change_violation(bool level);
  [[gnu::cold, gnu::noinline]] void edge_violation(int kind);
  [[gnu::cold, gnu::noinline]] void timing_violation(const char *what, Time measured, Time minimum);
  [[gnu::cold, gnu::noinline]] std::uint16_t convert_violation();
  [[gnu::noinline]] void unusual_rise(Time phase);
  void begin_frame();
  // The clock's last edge as it stands at power-up: long enough ago for either phase.
  static constexpr Time kSettled = kClockHigh > kClockLow ? kClockHigh : kClockLow;

  Scheduler &sched_;
  Violations &violations_;
  void accumulate();  // the light from acc_from_ to now into acc_
  void fill_steady(Time span);  // frame_ from a steady light over `span`

  std::shared_ptr<const LightSource> light_;
  const PixelLight *steady_ = nullptr;  // light_'s irradiance when it never changes
  Time light_since_ = 0;  // when light_ was switched in
  PixelLight acc_{};      // light integrated since acc_from_
  bool acc_clear_ = true;  // acc_ is all zero
  Time acc_from_ = 0;
  // The exposure frame_ holds for the steady light, or kNever: a frame of the same steady light
  // over the same exposure, with nothing switched in and no noise, is the same frame.
  Time frame_span_ = kNever;
  bool fast_ = true;
  std::optional<SensorNoise> noise_;
  Raw raw_{};
  std::function<std::uint16_t(int, std::uint64_t)> raw_fn_;
  bool raw_mode_ = false;

  bool start_ = false, clock_ = false;
  bool in_frame_ = false;
  int edges_in_start_ = 0;        // rising clock edges seen while the current start pulse is high
  int clocks_ = 0;                // clock pulses of the current frame
  Time last_start_ = 0;
  Time start_rose_ = 0;             // when the start input last rose
  Time clock_edge_ = Time{0} - kSettled;  // when the clock last changed (modulo 2^64)
  Time last_exposure_ = 0;
  Raw frame_{};
  std::uint64_t frames_ = 0, conversions_ = 0;
};

}  // namespace sim
