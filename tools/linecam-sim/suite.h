// Several scenarios in one run: each in a linecam-sim process of its own (the firmware's host
// build keeps its state in globals, one board to a process), up to `jobs` at a time. Every
// scenario gets a PASS or FAIL line and the run a summary line, with --quiet too, in the
// order the scenarios were given; --junit writes JUnit XML (one test case per scenario, as
// GitLab, GitHub's JUnit reporters and Jenkins read it), --tap TAP on standard output.
#pragma once

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace linecam {

struct ScenarioResult {
  std::string path, name;
  int status = 0;         // the scenario's linecam-sim exit status
  double seconds = 0;     // wall time
  std::string message;    // why it failed: the run's own FAILED / TIMEOUT / ... line
  std::string serial;     // the last serial bytes, as the run reported them
  std::string output;     // everything the run wrote on standard error
  bool passed() const { return status == 0; }
  std::string verdict() const;  // "passed", "failed", "timed out", "violation", "fault", ...
};

struct SuiteOptions {
  std::vector<std::string> scenarios;  // files; a directory stands for its *.yaml and *.yml files
  std::vector<std::string> names;      // each scenario's name (its file's `name`), same order
  int jobs = 1;
  std::optional<std::string> junit;    // "-": standard output
  bool tap = false;
};

// The scenario files a --scenario argument stands for: the file, or a directory's *.yaml and
// *.yml files, sorted. Throws UsageError for a directory without any.
std::vector<std::string> expand_scenarios(const std::string &arg);

// Fills message and serial from what the run wrote on standard error.
void read_run_output(ScenarioResult &r);

// JUnit XML of the results: one <testsuite> of one <testcase> per scenario (classname
// "linecam-sim", name the scenario's name, file its path, time in seconds); a failure carries
// the run's message and the last serial bytes; the run's standard error is its system-err.
std::string format_junit(const std::vector<ScenarioResult> &results, double seconds, const std::string &timestamp);
// TAP version 14: "ok 1 - NAME" or "not ok 1 - NAME" with a YAML block of the reason.
std::string format_tap_line(int number, const ScenarioResult &r);

// The command line each scenario's run gets: `args` without the suite's own options
// (--scenario, --junit, --jobs, --tap, in either form: "--jobs 4" or "--jobs=4").
std::vector<std::string> suite_common_args(const std::vector<std::string> &args);
// This program's path, to start it again (/proc/self/exe; `argv0` where that is missing).
std::string own_executable(const char *argv0);

// Runs the scenarios: `exe` with `common` arguments (the run's other options) plus
// "--scenario FILE --quiet" each. Returns the suite's exit status: 0 when every scenario
// passed, else the first of 4, 3, the interruption, 5, 1, 42 among theirs.
int run_suite(const SuiteOptions &o, const std::string &exe, const std::vector<std::string> &common, std::ostream &out,
              std::ostream &err, const std::atomic<bool> *stop);

}  // namespace linecam
