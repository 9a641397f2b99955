// Command-line options of linecam-sim, and the small parsers behind them (byte escapes,
// frame and scene files; times and the rest come from tools/lib; the actions of --at are the
// board's commands of command.h). Everything here is checked before a board is built, so a bad
// option never starts a simulation. It only parses: the run, its screen and its web page read
// the Options it fills.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/time.h"
#include "sim/cpu/armv7m/cycle_model.h"
#include "sim/cpu/armv7m/elf_image.h"
#include "sim/cpu/processor.h"
#include "sim/parts/sensor.h"
#include "sim/periph/sysctl.h"
#include "tools/lib/cli.h"
#include "tools/linecam-sim/command.h"
#include "tools/linecam-sim/recorders.h"
#include "tools/linecam-sim/scenes.h"
#include "tools/lib/web/endpoint.h"
#include "tools/linecam-sim/suite.h"

namespace linecam {

struct Scenario;
struct OptionStep;

// --at T:ACTION: a board command (tools/linecam-sim/command.h) at simulated time T.
struct Action {
  sim::Time at = 0;
  Command command;
  std::string given;  // as on the command line, for messages
};

struct PanelShot {
  enum class Format { kPbmPlain, kPbmRaw, kPng, kText };  // kText: FILE "-", text on stdout
  sim::Time at = 0;
  std::string path;
  Format format = Format::kPng;
  std::string given;  // as on the command line, for messages
};

// The signals a value-change dump can hold (--vcd-signals), as bits.
enum VcdSignal : unsigned {
  kVcdPC4 = 1u << 0,   // the button
  kVcdPC5 = 1u << 1,   // the display tick probe
  kVcdPC6 = 1u << 2,   // sensor start
  kVcdPC7 = 1u << 3,   // sensor clock
  kVcdPD7 = 1u << 4,   // RIT panel power
  kVcdUart = 1u << 5,  // UART0_TX, the bytes the device sends
  kVcdI2c = 1u << 6,   // I2C, the bytes to the panel
  kVcdAll = (1u << 7) - 1,
};
// "PC6,PC7,i2c" (names in any case; "all"); throws BadValue.
unsigned parse_vcd_signals(const std::string &list);

// The most an input file may hold: 128 numbers take under a kilobyte; a scene file, with
// comments or one line per time, stays far below the bound, as does a scenario; a reference
// image of the panel at the largest scale (64) as plain PBM is 12.6 MB.
constexpr std::size_t kFrameFileLimit = 64 * 1024;
constexpr std::size_t kSceneFileLimit = 4 * 1024 * 1024;
constexpr std::size_t kScenarioFileLimit = 4 * 1024 * 1024;
constexpr std::size_t kImageFileLimit = 16 * 1024 * 1024;
// The largest picture of the panel read (compare-with): the panel at scale 64.
constexpr unsigned kMaxImageWidth = 96 * 64, kMaxImageHeight = 16 * 64;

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

  // Light on the sensor: a raw frame (fixed counts at every readout) or a light source
  // (--scene, --scene-file; the built-in spot when neither is given).
  std::optional<sim::LineSensor::Raw> frame;
  Light light;
  // Read noise (standard deviation, counts) and dark signal (counts per second of exposure).
  double noise = 0.0, dark = 0.0;
  std::uint64_t seed = 1;

  // Checks: pass/fail texts, a scenario, the simulated-time limit of a run with them.
  std::vector<std::string> expect_text, fail_text;  // escapes resolved
  // --expect-frame, --expect-panel-text, --take-screenshot: scenario steps at their times
  // (scenario.h), in time order.
  std::vector<std::shared_ptr<const OptionStep>> check_steps;
  sim::Time timeout = 30 * sim::kSecond;
  int timeout_exit_code = kExitTimeLimit;
  std::shared_ptr<const Scenario> scenario;  // read and checked with the command line
  // Several scenarios (--scenario given more than once or a directory, --junit, --tap,
  // --jobs): run as a suite, each in a process of its own, instead of one board here.
  std::optional<SuiteOptions> suite;
  bool checked() const { return scenario || !expect_text.empty() || !fail_text.empty() || !check_steps.empty(); }

  std::vector<Action> actions;
  std::optional<std::string> serial_log;
  bool quiet = false;
  std::vector<PanelShot> panels;
  int scale = 1;
  std::optional<std::string> vcd;
  std::optional<sim::Time> vcd_from, vcd_until;  // the part of the run the dump covers
  unsigned vcd_signals = kVcdAll;
  RecordOptions record;  // --trace, --profile, --coverage, --timing-report
  bool pty = false;
  std::optional<std::string> pty_link;
  std::optional<web::Endpoint> web;  // --web [ADDR:]PORT
  std::optional<web::Endpoint> gdb;  // --gdb [ADDR:]PORT: the remote debugger's server (arm core)
  bool gdb_wait = true;              // --gdb-wait: halted at the reset vector until a debugger continues
  bool demo = false;
  bool stats = false;
  std::optional<std::string> stats_json;  // "-": standard output

  // The processor: the host build of the firmware, or the Cortex-M3 core running an ARM image.
  sim::CoreKind core = sim::CoreKind::kHost;
  sim::cycles::Reading timing = sim::cycles::Reading::kTypical;  // --timing (arm core)
  std::string image;  // --core arm: the ELF it runs (default: the build's build/target/linecam.elf)
  std::shared_ptr<const sim::ElfImage> loaded_image;  // that image, read once while checking it

  // Every file the run reads and writes, checked distinct with the command line; outputs named
  // while it runs (a monitor's `panel FILE`) are checked against it.
  cli::FileRegistry files;

  // Standard output carries an output file ("-"): no serial echo, no interactive screen.
  bool stdout_taken() const { return serial_log == "-" || vcd == "-" || stats_json == "-" || record.uses_stdout(); }
};

// The command line of linecam-sim: every option declared once, bound to a field of Options.
// Files named by --frame, --scene-file and --scenario ("-": standard input) are read when it
// is parsed. A scenario's `options` map goes through the same declarations as the command
// line: each key is an option's long name, its value what would follow it.
class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  cli::Cli &cli() { return cli_; }
  Options &options() { return o_; }
  // As cli::Cli::parse: --help, --version and usage errors handled, nullopt to run.
  std::optional<int> parse(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
  // Throws UsageError.
  cli::Cli::Outcome parse_or_throw(const std::vector<std::string> &args);

 private:
  struct SpeedChoice {
    Options::Speed speed;
    double factor;
  };
  void finish();
  void apply_scenario_options(const Scenario &sc);

  Options o_;
  cli::Cli cli_;
  std::optional<SpeedChoice> speed_;
  std::optional<std::string> frame_path_, scene_path_, image_path_;
  std::vector<std::string> scenario_paths_;
  SuiteOptions suite_;
  std::optional<std::string> junit_;
  CLI::Option *jobs_option_ = nullptr;
  CLI::Option *core_given_ = nullptr;
  CLI::Option *timing_given_ = nullptr;
};

// Parses the arguments (without the program name); throws UsageError.
Options parse_options(const std::vector<std::string> &args);
// The image format a file name asks for: .png, .pbm (raw, P4), .plain.pbm (plain, P1).
std::optional<PanelShot::Format> image_format(const std::string &path);
// C escapes \r \n \t \\ \xNN; throws UsageError.
std::string parse_escapes(std::string_view text);
// 128 integers 0..1023 separated by whitespace and/or commas; `source` names the input.
sim::LineSensor::Raw parse_frame(std::string_view text, std::string_view source);
// 128 non-negative relative irradiances; returned in counts per ms. Throws BadValue.
sim::LineSensor::Scene parse_scene(std::string_view text);
// A built-in scene in counts per ms; throws UsageError for an unknown name.
sim::LineSensor::Scene builtin_scene(std::string_view name);
const std::vector<std::string> &builtin_scene_names();

// "1.250 s" style, trimmed to milliseconds unless finer digits matter.
std::string short_time(sim::Time t);

}  // namespace linecam
