#include "tools/linecam-grab/grab.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <memory>
#include <ostream>

#include "tools/lib/dump.h"
#include "tools/linecam-grab/output.h"
#include "tools/linecam-grab/port.h"
#include "tools/lib/output.h"
#include "tools/linecam-grab/serve.h"
#include "tools/lib/profile.h"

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
  auto *count = c.option("--count", o.count, cli::integer(1, 1000000), "dumps to capture (default 1)")->type_name("N");
  c.option("--interval", o.interval, cli::duration,
           "least time between two captures (default 0; with --serve, the first rate\n"
           "of the page, default 500ms)")
      ->type_name("T");
  auto *csv = c.option("--csv", o.csv, cli::output_path,
                       "write the frames as CSV (time, p0..p127); \"-\" for standard output")
                  ->type_name("FILE");
  auto *png = c.option("--png", o.png, cli::output_path,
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
  auto *stats = c.flag("--stats", o.stats, "print minimum, maximum (with pixel) and mean of each frame");
  auto *serve = c.option("--serve", o.serve, web::parse_endpoint,
           "instead of a capture: a live viewer page for the port at http://ADDR:PORT/\n"
           "(ADDR 127.0.0.1, this machine only, unless given): every dump plotted,\n"
           "averaging, dark and reference frames, the brightest feature, export. The URL\n"
           "is printed first on standard output; runs until a signal")
      ->type_name("[ADDR:]PORT")
      ->excludes(count)
      ->excludes(csv)
      ->excludes(png)
      ->excludes(stats);
  auto serve_only = [serve](CLI::Option *opt) { opt->needs(serve); };
  serve_only(c.option("--exposure", o.exposure,
                      [](const std::string &v) {
                        if (v.size() > 40 || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
                          throw BadValue("up to 40 printable characters");
                        return v;
                      },
                      "with --serve: the camera's exposure setting (\"50%\"), noted in exports and\n"
                      "recordings (the dump does not carry it); the page can change it")
                 ->type_name("TEXT"));
  for (auto [name, file, values] : {std::tuple{"--dark", &o.dark, &o.dark_values},
                                    std::tuple{"--reference", &o.reference, &o.reference_values}}) {
    serve_only(c.option(name, *file,
                        [values = values](const std::string &v) {
                          const std::string text = cli::read_input(v, 1 << 20);
                          std::string error;
                          auto p = parse_profile_csv(text, error);
                          if (!p) throw BadValue(error);
                          *values = std::move(*p);
                          return v;
                        },
                        std::string("with --serve: start with this saved ") +
                            (std::string(name) == "--dark" ? "dark" : "reference") +
                            " frame (a CSV the page\nsaved, or any of this tool's CSVs: the mean of its rows)")
                   ->type_name("FILE"));
  }
  serve_only(c.option("--record-dir", o.record_dir,
                      [](const std::string &v) {
                        if (!std::filesystem::is_directory(v)) throw BadValue("not a directory");
                        return v;
                      },
                      "with --serve: where the page's recordings go (linecam-TIME.csv; default .)")
                 ->type_name("DIR"));
  c.footer(
      "Times: 250ms, 2s, 1.5 (seconds), 1min. With none of --csv, --png, --stats the CSV goes to\n"
      "standard output.\n");
  c.check([&o] {
    cli::FileRegistry &files = o.files;
    if (!o.dark.empty()) files.input("--dark", o.dark);
    if (!o.reference.empty()) files.input("--reference", o.reference);
    if (!o.csv.empty()) files.output("--csv", o.csv);
    if (!o.png.empty()) files.output("--png", o.png);
    files.check();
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

// The handshake's windows (see reach_dump_start). The device's own silences are its wait for
// ENTER and the wait for its next readout (1 .. 100 ms) before a prompt; within a dump and a
// prompt the bytes follow each other at the line rate.
constexpr milliseconds kQuiet{50};
constexpr milliseconds kResend{500};
constexpr milliseconds kFollowWait{250};  // longer than the slowest readout before a prompt
// What a reset sends first.
constexpr std::string_view kBannerStart = "\r\n\r\nBrexovantur Test Program";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    // The files first, so that one that cannot be made fails before the camera is touched.
    try {
      if (!o_.csv.empty() && o_.csv != "-") csv_ = std::make_unique<OutputFile>(o_.csv, "--csv");
      if (!o_.png.empty() && o_.png != "-") png_ = std::make_unique<OutputFile>(o_.png, "--png");
    } catch (const OutputError &e) {
      err_ << "linecam-grab: " << e.what() << '\n';
      return kExitOutput;
    }
    std::string why;
    if (port_.open(o_.port, why) != SerialPort::Status::kOk) {
      err_ << "linecam-grab: " << why << '\n';
      return kExitDevice;
    }
    // What waited in the port was dropped on opening, so the line counts as quiet already: a
    // camera that waits for ENTER answers the first CR at once, and one that is busy (in a
    // dump, before its prompt) keeps it for later, which the handshake allows for.
    last_rx_ = Clock::now() - quiet_window();
    for (int k = 1; k <= o_.count && !device_failed_ && !interrupted(); ++k) capture(k);
    return finish();
  }

 private:
  bool interrupted() const { return stop_ != nullptr && stop_->load(); }

  void device_error(const std::string &what) {
    err_ << "linecam-grab: " << cli::escape(o_.port, 200) << ": " << what << '\n';
    device_failed_ = true;
  }

  // Reads what arrives into buf_, waiting at most until `deadline`. kData: bytes arrived;
  // kIdle: none yet, the deadline not reached; kTimeout: the deadline passed; kFailed:
  // hang-up or read error, already reported.
  enum class Wait { kData, kIdle, kTimeout, kFailed };
  Wait read_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimeout;
    // Wake up at least every 20 ms so that quiet windows and stop requests are noticed.
    switch (port_.read_some(buf_, std::min(left + milliseconds(1), milliseconds(20)))) {
      case SerialPort::ReadResult::kData:
        last_rx_ = Clock::now();
        return Wait::kData;
      case SerialPort::ReadResult::kTimeout:
      case SerialPort::ReadResult::kInterrupted:
        return Clock::now() >= deadline ? Wait::kTimeout : Wait::kIdle;
      case SerialPort::ReadResult::kHangup:
        device_error("the device hung up (the board was unplugged, or the simulator ended)");
        return Wait::kFailed;
      case SerialPort::ReadResult::kError:
        device_error("read error");
        return Wait::kFailed;
    }
    return Wait::kFailed;
  }

  bool send_cr() {
    if (!port_.write_all("\r")) {
      device_error("write error");
      return false;
    }
    last_cr_ = Clock::now();
    cr_when_ = std::chrono::system_clock::now();
    cr_pending_ = true;
    return true;
  }

  // How long the line must stay silent before the device is taken to be waiting for a CR,
  // and before a CR that got no answer is sent again (one typed while the device was being
  // reset is lost).
  milliseconds quiet_window() const { return std::min(kQuiet, o_.timeout / 4); }
  milliseconds resend_window() const { return std::max(kResend, quiet_window()); }

  // Where the dump begins in buf_ (at offset 0): right after a prompt, or as the first byte
  // of the answer to a wake-up CR sent on a silent line.
  enum class Start { kAfterPrompt, kAfterWake, kNone };

  // Brings the line to the start of a dump that follows a CR of ours. Whatever the device
  // is doing when the port opens (waiting for ENTER after a prompt that nobody read, in the
  // middle of a dump, between a dump and its prompt, starting up) it ends at a dump start:
  // - a complete prompt line (found anywhere: bytes before it are a dump under way, a
  //   banner, noise) is answered with a CR; the dump follows it;
  // - a line silent for the quiet window means a device that waits, after its prompt or
  //   for its next readout: a CR then brings a dump straight away, or a prompt and the dump;
  // - a prompt followed by anything but a digit (a reset's banner) means start over.
  Start reach_dump_start(int k) {
    const auto deadline = Clock::now() + o_.timeout;
    for (;;) {
      if (interrupted()) return Start::kNone;
      const auto now = Clock::now();
      Clock::time_point check = deadline;  // when the state must be looked at again
      if (!synced_) {
        if (wake_reply_ && !buf_.empty() && is_digit(buf_[0])) return Start::kAfterWake;
        if (const auto end = find_prompt(buf_)) {
          buf_.erase(0, *end);
          synced_ = true;
          wake_reply_ = false;
          continue;
        }
        if (!buf_.empty()) wake_reply_ = false;  // not a dump: a prompt (or a banner) is on its way
        // Keep the tail that may hold the start of a prompt; drop older noise.
        if (buf_.size() > 4096) buf_.erase(0, buf_.size() - kPromptText.size() - 2);
        const bool quiet = now - last_rx_ >= (cr_pending_ ? resend_window() : quiet_window());
        if (quiet && (!cr_pending_ || now - last_cr_ >= resend_window())) {
          buf_.clear();  // what came before the silence cannot be the answer
          if (!send_cr()) return Start::kNone;
          wake_reply_ = true;
          continue;
        }
        check = std::min(check, last_rx_ + (cr_pending_ ? resend_window() : quiet_window()));
        if (cr_pending_) check = std::max(check, last_cr_ + resend_window());
      } else {
        if (!buf_.empty()) {
          if (is_digit(buf_[0])) return Start::kAfterPrompt;
          synced_ = false;
          continue;
        }
        if (!cr_pending_) {
          pause_for_interval();
          if (device_failed_ || interrupted()) return Start::kNone;
          if (!buf_.empty()) continue;
          if (!send_cr()) return Start::kNone;
          continue;
        }
        // A camera that has printed its prompt answers a CR it holds at once: a silence after
        // the prompt (and after the CR) means the CR was lost, or answered by the dump that
        // was skipped before the prompt.
        const auto again = std::max(last_rx_, last_cr_) + 2 * quiet_window();
        if (now >= again) {
          if (!send_cr()) return Start::kNone;
          continue;
        }
        check = std::min(check, again);
      }
      const Wait w = read_until(std::max(check, now + milliseconds(1)));
      if (w == Wait::kFailed) return Start::kNone;
      if (Clock::now() >= deadline) {
        device_error(k == 1 ? "no prompt from the camera within " + seconds_text(o_.timeout) +
                                  " (is it running, and is this its serial port?)"
                            : "no prompt for dump " + std::to_string(k) + " within " + seconds_text(o_.timeout));
        return Start::kNone;
      }
    }
  }

  void pause_for_interval() {
    if (!last_capture_) return;
    const auto due = *last_capture_ + o_.interval;
    while (!interrupted() && Clock::now() < due && buf_.empty())
      if (read_until(due) == Wait::kFailed) return;
  }

  // What follows the last chart row must be the start of the next prompt (or, if the device
  // was reset just then, of its banner). Waits for enough of it to tell; nullopt: fine.
  std::optional<DumpError> check_what_follows(std::size_t dump_size) {
    static const std::string prompt_line = "\r\n" + std::string(kPromptText) + "\r\n";
    const auto fits = [](std::string_view got, std::string_view expected) {
      return expected.substr(0, std::min(got.size(), expected.size())) == got.substr(0, expected.size());
    };
    const auto deadline = Clock::now() + std::min<milliseconds>(kFollowWait, o_.timeout);
    for (;;) {
      const std::string_view after = std::string_view(buf_).substr(dump_size);
      const bool prompt = fits(after, prompt_line), banner = fits(after, kBannerStart);
      if (!prompt && !banner) {
        // The first byte that neither could have: the longer of the two prefixes that fit.
        std::size_t at = 0;
        for (const std::string_view expected : {std::string_view(prompt_line), kBannerStart}) {
          std::size_t k = 0;
          while (k < after.size() && k < expected.size() && after[k] == expected[k]) ++k;
          at = std::max(at, k);
        }
        const char bad = at < after.size() ? after[at] : '\0';
        return DumpError{dump_size + at, kChartRows + 1, -1,
                         describe_byte(bad) + " after the last chart row, where the next prompt begins"};
      }
      if ((prompt && after.size() >= prompt_line.size()) || (banner && after.size() >= kBannerStart.size()))
        return std::nullopt;
      // A silent line, a hang-up or a stop request: nothing followed the dump.
      const Wait w = read_until(deadline);
      if (w == Wait::kFailed || w == Wait::kTimeout || interrupted()) {
        device_failed_ = false;  // the dump is whole; a hang-up shows at the next capture
        return std::nullopt;
      }
    }
  }

  void capture(int k) {
    for (;;) {
      const Start start = reach_dump_start(k);
      if (start == Start::kNone) return;
      const auto when = cr_pending_ ? cr_when_ : std::chrono::system_clock::now();
      const auto cr_at = cr_pending_ ? last_cr_ : Clock::now();
      cr_pending_ = false;  // the dump under way answers it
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
      const std::size_t n = extent.value_or(buf_.size());
      DumpResult r = parse_dump(std::string_view(buf_).substr(0, n));
      if (start == Start::kAfterWake && !r.ok() && !timed_out) {
        // The line was only quiet for a moment: this is the end of a dump that was under way,
        // and the wake-up CR is still waiting in the device, which answers it after its prompt.
        buf_.erase(0, n);
        synced_ = wake_reply_ = false;
        cr_pending_ = true;
        continue;
      }
      if (r.ok() && !timed_out) {
        if (const auto bad = check_what_follows(n)) r = DumpResult{std::nullopt, bad};
      }
      buf_.erase(0, n);
      synced_ = wake_reply_ = false;
      last_capture_ = cr_at;
      if (r.ok()) {
        captures_.push_back({when, *r.frame});
        if (o_.stats) out_ << format_stats(k, frame_stats(*r.frame)) << '\n';
      } else {
        ++rejected_;
        err_ << "linecam-grab: " << cli::escape(o_.port, 200) << ": dump " << k << " rejected at " << describe_location(*r.error)
             << ": " << r.error->what << '\n';
      }
      if (timed_out) {
        device_error(n == 0 ? "no dump within " + seconds_text(o_.timeout) + " after the carriage return"
                            : "the dump stopped after " + std::to_string(n) + " bytes");
      }
      return;
    }
  }

  int finish() {
    bool output_failed = false;
    std::vector<std::string> written;
    const bool to_stdout = o_.csv == "-" || (o_.csv.empty() && o_.png.empty() && !o_.stats);
    if (captures_.empty()) {
      if ((!o_.csv.empty() && o_.csv != "-") || !o_.png.empty())
        err_ << "linecam-grab: no valid frame captured; no file written\n";
    } else {
      if (to_stdout) {
        out_ << format_csv(captures_);
      } else if (!o_.csv.empty()) {
        try {
          csv_->write(format_csv(captures_));
          csv_->commit();
          written.push_back(o_.csv);
        } catch (const OutputError &e) {
          err_ << "linecam-grab: " << e.what() << '\n';
          output_failed = true;
        }
      }
      if (!o_.png.empty()) {
        std::string png, why;
        try {
          if (!render_profile_png(o_.png, captures_, png, why)) throw OutputError(why);
          if (png_) {
            png_->write(png);
            png_->commit();
            written.push_back(o_.png);
          } else {
            out_ << png;  // checked with the rest of standard output below
            written.push_back("the PNG to standard output");
          }
        } catch (const OutputError &e) {
          err_ << "linecam-grab: " << e.what() << '\n';
          output_failed = true;
        }
      }
    }
    // Statistics and CSV on standard output: a full disk, a closed descriptor or a reader
    // that went away loses them, and that is a failed run.
    errno = 0;
    out_.flush();
    if (!out_) {
      const int err = errno;
      err_ << "linecam-grab: standard output: cannot write: " << (err != 0 ? std::strerror(err) : "write error")
           << '\n';
      output_failed = true;
    }
    if (!output_failed) {
      err_ << "linecam-grab: " << cli::escape(o_.port, 200) << ": " << captures_.size() << " frame"
           << (captures_.size() == 1 ? "" : "s") << " captured, " << rejected_ << " rejected";
      for (std::size_t i = 0; i < written.size(); ++i) err_ << (i == 0 ? "; wrote " : ", ") << written[i];
      err_ << '\n';
    }

    if (interrupted()) return kExitInterrupted;
    if (output_failed) return kExitOutput;
    if (device_failed_) return kExitDevice;
    if (rejected_ > 0) return kExitRejected;
    return kExitOk;
  }

  const Options &o_;
  std::ostream &out_;
  std::ostream &err_;
  const std::atomic<bool> *stop_;
  std::unique_ptr<OutputFile> csv_, png_;  // without a commit, a regular file is left as it was
  SerialPort port_;
  std::string buf_;
  Clock::time_point last_rx_ = Clock::now();  // the last byte received, or the port opened
  Clock::time_point last_cr_{};
  std::chrono::system_clock::time_point cr_when_{};
  bool cr_pending_ = false;  // a CR was sent and no dump has answered it yet
  bool synced_ = false;      // buf_ starts right after a prompt line
  bool wake_reply_ = false;  // buf_ holds only what followed a wake-up CR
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
  if (o.serve) {
    ServeOptions so;
    so.port = o.port;
    so.endpoint = *o.serve;
    so.timeout = o.timeout;
    if (o.interval.count() > 0) so.rate_hz = std::clamp(1000.0 / static_cast<double>(o.interval.count()), 0.1, 20.0);
    so.exposure = o.exposure;
    so.dark = o.dark_values;
    so.reference = o.reference_values;
    so.dark_file = o.dark;
    so.reference_file = o.reference;
    so.record_dir = o.record_dir;
    so.files = o.files;
    return serve(so, out, err, stop);
  }
  return run(o, out, err, stop);
}

}  // namespace linecam::grab
