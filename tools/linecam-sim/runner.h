// One run of the simulated camera: the board set up from the options, the scripted actions,
// the outputs (serial log and echo, panel images, value-change dump, pseudo-terminal,
// interactive screen), pacing against the wall clock, and the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tools/lib/output.h"
#include "tools/lib/progress.h"
#include "tools/linecam-sim/command.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/scenes.h"

namespace linecam {

namespace gdb {
class ArmTarget;
class Server;
}  // namespace gdb

class VcdWriter;
class Recorders;
class Pty;
class Tui;
class I2cTap;
class Watchdog;
class Session;
class Runner;

// Simulated time against the wall clock: as fast as it goes, real time, a factor of real time,
// or paused. The one reckoning of every front end's pacing: the run loop asks it how long to
// wait before simulating on, and a front end (the web page, a debugger) changes its mode.
class Pacer {
 public:
  enum class Mode { kMax, kRealtime, kFactor, kPaused };
  using Clock = std::chrono::steady_clock;

  // From now on, at `mode` (and `factor` for kFactor; kRealtime is 1), counted from `now`.
  void set(Mode mode, double factor, sim::Time now);
  Mode mode() const { return mode_; }
  double factor() const { return factor_; }
  bool paused() const { return mode_ == Mode::kPaused; }
  // The wall-clock time still to wait before the simulation may go past `now`; zero when it
  // may go on (Clock::duration::max() while paused). A run far behind (a slow host, a
  // debugger) carries on from where it is rather than race to catch up.
  Clock::duration due(sim::Time now);
  // How much simulated time one slice holds at this pace (20 ms of wall time at a factor).
  sim::Time slice() const;

 private:
  Mode mode_ = Mode::kRealtime;
  double factor_ = 1.0;
  Clock::time_point wall0_ = Clock::now();
  sim::Time sim0_ = 0;
};

// Something that steers the run from outside (the web front end). Called on the run loop's
// thread, between slices, where the board may be touched.
class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // Where the next slice ends at the latest, given the simulated time now.
  virtual sim::Time slice_end(sim::Time now) = 0;
  // Between slices: carries out what was asked (through Runner::execute) and publishes.
  virtual void between_slices(Runner &r) = 0;
  // Waits up to `d` of wall-clock time, less when something is asked.
  virtual void wait(Pacer::Clock::duration d) = 0;
};

class Runner {
 public:
  // The most typed bytes held for UART0 at once, from the pty and the web page alike (22 ms
  // of line time): beyond it the pty drops what comes, the page is told to send it again.
  static constexpr std::size_t kTypedBacklog = 256;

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
  // The recorders (made empty when no option asked for one), for a front end that adds a sink,
  // and the slave that a further I2C tap passes the panel's traffic on to.
  Recorders &recorders();
  sim::I2cSlave *i2c_front();
  const Options &options() const { return o_; }
  // Where messages go (default: standard error, "linecam-sim: " first).
  void set_message_sink(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }
  void message(const std::string &m);

  // Light on the sensor from now on (from the controlling side: scripted actions, scenario
  // steps, a front end between slices). Noise and dark signal stay as they are.
  void set_light(const Light &light);
  const std::string &light_label() const { return light_label_; }
  // Read noise (counts) and dark signal (counts per second), seeded; sigma and dark 0: none.
  void set_noise(double sigma, double dark_per_s, std::uint64_t seed);

  // Powers the board on and runs to the end; returns the exit status.
  int run();

  // Every front end's commands go through here (command.h). Carries out `c` now, from the
  // controlling side or inside an event of the simulation for the board's commands that may
  // run there (not between_slices()). Returns what the command says back: the time, the
  // violations, the figures, the file written; "" for the board's commands. Throws
  // CommandError when it cannot be done (a panel image that cannot be written).
  std::string execute(const Command &c);
  // Told every command execute() is given, before it is carried out (a log, a trace).
  void set_command_listener(std::function<void(const Command &)> l) { command_listener_ = std::move(l); }
  // `c` at simulated time `at` (not before now): in an event at that time, or, for a command
  // that runs between slices, when the run loop reaches it.
  void schedule(sim::Time at, const Command &c);

  // For a RunDriver: steer the run between slices.
  void set_driver(RunDriver *d) { driver_ = d; }
  Pacer &pacer() { return pacer_; }
  // The pause an `until` command asked for, if one is still ahead.
  std::optional<sim::Time> hold_at() const { return hold_at_; }

  // "halted at 0x... (function)" while a debugger (--gdb) holds the board, else "".
  std::string debug_status() const;
  // A debugger's monitor command (monitor help lists them): its output.
  std::string monitor(const std::string &line);

  // Observations of the run so far.
  std::uint64_t readouts();       // start pulses on PC6
  std::uint64_t display_ticks();  // Timer 0B time-outs
  std::uint64_t serial_bytes() const { return serial_bytes_; }

 private:
  std::string apply(const Command &c);  // execute()'s work, which a debugger's replay does again
  void schedule_actions();
  void attach_vcd();
  void after_slice();
  void handle_input();
  void pace();
  void wait(Pacer::Clock::duration d);
  void reset_board();
  std::string stats_line(double wall);
  std::string violations_text();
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
  std::string stats_json(double wall);
  bool debugger_holds() const;
  void serve_debugger(int timeout_ms);
  void run_to(sim::Time t);  // monitor until: the board runs to t, outputs passed on

  Options o_;
  Mode mode_;
  std::function<void(const std::string &)> sink_;
  std::function<void(const Command &)> command_listener_;
  std::unique_ptr<OutputFile> serial_log_;
  std::unique_ptr<OutputFile> stats_json_;
  std::string serial_log_buf_;  // on its way to the serial log
  bool echo_ = false;           // the serial output copied to standard output
  StdoutWriter stdout_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<Recorders> recorders_;  // --trace, --profile, --coverage, --timing-report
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
  std::vector<std::pair<sim::Time, Command>> between_;  // scheduled commands for the run loop, by time
  std::size_t next_between_ = 0;
  std::optional<sim::Time> hold_at_;  // until T: pause there
  Pacer pacer_;
  std::string light_label_;
  std::unique_ptr<Session> session_;  // checks: expectations, scenario
  std::size_t next_panel_ = 0;  // the first panel image not yet taken

  std::unique_ptr<gdb::ArmTarget> gdb_target_;  // --gdb
  std::unique_ptr<gdb::Server> gdb_server_;
  bool killed_ = false;  // the debugger's kill: the run ends with status 0

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_draw_, wall_start_;

  // Last: destroyed first, so nothing the board calls back (listeners, the I2C tap) is gone
  // while it still exists.
  sim::Board board_;
};

}  // namespace linecam
