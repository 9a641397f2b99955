// linecam-soak: the long reliability runs of the camera firmware on the simulated board.
//
//   linecam-soak flood [--bytes N] [--segment N] [--seed S]
//   linecam-soak day [--hours H]
//
// Prints what was injected, what held and the figures; exits 0 when every check held, 1 when
// one failed, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/soak/scenarios.h"

namespace {

int usage() {
  std::cerr << "usage: linecam-soak flood [--bytes N] [--segment N] [--seed S]\n"
               "       linecam-soak day [--hours H] [--dump-every SECONDS]\n";
  return 2;
}

bool number(const char *text, double &out) {
  char *end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string which = argv[1];
  linecam::soak::FloodOptions flood;
  linecam::soak::DayOptions day;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    double v = 0;
    if (i + 1 >= argc || !number(argv[i + 1], v)) return usage();
    ++i;
    if (which == "flood" && opt == "--bytes" && v >= 1) {
      flood.bytes = static_cast<std::uint64_t>(v);
    } else if (which == "flood" && opt == "--segment" && v >= 1) {
      flood.segment = static_cast<std::uint64_t>(v);
    } else if (which == "flood" && opt == "--seed") {
      flood.seed = static_cast<std::uint32_t>(v);
    } else if (which == "day" && opt == "--hours" && v > 0) {
      day.duration = static_cast<sim::Time>(v * 3600.0 * static_cast<double>(sim::kSecond));
    } else if (which == "day" && opt == "--dump-every" && v > 0) {
      day.dump_every = static_cast<sim::Time>(v * static_cast<double>(sim::kSecond));
    } else {
      return usage();
    }
  }

  linecam::soak::Report report;
  if (which == "flood") {
    std::cout << "serial flood: " << flood.bytes << " random bytes at 115200 baud, segments of " << flood.segment
              << " alternately without and with carriage returns, seed " << flood.seed << std::endl;
    report = linecam::soak::run_flood(flood);
  } else if (which == "day") {
    std::cout << "day soak: " << sim::seconds(day.duration) / 3600.0
              << " simulated hours at the 1 ms exposure, a dump every " << sim::seconds(day.dump_every)
              << " s, presses every 4, 7, 1.5 and 11 minutes in turn" << std::endl;
    auto wall0 = std::chrono::steady_clock::now();
    day.progress = [wall0](sim::Time t) {
      long minutes = static_cast<long>(sim::seconds(t) / 60.0);
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      if (minutes % 60 == 0) std::cout << "  " << minutes / 60 << " h simulated, " << wall << " s wall" << std::endl;
    };
    report = linecam::soak::run_day(day);
  } else {
    return usage();
  }
  std::cout << report.summary() << std::flush;
  return report.ok() ? 0 : 1;
}
