// A value-change dump (IEEE 1364 VCD) written as the simulation runs.
//
// Changes may be recorded slightly out of time order (a byte's value is known when its last
// bit has gone, and it is drawn from its first bit), so changes wait in a short reorder window
// and are written in time order once simulated time has passed them by more than the window.
// The file is streamed: memory use is bounded by the window, not by the run.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/core.h"

namespace linecam {

class VcdWriter {
 public:
  // Timescale 1 ns. Throws std::runtime_error if the file cannot be created.
  explicit VcdWriter(const std::string &path);
  ~VcdWriter();
  VcdWriter(const VcdWriter &) = delete;
  VcdWriter &operator=(const VcdWriter &) = delete;

  // Declarations, before begin().
  int add_wire(const std::string &name);
  int add_vector(const std::string &name, int width);
  // Writes the header and the initial values (x for signals not yet set).
  void begin(sim::Time now);

  void set(int id, sim::Time at, bool level);              // a wire
  void set(int id, sim::Time at, std::uint32_t value);     // a vector
  void set_z(int id, sim::Time at);                        // a vector released (idle)
  // A byte on a bus from `start` to `end`: drawn as its value between the two times, 'z'
  // (idle) afterwards. Back-to-back bytes of the same value stay apart by one time unit.
  void byte(int id, sim::Time start, sim::Time end, std::uint8_t value);

  // Everything older than now - window goes to the file.
  void advance(sim::Time now);
  // All of it, a last time stamp at `end` (the end of the run), and close; throws if the file
  // could not be written.
  void finish(sim::Time end = 0);
  const std::string &path() const { return path_; }

 private:
  struct Signal {
    std::string name, code;
    int width;
    std::string written;      // last value written to the file
    sim::Time byte_end = 0;   // end of the last byte drawn (vectors)
    std::string byte_value;   // its value
  };
  struct Change {
    int id;
    std::string value;
  };
  static constexpr sim::Time kUnit = sim::kNanosecond;
  static constexpr sim::Time kWindow = 5 * sim::kMillisecond;

  void push(int id, sim::Time at, std::string value);
  std::string encode(const Signal &s, const std::string &value) const;
  void flush_until(sim::Time limit);

  std::string path_;
  std::ofstream out_;
  std::vector<Signal> signals_;
  std::multimap<sim::Time, Change> pending_;  // by time unit; insertion order kept per time
  bool begun_ = false, finished_ = false;
  sim::Time written_time_ = 0;
  bool any_time_written_ = false;
};

}  // namespace linecam
