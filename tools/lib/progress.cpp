/*
 * Draws a one-line progress display on standard error and estimates the time left from the average
 * rate since construction. The run loop calls update() as often as it likes; the method itself
 * limits how often a line is drawn. drawn_ records whether a line is on the screen, so clear() and
 * the destructor write nothing when there is none.
 */
#include "tools/lib/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace linecam {

namespace {

constexpr auto kFirstAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

void to_stderr(const std::string &s) {
  // Unbuffered, so the line appears at once; a failed write is ignored because losing the display
  // must not disturb the run.
  ssize_t r = ::write(STDERR_FILENO, s.data(), s.size());
  (void)r;
}

}  // namespace

Progress::Progress(std::string tool, sim::Time target, bool wanted, sim::Time start)
    : tool_(std::move(tool)),
      target_(target),
      start_(start),
      enabled_(wanted && ::isatty(STDERR_FILENO) != 0 && target > start),
      wall0_(Clock::now()) {}

Progress::~Progress() { clear(); }

double Progress::seconds_left(sim::Time now) const {
  const double wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
  if (now <= start_ || wall <= 0) return -1;
  const double rate = sim::seconds(now - start_) / wall;  // simulated seconds per wall second
  // From 10 s to 30 s simulated in 4 s of wall time is a rate of 5, so a target of 60 s is 30 / 5
  // = 6 s away.
  return now >= target_ ? 0 : sim::seconds(target_ - now) / rate;
}

void Progress::update(sim::Time now) {
  if (!enabled_) return;
  const auto t = Clock::now();
  // The redraw interval applies only while a line is showing, so after clear() the next update
  // draws again without waiting.
  if (t - wall0_ < kFirstAfter || (drawn_ && t - last_draw_ < kRedrawEvery)) return;
  last_draw_ = t;
  drawn_ = true;
  to_stderr("\r" + tool_ + ": " + text(now, start_, target_, std::chrono::duration<double>(t - wall0_).count()) +
            "\x1b[K");
}

void Progress::clear() {
  if (!drawn_) return;
  drawn_ = false;
  to_stderr("\r\x1b[K");
}

std::string Progress::sim_text(sim::Time t) {
  const double s = sim::seconds(t);
  char buf[32];
  if (s < 120) {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  } else if (s < 7200) {
    std::snprintf(buf, sizeof buf, "%.1f min", s / 60);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f h", s / 3600);
  }
  return buf;
}

std::string Progress::wall_text(double seconds) {
  char buf[32];
  if (seconds < 10) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  } else if (seconds < 90) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%.0f min", seconds / 60);
  } else {
    // Rounded to whole minutes before the split, so 7190 s becomes 120 and prints "2 h 00 min",
    // never "1 h 60 min".
    const long minutes = std::lround(seconds / 60);
    std::snprintf(buf, sizeof buf, "%ld h %02ld min", minutes / 60, minutes % 60);
  }
  return buf;
}

std::string Progress::text(sim::Time now, sim::Time start, sim::Time target, double wall_seconds) {
  std::string s = sim_text(now) + " of " + sim_text(target) + " simulated";
  // Without progress or elapsed time there is no rate to divide by, and only the position is
  // given.
  if (now > start && wall_seconds > 0) {
    const double rate = sim::seconds(now - start) / wall_seconds;
    char buf[32];
    std::snprintf(buf, sizeof buf, rate < 10 ? "%.1fx" : "%.0fx", rate);
    s += std::string(", ") + buf + " real time, " +
         wall_text(now >= target ? 0 : sim::seconds(target - now) / rate) + " left";
  }
  return s;
}

}  // namespace linecam
