/*
 * Appends runs and inputs to one log and pairs board snapshots with places in it. global_ is the
 * running sum of executed instructions; entries and checkpoints copy it, which is what lets a
 * position be found again. Indices count from the first entry ever recorded, so first_ must move
 * with every entry taken off the front.
 */
#include "tools/lib/gdb/timeline.h"

#include <chrono>
#include <stdexcept>

namespace linecam::gdb {

void Timeline::record_run(const Entry &run) {
  Entry e = run;
  e.global = global_;
  e.input = nullptr;
  global_ += e.executed();
  log_.push_back(std::move(e));
}

void Timeline::record_input(std::function<void()> input) {
  Entry e;
  e.global = global_;
  e.input = std::move(input);
  log_.push_back(std::move(e));
}

void Timeline::checkpoint(sim::Board &board, bool force) {
  if (!checkpoints_.empty()) {
    const Checkpoint &last = checkpoints_.back();
    if (last.entry == size()) return;  // nothing happened since
    if (!force && board.now() - last.snapshot.at < limits_.interval) return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  Checkpoint c{board.save(), size(), global_};
  save_us_ += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  ++saves_;
  snapshot_bytes_ += c.snapshot.bytes();
  checkpoints_.push_back(std::move(c));
  keep_bound();
}

// Searched from the newest back, so the replay is the shortest one.
const Timeline::Checkpoint &Timeline::checkpoint_before(std::size_t e, std::uint64_t g) const {
  for (auto it = checkpoints_.rbegin(); it != checkpoints_.rend(); ++it) {
    if (it->entry <= e && it->global <= g) return *it;
  }
  throw std::logic_error("no checkpoint before that position");
}

void Timeline::drop_checkpoint(std::size_t i) {
  snapshot_bytes_ -= checkpoints_[i].snapshot.bytes();
  checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Over the bound, the checkpoint whose neighbours are closest in simulated time goes (the
// spacing stays even as the session grows longer); with only two left, the history's start
// moves on, its log with it.
void Timeline::keep_bound() {
  while (bytes() > limits_.memory && checkpoints_.size() >= 2) {
    if (checkpoints_.size() > 2) {
      std::size_t best = 1;
      sim::Time gap = sim::kNever;
      // The first and last are not candidates. With times 0, 100, 200, 250 and 400 the gaps are
      // 200, 150 and 200, so the one at 200 goes.
      for (std::size_t i = 1; i + 1 < checkpoints_.size(); ++i) {
        const sim::Time g = checkpoints_[i + 1].snapshot.at - checkpoints_[i - 1].snapshot.at;
        if (g < gap) {
          gap = g;
          best = i;
        }
      }
      drop_checkpoint(best);
      continue;
    }
    drop_checkpoint(0);
    const std::size_t start = checkpoints_.front().entry;
    // Entries before the oldest checkpoint can no longer be replayed.
    while (first_ < start) {
      log_.pop_front();
      ++first_;
    }
  }
}

// global_ goes back to the count before the replaced run, because record_run() stamps the entry
// from it and adds the run's instructions again.
void Timeline::truncate(std::size_t e, const Entry &run) {
  log_.resize(e - first_);
  while (!checkpoints_.empty() && checkpoints_.back().entry > e) drop_checkpoint(checkpoints_.size() - 1);
  global_ = run.global;
  record_run(run);
}

void Timeline::truncate_to_first() {
  const Checkpoint &c = checkpoints_.front();
  log_.resize(c.entry - first_);
  while (checkpoints_.size() > 1) drop_checkpoint(checkpoints_.size() - 1);
  global_ = c.global;
}

}  // namespace linecam::gdb
