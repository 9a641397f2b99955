// linecam-sim: the camera firmware on the simulated EK-LM3S811 board.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/io/files.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/terminal.h"

int main(int argc, char **argv) {
  linecam::io::guard_standard_fds();
  std::vector<std::string> args(argv + 1, argv + argc);
  linecam::Options opts;
  try {
    opts = linecam::parse_options(args);
  } catch (const linecam::UsageError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitUsage;
  }
  if (opts.help) {
    std::fputs(linecam::kHelpText, stdout);
    return linecam::kExitOk;
  }
  if (opts.version) {
    std::puts("linecam-sim 1.0");
    return linecam::kExitOk;
  }
  linecam::install_stop_signals();
  try {
    const auto mode = linecam::Runner::choose_mode(opts);
    linecam::Runner runner(std::move(opts), mode);
    return runner.run();
  } catch (const linecam::UsageError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitUsage;
  } catch (const linecam::io::OutputError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::io::kExitOutput;
  } catch (const std::exception &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitRuntime;
  }
}
