#include "tools/linecam-sim/runner.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/lib/gdb/arm_target.h"
#include "tools/lib/gdb/server.h"
#include "tools/linecam-sim/images.h"
#include "tools/linecam-sim/scenario.h"
#include "tools/linecam-sim/terminal.h"
#include "tools/linecam-sim/tui.h"
#include "tools/linecam-sim/recorders.h"
#include "tools/linecam-sim/vcd.h"

namespace linecam {

// Sits between the I2C master and the panel at the panel's address and reports every byte
// of a transaction (the address byte after START, then the data bytes) on its way.
class I2cTap : public sim::I2cSlave {
 public:
  using Listener = std::function<void(std::uint8_t)>;
  I2cTap(sim::I2cSlave &inner, std::uint8_t address7, Listener on_address, Listener on_byte)
      : inner_(inner), address7_(address7), on_address_(std::move(on_address)), on_byte_(std::move(on_byte)) {}
  void i2c_start(bool read) override {
    on_address_(static_cast<std::uint8_t>((address7_ << 1) | (read ? 1 : 0)));
    inner_.i2c_start(read);
  }
  void i2c_write(std::uint8_t byte) override {
    on_byte_(byte);
    inner_.i2c_write(byte);
  }
  void i2c_stop() override { inner_.i2c_stop(); }

 private:
  sim::I2cSlave &inner_;
  std::uint8_t address7_;
  Listener on_address_, on_byte_;
};

// Watches the run loop from a thread of its own. A simulation step that never returns (the
// firmware spinning in a loop that touches neither the bus nor memory, which the simulated
// processor cannot see) would otherwise keep the process from ever stopping: after a stop
// request that the loop has not honoured within a few seconds, the process ends at once; on
// the interactive screen, Ctrl-C is read here while the loop is stuck.
class Watchdog {
 public:
  explicit Watchdog(bool interactive) : interactive_(interactive), thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;
  void tick() { ticks_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void loop() {
    using namespace std::chrono;
    auto last_change = steady_clock::now();
    std::optional<steady_clock::time_point> stop_seen;
    std::uint64_t last = ticks_.load(std::memory_order_relaxed);
    bool warned = false;
    std::unique_lock<std::mutex> lock(m_);
    while (!cv_.wait_for(lock, milliseconds(100), [this] { return done_; })) {
      const auto now = steady_clock::now();
      const std::uint64_t t = ticks_.load(std::memory_order_relaxed);
      if (t != last) {
        last = t;
        last_change = now;
        warned = false;
      }
      const bool stuck = now - last_change > seconds(1);
      if (interactive_ && stuck) {
        char buf[64];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == KeyDecoder::kInterruptKey) request_stop(SIGINT);
          if (buf[i] == KeyDecoder::kQuitKey) request_stop();
        }
      }
      if (!interactive_ && !warned && now - last_change > seconds(10)) {
        warned = true;
        std::fputs("linecam-sim: no progress for 10 s of wall-clock time: the simulated processor may be spinning "
                   "in a loop that touches neither the bus nor memory\n",
                   stderr);
      }
      if (stop_requested()) {
        if (!stop_seen) stop_seen = now;
        // A loop that still completes steps will see the request; one stuck for 3 s will not.
        if (now - std::max(*stop_seen, last_change) > seconds(3)) {
          exit_now("linecam-sim: the simulation did not stop when asked to; exiting without finishing the outputs\n");
        }
      }
    }
  }

  bool interactive_;
  std::atomic<std::uint64_t> ticks_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

namespace {

constexpr std::uint8_t kPanelAddress = 0x3D;
constexpr std::size_t kMaxShownViolations = 20;
constexpr std::size_t kMaxPtyBacklog = 1 << 20;
constexpr auto kDrawEvery = std::chrono::milliseconds(33);

// A panel image is written when its time comes: its directory is checked before the run.
void check_writable_dir(const std::string &path, const std::string &what) {
  if (path == "-") return;
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  if (::access(dir.c_str(), W_OK) != 0) {
    throw OutputError(what + ": cannot create a file in '" + dir + "' for '" + path + "': " + std::strerror(errno));
  }
}

}  // namespace

Runner::Mode Runner::choose_mode(const Options &o) {
  if (o.pty) return Mode::kPty;
  if (o.web) return Mode::kBatch;  // the page is the screen
  if (!o.until && !o.demo && !o.checked() && !o.stdout_taken() && ::isatty(STDIN_FILENO) != 0 &&
      ::isatty(STDOUT_FILENO) != 0) {
    return Mode::kInteractive;
  }
  return Mode::kBatch;
}

Runner::Runner(Options o, Mode mode)
    : o_(std::move(o)),
      mode_(mode),
      sink_([](const std::string &m) { std::cerr << "linecam-sim: " << m << std::endl; }),
      board_(sim::BoardConfig{o_.core, o_.image, o_.loaded_image, o_.timing}) {

  // The pty first (its link may be refused), then the outputs, created now (a regular file as
  // a temporary beside it, renamed when the run ends): one that cannot be made throws
  // OutputError before anything runs, and the destructors remove the temporary files of the
  // ones made before it.
  if (mode_ == Mode::kPty) pty_ = std::make_unique<Pty>(o_.pty_link);
  if (o_.serial_log) serial_log_ = std::make_unique<OutputFile>(*o_.serial_log, "--serial-log");
  if (o_.vcd) vcd_ = std::make_unique<VcdWriter>(*o_.vcd);
  if (o_.stats_json) stats_json_ = std::make_unique<OutputFile>(*o_.stats_json, "--stats-json");
  echo_ = mode_ == Mode::kBatch && !o_.quiet && !o_.stdout_taken();
  for (const auto &p : o_.panels) {
    if (p.format != PanelShot::Format::kText && p.path != "-") check_writable_dir(p.path, "--panel");
  }

  board_.set_panel_variant(o_.variant);
  board_.set_knob(o_.knob);
  if (o_.frame) {
    board_.sensor().set_raw(*o_.frame);
  } else {
    set_light(o_.light);
  }
  set_noise(o_.noise, o_.dark, o_.seed);

  board_.violations().on_report = [this](const sim::Violation &v) {
    if (violations_shown_ < kMaxShownViolations) {
      // The text may hold the image's symbol names: bytes of a file, escaped as such.
      message("violation at " + sim::format_time(v.at) + ": " + v.source + ": " + cli::escape(v.what, 2000));
    }
    ++violations_shown_;
  };

  board_.uart(0).add_tx_listener([this](std::uint8_t byte, sim::Time at) {
    if (gdb_target_ && gdb_target_->replaying()) return;  // sent and shown the first time
    ++serial_bytes_;
    if (serial_log_) serial_log_buf_.push_back(static_cast<char>(byte));
    serial_out_.push_back(static_cast<char>(byte));
    (void)at;
  });
  if (vcd_) attach_vcd();
  // The recorders after the VCD: the trace's I2C tap goes in front of the VCD's.
  if (o_.record.any()) {
    recorders_ = std::make_unique<Recorders>(o_.record, board_, o_.image, kPanelAddress, tap_.get());
  }
  schedule_actions();
  if (o_.checked()) {
    Expectations e;
    e.expect_text = o_.expect_text;
    e.fail_text = o_.fail_text;
    for (const auto &c : o_.check_steps) e.steps.push_back(*c);
    e.timeout = o_.timeout;
    e.timeout_exit_code = o_.timeout_exit_code;
    e.scale = o_.scale;
    if (o_.until) e.timeout = std::min(e.timeout, *o_.until);
    Session::Hooks hooks{[this](const Command &c) { execute(c); }, [this](const std::string &m) { message(m); }};
    session_ = std::make_unique<Session>(board_, std::move(e), o_.scenario, std::move(hooks));
  }

  if (mode_ == Mode::kInteractive) tui_ = std::make_unique<Tui>();

  // Last: the debugger sees the violations after the messages above.
  if (o_.gdb) {
    gdb_target_ = std::make_unique<gdb::ArmTarget>(board_);
    gdb_target_->on_monitor = [this](const std::string &c) { return monitor(c); };
    gdb_target_->on_kill = [this] { killed_ = true; };
    gdb_server_ = std::make_unique<gdb::Server>(*o_.gdb, *gdb_target_);
    gdb_server_->on_message = [this](const std::string &m) { message(m); };
    if (!o_.gdb_wait) gdb_target_->release();
    // A replay runs the board through its past again, and these outputs would take it in a
    // second time (a dump whose time goes back, a profile counted twice, a check that sees
    // its text again): with any of them the debugger goes forward only.
    std::vector<std::string> recording;
    if (o_.vcd) recording.push_back("--vcd");
    if (o_.record.any()) recording.push_back("--trace/--profile/--coverage/--timing-report");
    if (session_) recording.push_back("the checks (--scenario, --expect-..., --fail-text)");
    if (!recording.empty()) {
      gdb_target_->disable_reverse();
      std::string names;
      for (const std::string &r : recording) names += (names.empty() ? "" : ", ") + r;
      message("--gdb: reverse execution is off: " + names + " record the run as it goes");
    }
  }
}

// The debugger and the recorders first: they hold the board's processor (the debugger's
// checks, the instruction hook) and its violations.
Runner::~Runner() {
  gdb_server_.reset();
  gdb_target_.reset();
  recorders_.reset();
}

bool Runner::debugger_holds() const { return gdb_target_ && gdb_target_->holding(); }

std::string Runner::debug_status() const { return gdb_target_ ? gdb_target_->status() : ""; }

void Runner::serve_debugger(int timeout_ms) {
  if (!gdb_server_) return;
  gdb_server_->serve(timeout_ms);
  if (killed_) quit_ = true;
}

Recorders &Runner::recorders() {
  if (!recorders_) recorders_ = std::make_unique<Recorders>(o_.record, board_, o_.image, kPanelAddress, tap_.get());
  return *recorders_;
}

sim::I2cSlave *Runner::i2c_front() {
  if (recorders_ && recorders_->i2c_front() != nullptr) return recorders_->i2c_front();
  return tap_.get();
}

void Runner::set_light(const Light &light) {
  board_.sensor().set_light(light.source);
  light_label_ = light.label;
}

void Runner::set_noise(double sigma, double dark_per_s, std::uint64_t seed) {
  if (sigma > 0 || dark_per_s > 0) {
    board_.sensor().set_noise(sim::SensorNoise(sigma, dark_per_s / 1000.0, seed));
  } else {
    board_.sensor().set_noise(std::nullopt);
  }
}

void Runner::clear_progress() {
  if (progress_) progress_->clear();
}

void Runner::message(const std::string &m) {
  clear_progress();
  if (tui_) {
    tui_->message(m);
  } else {
    sink_(m);
  }
}

void Runner::schedule_actions() {
  for (const Action &a : o_.actions) schedule(a.at, a.command);
  switch (o_.speed) {
    case Options::Speed::kMax: pacer_.set(Pacer::Mode::kMax, 1, 0); break;
    case Options::Speed::kRealtime: pacer_.set(Pacer::Mode::kRealtime, 1, 0); break;
    case Options::Speed::kFactor: pacer_.set(Pacer::Mode::kFactor, o_.factor, 0); break;
  }
}

void Runner::schedule(sim::Time at, const Command &c) {
  if (c.between_slices()) {
    // Kept in time order, after those of the same time: the run loop stops at `at`.
    auto pos = std::upper_bound(between_.begin() + static_cast<std::ptrdiff_t>(next_between_), between_.end(), at,
                                [](sim::Time t, const auto &e) { return t < e.first; });
    between_.insert(pos, {at, c});
  } else {
    board_.at(at, [this, c] { execute(c); });
  }
}

std::string Runner::execute(const Command &c) {
  if (command_listener_) command_listener_(c);
  // With a debugger's history, what is done to the board is recorded, to be done again in
  // each replay of its past.
  if (gdb_target_ && c.on_board()) {
    gdb_target_->input([this, c] { apply(c); });
    return "";
  }
  return apply(c);
}

std::string Runner::apply(const Command &c) {
  using K = Command::Kind;
  switch (c.kind) {
    case K::kPress: {
      board_.set_button(true);
      board_.at(board_.now() + c.length, [this] { board_.set_button(false); });
      return "";
    }
    case K::kDown: board_.set_button(true); return "";
    case K::kUp: board_.set_button(false); return "";
    case K::kKnob: {
      const int reading = c.relative ? std::clamp(board_.knob() + c.knob, 0, kKnobMax) : c.knob;
      board_.set_knob(static_cast<std::uint16_t>(reading));
      return "";
    }
    case K::kType: board_.uart(0).type(c.text); return "";
    case K::kReset: reset_board(); return "";
    case K::kScene: set_light(c.light); return "";
    case K::kTime: return "simulated time " + sim::format_time(board_.now());
    case K::kUntil:
      if (c.until <= board_.now()) {
        pacer_.set(Pacer::Mode::kPaused, pacer_.factor(), board_.now());
        hold_at_.reset();
        return "paused at " + sim::format_time(board_.now());
      }
      hold_at_ = c.until;
      if (pacer_.paused()) pacer_.set(Pacer::Mode::kRealtime, 1, board_.now());
      return "running until " + sim::format_time(c.until);
    case K::kPanel: {
      const auto format = image_format(c.path);
      try {
        o_.files.check_new_output("panel", c.path);  // not over an input or the run's outputs
      } catch (const UsageError &e) {
        throw CommandError(e.what());
      }
      try {
        write_panel_image(board_.panel().image(), c.path, format.value_or(PanelShot::Format::kPng), o_.scale);
      } catch (const std::runtime_error &e) {
        throw CommandError(e.what());
      }
      return "panel at " + sim::format_time(board_.now()) + " written to " + cli::escape(c.path, 200);
    }
    case K::kViolations: return violations_text();
    case K::kStats:
      return stats_line(std::chrono::duration<double>(Clock::now() - wall_start_).count());
  }
  return "";
}

std::string Runner::violations_text() {
  const auto &all = board_.violations().all();
  if (all.empty()) return "no hardware-rule violations";
  std::string out = std::to_string(all.size()) + (all.size() == 1 ? " hardware-rule violation" : " hardware-rule violations");
  std::size_t shown = 0;
  for (const auto &v : all) {
    if (shown++ == kMaxShownViolations) {
      out += "\n  (" + std::to_string(all.size() - kMaxShownViolations) + " more)";
      break;
    }
    out += "\n  at " + sim::format_time(v.at) + ": " + v.source + ": " + v.what;
  }
  return out;
}

// ---- the debugger's monitor ----

std::string Runner::monitor(const std::string &line) {
  std::string_view text = line;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty() || text == "help") {
    return "monitor commands (times as for --at: 250ms, 2s, 1.5min):\n" + command_help(CommandSet::kMonitor) +
           "Board commands act at the halted time and take effect as the board runs on; after reset or\n"
           "until, 'maintenance flush register-cache' shows the registers as they are.\n";
  }
  try {
    const Command c = parse_command(text, CommandSet::kMonitor);
    const sim::Time now = board_.now();
    switch (c.kind) {
      case Command::Kind::kTime: {
        const sim::CoreStats cs = board_.core().stats();
        return "simulated time " + sim::format_time(now) + ", " + std::to_string(cs.busy_cycles) + " cycles executed, " +
               std::to_string(cs.instructions) + " instructions, the clock at " +
               std::to_string(board_.scheduler().hz()) + " Hz\n";
      }
      case Command::Kind::kUntil: {
        if (c.until <= now) return "until: " + sim::format_time(c.until) + " is not after now (" + sim::format_time(now) + ")\n";
        run_to(c.until);
        return "at " + sim::format_time(board_.now()) +
               (board_.now() < c.until ? " (a breakpoint or watchpoint stopped it sooner)" : "") + ", " + debug_status() +
               "\n";
      }
      case Command::Kind::kStats:
        return stats_json(std::chrono::duration<double>(Clock::now() - wall_start_).count());
      default: {
        std::string out = execute(c);
        if (out.empty()) out = spell(c) + " at " + sim::format_time(now);
        return out + "\n";
      }
    }
  } catch (const BadValue &e) {
    return std::string(e.what()) + "\n";
  } catch (const std::runtime_error &e) {
    return std::string(e.what()) + "\n";
  }
}

void Runner::run_to(sim::Time t) {
  gdb_target_->begin_monitor_run();
  while (board_.now() < t && !stop_requested()) {
    gdb_target_->run_until(std::min(t, board_.now() + 10 * sim::kMillisecond), false);
    watchdog_->tick();
    after_slice();
    if (board_.core_kind() == sim::CoreKind::kArm && static_cast<sim::ArmCore &>(board_.core()).debug_stopped()) break;
  }
  gdb_target_->end_monitor_run();
}

void Runner::reset_board() {
  ticks_before_reset_ += board_.timer(0).timeouts(1);  // the timer's count starts again
  board_.reset();
  stop_reported_ = false;
}

std::uint64_t Runner::readouts() { return board_.sensor().frames(); }
std::uint64_t Runner::display_ticks() { return ticks_before_reset_ + board_.timer(0).timeouts(1); }

void Runner::attach_vcd() {
  VcdWriter &v = *vcd_;
  const unsigned want = o_.vcd_signals;
  const sim::Time now = board_.now();
  // The wires, by pin of ports C and D; -1: not in the dump.
  std::array<int, 8> port_c{-1, -1, -1, -1, -1, -1, -1, -1};
  int pd7 = -1;
  for (int pin = 4; pin <= 7; ++pin) {
    if ((want & (kVcdPC4 << (pin - 4))) != 0) {
      port_c[static_cast<std::size_t>(pin)] = v.add_wire("PC" + std::to_string(pin));
      v.set(port_c[static_cast<std::size_t>(pin)], now, board_.gpio('C').level(pin));
    }
  }
  if ((want & kVcdPD7) != 0) {
    pd7 = v.add_wire("PD7");
    v.set(pd7, now, board_.gpio('D').level(7));
  }
  if ((want & (kVcdPC4 | kVcdPC5 | kVcdPC6 | kVcdPC7)) != 0) {
    board_.gpio('C').add_listener([this, port_c](int pin, bool level) {
      if (pin >= 0 && pin < 8 && port_c[static_cast<std::size_t>(pin)] >= 0) {
        vcd_->set(port_c[static_cast<std::size_t>(pin)], board_.now(), level);
      }
    });
  }
  if (pd7 >= 0) {
    board_.gpio('D').add_listener([this, pd7](int pin, bool level) {
      if (pin == 7) vcd_->set(pd7, board_.now(), level);
    });
  }
  if ((want & kVcdUart) != 0) {
    const int tx = v.add_vector("UART0_TX", 8);
    // A character is reported when its stop bit has gone: it was on the line for one
    // character time before that.
    board_.uart(0).add_tx_listener([this, tx](std::uint8_t byte, sim::Time at) {
      sim::Time len = board_.uart(0).char_time();
      vcd_->byte(tx, at > len ? at - len : 0, at, byte);
    });
  }
  if ((want & kVcdI2c) != 0) {
    const int i2c = v.add_vector("I2C", 8);
    // The I2C master sends the address and the first byte of a transaction within one byte
    // time (the slave sees the START when the command is written and each byte when its ninth
    // clock ends): the address is drawn in the first half of that time, the byte in the second.
    tap_ = std::make_unique<I2cTap>(
        board_.panel(), kPanelAddress,
        [this, i2c](std::uint8_t address) {
          sim::Time t = board_.now();
          vcd_->byte(i2c, t, t + board_.i2c().byte_time() / 2, address);
        },
        [this, i2c](std::uint8_t byte) {
          sim::Time t = board_.now(), len = board_.i2c().byte_time();
          vcd_->byte(i2c, t > len ? t - len : 0, t, byte);
        });
    board_.i2c().attach(kPanelAddress, tap_.get());
  }
  v.window(o_.vcd_from.value_or(0), o_.vcd_until.value_or(sim::kNever));
  v.begin(now);
}

// ---- pacing ----

void Pacer::set(Mode mode, double factor, sim::Time now) {
  mode_ = mode;
  factor_ = mode == Mode::kRealtime ? 1.0 : factor;
  wall0_ = Clock::now();
  sim0_ = now;
}

Pacer::Clock::duration Pacer::due(sim::Time now) {
  if (mode_ == Mode::kMax) return Clock::duration::zero();
  if (mode_ == Mode::kPaused) return Clock::duration::max();
  const auto sim_elapsed = std::chrono::duration<double>(sim::seconds(now - sim0_) / factor_);
  const auto target = wall0_ + std::chrono::duration_cast<Clock::duration>(sim_elapsed);
  const auto wall = Clock::now();
  if (wall < target) return target - wall;
  // Far behind (a slow host, a debugger): carry on from here rather than race to catch up.
  if (wall - target > std::chrono::milliseconds(250)) {
    wall0_ = wall;
    sim0_ = now;
  }
  return Clock::duration::zero();
}

sim::Time Pacer::slice() const {
  const auto t = static_cast<sim::Time>(factor_ * 20.0 * static_cast<double>(sim::kMillisecond));
  return std::clamp<sim::Time>(t, 10 * sim::kMicrosecond, 100 * sim::kMillisecond);
}

sim::Time Runner::slice() const {
  // A debugger's interrupt (Ctrl-C) is read between slices: they stay short enough to answer it at once.
  if (gdb_server_ && pacer_.mode() == Pacer::Mode::kMax) return 10 * sim::kMillisecond;
  if (pacer_.mode() == Pacer::Mode::kMax) {
    if (pty_ || tui_) return 10 * sim::kMillisecond;
    // A batch run hands the processor over as seldom as its outputs allow: each hand-over
    // costs a thread wake-up (some 10 % of a run in 1 s slices). The waveform is streamed out
    // per slice, so a VCD keeps the memory it holds at one second's worth.
    return vcd_ || (recorders_ && o_.record.trace) ? sim::kSecond : 10 * sim::kSecond;
  }
  if (pacer_.paused()) return 0;
  return pacer_.slice();
}

std::string Runner::speed_text() const {
  switch (pacer_.mode()) {
    case Pacer::Mode::kMax: return "max speed";
    case Pacer::Mode::kRealtime: return "real time";
    case Pacer::Mode::kPaused: return "paused";
    case Pacer::Mode::kFactor: break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%gx", pacer_.factor());
  return buf;
}

void Runner::take_panel(const PanelShot &shot) {
  const auto img = board_.panel().image();
  if (shot.format == PanelShot::Format::kText) {
    std::string s = "\n--- panel at " + short_time(board_.now()) + (board_.panel().on() ? "" : " (off)") + " ---\n" +
                    panel_text(img);
    if (tui_) return;
    if (stdout_tty_) clear_progress();
    write_stdout(s);
    return;
  }
  try {
    write_panel_image(img, shot.path, shot.format, o_.scale);
  } catch (const OutputError &e) {
    output_failed(e.what());
  } catch (const std::runtime_error &e) {
    message(e.what());
    runtime_error_ = true;
  }
}

void Runner::flush_serial_log() {
  try {
    serial_log_->write(serial_log_buf_);
    serial_log_buf_.clear();
  } catch (const OutputError &e) {
    output_failed(e.what());
    serial_log_.reset();  // the temporary file goes; a regular file is left as it was
    serial_log_buf_.clear();
  }
}

void Runner::output_failed(const std::string &why) {
  message(why);
  output_error_ = true;
}

void Runner::write_stdout(std::string_view bytes) {
  if (!stdout_.ok()) return;
  if (!stdout_.write(bytes)) output_failed("standard output: cannot write: " + stdout_.error());
}

void Runner::after_slice() {
  if (!serial_out_.empty()) {
    if (echo_) {
      if (stdout_tty_) clear_progress();
      write_stdout(serial_out_);
      echo_at_line_start_ = serial_out_.back() == '\n';
    }
    if (pty_) pty_out_ += serial_out_;
    if (tui_) tui_->serial(serial_out_);
    serial_out_.clear();
  }
  if (serial_log_ && serial_log_buf_.size() >= (1u << 14)) flush_serial_log();
  if (pty_) {
    pty_->write_some(pty_out_);
    if (pty_out_.size() > kMaxPtyBacklog) {  // nobody reads the line: bytes are lost, as on a wire
      std::size_t drop = pty_out_.size() - kMaxPtyBacklog;
      pty_out_.erase(0, drop);
      pty_dropped_ += drop;
    }
  }
  if (vcd_) {
    try {
      vcd_->advance(board_.now());
    } catch (const OutputError &e) {
      output_failed(e.what());
      vcd_->abandon();
    }
  }
  if (recorders_) {
    try {
      recorders_->advance(board_.now());
    } catch (const OutputError &e) {
      output_failed(e.what());
      recorders_->abandon();
    }
  }
  const sim::Stop &st = board_.stop();
  if (st.stopped && !stop_reported_) {
    stop_reported_ = true;
    ever_stopped_ = true;
    message("the processor stopped at " + sim::format_time(st.at) + " in " + cli::escape(st.handler, 200) + " (" +
            cli::escape(st.reason, 2000) + ")");
  }
  if (tui_ && (Tui::resized() || Clock::now() - last_draw_ >= kDrawEvery)) draw_screen();
  if (progress_ && (!echo_ || !stdout_tty_ || echo_at_line_start_)) progress_->update(board_.now());
}

void Runner::draw_screen() {
  last_draw_ = Clock::now();
  TuiStatus s;
  s.core = o_.core == sim::CoreKind::kArm ? "arm core" : "host core";
  s.sim_seconds = sim::seconds(board_.now());
  // The readout interval is the time between the last two start pulses on PC6, which the
  // sensor sees as its exposure time; shown while readouts keep coming.
  const std::uint64_t frames = board_.sensor().frames();
  if (frames != frames_seen_) {
    frames_seen_ = frames;
    last_frame_seen_ = board_.now();
  }
  const sim::Time interval = board_.sensor().last_exposure();
  bool recent = frames >= 2 && board_.now() - last_frame_seen_ < 2 * interval + 200 * sim::kMillisecond;
  s.interval_ms = recent ? static_cast<double>(interval) / static_cast<double>(sim::kMillisecond) : 0;
  s.knob = board_.knob();
  s.panel_on = board_.panel().on();
  s.variant = o_.variant == sim::SysCtl::Panel::kRit ? "RIT" : "OSRAM";
  s.speed = speed_text();
  s.button_down = board_.button_pressed();
  if (board_.stop().stopped) s.stopped = board_.stop().handler;
  s.halted = debug_status();
  s.violations = board_.violations().count();
  tui_->draw(board_.panel().image(), s);
}

void Runner::handle_input() {
  if (pty_) {
    if (const std::string m = pty_->watch(); !m.empty()) message(m);
    // The line carries 11,520 bytes/s (115200 baud, 8N1), and the UART model delivers typed
    // bytes at that rate; what a client writes faster than that is held up to a small
    // backlog, and beyond it dropped (as a receiver that overruns drops bytes), so that a
    // flood takes no memory and the next CR is answered as soon as the flood ends.
    const std::size_t queued = board_.uart(0).typing();
    const std::uint64_t before = typed_dropped_;
    std::string in = pty_->read_available(queued < kTypedBacklog ? kTypedBacklog - queued : 0, typed_dropped_);
    if (!in.empty()) execute(Command::type(std::move(in)));
    if (before == 0 && typed_dropped_ > 0) {
      message("bytes typed into the pty faster than 115200 baud carries them are dropped (backlog " +
              std::to_string(kTypedBacklog) + " bytes)");
    }
  }
  if (tui_) {
    // Bytes between board keys are typed as one command, in order with the keys around them.
    std::string typed;
    auto type = [&] {
      if (!typed.empty()) execute(Command::type(std::move(typed)));
      typed.clear();
    };
    for (const auto &k : tui_->read_keys()) {
      switch (k.kind) {
        case KeyDecoder::Key::Kind::kByte: typed.push_back(k.byte); break;
        case KeyDecoder::Key::Kind::kCommand:
          type();
          execute(k.command);
          break;
        case KeyDecoder::Key::Kind::kQuit: quit_ = true; break;
        case KeyDecoder::Key::Kind::kInterrupt: request_stop(SIGINT); break;
        case KeyDecoder::Key::Kind::kScrollUp: tui_->scroll(1); break;
        case KeyDecoder::Key::Kind::kScrollDown: tui_->scroll(-1); break;
        case KeyDecoder::Key::Kind::kWheelUp: tui_->scroll_rows(KeyDecoder::kWheelRows); break;
        case KeyDecoder::Key::Kind::kWheelDown: tui_->scroll_rows(-KeyDecoder::kWheelRows); break;
      }
    }
    type();
  }
}

// The one pacing loop of every mode: between two slices it takes what the front ends ask
// (the pty, the keys, the driver's queue) and waits as long as the pacer says, in steps of at
// most 20 ms so that input is answered and the screen redrawn while it waits.
void Runner::pace() {
  if (debugger_holds()) {
    // Simulated time stands still: wait for the debugger, keep the screen, the pty and the page
    // served (what they ask for is queued at the halted time), and let the pacing start afresh.
    if (driver_ != nullptr) driver_->between_slices(*this);
    handle_input();
    serve_debugger(20);
    watchdog_->tick();
    if (tui_ && (Tui::resized() || Clock::now() - last_draw_ >= kDrawEvery)) draw_screen();
    pacer_.set(pacer_.mode(), pacer_.factor(), board_.now());
    return;
  }
  serve_debugger(0);
  for (;;) {
    if (driver_ != nullptr) driver_->between_slices(*this);
    handle_input();
    if (quit_ || stop_requested()) return;
    const auto due = pacer_.due(board_.now());
    if (due == Pacer::Clock::duration::zero()) return;
    wait(std::min<Pacer::Clock::duration>(due, std::chrono::milliseconds(20)));
    watchdog_->tick();
    if (tui_ && (Tui::resized() || Clock::now() - last_draw_ >= kDrawEvery)) draw_screen();
  }
}

void Runner::wait(Pacer::Clock::duration d) {
  if (driver_ != nullptr) {
    driver_->wait(d);
    return;
  }
  pollfd fds[3];
  nfds_t n = 0;
  if (pty_) fds[n++] = {pty_->fd(), POLLIN, 0};
  // A client's close wakes the loop, so the pty is free for the next one at once.
  if (pty_ && pty_->watch_fd() >= 0) fds[n++] = {pty_->watch_fd(), POLLIN, 0};
  if (tui_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
  if (n > 0) {
    ::poll(fds, n, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + 1);
  } else {
    std::this_thread::sleep_for(d);
  }
}

int Runner::run() {
  wall_start_ = Clock::now();
  watchdog_ = std::make_unique<Watchdog>(tui_ != nullptr);
  board_.power_on();
  if (pty_) {
    if (!o_.stdout_taken()) {
      std::printf("%s\n", pty_->path().c_str());
      std::fflush(stdout);
    }
    message("UART0 is on " + pty_->path() + (o_.pty_link ? " (link " + *o_.pty_link + ")" : "") +
            "; for example: picocom -b 115200 " + pty_->path());
  }
  if (gdb_server_) {
    const std::string at = o_.gdb->address + ":" + std::to_string(gdb_server_->port());
    message("the gdb server is at " + at + (gdb_target_->holding() ? ", the board halted at its reset vector" : "") +
            "; for example: gdb-multiarch -q " + (o_.image.empty() ? "build/target/linecam.elf" : o_.image) +
            " -ex 'target remote " + at + "'");
    if (!web::exposure_warning(*o_.gdb).empty()) {  // the same test as the page's: not a loopback address
      message("listening on " + o_.gdb->address +
              ": other machines that reach this address can debug the board, with no password (the default, "
              "127.0.0.1, is this machine only)");
    }
  }
  pacer_.set(pacer_.mode(), pacer_.factor(), board_.now());
  stdout_tty_ = ::isatty(STDOUT_FILENO) != 0;
  if (mode_ == Mode::kBatch && o_.until) progress_ = std::make_unique<Progress>("linecam-sim", *o_.until, !o_.quiet, board_.now());
  next_panel_ = 0;
  for (;;) {
    while (next_panel_ < o_.panels.size() && o_.panels[next_panel_].at <= board_.now()) take_panel(o_.panels[next_panel_++]);
    while (next_between_ < between_.size() && between_[next_between_].first <= board_.now()) {
      const Command c = between_[next_between_++].second;
      try {
        execute(c);
      } catch (const CommandError &e) {
        message(e.what());
      }
    }
    if (hold_at_ && board_.now() >= *hold_at_) {
      hold_at_.reset();
      pacer_.set(Pacer::Mode::kPaused, pacer_.factor(), board_.now());
    }
    if ((o_.until && board_.now() >= *o_.until) || quit_ || stop_requested()) break;

    sim::Time target = o_.until.value_or(sim::kNever);
    if (next_panel_ < o_.panels.size()) target = std::min(target, o_.panels[next_panel_].at);
    if (next_between_ < between_.size()) target = std::min(target, between_[next_between_].first);
    if (hold_at_) target = std::min(target, *hold_at_);
    if (session_) target = std::min(target, session_->horizon());
    sim::Time end = driver_ != nullptr ? driver_->slice_end(board_.now()) : board_.now() + slice();
    if (target < end) end = target;
    if (debugger_holds()) end = board_.now();
    if (gdb_target_) gdb_target_->run_until(end);  // recorded, for the debugger's way back
    else board_.run_until(end);
    watchdog_->tick();
    after_slice();
    if (session_ && session_->poll() != Session::Verdict::kRunning) break;
    pace();
  }
  if (session_ && !stop_requested()) session_->finish();
  if (session_ && session_->output_failed()) output_error_ = true;
  after_slice();
  progress_.reset();
  watchdog_.reset();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start_).count();

  if (pty_) {
    pty_->write_some(pty_out_);
    if (pty_dropped_ > 0) message(std::to_string(pty_dropped_) + " serial bytes dropped: nobody read the pty");
    if (typed_dropped_ > 0) {
      message(std::to_string(typed_dropped_) + " bytes typed into the pty were dropped: they came faster than 115200 baud");
    }
  }
  // What an interrupted run leaves: every output up to the moment it stopped, finished and in
  // place; the panel images of later times are not taken.
  if (interrupted_status() != 0) {
    message("interrupted at " + short_time(board_.now()));
    for (; next_panel_ < o_.panels.size(); ++next_panel_) {
      const PanelShot &p = o_.panels[next_panel_];
      message("panel image at " + short_time(p.at) + " not taken: " + (p.path == "-" ? "-" : "'" + p.path + "'"));
    }
  } else if (session_ && next_panel_ < o_.panels.size()) {
    // A run with checks ends when they are decided: a picture of a later time is an output
    // that could not be made.
    for (; next_panel_ < o_.panels.size(); ++next_panel_) {
      const PanelShot &p = o_.panels[next_panel_];
      message("panel image at " + short_time(p.at) + " not taken: " + (p.path == "-" ? "-" : "'" + p.path + "'") +
              ": the checks were decided at " + short_time(board_.now()) + ", and the run ended there");
    }
    output_error_ = true;
  }
  if (vcd_) {
    try {
      vcd_->finish(board_.now());
    } catch (const OutputError &e) {
      output_failed(e.what());
      vcd_->abandon();
    }
  }
  if (recorders_) {
    try {
      recorders_->finish(board_.now());
    } catch (const OutputError &e) {
      output_failed(e.what());
    }
  }
  if (serial_log_) {
    flush_serial_log();
    if (serial_log_) {
      try {
        serial_log_->commit();
      } catch (const OutputError &e) {
        output_failed(e.what());
      }
    }
  }
  if (mode_ == Mode::kBatch && !o_.quiet && stdout_.ok()) {
    const std::string why = flush_stdout();
    if (!why.empty()) output_failed("standard output: cannot write: " + why);
  }
  if (tui_) {
    std::vector<std::string> msgs = tui_->messages();
    tui_.reset();  // the terminal is itself again
    for (const auto &m : msgs) sink_(m);
  }
  const std::size_t nviol = board_.violations().count();
  if (nviol > kMaxShownViolations) {
    message(std::to_string(nviol - kMaxShownViolations) + " more violations not shown (" + std::to_string(nviol) +
            " in all)");
  }
  if (stats_json_) write_stats_json(wall);
  if (o_.stats) {
    message(stats_line(wall));
    // The figures are what --stats asked for: standard error that cannot take them (a full
    // disk, /dev/full) is a failed output like any other.
    std::cerr.flush();
    if (!std::cerr) {
      std::cerr.clear();
      output_error_ = true;
    }
  }
  const int status = [&]() -> int {
    if (killed_) return kExitOk;  // the debugger's kill ends the session as the user wanted
    if (ever_stopped_) return kExitStopped;
    if (nviol > 0 && !(session_ && session_->checks_violations())) return kExitViolation;
    if (interrupted_status() != 0) return interrupted_status();
    if (output_error_) return kExitOutput;
    if (runtime_error_) return kExitFailure;
    if (session_ && session_->verdict() != Session::Verdict::kPassed && session_->verdict() != Session::Verdict::kRunning) {
      return session_->exit_status();
    }
    return kExitOk;
  }();
  // A scenario's run ends with the line a suite gives each of its scenarios, --quiet or not,
  // so that a CI log says it passed.
  if (o_.scenario) {
    char took[32];
    std::snprintf(took, sizeof took, "%.3f", wall);
    const std::string name = o_.scenario->name.empty() ? o_.scenario->path : o_.scenario->name;
    std::string line = (status == kExitOk ? "PASS " : "FAIL ") + cli::escape(name, 200) + " (" +
                       cli::escape(o_.scenario->path, 200) + ", " + took + " s)";
    if (status != kExitOk) {
      line += ": " + (session_ && !session_->outcome().empty() ? session_->outcome() : "exit status " + std::to_string(status));
    }
    message(line);
  }
  return status;
}

// The figures of --stats and of the stats command, after `wall` seconds of wall-clock time.
std::string Runner::stats_line(double wall) {
  const double simulated = sim::seconds(board_.now());
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "simulated %.3f s in %.3f s wall time: %.0fx real time; %llu readouts, %llu display ticks, "
                "%llu serial bytes",
                simulated, wall, wall > 0 ? simulated / wall : 0.0, static_cast<unsigned long long>(readouts()),
                static_cast<unsigned long long>(display_ticks()), static_cast<unsigned long long>(serial_bytes_));
  std::string line = buf;
  if (board_.core_kind() == sim::CoreKind::kArm) {
    const sim::CoreStats cs = board_.core().stats();
    std::snprintf(buf, sizeof buf,
                  "; arm core: %llu instructions (%.1f M/s), busy %.1f %%, longest masked stretch %llu cycles, "
                  "stack high water %u bytes",
                  static_cast<unsigned long long>(cs.instructions), wall > 0 ? cs.instructions / wall / 1e6 : 0.0,
                  100.0 * busy_fraction(cs), static_cast<unsigned long long>(cs.max_masked_cycles),
                  cs.stack_high_water);
    line += buf;
  }
  return line;
}

double Runner::busy_fraction(const sim::CoreStats &cs) const {
  return board_.now() > 0 ? static_cast<double>(cs.busy_time) / static_cast<double>(board_.now()) : 0.0;
}

void Runner::write_stats_json(double wall) {
  try {
    stats_json_->write(stats_json(wall));
    stats_json_->commit();
  } catch (const OutputError &e) {
    output_failed(e.what());
  }
}

std::string Runner::stats_json(double wall) {
  const double simulated = sim::seconds(board_.now());
  nlohmann::ordered_json j;
  j["core"] = sim::core_name(board_.core_kind());
  j["simulated_s"] = simulated;
  j["wall_s"] = wall;
  j["real_time_factor"] = wall > 0 ? simulated / wall : 0.0;
  j["readouts"] = readouts();
  j["display_ticks"] = display_ticks();
  j["serial_bytes"] = serial_bytes_;
  j["violations"] = board_.violations().count();
  j["stopped"] = board_.stop().stopped;
  if (session_) j["checks_serial_kept_max_bytes"] = session_->serial_kept_max();
  if (board_.core_kind() == sim::CoreKind::kArm) {
    const sim::CoreStats cs = board_.core().stats();
    j["instructions"] = cs.instructions;
    j["timing_model"] = sim::cycles::reading_name(static_cast<const sim::ArmCore &>(board_.core()).timing().reading());
    j["cycles_executed"] = cs.busy_cycles;
    j["max_masked_cycles"] = cs.max_masked_cycles;
    j["stack_high_water_bytes"] = cs.stack_high_water;
    j["cpu_busy_fraction"] = busy_fraction(cs);
  }
  return j.dump(2) + "\n";
}

}  // namespace linecam
