#include "tools/lib/stop.h"

#include <time.h>
#include <unistd.h>

#include <csignal>

namespace linecam {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
timespec g_first{};
void (*g_on_repeat)(int) = nullptr;

// timeout(1), for one, signals the process and then its group, so one request can arrive
// twice within a moment: only a repeat a second or more later counts as a second request.
void on_stop_signal(int sig) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  if (g_requested.load()) {
    const long long ms = (now.tv_sec - g_first.tv_sec) * 1000LL + (now.tv_nsec - g_first.tv_nsec) / 1000000;
    if (ms < 1000) return;
    if (g_on_repeat != nullptr) g_on_repeat(sig);
    ::_exit(128 + sig);
  }
  g_first = now;
  g_signal.store(sig);
  g_requested.store(true);
}

}  // namespace

void install_stop_signals(void (*on_repeat)(int)) {
  g_on_repeat = on_repeat;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns at once and the loop sees the flag
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_requested.load(); }
void request_stop(int signal) {
  if (signal != 0 && g_signal.load() == 0) g_signal.store(signal);
  g_requested.store(true);
}
int stop_signal() { return g_signal.load(); }
int interrupted_status() {
  const int s = g_signal.load();
  return s > 0 ? 128 + s : 0;
}
const std::atomic<bool> &stop_flag() { return g_requested; }

}  // namespace linecam
