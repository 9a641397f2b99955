// Command-line options of linecam-sim, and the small parsers behind them (times, byte
// escapes, frame and scene files). Everything here is checked before a board is built, so a
// bad option never starts a simulation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core.h"
#include "sim/light.h"
#include "sim/sensor.h"
#include "sim/sysctl.h"
#include "tools/linecam-sim/scenes.h"

namespace linecam {

// A usage error: the message names the option or file and what is wrong with it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exit statuses of linecam-sim.
enum ExitStatus : int {
  kExitOk = 0,
  kExitRuntime = 1,    // an output could not be written, the pty could not be opened, ...
  kExitUsage = 2,      // bad option or input file; nothing was simulated
  kExitViolation = 3,  // the firmware broke a hardware rule (and the device kept running)
  kExitStopped = 4,    // the processor stopped in a fault or default handler
};

struct Action {
  enum class Kind { kPress, kDown, kUp, kKnob, kType, kReset };
  sim::Time at = 0;
  Kind kind = Kind::kPress;
  std::uint16_t knob = 0;  // kKnob
  std::string text;        // kType: the bytes, escapes resolved
};


struct PanelShot {
  enum class Format { kPbmPlain, kPbmRaw, kPng, kText };  // kText: FILE "-", text on stdout
  sim::Time at = 0;
  std::string path;
  Format format = Format::kPng;
};

// Relative irradiance 1.0 is the light that just fills the ADC (1023 counts) during the
// power-up readout interval of 8.333 ms: 1023 / 8.333 ms = 122.8 counts per millisecond.
constexpr double kCountsPerMsAtUnit = 1023.0 / (416664.0 / 50000.0);

struct Options {
  enum class Speed { kMax, kRealtime, kFactor };

  std::optional<sim::Time> until;
  Speed speed = Speed::kRealtime;
  double factor = 1.0;  // simulated seconds per wall-clock second (kFactor, kRealtime)
  bool speed_given = false;
  sim::SysCtl::Panel variant = sim::SysCtl::Panel::kOsram;
  std::uint16_t knob = 76;  // the reading whose exposure matches the power-up interval (7 %)

  // Light on the sensor: a raw frame (fixed counts at every readout) or a scene.
  std::optional<sim::LineSensor::Raw> frame;
  std::string scene_name = "spot";
  sim::LineSensor::Scene scene{};  // counts per ms
  std::optional<Light> light;  // a moving or keyframed scene, instead of `scene`
  std::vector<LightChange> light_changes;
  // Read noise (standard deviation, counts) and dark signal (counts per second of exposure).
  double noise = 0.0, dark = 0.0;
  std::uint64_t seed = 1;

  // Checks: pass/fail texts, a scenario, the simulated-time limit of a run with them.
  std::vector<std::string> expect_text, fail_text;  // escapes resolved
  sim::Time timeout = 30 * sim::kSecond;
  int timeout_exit_code = 42;
  std::optional<std::string> scenario;

  std::vector<Action> actions;
  std::optional<std::string> serial_log;
  bool quiet = false;
  std::vector<PanelShot> panels;
  int scale = 1;
  std::optional<std::string> vcd;
  bool pty = false;
  std::optional<std::string> pty_link;
  bool demo = false;
  bool stats = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]; throws UsageError. Files named by --frame and --scene-file are read here.
Options parse_options(const std::vector<std::string> &args);

// "10.45" (seconds), "250ms", "2s", "1500us", "20ns", "1.5min"; throws UsageError naming `what`.
sim::Time parse_time(std::string_view text, std::string_view what);
// C escapes \r \n \t \\ \xNN; throws UsageError.
std::string parse_escapes(std::string_view text);
// 128 integers 0..1023 separated by whitespace and/or commas; `source` names the input.
sim::LineSensor::Raw parse_frame(std::string_view text, std::string_view source);
// 128 non-negative relative irradiances; returned in counts per ms.
sim::LineSensor::Scene parse_scene(std::string_view text, std::string_view source);
// A built-in scene in counts per ms; throws UsageError for an unknown name.
sim::LineSensor::Scene builtin_scene(std::string_view name);
const std::vector<std::string> &builtin_scene_names();

// "1.250 s" style, trimmed to milliseconds unless finer digits matter.
std::string short_time(sim::Time t);

extern const char *const kHelpText;

}  // namespace linecam
