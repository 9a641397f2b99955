// The board's past, for a debugger that goes backward: what was done to the board since the
// first checkpoint (each run with how it ended, each input from outside between two runs), and
// board snapshots taken every so often along it, within a memory bound.
//
// The board is deterministic given its inputs, and how its runs are cut matters to the
// processor's instruction count (a wait loop cut by a run's end is recognised again in the
// next run): so a run is recorded with its limit and how it ended (at the limit, stopped
// before an instruction, or stopped during one), and a replay from a checkpoint makes the same
// runs and applies the same inputs at the same places. A position in the past is a run of the
// log and the processor's instruction count within it; `global` counts the instructions of
// every run since the first checkpoint, across resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/board/board.h"

namespace linecam::gdb {

struct RunEnd {
  enum class Kind : std::uint8_t {
    kLimit,   // ran to its limit
    kBefore,  // stopped before the instruction after `count` (a breakpoint, a step)
    kDuring,  // stopped at the end of instruction `count` (a watchpoint, a violation)
    kAtOnce,  // a stop asked for between two runs: ended before anything ran
  };
  Kind kind = Kind::kLimit;
  std::uint64_t count = 0;  // the processor's instruction count at the stop
};

class Timeline {
 public:
  struct Limits {
    std::size_t memory = std::size_t{64} << 20;     // snapshots and log together
    sim::Time interval = 100 * sim::kMillisecond;  // of simulated time between checkpoints
  };
  struct Entry {
    // A run: its limit, how it ended, whether the idle shortcuts were on, and the processor's
    // count at its start and end; `global` the instructions of all runs before it.
    sim::Time until = 0;
    RunEnd end;
    bool shortcuts = true;
    std::uint64_t start = 0, stop = 0;
    std::uint64_t global = 0;
    // An input (when set): applied between two runs, and again by every replay.
    std::function<void()> input;
    std::uint64_t executed() const { return stop - start; }
  };
  struct Checkpoint {
    sim::Board::Snapshot snapshot;
    std::size_t entry = 0;  // the log's index when it was taken: the entries after it follow
    std::uint64_t global = 0;
  };

  explicit Timeline(Limits limits) : limits_(limits) {}

  bool started() const { return !checkpoints_.empty(); }
  void record_run(const Entry &run);
  void record_input(std::function<void()> input);
  // A checkpoint of the board now (between two runs) when the interval has passed since the
  // last, or `force`; then the memory bound is kept.
  void checkpoint(sim::Board &board, bool force = false);

  // The instructions executed since the first checkpoint.
  std::uint64_t global_now() const { return global_; }
  std::uint64_t global_first() const { return checkpoints_.empty() ? 0 : checkpoints_.front().global; }
  std::size_t size() const { return first_ + log_.size(); }  // entries ever recorded
  std::size_t first() const { return first_; }
  const Entry &entry(std::size_t i) const { return log_[i - first_]; }
  const std::deque<Checkpoint> &checkpoints() const { return checkpoints_; }
  // The latest checkpoint from which entry `e` (and its run up to global position g) can be
  // replayed: taken at an index <= e and a global position <= g.
  const Checkpoint &checkpoint_before(std::size_t e, std::uint64_t g) const;
  // The log cut after entry `e` - 1, that entry's run replaced by `run` (the replay's own,
  // which stopped earlier); the checkpoints after it dropped.
  void truncate(std::size_t e, const Entry &run);
  // The log cut to the first checkpoint: the board is back at the start of the history.
  void truncate_to_first();

  std::size_t bytes() const { return snapshot_bytes_ + log_.size() * kEntryBytes; }
  const Limits &limits() const { return limits_; }
  double mean_save_us() const { return saves_ == 0 ? 0.0 : save_us_ / static_cast<double>(saves_); }

 private:
  static constexpr std::size_t kEntryBytes = sizeof(Entry) + 32;  // an input's closure, roughly
  void keep_bound();
  void drop_checkpoint(std::size_t i);

  Limits limits_;
  std::deque<Entry> log_;
  std::size_t first_ = 0;  // the index of log_.front()
  std::deque<Checkpoint> checkpoints_;
  std::size_t snapshot_bytes_ = 0;
  std::uint64_t global_ = 0;
  double save_us_ = 0;  // the time the snapshots took, all of them
  std::uint64_t saves_ = 0;
};

}  // namespace linecam::gdb
