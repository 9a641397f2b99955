// A timeline in the trace-event JSON format, which Perfetto's UI (ui.perfetto.dev) and
// Chromium's trace viewer (about:tracing) open:
//
//   {"traceEvents":[
//   {"name":"Timer0A_Handler","ph":"X","ts":8333.120,"dur":370.200,"pid":1,"tid":1,"args":{...}},
//   ...]}
//
// Times are microseconds with nanosecond digits. The file is streamed as events complete
// (a slice is written at its end: trace viewers sort by time), so memory stays small whatever
// the run's length. Events outside the window (from, until) are dropped: a slice is kept when
// it overlaps the window, an instant or counter when it lies inside it.
//
// TraceWriter is the format; BoardTrace puts the board's own events on it (pins, readouts,
// display ticks, I2C transactions, UART bytes, ADC conversion bursts, rule violations); the ARM
// core's handlers, thread level, masked windows and counters come from ArmWatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/time.h"
#include "sim/periph/i2c.h"
#include "tools/lib/output.h"

namespace sim {
class Board;
}

namespace observe {

// The tracks (trace-event threads) of one run.
enum Track : int {
  kTrackExceptions = 1,  // every handler, nested as they preempt
  kTrackThread = 2,      // thread level, while it executes
  kTrackMasked = 3,      // PRIMASK set
  kTrackReadout = 4,     // PC6 start pulse to the last PC7 clock
  kTrackDisplay = 5,     // PC5 high: a display tick
  kTrackI2c = 6,
  kTrackUart = 7,
  kTrackAdc = 8,
  kTrackViolations = 9,
  kTrackHandlerBase = 100,  // + exception number: one track per handler
};

// Where timeline events go: a trace file (TraceWriter), or the web page's logic view.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void track_name(int tid, const std::string &name, int sort_index) = 0;
  // `args` is the inside of a JSON object ("\"addr\":\"0x3d\"") or empty.
  virtual void slice(int tid, std::string_view name, sim::Time start, sim::Time end, std::string_view args = {}) = 0;
  virtual void instant(int tid, std::string_view name, sim::Time at, std::string_view args = {}) = 0;
  // A counter series `name` holding `value` from `at` on.
  virtual void counter(std::string_view name, sim::Time at, double value) = 0;
};

// Several sinks as one (a trace file and the web page's view).
class TeeSink final : public TraceSink {
 public:
  void add(TraceSink *s) { sinks_.push_back(s); }
  bool empty() const { return sinks_.empty(); }
  void track_name(int tid, const std::string &name, int sort_index) override {
    for (TraceSink *s : sinks_) s->track_name(tid, name, sort_index);
  }
  void slice(int tid, std::string_view name, sim::Time start, sim::Time end, std::string_view args = {}) override {
    for (TraceSink *s : sinks_) s->slice(tid, name, start, end, args);
  }
  void instant(int tid, std::string_view name, sim::Time at, std::string_view args = {}) override {
    for (TraceSink *s : sinks_) s->instant(tid, name, at, args);
  }
  void counter(std::string_view name, sim::Time at, double value) override {
    for (TraceSink *s : sinks_) s->counter(name, at, value);
  }

 private:
  std::vector<TraceSink *> sinks_;
};

class TraceWriter final : public TraceSink {
 public:
  // `path` "-" is standard output. Throws linecam::OutputError when it cannot be created;
  // the writing calls throw it when it cannot be written.
  TraceWriter(const std::string &path, const std::string &what = "--trace");
  ~TraceWriter() override;
  TraceWriter(const TraceWriter &) = delete;
  TraceWriter &operator=(const TraceWriter &) = delete;

  void window(sim::Time from, sim::Time until) {
    from_ = from;
    until_ = until;
  }
  void process_name(const std::string &name);
  void track_name(int tid, const std::string &name, int sort_index) override;
  void slice(int tid, std::string_view name, sim::Time start, sim::Time end, std::string_view args = {}) override;
  void instant(int tid, std::string_view name, sim::Time at, std::string_view args = {}) override;
  void counter(std::string_view name, sim::Time at, double value) override;

  // Writes what is buffered when there is much of it (called between slices of the run).
  void flush();
  // The closing of the array, and commit; throws if the file could not be written.
  void finish();
  void abandon();
  std::uint64_t events() const { return events_; }
  const std::string &path() const { return out_path_; }

 private:
  void begin_event();
  void time_field(const char *key, sim::Time t);
  void end_event(int tid, std::string_view args);

  std::string out_path_;
  std::unique_ptr<linecam::OutputFile> out_;
  std::string buf_;
  std::uint64_t events_ = 0;
  sim::Time from_ = 0, until_ = sim::kNever;
  bool finished_ = false;
};

// JSON string contents for `s` (quotes, backslashes and control characters escaped).
void append_json_escaped(std::string &out, std::string_view s);

// The board's signals on a trace: readouts and display ticks from the pins, every I2C
// transaction to the panel (address and bytes), every UART0 byte, every ADC conversion, every
// rule violation. Attaches listeners when made; they live as long as the board (the
// BoardTrace must outlive the run). `i2c_inner` is the slave the tap passes the panel's
// traffic on to (the panel itself, or a tap already in front of it); the BoardTrace is
// attached at `i2c_address7` in its place.
class BoardTrace : public sim::I2cSlave {
 public:
  BoardTrace(sim::Board &board, TraceSink &trace, std::uint8_t i2c_address7, sim::I2cSlave *i2c_inner = nullptr);
  // Slices still open (a readout, a transaction) end at `now`.
  void finish(sim::Time now);
  // A readout whose last clock is long past is written out.
  void flush(sim::Time now);

  void i2c_start(bool read) override;
  void i2c_write(std::uint8_t byte) override;
  void i2c_stop() override;

 private:
  void end_readout();
  void end_transaction(sim::Time at);
  void end_adc_burst();

  sim::Board &board_;
  TraceSink &trace_;
  sim::I2cSlave *inner_;
  std::uint8_t address7_;
  // readout: start pulse, clocks
  bool in_readout_ = false;
  sim::Time readout_start_ = 0, last_clock_ = 0;
  unsigned clocks_ = 0;
  sim::Time tick_start_ = 0;
  bool in_tick_ = false;
  // I2C
  bool in_transaction_ = false;
  sim::Time transaction_start_ = 0;
  std::uint8_t address_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::size_t byte_count_ = 0;
  // ADC: the burst of conversions in progress
  unsigned adc_count_ = 0;
  int adc_channel_ = 0, adc_sequencer_ = 0;
  sim::Time adc_start_ = 0, adc_end_ = 0;
};

}  // namespace observe
