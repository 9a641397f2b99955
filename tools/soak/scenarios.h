// Long runs of the unmodified firmware on the simulated board, with the probes that judge
// them: the serial flood (random bytes typed at full line rate) and the day soak (hours at the
// 1 ms exposure with dumps and button presses). linecam-soak runs them at full length; the
// scenario tests run the same code in short versions.
//
// Probes, all outside the processor (they only observe):
//   - every serial dump is cut out of the byte stream between two prompts and checked with
//     the capture tool's parser; its frame must be one whole sensor frame (the sensor presents
//     frames that encode their own number in every pixel), newer than the previous dump's;
//   - every receive-data read of the firmware is recorded (a probe in front of UART0 on the
//     bus) and checked against an independent 16-entry FIFO fed with the typed bytes'
//     arrival times: same bytes, same order, same overrun marks, same number lost;
//   - the interval between sensor start pulses (PC6) against the readout period;
//   - Ready sampled at every start pulse, every serial byte sent and every receive read;
//   - hardware-rule violations and faults of the board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu/armv7m/cycle_model.h"
#include "sim/cpu/armv7m/elf_image.h"
#include "sim/cpu/processor.h"
#include "sim/kernel/time.h"

namespace linecam::soak {

// Which processor runs the firmware: the host build (default) or the Cortex-M3 core running an
// ARM image, read once before the run. The probes are the same on both; the two firmware
// variables they read (Ready, InitialWait) come from the image's symbols on the ARM core.
struct CoreChoice {
  sim::CoreKind core = sim::CoreKind::kHost;
  std::shared_ptr<const sim::ElfImage> image;  // the ARM core's image
  sim::cycles::Reading timing = sim::cycles::Reading::kTypical;  // the ARM core's cycle rules
};

// What every scenario reports; `failures` empty means it held.
struct Report {
  std::string scenario;
  double simulated_s = 0;
  double wall_s = 0;
  std::uint64_t readouts = 0;           // start pulses on PC6
  double worst_interval_error_us = 0;   // largest |start-pulse interval - period|
  std::uint64_t dumps = 0;              // complete, well-formed dumps received
  std::uint64_t dump_bytes = 0;
  std::int32_t ready_min = 0, ready_max = 0;
  std::uint64_t ready_samples = 0;
  std::uint64_t violations = 0;
  bool interrupted = false;             // ended early by a stop request
  // Flood.
  std::uint64_t bytes_typed = 0;
  std::uint64_t bytes_read = 0;         // receive-data reads by the firmware
  std::uint64_t bytes_lost = 0;         // dropped by the UART (overrun)
  std::uint64_t carriage_returns_read = 0;
  // Day.
  std::uint64_t presses = 0;
  std::uint64_t sleeps = 0;             // panel switched off by the sleep countdown
  std::uint64_t wakes = 0;              // panel switched on again by a press
  std::vector<std::string> failures;    // the first few problems found, with times

  bool ok() const { return failures.empty(); }
  std::string summary() const;  // a few lines for people
};

// Random bytes typed at the terminal as one continuous stream at the line rate, starting once
// the first prompt is out. The stream is cut into segments of `segment` bytes that alternate:
// first one with no carriage return in it, then one of uniformly random bytes (carriage
// returns included, about one in 256), and so on. The run ends `settle` after the last byte
// has arrived, when the device is back waiting for ENTER.
struct FloodOptions {
  CoreChoice core;
  std::uint64_t bytes = 1000000;
  std::uint64_t segment = 50000;
  std::uint32_t seed = 1;
  sim::Time settle = 500 * sim::kMillisecond;
  std::size_t max_failures = 10;
  // Polled between steps; true ends the typing early (the device still settles).
  std::function<bool()> stop;
  // Called about once per simulated second with the time reached (for progress output).
  std::function<void(sim::Time)> progress;
};
Report run_flood(const FloodOptions &options);
// About where a flood run ends in simulated time (the first prompt, the bytes at the line
// rate, the settling), for progress output.
sim::Time flood_duration(const FloodOptions &options);

// The camera at the 1 ms exposure (knob 0 and a press at 0.1 s) for `duration`: a carriage
// return every `dump_every`, and button presses spaced by `press_gaps` in turn (some shorter
// than the 5 minutes the panel stays awake, some longer, so that it sleeps and wakes). Checks
// that the panel goes off 3000 display ticks after the last press (or after the splash), and
// on again at once when a press finds it asleep.
struct DayOptions {
  CoreChoice core;
  sim::Time duration = 24ull * 3600 * sim::kSecond;
  sim::Time dump_every = 3 * sim::kSecond;
  std::vector<sim::Time> press_gaps = {4 * 60 * sim::kSecond, 7 * 60 * sim::kSecond, 90 * sim::kSecond,
                                       11 * 60 * sim::kSecond};
  std::size_t max_failures = 10;
  // Called about every 10 simulated seconds with the time reached (for progress output).
  std::function<void(sim::Time)> progress;
  // Polled between steps; true ends the run early (its last dump is still finished).
  std::function<bool()> stop;
};
Report run_day(const DayOptions &options);

// The value the test sensor presents for `pixel` of frame number `frame`: pixels 0..2 carry the
// frame number in three 10-bit digits, the others a pattern derived from it, so a dump shows
// which frame it holds and whether it is one whole frame.
std::uint16_t frame_pixel(int pixel, std::uint64_t frame);

}  // namespace linecam::soak
