// The training run of the simulator's profile-guided build (cmake/host.cmake, LINECAM_PGO):
// the whole firmware on the host core, as make bench runs it (power-up at 120 readouts/s, then
// the 1 ms exposure after a press), with a serial dump and the other panel variant for the
// paths around them. Built against the instrumented simulator library; its counts, written
// when it exits, steer the optimisation of the library that linecam-sim and the tests use.
// Exit status: 0 the runs went as expected, 1 otherwise (the build then stops).
#include <cstdio>

#include "sim/board/board.h"

namespace {

using sim::kMillisecond;
using sim::kSecond;

bool run(sim::SysCtl::Panel variant, sim::Time power_up, sim::Time fast) {
  sim::Board b;
  b.set_panel_variant(variant);
  b.set_knob(300);
  b.power_on();
  b.run_until(power_up);
  const sim::Time press = b.now();
  b.set_knob(0);
  b.at(press, [&b] { b.set_button(true); });
  b.at(press + 50 * kMillisecond, [&b] { b.set_button(false); });
  b.at(press + 500 * kMillisecond, [&b] { b.uart(0).type("\r"); });
  b.run_until(press + fast);
  if (!b.violations().empty() || b.stop().stopped || b.sensor().frames() < 1000) {
    std::fprintf(stderr, "linecam-pgo-train: the training run went wrong\n%s", b.violations().summary().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // The firmware's counts start again at each power-up (they are its variables): the run
  // that matters most comes last.
  const bool ok = run(sim::SysCtl::Panel::kRit, 5 * kSecond, 2 * kSecond) &&
                  run(sim::SysCtl::Panel::kOsram, 60 * kSecond, 10 * kSecond);
  return ok ? 0 : 1;
}
