/*
 * Runs the firmware on a simulated board for a long stretch of simulated time and judges it from
 * outside. A scenario builds the board, hangs listeners on its pins and serial output, powers it
 * on, then alternates short runs with polling of the collected output. Problems go through one
 * shared collector straight into the report's list, while the probes keep their own figures until
 * the closing step copies them over. Listeners hold references to the scenario's locals, so the
 * probes are attached before power-on and must exist for as long as the board runs.
 */
#include "tools/soak/scenarios.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "app/camera.h"
#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "tools/lib/cli.h"
#include "tools/lib/dump.h"

namespace linecam::soak {

namespace grab = linecam::grab;
namespace cli = linecam::cli;
using sim::Time;

namespace {

const std::string kBanner = "\r\n\r\nBrexovantur Test Program";
// Doubles as the separator between dumps: everything between two occurrences is taken as one dump,
// so it must match the firmware's output byte for byte.
const std::string kPrompt = "\r\n" + std::string(grab::kPromptText) + "\r\n";
constexpr std::uint32_t kUart0Base = 0x4000C000;
constexpr Time kIntervalTolerance = 20 * sim::kMicrosecond;
// 416664 periods of 20 ns are 8.33328 ms, the interval expected until a press selects another one.
constexpr Time k120Hz = 416664ull * 20 * sim::kNanosecond;  // 8 x 52083 clocks at 50 MHz
constexpr Time k1ms = 50000ull * 20 * sim::kNanosecond;
// Sits above the eight data bits, so a marked byte still compares as data and flag in one word.
constexpr std::uint16_t kOverrunBit = 1u << 11;

// The first few problems, each with the simulated time it was found at.
class Failures {
 public:
  // The list is borrowed, not copied: it belongs to the report and must outlive this object.
  Failures(std::vector<std::string> &list, std::size_t max) : list_(list), max_(max) {}
  void add(Time at, const std::string &what) {
    // Counts past the cap too. The scenario loops stop on this count, while the list keeps only
    // the first entries.
    ++count_;
    if (list_.size() < max_) list_.push_back(sim::format_time(at) + ": " + what);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<std::string> &list_;
  std::size_t max_;
  std::uint64_t count_ = 0;
};

// Sits in front of UART0 on the bus and reports every read of the receive data register.
class RxProbe : public sim::Device {
 public:
  RxProbe(sim::Uart &uart, std::function<void(std::uint32_t)> on_read)
      : Device(uart.name()), uart_(uart), on_read_(std::move(on_read)) {}
  std::uint32_t read(std::uint32_t offset) override {
    // Forwards the read exactly once, because reading the data register takes a byte out of the
    // receive FIFO. The callback then gets the same word the firmware gets.
    std::uint32_t v = uart_.read(offset);
    if (offset == 0x000) on_read_(v);
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value) override { uart_.write(offset, value); }
  void reset() override { uart_.reset(); }
  bool stable(std::uint32_t offset) const override { return uart_.stable(offset); }

 private:
  sim::Uart &uart_;
  std::function<void(std::uint32_t)> on_read_;
};

// Intervals between the sensor's start pulses (PC6 rising) against the readout period.
class StartPulseProbe {
 public:
  StartPulseProbe(sim::Board &b, Failures &f, Time period, std::function<void()> on_pulse)
      : b_(b), f_(f), period_(period), on_pulse_(std::move(on_pulse)) {
    // The listener captures this object's address, so the probe must not be moved or destroyed
    // while the board still runs.
    b.gpio('C').add_listener([this](int pin, bool level) {
      if (pin == 6 && level) pulse();
    });
  }
  // A press rewrites the period; the interval it falls in is not a period.
  void disturbed(Time new_period) {
    period_ = new_period;
    // Only the next pulse goes unmeasured. It still becomes the start of the following interval,
    // which is checked against the new period.
    skip_ = true;
  }
  std::uint64_t count() const { return count_; }
  Time worst() const { return worst_; }

 private:
  void pulse() {
    Time now = b_.now();
    // The first pulse has no predecessor, so measuring begins with the second.
    if (count_ > 0 && !skip_) {
      Time gap = now - last_;
      // Takes the smaller from the larger, so an early pulse gives a positive error instead of
      // wrapping around.
      Time err = gap > period_ ? gap - period_ : period_ - gap;
      worst_ = std::max(worst_, err);
      // The worst error is kept even within tolerance. At the 8.33328 ms period, a gap of 8.35428
      // ms is 21 us off and is reported.
      if (err > kIntervalTolerance) {
        f_.add(now, "readout interval " + sim::format_time(gap) + ", expected " + sim::format_time(period_));
      }
    }
    skip_ = false;
    last_ = now;
    ++count_;
    on_pulse_();
  }

  sim::Board &b_;
  Failures &f_;
  Time period_;
  std::function<void()> on_pulse_;
  Time last_ = 0;
  bool skip_ = false;
  std::uint64_t count_ = 0;
  Time worst_ = 0;
};

std::unique_ptr<sim::Board> make_board(const CoreChoice &c) {
  // Image and timing matter only for the ARM core; any other choice gets the default board and
  // ignores both.
  if (c.core == sim::CoreKind::kArm) return std::make_unique<sim::Board>(sim::BoardConfig{c.core, "", c.image, c.timing});
  return std::make_unique<sim::Board>();
}

// The two firmware variables the probes read, as the processor left them: the host build's
// own, or the image's by symbol on the Cortex-M3 core.
class Variables {
 public:
  // Looks the symbols up once. On another core the pointer stays null, which is what sends both
  // accessors to the host build's own variables; the cast is valid only after the kind check.
  explicit Variables(sim::Board &b) {
    if (b.core_kind() != sim::CoreKind::kArm) return;
    arm_ = &static_cast<sim::ArmCore &>(b.core());
    ready_ = arm_->address_of("Ready");
    initial_wait_ = arm_->address_of("InitialWait");
  }
  std::int32_t ready() const {
    // The cast restores the sign of the 16-bit variable: 0xFFFF must read as -1, not as 65535,
    // which the range check would report.
    return arm_ != nullptr ? static_cast<std::int16_t>(arm_->peek(ready_, 2)) : Ready.peek();
  }
  std::uint32_t initial_wait() const {
    return arm_ != nullptr ? arm_->peek(initial_wait_, 2) : InitialWait.peek();
  }

 private:
  const sim::ArmCore *arm_ = nullptr;
  std::uint32_t ready_ = 0, initial_wait_ = 0;
};

// Ready, sampled from outside whenever the probes see the device act.
class ReadyProbe {
 public:
  ReadyProbe(Failures &f, const Variables &vars) : f_(f), vars_(vars) {}
  void sample(Time at) {
    std::int32_t v = vars_.ready();
    // The first sample sets both ends, so the initial zeros never count as observed values.
    if (samples_ == 0 || v < min_) min_ = v;
    if (samples_ == 0 || v > max_) max_ = v;
    ++samples_;
    if (v < -1 || v > 1) f_.add(at, "Ready is " + std::to_string(v));
  }
  std::int32_t min() const { return min_; }
  std::int32_t max() const { return max_; }
  std::uint64_t samples() const { return samples_; }

 private:
  Failures &f_;
  const Variables &vars_;
  std::int32_t min_ = 0, max_ = 0;
  std::uint64_t samples_ = 0;
};

// The serial output cut into banner, prompts and dumps; every dump parsed and its frame
// checked: one whole sensor frame, newer than the previous dump's, already read out.
class DumpProbe {
 public:
  DumpProbe(sim::Board &b, Failures &f) : b_(b), f_(f) {
    // Only collects bytes; cutting and parsing wait for poll(), which the scenarios call between
    // runs of the board.
    b.uart(0).add_tx_listener([this](std::uint8_t v, Time) { buf_.push_back(static_cast<char>(v)); });
  }
  // Cuts out every dump that its following prompt has completed.
  void poll() {
    if (!started_) {
      std::size_t head = kBanner.size() + kPrompt.size();
      if (buf_.size() < head) return;
      // A wrong start is reported once, then the same number of bytes is dropped and the run goes
      // on, so later dumps are still checked.
      if (buf_.compare(0, head, kBanner + kPrompt) != 0) {
        f_.add(b_.now(), "the serial output does not start with the banner and the prompt");
      }
      buf_.erase(0, head);
      started_ = true;
    }
    // One poll may find several finished dumps, or none. With dump, prompt, dump, prompt and half
    // a dump in the buffer, two are checked and the half stays for the next poll.
    for (std::size_t q = buf_.find(kPrompt); q != std::string::npos; q = buf_.find(kPrompt)) {
      // The view points into the buffer, so the check has to be done before the erase below.
      check(std::string_view(buf_).substr(0, q));
      buf_.erase(0, q + kPrompt.size());
    }
  }
  bool prompted() const { return started_; }
  // The device has sent the prompt and nothing after it: it waits for ENTER.
  bool waiting() const { return started_ && buf_.empty(); }
  std::uint64_t dumps() const { return dumps_; }
  std::uint64_t bytes() const { return bytes_; }
  void finish() {
    // Takes out the completed dumps first, so what remains really is an unfinished one.
    poll();
    if (!started_) f_.add(b_.now(), "no prompt");
    if (!buf_.empty()) f_.add(b_.now(), "the output ends with " + std::to_string(buf_.size()) + " bytes of an unfinished dump");
  }

 private:
  void check(std::string_view dump) {
    if (dump.empty()) {
      f_.add(b_.now(), "a prompt followed the previous one without a dump");
      return;
    }
    grab::DumpResult r = grab::parse_dump(dump);
    // A malformed or mixed dump returns early and is not counted, so it also shows up later as a
    // difference between carriage returns and dumps.
    if (!r.ok()) {
      f_.add(b_.now(), "dump " + std::to_string(dumps_ + 1) + " is malformed at " + grab::describe_location(*r.error) +
                           ": " + r.error->what);
      return;
    }
    const grab::Frame &fr = *r.frame;
    // Rebuilds the frame number from three 10-bit digits: 904, 4 and 0 give 904 + 4 x 1024 = 5000.
    // Each pixel is then compared with what that frame must contain, so rows of two frames mixed
    // together do not pass.
    std::uint64_t n = fr[0] | (std::uint64_t{fr[1]} << 10) | (std::uint64_t{fr[2]} << 20);
    for (int p = 0; p < grab::kPixels; ++p) {
      if (fr[static_cast<std::size_t>(p)] != frame_pixel(p, n)) {
        f_.add(b_.now(), "dump " + std::to_string(dumps_ + 1) + " is not one whole frame (pixel " + std::to_string(p) +
                             " does not belong to frame " + std::to_string(n) + ")");
        return;
      }
    }
    // The first dump has nothing to be compared with. Showing the same frame twice is a failure
    // too, but such a dump still counts as received.
    if (dumps_ > 0 && n <= last_frame_) {
      f_.add(b_.now(), "dump " + std::to_string(dumps_ + 1) + " shows frame " + std::to_string(n) +
                           ", not newer than the previous dump's " + std::to_string(last_frame_));
    }
    if (n > b_.sensor().frames()) f_.add(b_.now(), "dump shows a frame not read out yet");
    last_frame_ = n;
    ++dumps_;
    bytes_ += dump.size();
  }

  sim::Board &b_;
  Failures &f_;
  std::string buf_;
  bool started_ = false;
  std::uint64_t dumps_ = 0, bytes_ = 0;
  std::uint64_t last_frame_ = 0;
};

// The receive FIFO as the chip keeps it: 16 entries; a byte arriving with 16 unread is lost,
// and the next byte that does enter carries the overrun mark.
class RxReference {
 public:
  void arrive(std::uint8_t v) {
    if (fifo_.size() >= sim::Uart::kFifoDepth) {
      ++lost_;
      overrun_ = true;
      return;
    }
    // However many bytes were lost, only the next one stored is marked: after a loss, 0x42 goes in
    // as 0x842 and the byte after it is plain again.
    fifo_.push_back(static_cast<std::uint16_t>(v | (overrun_ ? kOverrunBit : 0)));
    overrun_ = false;
  }
  std::optional<std::uint16_t> pop() {
    // Empty is reported apart from the value, since a zero byte is valid data.
    if (fifo_.empty()) return std::nullopt;
    std::uint16_t w = fifo_.front();
    fifo_.pop_front();
    return w;
  }
  std::uint64_t lost() const { return lost_; }
  std::size_t level() const { return fifo_.size(); }

 private:
  std::deque<std::uint16_t> fifo_;
  bool overrun_ = false;
  std::uint64_t lost_ = 0;
};

void common_end(sim::Board &b, Failures &f, Report &r) {
  r.violations = b.violations().count();
  // All violations together make one failure entry; their number is kept separately in the report.
  if (!b.violations().empty()) f.add(b.now(), "hardware-rule violations:\n" + b.violations().summary());
  if (b.stop().stopped) {
    // Uses the time of the stop itself, which can lie well before the end of the run.
    f.add(b.stop().at, "the processor stopped in " + cli::escape(b.stop().handler, 200) + ": " +
                           cli::escape(b.stop().reason, 2000));
  }
}

double wall_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What every scenario reports at its end: violations and stops as failures, then the probes'
// figures and the simulated and wall-clock time.
void finish_report(sim::Board &b, Failures &f, Report &r, const StartPulseProbe &pulses, const DumpProbe &dumps,
                   const ReadyProbe &ready, std::chrono::steady_clock::time_point wall0) {
  // Failures found during the run are in the report already; this adds the last ones, and the
  // lines below copy only figures.
  common_end(b, f, r);
  r.readouts = pulses.count();
  r.worst_interval_error_us = static_cast<double>(pulses.worst()) / sim::kMicrosecond;
  r.dumps = dumps.dumps();
  r.dump_bytes = dumps.bytes();
  r.ready_min = ready.min();
  r.ready_max = ready.max();
  r.ready_samples = ready.samples();
  r.simulated_s = sim::seconds(b.now());
  r.wall_s = wall_since(wall0);
}

}  // namespace

std::uint16_t frame_pixel(int pixel, std::uint64_t frame) {
  // Frame 5000 gives 904, 4 and 0 here. Three digits hold numbers below 2^30, far more than the
  // 86.4 million readouts of a day at 1 ms.
  if (pixel < 3) return static_cast<std::uint16_t>((frame >> (10 * pixel)) & 1023u);
  // For frame 5000, pixel 3 is (185000 + 303) & 1023 = 983; for frame 5001 it is 1020. Every
  // pattern pixel changes from one frame to the next, so a mix of neighbouring frames shows.
  return static_cast<std::uint16_t>((frame * 37 + static_cast<std::uint64_t>(pixel) * 101) & 1023u);
}

std::string Report::summary() const {
  std::ostringstream s;
  char line[160];
  // Output is cut to the buffer if the name is long, and a zero wall time prints a ratio of 0
  // instead of dividing by it.
  std::snprintf(line, sizeof line, "%s: %s, %.1f simulated s in %.1f s wall (%.0fx real time)\n", scenario.c_str(),
                ok() ? "held" : "FAILED", simulated_s, wall_s, wall_s > 0 ? simulated_s / wall_s : 0.0);
  s << line;
  s << "  readouts " << readouts << ", worst interval error " << worst_interval_error_us << " us; dumps " << dumps
    << " (" << dump_bytes << " bytes), all well-formed whole frames\n";
  s << "  Ready sampled " << ready_samples << " times, range " << ready_min << " .. " << ready_max
    << "; violations " << violations << "\n";
  if (bytes_typed > 0) {
    s << "  typed " << bytes_typed << " bytes: read by the firmware " << bytes_read << " (" << carriage_returns_read
      << " carriage returns), lost to overrun " << bytes_lost << "\n";
  }
  if (presses > 0) s << "  presses " << presses << ", panel sleeps " << sleeps << ", wakes " << wakes << "\n";
  if (interrupted) s << "  INTERRUPTED at " << simulated_s << " s simulated: the figures cover the run so far\n";
  for (const std::string &f : failures) s << "  FAIL " << f << "\n";
  return s.str();
}

Report run_flood(const FloodOptions &o) {
  auto wall0 = std::chrono::steady_clock::now();
  Report r;
  r.scenario = "serial flood";
  Failures f(r.failures, o.max_failures);
  auto board = make_board(o.core);
  sim::Board &b = *board;
  Variables vars(b);
  ReadyProbe ready(f, vars);
  // Set before power-on, so that the first frame read out already carries its number.
  b.sensor().set_raw(frame_pixel);
  DumpProbe dumps(b, f);
  StartPulseProbe pulses(b, f, k120Hz, [&] { ready.sample(b.now()); });
  b.uart(0).add_tx_listener([&](std::uint8_t, Time at) { ready.sample(at); });

  // The typed stream, and when each byte arrives: one character time after the previous.
  std::mt19937 rng(o.seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string stream(o.bytes, '\0');
  for (std::uint64_t i = 0; i < o.bytes; ++i) {
    // With segments of 50000, bytes 0 to 49999 hold no carriage return, 50000 to 99999 may, and so
    // on in turn. The maximum with 1 avoids dividing by zero for an empty segment.
    bool no_cr = (i / std::max<std::uint64_t>(o.segment, 1)) % 2 == 0;
    int v = byte(rng);
    while (no_cr && v == 13) v = byte(rng);
    stream[i] = static_cast<char>(v);
  }
  RxReference ref;
  Time t0 = 0, char_time = 0;
  std::uint64_t arrived = 0;
  // Brings the reference FIFO up to time t, counting a byte that arrives exactly then. Byte i is
  // due at t0 + (i + 1) character times; nothing is fed in ahead, since that would make the
  // reference overflow too early.
  auto arrivals_until = [&](Time t) {
    while (arrived < o.bytes && t0 + (arrived + 1) * char_time <= t) {
      ref.arrive(static_cast<std::uint8_t>(stream[arrived]));
      ++arrived;
    }
  };
  bool flooding = false;
  RxProbe probe(b.uart(0), [&](std::uint32_t word) {
    Time now = b.now();
    ready.sample(now);
    ++r.bytes_read;
    if ((word & 0xFFu) == 13) ++r.carriage_returns_read;
    // Before the stream starts the reference holds nothing to compare with.
    if (!flooding) return;
    // Arrivals up to this moment must go in before the pop, or the reference would lack bytes the
    // real FIFO already has.
    arrivals_until(now);
    std::optional<std::uint16_t> want = ref.pop();
    // Keeps the data byte and the four flag bits above it, so an unexpected flag is a mismatch as
    // well.
    std::uint32_t got = word & 0xFFFu;
    if (!want) {
      f.add(now, "the firmware read a byte the FIFO does not hold");
    } else if (got != *want) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "receive read 0x%03X, the chip's FIFO gives 0x%03X here", got, *want);
      f.add(now, msg);
    }
  });
  // Puts the probe in the UART's place on the bus before power-on; the UART itself is mapped back
  // once the run has settled.
  b.bus().map(kUart0Base, 0x1000, &probe, {1, 1u << 0});

  b.power_on();
  while (!dumps.prompted() && b.now() < sim::kSecond) {
    b.run_for(sim::kMillisecond);
    dumps.poll();
  }
  if (!dumps.prompted()) f.add(b.now(), "no prompt within 1 s");

  // Losses are taken as a difference from here, and the read counters restart, so nothing before
  // the stream enters the accounting.
  std::uint64_t lost0 = b.uart(0).lost();
  r.bytes_read = r.carriage_returns_read = 0;
  // No simulated time passes between this line and the typing, so the reference and the real UART
  // count from the same instant.
  t0 = b.now();
  char_time = b.uart(0).char_time();
  flooding = true;
  b.uart(0).type(stream);
  r.bytes_typed = o.bytes;
  // One character time beyond the arrival of the last byte.
  Time end = t0 + (o.bytes + 1) * char_time;
  Time next_progress = b.now() + sim::kSecond;
  while (b.now() < end && f.count() < o.max_failures) {
    if (o.stop && o.stop()) {
      r.interrupted = true;
      break;
    }
    b.run_for(10 * sim::kMillisecond);
    dumps.poll();
    if (o.progress && b.now() >= next_progress) {
      o.progress(b.now());
      next_progress += sim::kSecond;
    }
  }
  if (r.interrupted) {  // bytes still on their way: the accounting below would not hold
    finish_report(b, f, r, pulses, dumps, ready, wall0);
    return r;
  }
  // Let the device finish what the last bytes started, until it waits for ENTER again.
  Time settle_end = b.now() + o.settle + 5 * sim::kSecond;
  // Holds the last time the device was seen busy. Settling ends after a full quiet stretch of the
  // requested length, or at the cap 5 s beyond it if the device never calms down.
  Time quiet_from = b.now();
  while (b.now() < settle_end) {
    b.run_for(10 * sim::kMillisecond);
    dumps.poll();
    // Quiet means that a prompt was the last output and that both UART FIFOs are empty; anything
    // else restarts the stretch.
    if (!(dumps.waiting() && b.uart(0).rx_level() == 0 && b.uart(0).tx_level() == 0)) quiet_from = b.now();
    if (b.now() - quiet_from >= o.settle) break;
  }
  // Bytes that arrived after the firmware's last read are still missing from the reference; its
  // loss count is complete only after this.
  arrivals_until(b.now());
  dumps.finish();
  b.bus().map(kUart0Base, 0x1000, &b.uart(0), {1, 1u << 0});

  r.bytes_lost = b.uart(0).lost() - lost0;
  if (r.bytes_lost != ref.lost()) {
    f.add(b.now(), "the UART lost " + std::to_string(r.bytes_lost) + " bytes, the chip's FIFO rule loses " +
                       std::to_string(ref.lost()));
  }
  // Each typed byte must have been read, lost or left in the FIFO.
  if (r.bytes_read + r.bytes_lost + b.uart(0).rx_level() != o.bytes) {
    f.add(b.now(), "typed bytes unaccounted for: read " + std::to_string(r.bytes_read) + " + lost " +
                       std::to_string(r.bytes_lost) + " + unread " + std::to_string(b.uart(0).rx_level()));
  }
  // Compares with the returns the firmware read, not those typed: one lost to overrun cannot start
  // a dump.
  if (dumps.dumps() != r.carriage_returns_read) {
    f.add(b.now(), std::to_string(r.carriage_returns_read) + " carriage returns read, but " +
                       std::to_string(dumps.dumps()) + " dumps");
  }
  finish_report(b, f, r, pulses, dumps, ready, wall0);
  return r;
}

sim::Time flood_duration(const FloodOptions &o) {
  // 10 bits a character at 115200 baud; the first prompt comes within about 0.1 s.
  return 100 * sim::kMillisecond + o.bytes * 10 * sim::kSecond / 115200 + o.settle;
}

Report run_day(const DayOptions &o) {
  auto wall0 = std::chrono::steady_clock::now();
  Report r;
  r.scenario = "day soak";
  Failures f(r.failures, o.max_failures);
  auto board = make_board(o.core);
  sim::Board &b = *board;
  Variables vars(b);
  ReadyProbe ready(f, vars);
  b.sensor().set_raw(frame_pixel);
  b.set_knob(0);
  DumpProbe dumps(b, f);
  StartPulseProbe pulses(b, f, k120Hz, [&] { ready.sample(b.now()); });

  // The panel at the end of every display tick (PC5 falling): when the splash ended, when the
  // sleep countdown switched it off, and whether a press woke it.
  const Time kFirstPress = 100 * sim::kMillisecond;
  const Time kAwake = 300 * sim::kSecond;
  const Time kTickSlack = 200 * sim::kMillisecond;
  Time splash_end = 0, last_press = 0;
  bool was_on = false, wake_due = false;
  b.gpio('C').add_listener([&](int pin, bool level) {
    if (pin != 5 || level) return;
    Time now = b.now();
    // Zero stands for a splash that has not ended; the first tick with the wait run down fixes the
    // time for good.
    if (splash_end == 0 && vars.initial_wait() == 0) splash_end = now;
    bool on = b.panel().on();
    // Set by the main loop when a press finds the panel off, and judged once, at the next tick.
    if (wake_due) {
      if (!on) f.add(now, "a press found the panel asleep and it is still off at the next tick");
      wake_due = false;
    }
    if (was_on && !on) {
      ++r.sleeps;
      // The countdown starts at the later of splash end and last press. After a press at 240.1 s
      // sleep is due at 540.1 s, and 539.9 to 540.3 s is accepted.
      Time due = std::max(splash_end, last_press) + kAwake;
      // Adds the slack to the current time instead of taking it from the due time, so nothing can
      // go below zero. Going dark before the splash has ended is a failure at any time.
      if (splash_end == 0 || now + kTickSlack < due || now > due + kTickSlack) {
        f.add(now, "the panel went to sleep; due at " + sim::format_time(due));
      }
    }
    // Catches a panel that never sleeps, which the on-to-off check above would not notice.
    if (on && splash_end != 0 && now > std::max(splash_end, last_press) + kAwake + kTickSlack) {
      f.add(now, "the panel is still on 5 minutes after the last press");
    }
    was_on = on;
  });

  b.power_on();
  Time next_press = kFirstPress, next_cr = sim::kSecond;
  std::size_t gap = 0;
  std::uint64_t crs = 0;
  Time next_progress = 10 * sim::kSecond;
  while (b.now() < o.duration && f.count() < o.max_failures) {
    if (o.stop && o.stop()) {
      r.interrupted = true;
      break;
    }
    Time release = last_press + 50 * sim::kMillisecond;
    // Runs exactly to the nearest event, so presses, releases and carriage returns happen at their
    // planned times. A release counts only while the button is down.
    Time t = std::min({next_press, next_cr, o.duration, b.button_pressed() ? release : sim::kNever});
    b.run_until(t);
    dumps.poll();
    if (b.button_pressed() && b.now() >= release) b.set_button(false);
    if (b.now() >= next_cr) {
      // The previous dump must be complete by now, so the interval between carriage returns has to
      // be longer than a dump takes.
      if (!dumps.waiting()) f.add(b.now(), "not waiting for ENTER when the next carriage return is due");
      b.uart(0).type("\r");
      ++crs;
      next_cr += o.dump_every;
    }
    if (b.now() >= next_press) {
      // Looked at before the button goes down, while the panel still shows whether this press has
      // to wake it.
      if (!b.panel().on() && splash_end != 0) {
        wake_due = true;
        ++r.wakes;
      }
      last_press = b.now();
      // Comes before the button goes down, so a start pulse caused by the press already meets the
      // new period.
      pulses.disturbed(k1ms);
      b.set_button(true);
      ++r.presses;
      // The default gaps put presses at 0.1, 240.1, 660.1, 750.1 and 1410.1 s; the panel sleeps
      // before the third and the fifth. With no gaps the next press lands beyond the end, leaving
      // just one.
      next_press += o.press_gaps.empty() ? o.duration : o.press_gaps[gap++ % o.press_gaps.size()];
    }
    if (o.progress && b.now() >= next_progress) {
      o.progress(b.now());
      next_progress += 10 * sim::kSecond;
    }
  }
  // The last carriage return's dump, finished: the device answers every CR typed, the one
  // typed just before a stop request too.
  for (int i = 0; i < 200 && !(dumps.waiting() && dumps.dumps() >= crs); ++i) {
    // Waits at most 200 steps of 10 ms, 2 s in all; a dump still missing then is reported below.
    b.run_for(10 * sim::kMillisecond);
    dumps.poll();
  }
  dumps.finish();
  if (dumps.dumps() != crs) {
    f.add(b.now(), std::to_string(crs) + " carriage returns typed, " + std::to_string(dumps.dumps()) + " dumps");
  }
  finish_report(b, f, r, pulses, dumps, ready, wall0);
  return r;
}

}  // namespace linecam::soak
