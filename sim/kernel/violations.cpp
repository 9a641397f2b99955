/*
 * Counts every violation but stores only the first 1000, so a long run cannot grow the list
 * without bound.
 */
#include "sim/kernel/violations.h"

#include <sstream>

namespace sim {

void Violations::report(Time at, std::string source, std::string what) {
  ++total_;
  Violation v{at, std::move(source), std::move(what)};
  // Runs before v is moved from, and also for violations the full list drops.
  if (on_report) on_report(v);
  if (list_.size() < kKeep) list_.push_back(std::move(v));
}

std::string Violations::summary(std::size_t max_lines) const {
  std::ostringstream out;
  std::size_t shown = 0;
  for (const Violation &v : list_) {
    if (shown == max_lines) break;
    out << format_time(v.at) << "  " << v.source << ": " << v.what << "\n";
    ++shown;
  }
  // After 1500 reports, max_lines 10 gives 1490 more, 500 of them never stored.
  if (total_ > shown) out << "... (" << (total_ - shown) << " more)\n";
  return out.str();
}

}  // namespace sim
