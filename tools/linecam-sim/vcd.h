// A value-change dump (IEEE 1364 VCD) written as the simulation runs.
//
// Changes may be recorded slightly out of time order (a byte's value is known when its last
// bit has gone, and it is drawn from its first bit), so changes wait in a short reorder window
// and are written in time order once simulated time has passed them by more than the window.
// The file is streamed: memory use is bounded by the window, not by the run.
//
// A dump may cover only part of the run (window()): changes before its start only update the
// values that the dump then starts with, changes after its end are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/time.h"
#include "tools/lib/output.h"

namespace linecam {

class VcdWriter {
 public:
  // Timescale 1 ns; `path` "-" is standard output. Throws OutputError if the file cannot be
  // created; the writing calls (advance, finish) throw it when the file cannot be written.
  // Without finish() a regular file is left as it was (the dump went to a temporary file).
  explicit VcdWriter(const std::string &path);
  ~VcdWriter();
  VcdWriter(const VcdWriter &) = delete;
  VcdWriter &operator=(const VcdWriter &) = delete;

  // Declarations, before begin().
  int add_wire(const std::string &name);
  int add_vector(const std::string &name, int width);
  // The part of the run to dump, before begin(): from `from` (the values then are the dump's
  // initial values) to `until`. Default: all of it.
  void window(sim::Time from, sim::Time until);
  // Writes the header and the initial values (x for a wire, z for a vector not yet set), or,
  // with a window that starts later, the header alone.
  void begin(sim::Time now);

  void set(int id, sim::Time at, bool level);              // a wire
  // A byte on a bus from `start` to `end`: drawn as its value between the two times, 'z'
  // (idle) afterwards. Back-to-back bytes of the same value stay apart by one time unit.
  void byte(int id, sim::Time start, sim::Time end, std::uint8_t value);

  // Everything older than now - window goes to the file.
  void advance(sim::Time now);
  // All of it, a last time stamp at `end` (the end of the run), and close; throws if the file
  // could not be written.
  void finish(sim::Time end = 0);
  // A run that failed: nothing more is written, and a regular file is left as it was.
  void abandon();
  const std::string &path() const { return path_; }

 private:
  static constexpr std::int32_t kZ = -1;  // value codes besides 0..2^width-1
  static constexpr std::int32_t kX = -2;
  struct Signal {
    std::string name, code;
    int width;
    std::int32_t written = kX;   // last value written to the file
    sim::Time byte_end = 0;      // end of the last byte drawn (vectors), in time units
    std::int32_t byte_value = kX;
  };
  struct Change {
    sim::Time t;  // time units
    std::uint64_t seq;
    int id;
    std::int32_t value;
  };
  static constexpr sim::Time kUnit = sim::kNanosecond;
  static constexpr sim::Time kWindow = 5 * sim::kMillisecond;

  void push(int id, sim::Time at_unit, std::int32_t value);
  void encode(const Signal &s, std::int32_t value);
  void flush_until(sim::Time limit);
  void write_time(sim::Time t);
  void drain();
  void dump_values(sim::Time t);

  std::string path_;
  std::unique_ptr<OutputFile> out_;
  std::string buf_;  // formatted output on its way to the file
  std::vector<Signal> signals_;
  std::vector<Change> pending_;  // nearly in time order; sorted when flushed
  std::uint64_t seq_ = 0;
  bool begun_ = false, finished_ = false;
  sim::Time written_time_ = 0;
  bool any_time_written_ = false;
  sim::Time from_ = 0, until_ = sim::kNever;  // time units
  bool values_pending_ = false;               // the initial values wait for from_
};

}  // namespace linecam
