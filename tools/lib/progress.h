// A progress line on standard error for a run towards a known simulated time: where it is,
// the target, the real-time factor so far and the wall time left at that rate. Drawn only when
// standard error is a terminal, and only once the run has taken a second, so that short runs
// and runs into files or pipes print nothing; redrawn in place a few times a second.
//
//   Progress p("linecam-sim", until, !quiet);
//   while (...) { step(); p.update(board.now()); }
//   // before other output on the same terminal: p.clear(); the next update draws it again
#pragma once

#include <chrono>
#include <string>

#include "sim/kernel/time.h"

namespace linecam {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `start`: the simulated time the run starts from (it counts towards the rate from there).
  Progress(std::string tool, sim::Time target, bool wanted, sim::Time start = 0);
  ~Progress();  // erases the line
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(sim::Time now);
  void clear();
  bool active() const { return enabled_; }
  // The wall time left at the rate so far, in seconds; negative while unknown.
  double seconds_left(sim::Time now) const;

  // "12.0 s of 60.0 s simulated, 54x real time, 0.9 s left" (the line without the tool's name).
  static std::string text(sim::Time now, sim::Time start, sim::Time target, double wall_seconds);
  // "0.9 s", "42 s", "26 min", "1 h 05 min".
  static std::string wall_text(double seconds);
  // "12.0 s", "12.5 min", "3.25 h".
  static std::string sim_text(sim::Time t);

 private:
  std::string tool_;
  sim::Time target_, start_;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point wall0_, last_draw_;
};

}  // namespace linecam
