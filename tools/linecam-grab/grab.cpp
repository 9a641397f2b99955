#include "tools/linecam-grab/grab.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include "tools/linecam-grab/dump.h"
#include "tools/linecam-grab/output.h"
#include "tools/linecam-grab/port.h"

namespace linecam::grab {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<milliseconds> parse_duration(std::string_view text) {
  double scale = 1000;  // a bare number is seconds
  for (auto [suffix, ms] : {std::pair{"ms", 1.0}, std::pair{"min", 60000.0}, std::pair{"s", 1000.0}}) {
    const std::string_view sv(suffix);
    if (text.size() > sv.size() && text.ends_with(sv)) {
      text.remove_suffix(sv.size());
      scale = ms;
      break;
    }
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const double ms = value * scale;
  if (!std::isfinite(ms) || ms > 1e9) return std::nullopt;  // more than 11 days is a typo
  return milliseconds(static_cast<long long>(std::llround(ms)));
}

std::string usage() {
  return "usage: linecam-grab --port DEV [--count N] [--interval T] [--csv FILE] [--png FILE]\n"
         "                    [--timeout T] [--stats]\n"
         "Captures frame dumps from the line-scan camera's serial port (115200 8-N-1).\n"
         "  --port DEV      the camera's serial device (/dev/ttyUSB0, the simulator's pty)\n"
         "  --count N       dumps to capture (default 1)\n"
         "  --interval T    least time between two captures (default 0)\n"
         "  --csv FILE      write the frames as CSV (time, p0..p127); '-' for standard output\n"
         "  --png FILE      plot the profile (several frames: each frame and their mean)\n"
         "  --timeout T     longest wait for a prompt or a dump (default 5s)\n"
         "  --stats         print minimum, maximum (with pixel) and mean of each frame\n"
         "Times: 250ms, 2s, 1.5 (seconds), 1min. With none of --csv, --png, --stats the CSV\n"
         "goes to standard output.\n"
         "Exit status: 0 all dumps valid; 1 port or device problem (no prompt, time-out,\n"
         "hang-up); 2 usage; 3 some dumps rejected; 4 an output file not written;\n"
         "130 interrupted.\n";
}

std::optional<Options> parse_args(const std::vector<std::string> &args, std::string &error) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return std::nullopt;
      }
      return args[++i];
    };
    auto take_duration = [&](milliseconds &into) {
      const auto v = take();
      if (!v) return false;
      const auto d = parse_duration(*v);
      if (!d) {
        error = name + ": not a time: '" + *v + "' (examples: 250ms, 2s, 1.5)";
        return false;
      }
      into = *d;
      return true;
    };

    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--stats") {
      o.stats = true;
    } else if (name == "--port" || name == "--csv" || name == "--png") {
      const auto v = take();
      if (!v) return std::nullopt;
      if (v->empty()) {
        error = name + " needs a non-empty value";
        return std::nullopt;
      }
      (name == "--port" ? o.port : name == "--csv" ? o.csv : o.png) = *v;
    } else if (name == "--count") {
      const auto v = take();
      if (!v) return std::nullopt;
      int n = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || end != v->data() + v->size() || n < 1) {
        error = "--count: not a positive number: '" + *v + "'";
        return std::nullopt;
      }
      o.count = n;
    } else if (name == "--interval") {
      if (!take_duration(o.interval)) return std::nullopt;
    } else if (name == "--timeout") {
      if (!take_duration(o.timeout)) return std::nullopt;
      if (o.timeout.count() <= 0) {
        error = "--timeout must be longer than 0";
        return std::nullopt;
      }
    } else {
      error = "unknown argument '" + args[i] + "'";
      return std::nullopt;
    }
  }
  if (!o.help && o.port.empty()) {
    error = "--port DEV is required";
    return std::nullopt;
  }
  if (!o.png.empty() && o.png == o.csv) {
    error = "--csv and --png name the same file";
    return std::nullopt;
  }
  return o;
}

namespace {

std::string seconds_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The capture loop proper: owns the port and the bytes received but not yet used.
class Session {
 public:
  Session(const Options &o, std::ostream &out, std::ostream &err, const std::atomic<bool> *stop)
      : o_(o), out_(out), err_(err), stop_(stop) {}

  int run() {
    std::string why;
    if (port_.open(o_.port, why) != SerialPort::Status::kOk) {
      err_ << "linecam-grab: " << why << '\n';
      return kExitDevice;
    }
    for (int k = 1; k <= o_.count && !device_failed_ && !interrupted(); ++k) capture(k);
    return finish();
  }

 private:
  bool interrupted() const { return stop_ != nullptr && stop_->load(); }

  void device_error(const std::string &what) {
    err_ << "linecam-grab: " << o_.port << ": " << what << '\n';
    device_failed_ = true;
  }

  // Reads what arrives into buf_, waiting at most until `deadline`. kFailed: hang-up or read
  // error, already reported.
  enum class Wait { kData, kTimeout, kFailed };
  Wait read_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimeout;
    // Wake up at least every 100 ms so that a stop request is noticed.
    switch (port_.read_some(buf_, std::min(left + milliseconds(1), milliseconds(100)))) {
      case SerialPort::ReadResult::kData:
        received_any_ = true;
        return Wait::kData;
      case SerialPort::ReadResult::kTimeout:
      case SerialPort::ReadResult::kInterrupted:
        return Clock::now() >= deadline ? Wait::kTimeout : Wait::kData;
      case SerialPort::ReadResult::kHangup:
        device_error("the device hung up (the board was unplugged, or the simulator ended)");
        return Wait::kFailed;
      case SerialPort::ReadResult::kError:
        device_error("read error");
        return Wait::kFailed;
    }
    return Wait::kFailed;
  }

  bool wait_for_prompt(int k) {
    const auto start = Clock::now();
    const auto deadline = start + o_.timeout;
    // A device that prompted before the port was opened waits silently for a carriage
    // return. If the line stays silent, one CR makes it dump (those bytes are skipped) and
    // prompt again.
    const auto wake_at = start + std::min<milliseconds>(milliseconds(1000), o_.timeout / 2);
    bool woken = k > 1;
    for (;;) {
      if (const auto end = find_prompt(buf_)) {
        buf_.erase(0, *end);
        return true;
      }
      // Keep the tail that may hold the start of a prompt; drop older noise.
      if (buf_.size() > 65536) buf_.erase(0, buf_.size() - kPromptText.size() - 2);
      if (interrupted()) return false;
      if (!woken && !received_any_ && Clock::now() >= wake_at) {
        woken = true;
        if (!port_.write_all("\r")) {
          device_error("write error");
          return false;
        }
      }
      const auto until = woken ? deadline : std::min(deadline, wake_at);
      const Wait w = read_until(until);
      if (w == Wait::kFailed) return false;
      if (w == Wait::kTimeout && Clock::now() >= deadline) {
        device_error(k == 1 ? "no prompt from the camera within " + seconds_text(o_.timeout) +
                                  " (is it running, and is this its serial port?)"
                            : "no prompt for dump " + std::to_string(k) + " within " + seconds_text(o_.timeout));
        return false;
      }
    }
  }

  void pause_for_interval() {
    if (!last_capture_) return;
    const auto due = *last_capture_ + o_.interval;
    while (!interrupted() && Clock::now() < due)
      if (read_until(due) == Wait::kFailed) return;
  }

  void capture(int k) {
    if (!wait_for_prompt(k)) return;
    pause_for_interval();
    if (device_failed_ || interrupted()) return;

    last_capture_ = Clock::now();
    const auto when = std::chrono::system_clock::now();
    if (!port_.write_all("\r")) {
      device_error("write error");
      return;
    }
    const auto deadline = Clock::now() + o_.timeout;
    std::optional<std::size_t> extent;
    bool timed_out = false;
    while (!(extent = dump_extent(buf_))) {
      const Wait w = read_until(deadline);
      if (w == Wait::kFailed) return;
      if (w == Wait::kTimeout) {
        timed_out = true;
        break;
      }
      if (interrupted()) return;
    }
    if (timed_out && buf_.empty()) {
      device_error("no dump within " + seconds_text(o_.timeout) + " after the carriage return");
      return;
    }
    const std::size_t n = extent.value_or(buf_.size());
    const DumpResult r = parse_dump(std::string_view(buf_).substr(0, n));
    buf_.erase(0, n);
    if (r.ok()) {
      captures_.push_back({when, *r.frame});
      if (o_.stats) out_ << format_stats(k, frame_stats(*r.frame)) << std::endl;
    } else {
      ++rejected_;
      err_ << "linecam-grab: " << o_.port << ": dump " << k << " rejected at " << describe_location(*r.error)
           << ": " << r.error->what << '\n';
    }
    if (timed_out) device_error("the dump stopped after " + std::to_string(n) + " bytes");
  }

  int finish() {
    bool output_failed = false;
    std::vector<std::string> written;
    const bool to_stdout = o_.csv == "-" || (o_.csv.empty() && o_.png.empty() && !o_.stats);
    if (captures_.empty()) {
      if (!o_.csv.empty() || !o_.png.empty()) err_ << "linecam-grab: no valid frame captured; no file written\n";
    } else {
      std::string why;
      if (to_stdout) {
        out_ << format_csv(captures_) << std::flush;
      } else if (!o_.csv.empty()) {
        if (write_text_atomically(o_.csv, format_csv(captures_), why)) {
          written.push_back(o_.csv);
        } else {
          err_ << "linecam-grab: " << why << '\n';
          output_failed = true;
        }
      }
      if (!o_.png.empty()) {
        if (write_profile_png(o_.png, captures_, why)) {
          written.push_back(o_.png);
        } else {
          err_ << "linecam-grab: " << why << '\n';
          output_failed = true;
        }
      }
    }
    err_ << "linecam-grab: " << o_.port << ": " << captures_.size() << " frame" << (captures_.size() == 1 ? "" : "s")
         << " captured, " << rejected_ << " rejected";
    for (std::size_t i = 0; i < written.size(); ++i) err_ << (i == 0 ? "; wrote " : ", ") << written[i];
    err_ << '\n';

    if (interrupted()) return kExitInterrupted;
    if (device_failed_) return kExitDevice;
    if (output_failed) return kExitOutput;
    if (rejected_ > 0) return kExitRejected;
    return kExitOk;
  }

  const Options &o_;
  std::ostream &out_;
  std::ostream &err_;
  const std::atomic<bool> *stop_;
  SerialPort port_;
  std::string buf_;
  bool received_any_ = false;
  bool device_failed_ = false;
  int rejected_ = 0;
  std::optional<Clock::time_point> last_capture_;
  std::vector<Capture> captures_;
};

}  // namespace

int run(const Options &options, std::ostream &out, std::ostream &err, const std::atomic<bool> *stop) {
  return Session(options, out, err, stop).run();
}

int grab_main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
              const std::atomic<bool> *stop) {
  std::string error;
  const auto options = parse_args(args, error);
  if (!options) {
    err << "linecam-grab: " << error << '\n' << usage();
    return kExitUsage;
  }
  if (options->help) {
    out << usage();
    return kExitOk;
  }
  return run(*options, out, err, stop);
}

}  // namespace linecam::grab
