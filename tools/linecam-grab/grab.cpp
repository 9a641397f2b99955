#include "tools/linecam-grab/grab.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <ostream>

#include "tools/linecam-grab/dump.h"
#include "tools/linecam-grab/output.h"
#include "tools/linecam-grab/port.h"

namespace linecam::grab {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<milliseconds> parse_duration(std::string_view text) {
  try {
    return cli::duration(std::string(text));
  } catch (const BadValue &) {
    return std::nullopt;
  }
}

namespace {

// Every option, declared once, bound to a field of `o`.
void declare(cli::Cli &c, Options &o) {
  c.option("--port", o.port, cli::text, "the camera's serial device (/dev/ttyUSB0, the simulator's pty)")
      ->type_name("DEV")
      ->required();
  c.option("--count", o.count, cli::integer(1, 1000000), "dumps to capture (default 1)")->type_name("N");
  c.option("--interval", o.interval, cli::duration, "least time between two captures (default 0)")->type_name("T");
  c.option("--csv", o.csv, cli::output_path, "write the frames as CSV (time, p0..p127); \"-\" for standard output")
      ->type_name("FILE");
  c.option("--png", o.png, cli::output_path,
           "plot the profile (several frames: each frame and their mean); \"-\" for\n"
           "standard output")
      ->type_name("FILE");
  c.option("--timeout", o.timeout,
           [](const std::string &v) {
             const milliseconds d = cli::duration(v);
             if (d.count() <= 0) throw BadValue("must be longer than 0");
             return d;
           },
           "longest wait for a prompt or a dump (default 5s)")
      ->type_name("T");
  c.flag("--stats", o.stats, "print minimum, maximum (with pixel) and mean of each frame");
  c.footer(
      "Times: 250ms, 2s, 1.5 (seconds), 1min. With none of --csv, --png, --stats the CSV goes to\n"
      "standard output.\n");
  c.check([&o] {
    if (!o.png.empty() && o.png == o.csv) throw UsageError("--csv and --png name the same file ('" + o.png + "')");
    if (o.png == "-" && o.stats) throw UsageError("--png: '-': standard output carries the --stats lines");
  });
}

cli::Cli make_cli() {
  return cli::Cli("linecam-grab",
                  "linecam-grab: captures frame dumps from the line-scan camera's serial port (115200 8-N-1).");
}

}  // namespace

std::optional<Options> parse_args(const std::vector<std::string> &args, std::string &error) {
  Options o;
  cli::Cli c = make_cli();
  declare(c, o);
  try {
    if (c.parse_or_throw(args) != cli::Cli::Outcome::kRun) o.help = true;
  } catch (const UsageError &e) {
    error = e.what();
    return std::nullopt;
  }
  return o;
}

std::string usage() {
  Options o;
  cli::Cli c = make_cli();
  declare(c, o);
  c.parse_or_throw({"--help"});
  return c.help();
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

  // The plot is drawn into a temporary file (PLplot writes files) and copied out.
  bool png_to_stdout(std::string &why) {
    std::string tmp = (std::filesystem::temp_directory_path() / "linecam-grab-XXXXXX.png").string();
    const int fd = ::mkstemps(tmp.data(), 4);
    if (fd < 0) {
      why = "standard output: no temporary file for the PNG: " + std::string(std::strerror(errno));
      return false;
    }
    ::close(fd);
    const bool ok = write_profile_png(tmp, captures_, why);
    if (ok) {
      std::ifstream in(tmp, std::ios::binary);
      out_ << in.rdbuf() << std::flush;
      if (!out_) why = "standard output: cannot write the PNG";
    }
    ::unlink(tmp.c_str());
    return ok && out_;
  }

  int finish() {
    bool output_failed = false;
    std::vector<std::string> written;
    const bool to_stdout = o_.csv == "-" || (o_.csv.empty() && o_.png.empty() && !o_.stats);
    if (o_.png == "-" && to_stdout) {
      err_ << "linecam-grab: --csv and --png both name standard output; the CSV is not written\n";
    }
    if (captures_.empty()) {
      if (!o_.csv.empty() || !o_.png.empty()) err_ << "linecam-grab: no valid frame captured; no file written\n";
    } else {
      std::string why;
      if (to_stdout && o_.png != "-") {
        out_ << format_csv(captures_) << std::flush;
      } else if (!o_.csv.empty()) {
        if (write_text_atomically(o_.csv, format_csv(captures_), why)) {
          written.push_back(o_.csv);
        } else {
          err_ << "linecam-grab: " << why << '\n';
          output_failed = true;
        }
      }
      if (o_.png == "-") {
        if (png_to_stdout(why)) {
          written.push_back("the PNG to standard output");
        } else {
          err_ << "linecam-grab: " << why << '\n';
          output_failed = true;
        }
      } else if (!o_.png.empty()) {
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
  Options o;
  cli::Cli c = make_cli();
  declare(c, o);
  if (auto status = c.parse(args, out, err)) return *status;
  return run(o, out, err, stop);
}

}  // namespace linecam::grab
