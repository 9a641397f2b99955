// The web page's logic analyser: the last seconds of PC4..PC7 and PD7 (every edge), UART0's
// bytes, the I2C transactions to the panel and, on the Cortex-M3 core, the handlers, kept in
// memory and served for a time range at a resolution.
//
// Events arrive from the simulation (the board's listeners, BoardTrace, ArmWatch as a
// TraceSink) and are read by the HTTP threads: both sides take the recorder's mutex. What is
// kept is bounded twice: by simulated time (kKeep behind the newest event) and by count per
// kind, so a run at full speed cannot take the memory. A query returns at most a few events
// per pixel column: where more edges fall into one column, its first and last edge are given
// and the column is marked busy (the page draws it as a block), so a reply's size follows the
// width asked for, not the traffic. Frozen, the recorder drops what arrives: the view holds
// still while the camera runs on.
//
// The simulation side takes no lock per event: events wait in buffers of its own and join the
// kept ones under the mutex at advance() (the run loop, between slices). And it records only
// while a page looks: from a query until kIdleAfter without one (the first query after a
// pause finds the seconds since it began, not before), so a run at full speed that nobody
// watches pays for a flag test per event.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/lib/observe/trace.h"

namespace sim {
class Board;
}

namespace observe {

class LogicRecorder final : public TraceSink {
 public:
  static constexpr sim::Time kKeep = 4 * sim::kSecond;
  static constexpr std::size_t kMaxEdges = 400'000;  // per pin
  static constexpr std::size_t kMaxSpans = 50'000;   // per kind
  static constexpr int kPins = 5;                    // PC4, PC5, PC6, PC7, PD7
  static const std::array<const char *, kPins> kPinNames;

  // Attaches to the pins and, through a BoardTrace, to UART0 and the I2C bus (the tap in
  // front of the panel at `panel_address`). The recorder must outlive the run.
  LogicRecorder(sim::Board &board, std::uint8_t panel_address, sim::I2cSlave *i2c_inner = nullptr);
  ~LogicRecorder() override;

  // The run loop's time, for the replies ("now"), and a readout that ended.
  void advance(sim::Time now);
  void set_frozen(bool frozen);
  bool recording() const { return recording_.load(std::memory_order_relaxed); }
  bool frozen() const;

  // JSON for [from, to] in ns at `columns` columns (1..4000): {"now", "from", "to",
  // "kept_from", "frozen", "char_ns", "pins": [{"name", "level" (at from), "edges":
  // [[t, level]...], "busy": [[t0, t1]...]}], "uart": [[t, "c"]...], "i2c": [[t0, t1,
  // "0x3D write 3", "80 AF 40"]...], "handlers": [[t0, t1, "Timer0A_Handler"]...]}.
  // Times are ns of simulated time.
  std::string json(sim::Time from, sim::Time to, int columns) const;
  // The same for the last `span` before now.
  std::string json_last(sim::Time span, int columns) const;

  // TraceSink: I2C transactions, UART bytes and handler slices are kept; the rest is not.
  void track_name(int, const std::string &, int) override {}
  void slice(int tid, std::string_view name, sim::Time start, sim::Time end, std::string_view args = {}) override;
  void instant(int tid, std::string_view name, sim::Time at, std::string_view args = {}) override;
  void counter(std::string_view, sim::Time, double) override {}

 private:
  struct Edge {
    sim::Time t;
    bool level;
  };
  struct Pin {
    bool base = false;  // the level before the first kept edge
    std::deque<Edge> edges;
  };
  struct Span {
    sim::Time start, end;
    std::string name, detail;
  };
  void edge(int pin, bool level, sim::Time t);
  void trim();
  void take_pending();  // the simulation's buffers into the kept events, under m_
  void touched() const;  // a page asked: keep recording
  static void keep_span(std::deque<Span> &q, Span s);

  static constexpr auto kIdleAfter = std::chrono::seconds(5);
  using Clock = std::chrono::steady_clock;
  // The simulation's own: what arrived since the last advance().
  std::array<std::vector<Edge>, kPins> new_edges_;
  std::vector<std::pair<int, Span>> new_spans_;  // (0 uart, 1 i2c, 2 handlers, span)
  std::atomic<bool> recording_{false};
  mutable std::atomic<Clock::rep> last_query_{0};

  mutable std::mutex m_;
  sim::Board &board_;
  std::array<Pin, kPins> pins_;
  std::deque<Span> uart_, i2c_, handlers_;
  sim::Time now_ = 0, char_time_ = 0;
  bool frozen_ = false;
  std::unique_ptr<BoardTrace> taps_;
};

}  // namespace observe
