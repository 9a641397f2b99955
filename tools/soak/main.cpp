// linecam-soak: the long reliability runs of the camera firmware on the simulated board.
//
//   linecam-soak flood [--bytes N] [--segment N] [--seed S]
//   linecam-soak day [--hours H] [--dump-every T]
//
// Prints what was injected, what held and the figures; the exit status follows the tools'
// common table (0 every check held, 1 one failed, 2 usage, 3 a hardware-rule violation, 130 on
// Ctrl-C after the report of the run so far).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "sim/cpu/armv7m/arm_core.h"
#include "tools/lib/cli.h"
#include "tools/lib/output.h"
#include "tools/lib/progress.h"
#include "tools/lib/stop.h"
#include "tools/soak/scenarios.h"

namespace {

#ifndef LINECAM_TARGET_ELF
// A fallback for builds that do not define the path; being relative, it is resolved from the
// working directory.
#define LINECAM_TARGET_ELF "build/target/linecam.elf"
#endif

// The initialisers are the defaults. The parser writes into these fields through references, so
// the object has to outlive the parsing.
struct Settings {
  linecam::soak::FloodOptions flood;
  linecam::soak::DayOptions day;
  std::string report = "-";
  bool quiet = false;
  sim::CoreKind core = sim::CoreKind::kHost;
  std::optional<std::string> image;
  sim::cycles::Reading timing = sim::cycles::Reading::kTypical;
};

int run(int argc, char **argv) {
  namespace cli = linecam::cli;
  linecam::guard_standard_fds();
  linecam::install_stop_signals();  // from the start: a signal while the options are read is 128 + it
  Settings s;
  cli::Cli c("linecam-soak",
             "linecam-soak: the long reliability runs of the camera firmware on the simulated board\n"
             "(docs/reliability.md).");
  c.option("--report", s.report, cli::output_path,
           "the report (what was injected, what held, the figures) to FILE; default \"-\",\n"
           "standard output")
      ->type_name("FILE");
  c.flag("--quiet,-q", s.quiet,
         "no progress line on standard error (shown when it is a terminal: simulated\n"
         "time, target, real-time factor, wall time left)");
  auto *core = c.option("--core", s.core,
                        linecam::cli::choice<sim::CoreKind>({{"host", sim::CoreKind::kHost}, {"arm", sim::CoreKind::kArm}}),
                        "host (default): the firmware compiled for this machine; arm: the ARM image\n"
                        "on the simulated Cortex-M3 core (slower than the host core)")
                   ->type_name("C");
  c.option("--image", s.image, cli::input_path,
           "the ARM image (ELF) the arm core runs; implies --core arm (default: the\n"
           "build's build/target/linecam.elf)")
      ->type_name("FILE");
  auto *timing = cli::timing_option(c, s.timing);
  CLI::App *flood = c.subcommand("flood", "random bytes typed at the serial terminal at the full line rate");
  c.option("--bytes", s.flood.bytes, cli::integer(1, 1'000'000'000'000), "bytes to type (default 1000000)")
      ->type_name("N");
  c.option("--segment", s.flood.segment, cli::integer(1, 1'000'000'000'000),
           "bytes per segment, alternately without and with carriage returns (default 50000)")
      ->type_name("N");
  c.option("--seed", s.flood.seed, cli::integer(0, 4294967295), "random seed (default 1)")->type_name("S");
  CLI::App *day = c.subcommand("day",
                               "hours at the 1 ms exposure with dumps and button presses. The progress line\n"
                               "and the hourly lines of the report say how long is left; docs/figures.md\n"
                               "has a measured day (make soak)");
  c.option("--hours", s.day.duration,
           [](const std::string &v) {
             // Multiplied in floating point and cut to whole ticks at the end, so fractions work:
             // 1.5 hours become 5400 s. The upper limit is 8784 hours.
             return static_cast<sim::Time>(cli::number(0, 24 * 366, true)(v) * 3600.0 *
                                           static_cast<double>(sim::kSecond));
           },
           "simulated hours (default 24)")
      ->type_name("H");
  c.option("--dump-every", s.day.dump_every,
           [](const std::string &v) {
             const sim::Time t = cli::time(v);
             // A zero is a valid time to the parser but not a valid period, so it is turned away
             // here as a bad value.
             if (t == 0) throw linecam::BadValue("must be longer than 0");
             return t;
           },
           "a carriage return (a dump) every T (seconds, or with a unit; default 3)")
      ->type_name("T");
  // A status means that parsing has already settled the outcome and the program ends with it; an
  // empty result lets the run go on.
  if (auto status = c.parse(argc, argv, std::cout, std::cerr)) return *status;
  if (s.image) {
    // count() tells an explicit --core host from the default host: the first contradicts --image
    // and is refused, the second gives way to arm below.
    if (core->count() > 0 && s.core != sim::CoreKind::kArm) {
      std::cerr << "linecam-soak: " << linecam::usage_message("--image", *s.image, "needs --core arm (the host core runs the host build)") << "\n";
      return linecam::kExitUsage;
    }
    s.core = sim::CoreKind::kArm;
  }
  // Has to come after the --image block, which may have switched the core to arm; that is why
  // --image with --timing is accepted without --core.
  if (timing->count() > 0 && s.core != sim::CoreKind::kArm) {
    std::cerr << "linecam-soak: "
              << linecam::usage_message("--timing", sim::cycles::reading_name(s.timing),
                                        "needs --core arm (the host core has no instruction timing)")
              << "\n";
    return linecam::kExitUsage;
  }
  // The image pointer stays null for the host core and is filled in only on the arm path.
  linecam::soak::CoreChoice choice{s.core, nullptr, s.timing};
  if (s.core == sim::CoreKind::kArm) {
    const std::string path = s.image.value_or(LINECAM_TARGET_ELF);
    try {
      // Both paths are registered and checked before the image is loaded and, further down, before
      // the report is opened.
      linecam::cli::FileRegistry files;
      files.input("--image", path);
      files.output("--report", s.report);
      files.check();
      // Held by a shared pointer to const, so the copies of the choice in the flood and day
      // options refer to one loaded image.
      choice.image = std::make_shared<const sim::ElfImage>(sim::ElfImage::load(path));
      sim::ArmCore::check_fits(*choice.image);
    } catch (const linecam::UsageError &e) {
      std::cerr << "linecam-soak: " << e.what() << "\n";
      return linecam::kExitUsage;
    } catch (const std::bad_alloc &) {
      // Caught ahead of std::exception, its base class, which would otherwise report a lack of
      // memory as a fault of the option.
      return linecam::cli::out_of_memory(std::cerr, "linecam-soak", linecam::kExitUsage);
    } catch (const std::exception &e) {
      // Blames what the user typed: --image with its path if given, otherwise --core arm, since
      // the default image was then used on its behalf.
      std::cerr << "linecam-soak: " << linecam::usage_message(s.image ? "--image" : "--core", s.image ? *s.image : "arm", e.what()) << "\n";
      return linecam::kExitUsage;
    }
  }
  // Both scenarios receive the choice, although only the subcommand that was parsed will run.
  s.flood.core = choice;
  s.day.core = choice;
  const std::string on_core = s.core == sim::CoreKind::kArm ? " on the arm core (" + choice.image->path() +
                                                                   ", timing_model " +
                                                                   sim::cycles::reading_name(s.timing) + ")"
                                                             : "";

  std::unique_ptr<linecam::OutputFile> out;
  try {
    out = std::make_unique<linecam::OutputFile>(s.report, "--report");
  } catch (const linecam::OutputError &e) {
    std::cerr << "linecam-soak: " << e.what() << "\n";
    return linecam::kExitOutput;  // found before anything ran
  }
  auto stop = [] { return linecam::stop_requested(); };
  // The report's lines as they come (on standard output at once; a regular file is replaced
  // when the run ends). A failed write ends the run: nothing would record it. The report may
  // share the terminal with the progress line: the line goes before each of the report's
  // lines and comes back with the next update.
  std::unique_ptr<linecam::Progress> progress;
  // Captures progress by reference, so one lambda serves the opening line, when the pointer is
  // still null, and the later lines, when there is a progress line to clear.
  auto say = [&](const std::string &line) {
    if (progress && out->is_stdout()) progress->clear();
    out->write(line + "\n");
  };
  linecam::soak::Report report;
  try {
    if (flood->parsed()) {
      say("serial flood: " + std::to_string(s.flood.bytes) + " random bytes at 115200 baud, segments of " +
          std::to_string(s.flood.segment) + " alternately without and with carriage returns, seed " +
          std::to_string(s.flood.seed) + on_core);
      // Created after the opening line has been written, with the flood's expected duration as its
      // target.
      progress = std::make_unique<linecam::Progress>("linecam-soak", linecam::soak::flood_duration(s.flood), !s.quiet);
      s.flood.progress = [&](sim::Time t) { progress->update(t); };
      s.flood.stop = stop;
      report = linecam::soak::run_flood(s.flood);
    } else if (day->parsed()) {
      char head[200];
      // %g drops needless zeros, so the defaults read as 24 hours and 3 s.
      std::snprintf(head, sizeof head,
                    "day soak: %g simulated hours at the 1 ms exposure, a dump every %g s, presses every 4, 7, "
                    "1.5 and 11 minutes in turn",
                    sim::seconds(s.day.duration) / 3600.0, sim::seconds(s.day.dump_every));
      say(std::string(head) + on_core);
      progress = std::make_unique<linecam::Progress>("linecam-soak", s.day.duration, !s.quiet);
      const auto wall0 = std::chrono::steady_clock::now();
      long hours_said = 0;
      s.day.progress = [&](sim::Time t) {
        progress->update(t);
        // Truncation counts completed hours: 3599 s give 0 and 7200 s give 2.
        const long hours = static_cast<long>(sim::seconds(t) / 3600.0);
        // The callback may come many times within an hour, but a line is written only when the
        // count rises. A jump from hour 2 to hour 5 gives one line, for hour 5.
        if (hours <= hours_said) return;
        hours_said = hours;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double left = progress->seconds_left(t);
        char line[160];
        std::snprintf(line, sizeof line, "  %ld h simulated, %.0f s wall (%.0fx real time)", hours, wall,
                      sim::seconds(t) / wall);
        // The estimate is left off once t reaches the full duration.
        say(std::string(line) + (t < s.day.duration ? ", about " + linecam::Progress::wall_text(left) + " left" : ""));
      };
      s.day.stop = stop;
      report = linecam::soak::run_day(s.day);
    }
    // Ends the progress display before the summary is written. The callbacks that refer to it are
    // no longer called, as the scenario has returned.
    progress.reset();
    out->write(report.summary());
    // Inside the try block, so a report that cannot be completed ends with the output status like
    // any failed write.
    out->commit();
  } catch (const linecam::OutputError &e) {
    // An exception skips the reset above, so the progress line is ended here before the message
    // goes to standard error.
    progress.reset();
    std::cerr << "linecam-soak: " << e.what() << "\n";
    return linecam::kExitOutput;
  }
  // The order sets the priority: a run stopped by Ctrl-C that also broke a hardware rule exits
  // with the violation status, and failed checks count only when neither applies.
  if (report.violations > 0) return linecam::kExitViolation;
  // Prefers the status of the signal that was received; the general one covers an interrupted
  // report for which no signal status is recorded.
  if (report.interrupted) return linecam::interrupted_status() != 0 ? linecam::interrupted_status() : linecam::kExitInterrupted;
  return report.ok() ? linecam::kExitOk : linecam::kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    // Running out of memory here counts as a failed run, whereas the same error while loading the
    // image is reported with the usage status.
    return linecam::cli::out_of_memory(std::cerr, "linecam-soak", linecam::kExitFailure);
  }
}
