// linecam-grab: captures the camera's serial frame dumps into CSV files and PNG plots.
#include <iostream>
#include <new>

#include "tools/lib/cli.h"
#include "tools/lib/output.h"
#include "tools/lib/stop.h"
#include "tools/linecam-grab/grab.h"

int main(int argc, char **argv) {
  linecam::guard_standard_fds();
  // Ctrl-C ends the session; the frames captured so far are still written. The signal
  // handler does not restart system calls, so that a wait on the port returns at once.
  linecam::install_stop_signals();
  try {
    const int status = linecam::grab::grab_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr,
                                                &linecam::stop_flag());
    return status == linecam::grab::kExitInterrupted && linecam::interrupted_status() != 0
               ? linecam::interrupted_status()
               : status;
  } catch (const std::bad_alloc &) {
    return linecam::cli::out_of_memory(std::cerr, "linecam-grab", linecam::kExitFailure);
  }
}
