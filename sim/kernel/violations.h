// The log of hardware rules the firmware broke, which every model reports to.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/time.h"
#include "sim/kernel/snapshot.h"

namespace sim {

struct Violation {
  Time at;
  std::string source;
  std::string what;
};

// Hardware rules the firmware broke. Tests fail on any entry; the runner reports them.
class Violations {
 public:
  void report(Time at, std::string source, std::string what);
  const std::vector<Violation> &all() const { return list_; }
  bool empty() const { return list_.empty(); }
  std::size_t count() const { return total_; }  // including those beyond the kept list
  std::string summary(std::size_t max_lines = 10) const;
  void clear() {
    list_.clear();
    total_ = 0;
  }
  std::function<void(const Violation &)> on_report;  // optional live observer

  // The state a board snapshot keeps (sim/kernel/snapshot.h); the observer is not state.
  Saved save_state() { return save_fields(list_, total_); }

 private:
  static constexpr std::size_t kKeep = 1000;
  std::vector<Violation> list_;
  std::size_t total_ = 0;
};

}  // namespace sim
