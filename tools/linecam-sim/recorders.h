// linecam-sim's recorders of what runs (--trace, --profile, --coverage, --timing-report): the
// outputs, made before the run (a file that cannot be created stops it before anything is
// simulated), attached to the board through tools/lib/observe, written when the run ends.
// With none of the options given nothing is made and nothing is attached: the run is as fast
// as without them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/kernel/time.h"

namespace sim {
class Board;
class I2cSlave;
}  // namespace sim

namespace observe {
class ArmWatch;
class BoardTrace;
class ImageInfo;
class TeeSink;
class TraceSink;
class TraceWriter;
}  // namespace observe

namespace linecam {

class OutputFile;

struct RecordOptions {
  std::optional<std::string> trace;  // trace-event JSON
  std::optional<sim::Time> trace_from, trace_until;
  std::optional<std::string> profile;        // collapsed stacks (ARM core)
  std::optional<std::string> coverage;       // lcov tracefile (ARM core)
  std::optional<std::string> timing_report;  // JSON, or text for "-" and *.txt (ARM core)
  bool any() const { return trace || profile || coverage || timing_report; }
  bool needs_arm() const { return profile || coverage || timing_report; }
  // Which of them names standard output, for the checks that only one output does.
  bool uses_stdout() const { return trace == "-" || profile == "-" || coverage == "-" || timing_report == "-"; }
};

class Recorders {
 public:
  // Creates the outputs (throws OutputError) and attaches to the board. `image` is the ARM
  // image's path (the Cortex-M3 core; empty on the host core); `i2c_inner` the slave that the
  // trace's I2C tap passes the panel's traffic on to (nullptr: the panel).
  Recorders(const RecordOptions &o, sim::Board &board, std::string image, std::uint8_t panel_address,
            sim::I2cSlave *i2c_inner);
  ~Recorders();
  Recorders(const Recorders &) = delete;
  Recorders &operator=(const Recorders &) = delete;

  // Between slices of the run: streams the trace. Throws OutputError.
  void advance(sim::Time now);
  // The end of the run: every output written and committed. Throws OutputError (the first
  // output that failed; the others are still written).
  void finish(sim::Time now);
  // A failed run: nothing more is written; regular files are left as they were.
  void abandon();
  // The image's cycles the profile accounts for (its total).
  std::uint64_t profiled_cycles() const;
  // Another consumer of the timeline (the web page's logic view): the board's own events it
  // taps itself; the Cortex-M3 core's handlers come from the one instruction hook here.
  void add_sink(observe::TraceSink *sink);
  // Whether the added sinks want events now (a page looks). When they alone need the
  // Cortex-M3 core's hook, it is removed while they do not: the run is as fast as without.
  void sinks_active(bool active);
  // The trace's I2C tap, in front of the panel (nullptr: none).
  sim::I2cSlave *i2c_front() const;

 private:
  RecordOptions o_;
  sim::Board &board_;
  std::string image_path_;
  std::shared_ptr<const observe::ImageInfo> image_;
  std::unique_ptr<observe::TraceWriter> trace_;
  std::unique_ptr<observe::BoardTrace> board_trace_;
  std::unique_ptr<OutputFile> profile_, coverage_, timing_;
  std::unique_ptr<observe::TeeSink> tee_;
  std::unique_ptr<observe::ArmWatch> watch_;
  bool done_ = false;
  bool sinks_active_ = true;
  void make_watch();
};

}  // namespace linecam
