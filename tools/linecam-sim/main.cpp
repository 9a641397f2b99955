// linecam-sim: the camera firmware on the simulated EK-LM3S811 board.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "tools/lib/output.h"
#include "tools/lib/stop.h"
#include "tools/linecam-sim/image_age.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/terminal.h"
#include "tools/linecam-sim/web.h"

// The run goes from the options either to a suite, which returns from its own branch, or to one
// Runner, whose result is the exit status. Errors thrown on the way become a message on standard
// error and a status chosen by their type.
int main(int argc, char **argv) {
  linecam::guard_standard_fds();
  linecam::install_run_signals();  // a signal while the options and inputs are read: 128 + it
  linecam::CommandLine cl;
  // A status means that the program ends here; no value means that the options are ready.
  if (auto status = cl.parse(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr)) return *status;
  linecam::Options opts = std::move(cl.options());
  if (opts.suite) {
    linecam::install_run_signals();
    try {
      return linecam::run_suite(*opts.suite, linecam::own_executable(argv[0]),
                                linecam::suite_common_args(std::vector<std::string>(argv + 1, argv + argc)), std::cout,
                                std::cerr, &linecam::stop_flag());
    } catch (const linecam::OutputError &e) {
      std::cerr << "linecam-sim: " << e.what() << "\n";
      return linecam::kExitOutput;
    }
  }
  // Standard input has no file time to compare. A stale image is warned about and still run.
  if (opts.core == sim::CoreKind::kArm && opts.image != "-") {
    if (const std::string w = linecam::stale_image_warning(opts.image); !w.empty()) std::cerr << "linecam-sim: warning: " << w << "\n";
  }
  linecam::install_run_signals();
  try {
    const auto mode = linecam::Runner::choose_mode(opts);
    // Copied now, since opts is moved into the runner below and must not be read after that.
    const std::optional<linecam::web::Endpoint> web = opts.web;
    if (web) opts.quiet = true;  // the page shows the serial output
    linecam::Runner runner(std::move(opts), mode);
    // Declared after the runner, so it is destroyed before the runner it was built on.
    std::unique_ptr<linecam::WebFront> front;
    if (web) {
      const linecam::web::Endpoint &ep = *web;
      front = std::make_unique<linecam::WebFront>(runner, ep, runner.options());
      front->start();
      runner.set_driver(front.get());
      // First on standard output for scripts, unless that carries a VCD or the serial log.
      if (!runner.options().stdout_taken()) {
        std::printf("%s\n", front->url().c_str());
        // Without the flush a script that reads through a pipe would wait for this line until the
        // buffer fills or the program ends.
        std::fflush(stdout);
      }
      std::cerr << "linecam-sim: the board's page is at " << front->url() << "\n";
      if (const std::string w = linecam::web::exposure_warning(ep); !w.empty()) std::cerr << "linecam-sim: " << w << "\n";
    }
    return runner.run();
  } catch (const linecam::UsageError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitUsage;
  } catch (const linecam::OutputError &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitOutput;
  } catch (const std::bad_alloc &) {
    // This handler stands before the one for std::exception, its base class, which would otherwise
    // take the error.
    return linecam::cli::out_of_memory(std::cerr, "linecam-sim", linecam::kExitFailure);
  } catch (const std::exception &e) {
    std::cerr << "linecam-sim: " << e.what() << "\n";
    return linecam::kExitFailure;
  }
}
