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
// Light: a light source (sim/light.h) gives each pixel's irradiance in ADC counts per
// millisecond, possibly changing with time; a frame's value is that light integrated over the
// exposure (plus the dark signal and read noise, if set), rounded and clipped at 1023
// (saturation). The exposure of a frame is the time between its start pulse and the previous
// one (for the first frame after power-up, the time since power-up). A source switched in
// during an exposure counts from that moment: the frame holds the old light up to the switch
// and the new light after it. Raw mode instead presents fixed values per pixel, whatever the
// exposure, without noise.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sim/core.h"
#include "sim/light.h"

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

  // Wiring.
  void start_changed(bool level);
  void clock_changed(bool level);
  std::uint16_t convert();  // the analog output as the ADC samples it now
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

 private:
  [[gnu::cold, gnu::noinline]] void violation(const std::string &what);
  [[gnu::cold, gnu::noinline]] void start_change_violation(bool level);
  [[gnu::cold, gnu::noinline]] void edge_violation(int kind);
  [[gnu::cold, gnu::noinline]] void timing_violation(const char *what, Time measured, Time minimum);
  void begin_frame();

  Scheduler &sched_;
  Violations &violations_;
  void accumulate();  // the light from acc_from_ to now into acc_

  std::shared_ptr<const LightSource> light_;
  Time light_since_ = 0;  // when light_ was switched in
  PixelLight acc_{};      // light integrated since acc_from_
  Time acc_from_ = 0;
  std::optional<SensorNoise> noise_;
  Raw raw_{};
  std::function<std::uint16_t(int, std::uint64_t)> raw_fn_;
  bool raw_mode_ = false;

  bool start_ = false, clock_ = false;
  bool in_frame_ = false;
  int edges_in_start_ = 0;        // rising clock edges seen while the current start pulse is high
  int clocks_ = 0;                // clock pulses of the current frame
  int presented_ = -1;            // pixel on the output, or -1 for none
  Time last_start_ = 0;
  Time start_rose_ = 0;             // when the start input last rose
  Time clock_edge_ = 0;             // when the clock last changed
  bool clock_edge_seen_ = false;    // since power-up
  Time last_exposure_ = 0;
  Raw frame_{};
  std::uint64_t frames_ = 0, conversions_ = 0;
};

}  // namespace sim
