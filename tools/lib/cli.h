// What every linecam host tool shares on its command line: the exit statuses, usage errors
// that name the option, the value and the reason, the value parsers (times, numbers, choices,
// files where "-" means standard input or output), and a thin layer over CLI11 that binds each
// option to one field of the tool's settings struct in one declaration.
//
//   linecam::cli::Cli cli("linecam-foo", "What it does.");
//   cli.option("--until", s.until, cli::time, "stop at simulated time T")->type_name("T");
//   cli.list("--at", s.actions, parse_action, "at time T do ACTION; repeatable");
//   cli.flag("--quiet,-q", s.quiet, "no serial echo");
//   if (auto status = cli.parse(argc, argv, std::cout, std::cerr)) return *status;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/cpu/armv7m/cycle_model.h"
#include "sim/kernel/time.h"

namespace linecam {

// Exit statuses, the same for every tool.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,     // a check or the run failed (expectation not met, dumps rejected, no answer)
  kExitUsage = 2,       // bad option, value or input file; nothing was run
  kExitViolation = 3,   // the simulated board reported a hardware-rule violation
  kExitStopped = 4,     // the simulated processor stopped in a fault or default handler
  kExitOutput = 5,      // an output could not be written
  kExitTimeLimit = 42,  // a run with expectations reached its time limit (--timeout-exit-code)
  kExitInterrupted = 130,  // SIGINT; 128 + the signal for the others (SIGTERM: 143)
};

// The table above as --help shows it (a footer paragraph, with its heading).
extern const char *const kExitStatusHelp;

// A usage error; the message is complete ("--knob: '2000': must be 0..1023").
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a value parser throws: only the reason. The option layer adds the option and the value.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What reading an input throws when a signal (SIGINT, SIGTERM, SIGHUP: tools/lib/stop.h)
// came while it waited: the tool ends with 128 + the signal. Not an std::exception, so that no
// handler for a bad value takes it for one.
struct Interrupted {};

// "OPTION: 'VALUE': REASON"
std::string usage_message(std::string_view option, std::string_view value, std::string_view reason);

// "10.45" (seconds), "250ms", "2s", "1500us", "20ns", "1.5min"; throws UsageError naming `what`.
sim::Time parse_time(std::string_view text, std::string_view what);

namespace cli {

// ---- value parsers: text to value, BadValue with the reason otherwise ----
sim::Time time(const std::string &text);                       // as parse_time
std::chrono::milliseconds duration(const std::string &text);   // as time, rounded to ms, at most 11 days
std::string text(const std::string &text);                      // any non-empty text
std::string output_path(const std::string &text);               // a file to write; "-" is standard output
std::string input_path(const std::string &text);                // a file to read; "-" is standard input

// An integer in [lo, hi].
std::function<long long(const std::string &)> integer(long long lo, long long hi);
// A finite number in [lo, hi]; `open_low` excludes lo itself.
std::function<double(const std::string &)> number(double lo, double hi, bool open_low = false);
// One of the names (given in the order they are listed in messages).
template <class T>
std::function<T(const std::string &)> choice(std::vector<std::pair<std::string, T>> names) {
  return [names = std::move(names)](const std::string &v) -> T {
    std::string list;
    for (const auto &[name, value] : names) {
      if (name == v) return value;
      list += (list.empty() ? "" : ", ") + name;
    }
    throw BadValue("must be one of " + list);
  };
}

// The whole of file `path` ("-": standard input), at most `limit` bytes (only limit + 1 are
// ever read, so /dev/zero cannot take the memory). A FIFO, pipe or other stream must be
// complete within kInputTime. BadValue with the reason: the system's, "is a directory",
// "larger than LIMIT bytes", or "not complete within 10 s"; Interrupted when a stop signal
// comes while it waits for a stream.
inline constexpr std::chrono::seconds kInputTime{10};
std::string read_input(const std::string &path, std::size_t limit);

// Bytes from a file, the image or the device as every message shows them, never raw control
// bytes on a terminal, in the escapes the tools read back (`type`, --expect-text, a
// scenario's texts): printable ASCII as is, a backslash as \\, \r \n \t, every other byte
// \xNN. With `max`, at most that many bytes, then "..." (a message's excerpt); with `quote`,
// that character too as \" (for text shown between those quotes).
inline constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
std::string escape(std::string_view bytes, std::size_t max = kWhole, char quote = '\0');

// What a tool says when an allocation fails (std::bad_alloc: an input that asks for more
// memory than the machine gives): "TOOL: out of memory ..." on `err`; returns `status`, 2 while
// the options and inputs are read, 1 once the run has started. Every tool catches it at its
// top level: never an abort.
int out_of_memory(std::ostream &err, std::string_view tool, int status);

// A file a run reads or writes, with what names it.
struct FileUse {
  std::string option;  // "--vcd", "d.yaml:4:5: step 2 (take-screenshot): save-to"
  std::string path;
  bool output = true;
};
// Throws UsageError when an output is also an input or another output: the same name after
// resolving links and "..", or the same file (device and inode). Standard output twice counts
// as the same. Character devices (/dev/null) may take several outputs.
void check_distinct(const std::vector<FileUse> &files);

// The files of one run, as every tool keeps them: each file it reads (options, scenarios, the
// files a scenario's steps read, images, frames, scenes) and each file it writes (options, a
// scenario's options, its steps' save-to), registered before anything runs, then checked()
// at once, so that no output replaces an input or another output's file. An output named
// while running (a monitor's `panel FILE`, a recording the page starts) is checked against
// them all before it is opened.
class FileRegistry {
 public:
  void input(std::string what, std::string path) { uses_.push_back({std::move(what), std::move(path), false}); }
  void output(std::string what, std::string path) { uses_.push_back({std::move(what), std::move(path), true}); }
  void add(const std::vector<FileUse> &uses) { uses_.insert(uses_.end(), uses.begin(), uses.end()); }
  // UsageError naming both for the first clash.
  void check() const { check_distinct(uses_); }
  // UsageError when `path`, written now, is a file registered here (an input, or another output).
  void check_new_output(const std::string &what, const std::string &path) const;
  const std::vector<FileUse> &uses() const { return uses_; }

 private:
  std::vector<FileUse> uses_;
};

// ---- the command line ----
class Cli {
 public:
  // Adds --help/-h and --version ("TOOL VERSION"). The footer (exit statuses and what the tool
  // adds) ends --help.
  Cli(std::string tool, std::string description, std::string version = "1.0");

  CLI::App &app() { return app_; }
  // A subcommand ("linecam-soak day ..."): the options declared after it belong to it;
  // options declared before it also work after the subcommand's name.
  CLI::App *subcommand(const std::string &name, const std::string &description);
  const std::string &tool() const { return tool_; }

  // A single-valued option bound to `field`: `parse` turns the text into the field's value
  // (throwing BadValue with the reason). Given twice, it is a usage error.
  template <class Field, class Parse>
  CLI::Option *option(const std::string &names, Field &field, Parse parser, const std::string &help) {
    const std::string name = long_name(names);
    return current_->add_option_function<std::string>(
        names, [&field, parser, name](const std::string &v) { field = call(name, v, parser); }, help);
  }
  // A repeatable option: every value parsed, appended to `field` in the order given.
  template <class T, class Parse>
  CLI::Option *list(const std::string &names, std::vector<T> &field, Parse parser, const std::string &help) {
    const std::string name = long_name(names);
    return current_
        ->add_option_function<std::vector<std::string>>(
            names,
            [&field, parser, name](const std::vector<std::string> &values) {
              for (const auto &v : values) field.push_back(call(name, v, parser));
            },
            help)
        ->allow_extra_args(false);
  }
  CLI::Option *flag(const std::string &names, bool &field, const std::string &help) {
    return current_->add_flag(names, field, help);
  }

  // Appended to --help after the options (before the exit-status table).
  void footer(std::string text) { footer_ = std::move(text); }
  // Checks across options, run after a successful parse; they throw UsageError.
  void check(std::function<void()> f) { checks_.push_back(std::move(f)); }

  enum class Outcome { kRun, kHelp, kVersion };
  // Parses `args` (without the program name); throws UsageError for every usage problem.
  Outcome parse_or_throw(const std::vector<std::string> &args);
  // Parses and handles the outcome: --help and --version are printed on `out` (status 0), a
  // usage error on `err` (status 2, "TOOL: message"), a stop signal while the options and
  // their inputs were read (with install_stop_signals() before) 128 + the signal. nullopt:
  // go on and run.
  std::optional<int> parse(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
  std::optional<int> parse(int argc, char **argv, std::ostream &out, std::ostream &err) {
    return parse(std::vector<std::string>(argv + 1, argv + argc), out, err);
  }

  std::string help() const;
  std::string version() const { return tool_ + " " + version_; }

 private:
  class Formatter : public CLI::Formatter {
   public:
    std::string make_option_opts(const CLI::Option *opt) const override;
  };
  static std::string long_name(const std::string &names);
  template <class Parse>
  static auto call(const std::string &name, const std::string &value, const Parse &parser) {
    try {
      return parser(value);
    } catch (const BadValue &e) {
      throw UsageError(usage_message(name, value, e.what()));
    }
  }

  std::string tool_, version_, footer_;
  CLI::App app_;
  CLI::App *current_ = &app_;
  std::vector<std::function<void()>> checks_;
};

// --timing R, the one definition for every tool that runs the Cortex-M3 core: its reading of
// the cycle rules (sim/cpu/armv7m/cycle_model.h) where the manual gives a range; the tool
// records it as timing_model in its JSON or report.
inline CLI::Option *timing_option(Cli &c, sim::cycles::Reading &field) {
  return c
      .option("--timing", field,
              choice<sim::cycles::Reading>({{"best", sim::cycles::Reading::kBest},
                                            {"typical", sim::cycles::Reading::kTypical},
                                            {"worst", sim::cycles::Reading::kWorst}}),
              "the arm core's reading of the Cortex-M3 cycle rules where the manual gives\n"
              "a range: best (every range at its low end), typical (default: by the\n"
              "target's kind and alignment and the operands) or worst (docs/figures.md)")
      ->type_name("R");
}

}  // namespace cli
}  // namespace linecam
