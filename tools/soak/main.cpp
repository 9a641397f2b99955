// linecam-soak: the long reliability runs of the camera firmware on the simulated board.
//
//   linecam-soak flood [--bytes N] [--segment N] [--seed S]
//   linecam-soak day [--hours H] [--dump-every T]
//
// Prints what was injected, what held and the figures; the exit status follows the tools'
// common table (0 every check held, 1 one failed, 2 usage, 3 a hardware-rule violation, 130 on
// Ctrl-C after the report of the run so far).
#include <chrono>
#include <iostream>
#include <string>

#include "tools/common/cli.h"
#include "tools/common/output.h"
#include "tools/common/stop.h"
#include "tools/soak/scenarios.h"

namespace {

struct Settings {
  linecam::soak::FloodOptions flood;
  linecam::soak::DayOptions day;
  std::string report = "-";
};

}  // namespace

int main(int argc, char **argv) {
  namespace cli = linecam::cli;
  Settings s;
  cli::Cli c("linecam-soak",
             "linecam-soak: the long reliability runs of the camera firmware on the simulated board\n"
             "(docs/reliability.md).");
  c.option("--report", s.report, cli::output_path,
           "the report (what was injected, what held, the figures) to FILE; default \"-\",\n"
           "standard output")
      ->type_name("FILE");
  CLI::App *flood = c.subcommand("flood", "random bytes typed at the serial terminal at the full line rate");
  c.option("--bytes", s.flood.bytes, cli::integer(1, 1'000'000'000'000), "bytes to type (default 1000000)")
      ->type_name("N");
  c.option("--segment", s.flood.segment, cli::integer(1, 1'000'000'000'000),
           "bytes per segment, alternately without and with carriage returns (default 50000)")
      ->type_name("N");
  c.option("--seed", s.flood.seed, cli::integer(0, 4294967295), "random seed (default 1)")->type_name("S");
  CLI::App *day = c.subcommand("day", "hours at the 1 ms exposure with dumps and button presses");
  c.option("--hours", s.day.duration,
           [](const std::string &v) {
             return static_cast<sim::Time>(cli::number(0, 24 * 366, true)(v) * 3600.0 *
                                           static_cast<double>(sim::kSecond));
           },
           "simulated hours (default 24)")
      ->type_name("H");
  c.option("--dump-every", s.day.dump_every,
           [](const std::string &v) {
             const sim::Time t = cli::time(v);
             if (t == 0) throw linecam::BadValue("must be longer than 0");
             return t;
           },
           "a carriage return (a dump) every T (seconds, or with a unit; default 3)")
      ->type_name("T");
  if (auto status = c.parse(argc, argv, std::cout, std::cerr)) return *status;

  std::unique_ptr<linecam::OutputFile> out;
  try {
    out = std::make_unique<linecam::OutputFile>(s.report);
  } catch (const std::runtime_error &e) {
    std::cerr << "linecam-soak: --report: " << e.what() << "\n";
    return linecam::kExitOutput;
  }
  std::ostream &o = out->stream();

  linecam::install_stop_signals();
  auto stop = [] { return linecam::stop_requested(); };
  linecam::soak::Report report;
  if (flood->parsed()) {
    o << "serial flood: " << s.flood.bytes << " random bytes at 115200 baud, segments of " << s.flood.segment
      << " alternately without and with carriage returns, seed " << s.flood.seed << std::endl;
    s.flood.stop = stop;
    report = linecam::soak::run_flood(s.flood);
  } else if (day->parsed()) {
    o << "day soak: " << sim::seconds(s.day.duration) / 3600.0
      << " simulated hours at the 1 ms exposure, a dump every " << sim::seconds(s.day.dump_every)
      << " s, presses every 4, 7, 1.5 and 11 minutes in turn" << std::endl;
    auto wall0 = std::chrono::steady_clock::now();
    s.day.progress = [wall0, &o](sim::Time t) {
      long minutes = static_cast<long>(sim::seconds(t) / 60.0);
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      if (minutes % 60 == 0) o << "  " << minutes / 60 << " h simulated, " << wall << " s wall" << std::endl;
    };
    s.day.stop = stop;
    report = linecam::soak::run_day(s.day);
  }
  o << report.summary() << std::flush;
  try {
    out->close();
  } catch (const std::runtime_error &e) {
    std::cerr << "linecam-soak: --report: " << e.what() << "\n";
    return linecam::kExitOutput;
  }
  if (report.violations > 0) return linecam::kExitViolation;
  if (report.interrupted) return linecam::interrupted_status() != 0 ? linecam::interrupted_status() : linecam::kExitInterrupted;
  return report.ok() ? linecam::kExitOk : linecam::kExitFailure;
}
