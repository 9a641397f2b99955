// One run of the simulated camera: the board set up from the options, the scripted actions,
// the outputs (serial log and echo, panel images, value-change dump, pseudo-terminal,
// interactive screen), pacing against the wall clock, and the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tools/lib/output.h"
#include "tools/lib/progress.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/scenes.h"

namespace linecam {

class VcdWriter;
class Pty;
class Tui;
class I2cTap;
class Watchdog;
class Session;
class Runner;

// Something that paces and steers the run from outside (the web front end). Called on the
// run loop's thread, between slices, where the board may be touched.
class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // Where the next slice ends, given the simulated time now (now itself: paused).
  virtual sim::Time slice_end(sim::Time now) = 0;
  // Instead of the runner's own pacing: applies what was asked, waits as the pacing wants,
  // and calls Runner::poll_input.
  virtual void pace(Runner &r) = 0;
};

class Runner {
 public:
  enum class Mode {
    kBatch,        // to --until (or a signal), serial output on standard output
    kInteractive,  // the screen, in real time
    kPty,          // UART0 on a pseudo-terminal
  };
  static Mode choose_mode(const Options &o);

  // Opens the outputs; throws UsageError for one that cannot be created (nothing has been
  // simulated then) and std::runtime_error if the pty or the screen cannot be set up.
  Runner(Options o, Mode mode);
  ~Runner();
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  // The board, for callers that add to the run before it starts (tests, tools).
  sim::Board &board() { return board_; }
  const Options &options() const { return o_; }
  // Where messages go (default: standard error, "linecam-sim: " first).
  void set_message_sink(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }

  // Light on the sensor from now on (from the controlling side: scripted actions, scenario
  // steps, a front end between slices). Noise and dark signal stay as they are.
  void set_light(const Light &light);
  const std::string &light_label() const { return light_label_; }
  // Read noise (counts) and dark signal (counts per second), seeded; sigma and dark 0: none.
  void set_noise(double sigma, double dark_per_s, std::uint64_t seed);

  // Powers the board on and runs to the end; returns the exit status.
  int run();

  // For a RunDriver: steer the run between slices.
  void set_driver(RunDriver *d) { driver_ = d; }
  void poll_input() { handle_input(); }  // the pty and the screen
  void press_button(sim::Time at);       // a press of kPressLength
  void reset_board();

  // Observations of the run so far.
  std::uint64_t readouts();       // start pulses on PC6
  std::uint64_t display_ticks();  // Timer 0B time-outs
  std::uint64_t serial_bytes() const { return serial_bytes_; }

 private:
  void message(const std::string &m);
  void schedule_actions();
  void attach_vcd();
  void after_slice();
  void handle_input();
  void pace();
  void take_panel(const PanelShot &shot);
  void output_failed(const std::string &why);
  void flush_serial_log();
  void write_stdout(std::string_view bytes);
  void draw_screen();
  void clear_progress();
  sim::Time slice() const;
  std::string speed_text() const;
  double busy_fraction(const sim::CoreStats &cs) const;
  void write_stats_json(double wall);  // a failure is reported, and is status 5

  Options o_;
  Mode mode_;
  std::function<void(const std::string &)> sink_;
  std::unique_ptr<OutputFile> serial_log_;
  std::unique_ptr<OutputFile> stats_json_;
  std::string serial_log_buf_;  // on its way to the serial log
  bool echo_ = false;           // the serial output copied to standard output
  StdoutWriter stdout_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<I2cTap> tap_;
  std::unique_ptr<Pty> pty_;
  std::unique_ptr<Tui> tui_;
  std::unique_ptr<Watchdog> watchdog_;
  RunDriver *driver_ = nullptr;
  // Batch runs to --until on a terminal; the serial echo, when it shares the terminal, is
  // only interleaved with it at the start of a line.
  std::unique_ptr<Progress> progress_;
  bool stdout_tty_ = false, echo_at_line_start_ = true;

  std::string serial_out_;   // device output not yet passed on
  std::string pty_out_;      // waiting for the pty to take it
  std::uint64_t pty_dropped_ = 0;
  std::uint64_t typed_dropped_ = 0;  // written to the pty faster than the line carries
  std::uint64_t serial_bytes_ = 0, ticks_before_reset_ = 0, frames_seen_ = 0;
  sim::Time last_frame_seen_ = 0;
  std::size_t violations_shown_ = 0;
  bool stop_reported_ = false, ever_stopped_ = false, runtime_error_ = false, quit_ = false;
  bool output_error_ = false;  // an output could not be written (exit status 5)
  std::vector<sim::Time> resets_;
  std::string light_label_;
  std::unique_ptr<Session> session_;  // checks: expectations, scenario
  std::size_t next_panel_ = 0;  // the first panel image not yet taken

  using Clock = std::chrono::steady_clock;
  Clock::time_point wall0_, last_draw_;
  sim::Time sim0_ = 0;

  // Last: destroyed first, so nothing the board calls back (listeners, the I2C tap) is gone
  // while it still exists.
  sim::Board board_;
};

}  // namespace linecam
