// linecam-grab: captures the camera's serial frame dumps into CSV files and PNG plots.
#include <csignal>
#include <iostream>

#include "tools/io/files.h"
#include "tools/linecam-grab/grab.h"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char **argv) {
  linecam::io::guard_standard_fds();
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error (EPIPE), reported
  // Ctrl-C ends the session; the frames captured so far are still written. No SA_RESTART,
  // so that a wait on the port returns at once.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return linecam::grab::grab_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, &g_stop);
}
