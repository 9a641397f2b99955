// linecam-sim: the camera firmware on the simulated EK-LM3S811 board.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/terminal.h"
#include "tools/linecam-sim/web.h"

int main(int argc, char **argv) {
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
    const std::optional<std::string> web = opts.web;
    if (web) opts.quiet = true;  // the page shows the serial output
    linecam::Runner runner(std::move(opts), mode);
    std::unique_ptr<linecam::WebFront> front;
    if (web) {
      std::string why;
      const linecam::web::Endpoint ep = *linecam::web::parse_endpoint(*web, why);
      front = std::make_unique<linecam::WebFront>(runner, ep, runner.options());
      front->start();
      runner.set_driver(front.get());
      std::printf("%s\n", front->url().c_str());
      if (const std::string w = linecam::web::exposure_warning(ep); !w.empty()) std::cerr << "linecam-sim: " << w << "\n";
      std::fflush(stdout);
    }
    return runner.run();
  } catch (const linecam::UsageError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitUsage;
  } catch (const std::exception &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitRuntime;
  }
}
