// linecam-sim: the camera firmware on the simulated EK-LM3S811 board.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/output.h"
#include "tools/common/stop.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/terminal.h"

int main(int argc, char **argv) {
  linecam::guard_standard_fds();
  linecam::CommandLine cl;
  if (auto status = cl.parse(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr)) return *status;
  linecam::Options opts = std::move(cl.options());
  linecam::install_run_signals();
  try {
    const auto mode = linecam::Runner::choose_mode(opts);
    linecam::Runner runner(std::move(opts), mode);
    return runner.run();
  } catch (const linecam::UsageError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitUsage;
  } catch (const linecam::OutputError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitOutput;
  } catch (const std::exception &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitFailure;
  }
}
