// Checks on a run: the command-line expectations (--expect-text, --fail-text, --timeout) and
// scenario files (--scenario FILE.yaml), a list of steps run in order that drives the board
// and decides pass or fail. Everything is observed through the board's signals (the bytes on
// UART0, the panel's image, pin levels, the violations the models report), so it does not
// depend on how the processor is simulated.
//
// A scenario file is read and checked completely before the run (the files it names too): a
// fault is a UsageError "FILE:LINE:COLUMN: what". docs/scenarios.md is the reference.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/time.h"
#include "sim/parts/panel.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/frame_checks.h"
#include "tools/linecam-sim/scenes.h"
#include "tools/linecam-sim/serial_window.h"

namespace linecam {

struct ScenarioStep {
  enum class Kind {
    kDelay,
    kWaitSerial,
    kCommand,  // write-serial, set-control, press, reset, set-light: a board command
    kExpectPin,
    kWaitPin,
    kScreenshot,
    kExpectFrame,
    kExpectViolations,
    kExpectPanelText,
  };
  Kind kind = Kind::kDelay;
  std::string keyword;  // as written in the file
  int line = 0, column = 0;

  sim::Time duration = 0;            // delay
  std::optional<sim::Time> timeout;  // wait-serial, wait-pin, expect-frame
  Command command;                   // the board's command (command.h)
  std::string text;                  // wait-serial, write-serial: the bytes
  int value = 0;                     // expect-pin, wait-pin, expect-violations
  char port = 'A';                   // expect-pin, wait-pin
  int pin = 0;
  std::string save_to;                               // take-screenshot
  PanelShot::Format save_format = PanelShot::Format::kPng;
  std::optional<sim::OledPanel::Image> reference;    // take-screenshot: compare-with
  std::string reference_path;
  std::optional<std::array<int, 4>> region;          // take-screenshot: x, y, w, h compared
  std::vector<FrameRange> ranges;                    // expect-frame: measures within ranges
  std::optional<int> text_column, text_row;          // expect-panel-text (its text in `text`)
  std::optional<sim::LineSensor::Raw> frame;         // expect-frame
  std::string frame_path;
  int tolerance = 0;
};

// One entry of the scenario's `options` map: a command-line option by its long name without
// "--", with its value(s) as text, applied by the option layer like the command line's own.
struct ScenarioOption {
  std::string key;
  std::vector<std::string> values;  // a list in the file: a repeatable option given several times
  int line = 0, column = 0;
};

struct Scenario {
  std::string path, name, version;
  std::vector<ScenarioOption> options;
  std::vector<ScenarioStep> steps;
  // The files its steps read (compare-with, file, scene-file) and write (save-to), each named
  // by its place ("d.yaml:4:5: step 2 (take-screenshot): save-to"), for the run's registry.
  std::vector<cli::FileUse> files;
  bool checks_violations() const;  // an expect-violations step decides about violations
};

// Reads and checks a scenario file; files it names are resolved against its directory
// (save-to against the current directory). Throws UsageError "FILE:LINE:COLUMN: ...".
Scenario load_scenario(const std::string &path);
Scenario parse_scenario(const std::string &yaml_text, const std::string &path, const std::string &base_dir);

// A panel image from a PBM (P1 or P4) or PNG file, 96 x 16 or a whole multiple of it (the
// top left pixel of each block counts); lit = white. Throws UsageError.
sim::OledPanel::Image read_panel_image(const std::string &path);

// A check given on the command line (--expect-frame, --expect-panel-text,
// --take-screenshot): the scenario step of that name, read by the same parser from the
// option's value, started at simulated time `at` (the value's optional "T:" prefix; default
// power-on) and run beside the scenario's steps.
struct OptionStep {
  sim::Time at = 0;
  ScenarioStep step;
  std::string option, value;  // "--expect-frame", "1s:centroid: [60, 68]"
  std::string given;          // both, as messages show them: "--expect-frame '1s:centroid: [60, 68]'"
  std::vector<cli::FileUse> files;  // the files it reads and writes
};

// The option's value: "[T:]BODY", BODY the step's value as a scenario writes it (a map in
// YAML's flow form, braces optional for expect-frame and take-screenshot; expect-panel-text
// takes its text as it is unless it begins with '{'). Throws UsageError "--OPTION: 'VALUE':
// what" in the step parser's words.
OptionStep parse_option_step(const std::string &keyword, const std::string &value);

struct Expectations {
  std::vector<std::string> expect_text, fail_text;  // escapes resolved
  std::vector<OptionStep> steps;                    // in time order
  sim::Time timeout = 30 * sim::kSecond;
  int timeout_exit_code = kExitTimeLimit;
  int scale = 1;  // take-screenshot's save-to PNGs, as --scale
  bool active() const { return !expect_text.empty() || !fail_text.empty() || !steps.empty(); }
};

// Runs the expectations and the scenario against a board. The controller calls horizon()
// for the latest time to run to, then poll() after each stretch of simulation.
//
// What the device sends is looked at as it comes and kept only as far as the checks still
// need it (serial_window.h): the steps that read the output (wait-serial, expect-frame) are
// matched in their order as the bytes arrive, each from where the one before it matched,
// ahead of the step that runs; so the memory and time of a checked run do not grow with its
// length.
class Session {
 public:
  enum class Verdict { kRunning, kPassed, kFailed, kTimedOut };
  struct Hooks {
    std::function<void(const Command &)> execute;       // a board command, now, from the controlling side
    std::function<void(const std::string &)> message;  // one line to the user (standard error)
  };

  Session(sim::Board &board, Expectations e, std::shared_ptr<const Scenario> scenario, Hooks hooks);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  sim::Time horizon() const;
  Verdict poll();
  // The run ended for another reason (its end time): what was still awaited has timed out.
  void finish();
  Verdict verdict() const { return verdict_; }
  // The exit status for the verdict (0, 1, or the time-out status).
  int exit_status() const;
  bool checks_violations() const { return scenario_ && scenario_->checks_violations(); }
  // A screenshot could not be saved (reported; the run goes on, and its status is 5).
  bool output_failed() const { return output_failed_; }
  // What decided a failure or a time-out ("FAILED at 1.130000000 s: ..."), "" otherwise.
  const std::string &outcome() const { return outcome_; }
  // The most of the device's bytes the checks kept at once, after a look (what they cost).
  std::size_t serial_kept_max() const { return kept_max_; }

  // How often a wait looks at what has come in.
  static constexpr sim::Time kPollEvery = 10 * sim::kMillisecond;

 private:
  // What a step that reads the output found: the position just past it, when it came, and
  // for expect-frame the dump.
  struct Found {
    std::uint64_t end = 0;
    sim::Time at = 0;
    std::optional<sim::LineSensor::Raw> frame;
    std::string error;
  };
  // The steps that read the output, in order; each looks from the end of the one before's
  // match (and, for a command-line step, only at dumps from its time on).
  struct Chain {
    struct Link {
      const ScenarioStep *step = nullptr;
      sim::Time not_before = 0;
      std::optional<Found> found;
    };
    std::vector<Link> links;
    std::size_t head = 0;    // the first link not yet found
    std::uint64_t pos = 0;   // where it looks from
    std::optional<TextSearch> search;  // the head's, a wait-serial
    std::string since;       // the first bytes from pos, for the head's failure message
    bool done() const { return head >= links.size(); }
  };
  // A step running: when it began, its name in messages, its link in a chain.
  struct StepRun {
    bool started = false;
    sim::Time start = 0;
    std::string name;
    Chain *chain = nullptr;
    std::size_t link = 0;
    std::optional<sim::Time> pin_matched;  // wait-pin: when the pin took the level
  };
  bool run_step(const ScenarioStep &s, StepRun &r);  // true when done; may set the verdict
  void fail(const std::string &what);
  void fail_step(const StepRun &r, const std::string &expected, const std::string &seen);
  void advance(Chain &c);
  void drop_unneeded();
  std::string last_serial() const;
  std::string step_name(std::size_t index, const ScenarioStep &s) const;
  bool waiting_too_long(const ScenarioStep &s, const StepRun &r) const;
  std::string awaiting(const ScenarioStep &s) const;  // what a step that waits waits for

  sim::Board &board_;
  Expectations e_;
  std::shared_ptr<const Scenario> scenario_;
  Hooks hooks_;
  Verdict verdict_ = Verdict::kRunning;
  bool output_failed_ = false;

  SerialWindow window_;
  std::vector<TextSearch> expect_, fail_;
  DumpScanner dumps_;
  bool dumps_wanted_ = false;  // some step reads frame dumps
  std::size_t kept_max_ = 0;
  std::string outcome_;
  Chain scenario_chain_, option_chain_;

  std::size_t step_ = 0;
  StepRun run_;                       // the scenario's step
  std::vector<StepRun> option_runs_;  // one per command-line step
  std::vector<bool> option_done_;
  sim::Time horizon_ = 0;
};

}  // namespace linecam
