/*
 * Runs a live viewer: one thread asks the camera for dumps at a set rate, while web handlers show
 * results, change settings and hand out exports. An accepted dump joins a bounded history, is
 * averaged and analysed into a snapshot, goes into a running recording and is then published as an
 * event. Settings and results are shared under one mutex; the port and its receive buffer belong
 * to the capture thread alone. Helpers ending in _locked expect the mutex to be held, while the
 * publishing functions take it themselves and must be called without it.
 */
#include "tools/linecam-grab/serve.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "tools/lib/profile.h"
#include "tools/lib/dump.h"
#include "tools/linecam-grab/grab.h"
#include "tools/linecam-grab/output.h"
#include "tools/linecam-grab/port.h"
#include "tools/lib/output.h"

namespace linecam::grab {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHistory = 100;  // frames kept: the most that can be averaged, and exported
// The pause after a failed open and after a hang-up alike; a changed setting cuts it short.
constexpr auto kReopenEvery = milliseconds(1000);
constexpr std::size_t kRateWindow = 10;  // the achieved rate is that of the last 10 captures
constexpr std::size_t kMaxExposureText = 40;

// A dark or reference frame and where it came from.
struct Calibration {
  Profile values;
  std::string source;  // "average of 8 frames taken 2027-01-03T10:00:00.000Z", "loaded from dark.csv"
};

// One frame as the page showed it: the latest raw frame, the average it ended, and what the
// analysis made of them. Exports of one frame number all come from one snapshot.
struct Snapshot {
  // Copied from the capture counter after it was raised, so the first frame is 1 and an export
  // request can use 0 for the newest.
  std::uint64_t number = 0;
  std::chrono::system_clock::time_point time{};
  Frame raw{};
  Profile average;
  int averaged = 1;
  Analysis analysis;
  std::string dark, reference;  // the calibrations' sources, empty when none was applied
  std::string exposure;
};

// The pixels at full scale, "none" or "3 (pixels 60..62)".
std::string saturation_note(const Frame &f) {
  // `first` and `last` bound the saturated pixels and do not promise an unbroken run: pixels 10
  // and 60 alone give "2 (pixels 10..60)".
  int n = 0, first = -1, last = -1;
  for (int i = 0; i < kPixels; ++i) {
    if (f[static_cast<std::size_t>(i)] >= kFullScale) {
      ++n;
      if (first < 0) first = i;
      last = i;
    }
  }
  if (n == 0) return "none";
  return std::to_string(n) + " (pixels " + std::to_string(first) + ".." + std::to_string(last) + ")";
}

std::string file_stamp(std::chrono::system_clock::time_point t) {
  std::string s = format_time(t);  // 2027-01-03T10:00:00.123Z
  std::string out;
  // The first 19 characters end at the seconds, and dropping '-' and ':' leaves a compact file
  // name part: 2027-01-03T10:00:00.123Z becomes 20270103T100000Z.
  for (char c : s.substr(0, 19)) if (c != '-' && c != ':') out += c;
  return out + "Z";
}

json profile_json(const Profile &p) {
  json a = json::array();
  // Two decimals are kept to shorten the events: 12.3456 is sent as 12.35. The stored profile
  // keeps its full precision.
  for (double v : p) a.push_back(std::round(v * 100) / 100);
  return a;
}

// The handlers and the capture thread both hold `this`, so the object has to outlive them; the
// destructor sees to that by joining the thread and stopping the server before any member goes
// away.
class Viewer {
 public:
  Viewer(const ServeOptions &o, const std::atomic<bool> *stop)
      : o_(o), stop_(stop), server_(o.endpoint, "/grab.html"), rate_hz_(o.rate_hz), exposure_(o.exposure) {
    if (o.dark) dark_ = Calibration{*o.dark, "loaded from " + o.dark_file};
    if (o.reference) reference_ = Calibration{*o.reference, "loaded from " + o.reference_file};
    // Only registers the handlers. The server starts in start(), when every member they use has
    // been constructed.
    routes();
  }
  ~Viewer() {
    {
      // Setting quit_ under the mutex means nap() cannot miss it between testing its condition and
      // going to sleep.
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    // The thread is joined before the server stops because it publishes events through the server
    // until its last pass. It is not joinable when start() failed before creating it.
    if (worker_.joinable()) worker_.join();
    server_.stop();
    // With the capture thread gone, no further row can arrive, so the recording is committed with
    // everything that was captured for it.
    std::lock_guard<std::mutex> lock(m_);
    std::string ignored;
    stop_recording_locked(ignored);  // a recording under way is kept
  }

  void start() {
    server_.start();
    // Publishes the initial "connecting" state before the capture thread can report anything
    // newer.
    publish_state();
    worker_ = std::thread([this] { loop(); });
  }
  std::string url() const { return server_.url(); }

 private:
  bool quitting() {
    // The external flag is read without the mutex and nothing notifies cv_ when it changes, which
    // is why the capture thread's waits are short and come back here. The function locks m_ for
    // quit_, so it must not be called with m_ held.
    if (stop_ != nullptr && stop_->load()) return true;
    std::lock_guard<std::mutex> lock(m_);
    return quit_;
  }
  // Waits up to `d`, or until a setting changes or the viewer ends.
  void nap(milliseconds d) {
    std::unique_lock<std::mutex> lock(m_);
    // The condition is also tested before sleeping, so a change made just before the call ends the
    // wait at once. Clearing woken_ afterwards uses that change up.
    cv_.wait_for(lock, d, [this] { return quit_ || woken_; });
    woken_ = false;
  }

  void set_device(const std::string &state, const std::string &message) {
    {
      std::lock_guard<std::mutex> lock(m_);
      // `since_` moves only when the state or message differs. Repeated failures with the same
      // text therefore keep the time at which the trouble began, although the state is published
      // again each time.
      if (state != device_state_ || message != device_message_) {
        device_state_ = state;
        device_message_ = message;
        since_ = std::chrono::system_clock::now();
      }
    }
    publish_state();
  }

  // ---- the capture thread ----

  void loop() {
    while (!quitting()) {
      if (!port_) {
        // The port is opened in a local object and moved into port_ only on success, so a non-null
        // port_ always means an open device.
        auto p = std::make_unique<SerialPort>();
        std::string why;
        const auto status = p->open(o_.port, why);
        if (status != SerialPort::Status::kOk) {
          // A port held by another opener shows as "busy"; every other failure to open shows as
          // "gone".
          set_device(status == SerialPort::Status::kInUse ? "busy" : "gone", why + "; trying again every second");
          nap(kReopenEvery);
          continue;
        }
        port_ = std::move(p);
        // Bytes and prompt from an earlier connection say nothing about this one, so the exchange
        // starts over. Frames, snapshots and counters are kept across a reopen.
        buf_.clear();
        prompted_ = false;
        {
          std::lock_guard<std::mutex> lock(m_);
          ++opens_;
        }
        set_device("connecting", "opened " + o_.port + "; waiting for the camera's prompt");
      }
      bool paused;
      double rate;
      {
        // The settings are copied so that the mutex is free during the capture, which can wait for
        // the camera for as long as the timeout and would otherwise hold up the handlers.
        std::lock_guard<std::mutex> lock(m_);
        paused = paused_;
        rate = rate_hz_;
      }
      if (paused) {
        // Keep reading, so that a hang-up is seen and the line does not back up.
        if (read(milliseconds(100)) == SerialPort::ReadResult::kHangup) hangup();
        // Nothing takes bytes out of the buffer during a pause, so it is cut back here. The last
        // 64 bytes stay because they may hold the prompt, or its beginning, that the next capture
        // looks for.
        if (buf_.size() > 65536) buf_.erase(0, buf_.size() - 64);
        continue;
      }
      capture_one();
      // The period runs from request to request, not from the end of a dump: at 2 Hz the next is
      // due 500 ms after the last carriage return. If the dump itself took longer, the loop below
      // is skipped and the next capture follows directly.
      const auto due = last_capture_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      while (port_ && !quitting() && Clock::now() < due) {
        const auto left = std::chrono::duration_cast<milliseconds>(due - Clock::now());
        // Reading during the wait collects the prompt that follows a dump, so the next capture
        // usually finds it in the buffer. The cast cuts off fractions, and the added millisecond
        // keeps 0.4 ms from becoming a zero wait that spins: 37 ms waits 38, 400 ms waits 100.
        if (read(std::min(left + milliseconds(1), milliseconds(100))) == SerialPort::ReadResult::kHangup) hangup();
        std::lock_guard<std::mutex> lock(m_);
        // A changed setting ends the wait, so a new rate applies now and not after a period that
        // may last 10 s at the lowest rate.
        if (woken_ || paused_) {
          woken_ = false;
          break;
        }
      }
    }
  }

  SerialPort::ReadResult read(milliseconds wait) {
    const auto r = port_->read_some(buf_, wait);
    return r;
  }

  void hangup() {
    // Destroying the port closes it, and the null port_ makes loop() open it again. Callers must
    // test port_ after any read that can end here.
    port_.reset();
    set_device("gone", o_.port + " hung up (unplugged, or the simulator ended); trying again every second");
    nap(kReopenEvery);
  }

  // Bytes until `done` says the buffer holds what is wanted, or `deadline`. false: timed out
  // or hung up (port_ is then gone).
  template <typename Done>
  bool read_until(Clock::time_point deadline, Done done) {
    // The condition is tested before the first read, so data already in the buffer is accepted
    // without waiting, even when the deadline has passed.
    while (!done()) {
      if (quitting()) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // Slices of at most 100 ms let quitting() be checked about ten times a second during a long
      // timeout.
      switch (read(std::min(left + milliseconds(1), milliseconds(100)))) {
        case SerialPort::ReadResult::kHangup:
        case SerialPort::ReadResult::kError:
          hangup();
          return false;
        // A timeout of one slice or an interrupting signal is no failure; the loop checks for the
        // end and the deadline again.
        default: break;
      }
    }
    return true;
  }

  void capture_one() {
    // The prompt first: the camera sends one after each fresh readout. A camera that
    // prompted before we listened waits silently: a CR makes it dump (skipped) and prompt.
    if (!prompted_) {
      if (buf_.size() > 64) buf_.erase(0, buf_.size() - 64);  // room for a prompt's start only
      // Remembered so that a failed wait can be told apart: no growth means a silent camera, any
      // growth means bytes without a prompt in them.
      const std::size_t before = buf_.size();
      std::optional<std::size_t> end;
      // The silent listening phase takes at most half the timeout: 1000 ms with a 5000 ms timeout,
      // but 300 ms with one of 600 ms. Only then is a carriage return sent, with a full timeout of
      // its own.
      const auto wake = Clock::now() + std::min(milliseconds(1000), o_.timeout / 2);
      const bool got = read_until(wake, [&] { return (end = find_prompt(buf_)).has_value(); }) ||
                       (port_ && port_->write_all("\r") &&
                        read_until(Clock::now() + o_.timeout, [&] { return (end = find_prompt(buf_)).has_value(); }));
      // A hang-up during either wait has already set the device state, so it is not counted as a
      // fault as well.
      if (!port_) return;
      if (!got) {
        if (quitting()) return;
        const bool silent = buf_.size() == before;
        count_fault(silent ? "silent" : "garbage",
                    silent ? "no answer within " + std::to_string(o_.timeout.count()) + " ms; asking again"
                           : "no prompt in " + std::to_string(buf_.size()) + " bytes received; asking again");
        // A failed attempt also sets the start of the period; otherwise the time would stay due
        // and the loop would ask again without a pause.
        last_capture_ = Clock::now();
        return;
      }
      // Everything up to the prompt's end is dropped, including a dump provoked only to get the
      // prompt, so that the buffer begins with the answer to the next request.
      buf_.erase(0, *end);
      prompted_ = true;
    }
    // Both clocks are read just before the carriage return: the steady one paces the requests, the
    // system one becomes the frame's time stamp.
    last_capture_ = Clock::now();
    const auto when = std::chrono::system_clock::now();
    if (!port_->write_all("\r")) {
      hangup();
      return;
    }
    // The carriage return uses up the prompt, so whether the dump proves good or bad, the next
    // capture has to find a new one.
    prompted_ = false;
    std::optional<std::size_t> extent;
    const bool complete = read_until(Clock::now() + o_.timeout, [&] { return (extent = dump_extent(buf_)).has_value(); });
    if (!port_) return;
    if (!complete && buf_.empty()) {
      count_fault("silent", "no dump within " + std::to_string(o_.timeout.count()) + " ms after the carriage return");
      return;
    }
    // Without a complete dump the whole buffer is parsed, so that the rejection can say where the
    // dump went wrong. With one, only its own bytes are taken and a prompt that came right behind
    // it stays in the buffer.
    const std::size_t n = extent.value_or(buf_.size());
    const DumpResult r = parse_dump(std::string_view(buf_).substr(0, n));
    buf_.erase(0, n);
    if (!r.ok()) {
      count_fault("garbage", "dump rejected at " + describe_location(*r.error) + ": " + r.error->what);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      if (paused_) return;  // asked for before the pause: a paused viewer takes no new frame
      // The order matters: snapshot_locked() takes the newest frame, its time and its number from
      // frames_, last_time_ and captured_, so all three must be up to date before it is called.
      frames_.push_back(*r.frame);
      if (frames_.size() > kHistory) frames_.pop_front();
      last_time_ = when;
      ++captured_;
      capture_times_.push_back(Clock::now());
      if (capture_times_.size() > kRateWindow) capture_times_.pop_front();
      snapshots_.push_back(snapshot_locked());
      if (snapshots_.size() > kHistory) snapshots_.pop_front();
      // Recorded under the same lock as the history, so a start or stop request falls cleanly
      // between two frames.
      record_locked(Capture{when, *r.frame});
    }
    // Called outside the block above because set_device() and publish_frame() lock m_, which is
    // not recursive.
    set_device("ok", "receiving frames");
    publish_frame();
  }

  // Only "garbage" counts as a rejected dump; any other state counts as a timeout.
  void count_fault(const std::string &state, const std::string &message) {
    {
      std::lock_guard<std::mutex> lock(m_);
      (state == "garbage" ? rejected_ : timeouts_)++;
    }
    set_device(state, message);
  }

  // ---- what the page sees (m_ held by the caller where noted) ----

  json state_locked() const {
    // "recording" describes the recording under way and "recorded" the last one that ended; either
    // is null when there is none.
    return {
        {"port", o_.port},
        {"device", device_state_},
        {"message", device_message_},
        {"since", format_time(since_)},
        {"frames", captured_},
        {"rejected", rejected_},
        {"timeouts", timeouts_},
        {"opens", opens_},
        {"rate_hz", rate_hz_},
        {"average", average_n_},
        {"paused", paused_},
        {"achieved_hz", achieved_hz_locked()},
        {"dark", dark_.has_value()},
        {"dark_source", dark_ ? json(dark_->source) : json(nullptr)},
        {"reference", reference_.has_value()},
        {"reference_source", reference_ ? json(reference_->source) : json(nullptr)},
        {"exposure", exposure_},
        {"recording", recording_locked()},
        {"recorded", recorded_},
        {"noise_margin", kNoiseMargin},
        {"min_contrast", kMinContrast},
    };
  }

  // Dumps per second over the last captures, or null: fewer than two, or paused, or the
  // last one longer ago than three of its own intervals (the device stopped answering).
  json achieved_hz_locked() const {
    if (paused_ || capture_times_.size() < 2) return nullptr;
    const double span = std::chrono::duration<double>(capture_times_.back() - capture_times_.front()).count();
    if (span <= 0) return nullptr;
    // The first capture only opens the span, so ten captures over 4.5 s are nine intervals, or 2
    // Hz. At that rate the value turns to null once 1.5 s pass without a new capture.
    const double hz = static_cast<double>(capture_times_.size() - 1) / span;
    if (std::chrono::duration<double>(Clock::now() - capture_times_.back()).count() > 3.0 / hz) return nullptr;
    return std::round(hz * 100) / 100;
  }

  Snapshot snapshot_locked() const {
    Snapshot s;
    s.number = captured_;
    s.time = last_time_;
    s.raw = frames_.back();
    s.average = average(frames_, average_n_);
    // Soon after the start there may be fewer frames than the setting asks for: with 3 frames kept
    // and an average of 8, the snapshot says 3.
    s.averaged = static_cast<int>(std::min<std::size_t>(frames_.size(), static_cast<std::size_t>(average_n_)));
    // The analysis works on the average, not on the raw frame, and a missing calibration is passed
    // as nullopt.
    s.analysis = analyse(s.average, dark_ ? std::optional<Profile>(dark_->values) : std::nullopt,
                         reference_ ? std::optional<Profile>(reference_->values) : std::nullopt);
    if (dark_) s.dark = dark_->source;
    if (reference_) s.reference = reference_->source;
    s.exposure = exposure_;
    return s;
  }
  // After a change of the settings or the calibration: the newest frame as it is now shown.
  void refresh_snapshot_locked() {
    // Only the newest snapshot is replaced. Older ones keep the average, calibration and exposure
    // they were shown with, so exporting an earlier number still gives what the page displayed.
    if (!frames_.empty() && !snapshots_.empty()) snapshots_.back() = snapshot_locked();
  }

  json frame_locked() const {
    json j = {{"frame", captured_}};
    // Before the first frame the reply holds just the number 0 and null values, and the page has
    // to cope with the other keys being absent.
    if (snapshots_.empty()) {
      j["values"] = nullptr;
      return j;
    }
    const Snapshot &s = snapshots_.back();
    const Analysis &a = s.analysis;
    j["time"] = format_time(s.time);
    j["values"] = s.raw;
    j["average"] = profile_json(s.average);
    j["averaged"] = s.averaged;
    j["corrected"] = a.corrected ? profile_json(a.shown) : json(nullptr);
    j["dark"] = dark_ ? profile_json(dark_->values) : json(nullptr);
    j["reference"] = reference_ ? profile_json(reference_->values) : json(nullptr);
    // The rise is the distance between the lowest and highest value of the analysed profile: 100.5
    // and 180.25 give 79.75.
    const auto [lo, hi] = std::minmax_element(a.shown.begin(), a.shown.end());
    j["noise"] = std::round(a.noise * 100) / 100;
    j["rise"] = std::round((*hi - *lo) * 100) / 100;
    j["threshold"] = std::round(feature_threshold(a.noise) * 100) / 100;
    if (const auto &f = a.feature) {
      j["feature"] = {{"peak", f->peak},   {"height", f->height}, {"left", f->left},
                      {"right", f->right}, {"width", f->width},   {"centroid", f->centroid}};
    } else {
      j["feature"] = nullptr;
    }
    return j;
  }

  void publish_state() {
    std::string s;
    {
      std::lock_guard<std::mutex> lock(m_);
      s = state_locked().dump();
    }
    server_.events().publish("state", s, true);
  }
  void publish_frame() {
    std::string s;
    {
      std::lock_guard<std::mutex> lock(m_);
      s = frame_locked().dump();
    }
    server_.events().publish("frame", s, true);
    publish_state();
  }

  // The frame an export asks for, as one capture (an average rounded to whole counts), with
  // the notes that say what it is. `at` is the frame number the page showed (0: the newest);
  // every export of one number comes from the same snapshot.
  struct Export {
    Capture capture;
    std::vector<std::string> notes;
    std::string title;
  };
  std::optional<Export> export_of(const std::string &which, const std::string &at, std::string &error, int &status) {
    std::lock_guard<std::mutex> lock(m_);
    // The status starts as 409 for the case of no frame yet, and the other failures overwrite it:
    // 400 for a malformed request, 410 for a frame that has left the history. It means nothing
    // when an export is returned.
    status = 409;
    if (snapshots_.empty()) {
      error = "no frame captured yet";
      return std::nullopt;
    }
    if (which != "current" && which != "average" && which != "corrected") {
      status = 400;
      error = "frame: current, average or corrected";
      return std::nullopt;
    }
    const Snapshot *s = &snapshots_.back();
    if (!at.empty() && at != "0") {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), n);
      // The number must use up the whole text, so "12x" is refused instead of being read as 12.
      if (ec != std::errc() || end != at.data() + at.size()) {
        status = 400;
        error = "at: a frame number";
        return std::nullopt;
      }
      // The null pointer marks "not found". A number higher than the newest ends in the same 410
      // as one that has been dropped.
      s = nullptr;
      for (const Snapshot &k : snapshots_) if (k.number == n) s = &k;
      if (s == nullptr) {
        status = 410;
        error = "frame " + at + " is no longer kept (the last " + std::to_string(kHistory) + " are)";
        return std::nullopt;
      }
    }
    Export e;
    e.capture = Capture{s->time, s->raw};
    const bool raw = which == "current";
    // Asking for "corrected" without a correction falls back to the plain average; the first note
    // then says so.
    const bool corrected = which == "corrected" && s->analysis.corrected;
    if (!raw) {
      const Profile &p = corrected ? s->analysis.shown : s->average;
      for (int i = 0; i < kPixels; ++i) {
        // A capture holds unsigned 16-bit counts, so values are rounded and then limited: 512.5
        // becomes 513, and -3.4, which subtracting a dark frame can produce, becomes 0 instead of
        // wrapping round to a large count.
        e.capture.frame[static_cast<std::size_t>(i)] =
            static_cast<std::uint16_t>(std::clamp(std::lround(p[static_cast<std::size_t>(i)]), 0L, 65535L));
      }
    }
    const std::string what = raw ? "the newest frame" : corrected ? "the corrected average" : "the average";
    const int averaged = raw ? 1 : s->averaged;
    e.notes = {
        "linecam-grab export: " + what + " of " + o_.port,
        "time: " + format_time(s->time) + " (the newest frame's capture, UTC)",
        "frame: " + std::to_string(s->number) + " (counted since the viewer started)",
        "frames averaged: " + std::to_string(averaged),
        "dark frame: " + (corrected && !s->dark.empty() ? "applied, " + s->dark : std::string("not applied")),
        "reference frame: " +
            (corrected && !s->reference.empty() ? "applied, " + s->reference : std::string("not applied")),
        "exposure: " + (s->exposure.empty() ? std::string("not given (the dump does not carry it)") : s->exposure),
        "saturated (1023): " + saturation_note(s->raw),
    };
    if (which == "corrected" && !s->analysis.corrected) e.notes[0] += " (no dark or reference frame: uncorrected)";
    e.title = "linecam " + what + ", frame " + std::to_string(s->number) + ", " + format_time(s->time) + ", " +
              std::to_string(averaged) + (averaged == 1 ? " frame" : " frames") +
              (corrected && !s->dark.empty() ? ", dark" : "") + (corrected && !s->reference.empty() ? ", reference" : "") +
              ", exposure " + (s->exposure.empty() ? std::string("not given") : s->exposure);
    return e;
  }

  // ---- continuous recording: every frame captured, until stopped (m_ held) ----

  json recording_locked() const {
    if (!recording_) return nullptr;
    return {{"file", recording_->path()}, {"rows", recorded_rows_}, {"since", format_time(recording_since_)}};
  }
  bool start_recording_locked(std::string &error) {
    // Starting twice is not an error: the recording under way goes on in its own file.
    if (recording_) return true;
    const auto now = std::chrono::system_clock::now();
    const std::string path = (std::filesystem::path(o_.record_dir) / ("linecam-" + file_stamp(now) + ".csv")).string();
    try {
      // Checked before the file is opened, so that a recording does not take a path the command
      // line already uses.
      o_.files.check_new_output("recording", path);
    } catch (const UsageError &e) {
      error = e.what();
      return false;
    }
    try {
      recording_ = std::make_unique<OutputFile>(path, "recording");
      // The header is written once, so a later change of the exposure text does not reach a
      // recording that has already begun.
      recording_->write(format_csv_header({
          "linecam-grab recording of " + o_.port + ": every frame captured, raw",
          "started: " + format_time(now),
          "exposure: " + (exposure_.empty() ? std::string("not given (the dump does not carry it)") : exposure_),
      }));
    } catch (const OutputError &e) {
      // Opening or writing the header may have failed; dropping the object makes the state read as
      // not recording and allows another start.
      recording_.reset();
      error = e.what();
      return false;
    }
    recording_since_ = now;
    recorded_rows_ = 0;
    return true;
  }
  void record_locked(const Capture &c) {
    if (!recording_) return;
    // A failed write ends the recording but not the capture. The exception must be caught here,
    // since one leaving the capture thread would terminate the program; the page learns of it
    // through recorded_.
    try {
      recording_->write(format_csv_row(c));
      ++recorded_rows_;
    } catch (const OutputError &e) {
      recording_.reset();  // discarded: the target is left as it was
      recorded_ = {{"file", nullptr}, {"rows", 0}, {"error", e.what()}};
    }
  }
  bool stop_recording_locked(std::string &error) {
    if (!recording_) return true;
    // Copied first, because the object that owns the path is gone by the end of the function.
    const std::string path = recording_->path();
    try {
      recording_->commit();
      recorded_ = {{"file", path}, {"rows", recorded_rows_}};
    } catch (const OutputError &e) {
      error = e.what();
      recorded_ = {{"file", nullptr}, {"rows", 0}, {"error", error}};
    }
    recording_.reset();
    // The result is read from `error`, so callers must pass an empty string in. The recording is
    // over either way, whether or not the commit worked.
    return error.empty();
  }

  void routes() {
    server_.get("/api/state", [this](const web::Request &) {
      std::lock_guard<std::mutex> lock(m_);
      return web::Reply{200, "application/json", state_locked().dump(), ""};
    });
    server_.get("/api/frame", [this](const web::Request &) {
      std::lock_guard<std::mutex> lock(m_);
      return web::Reply{200, "application/json", frame_locked().dump(), ""};
    });
    server_.post("/api/settings", [this](const web::Request &req) {
      // With exceptions switched off, malformed JSON comes back as a discarded value, which the
      // next line turns into a 400.
      const json j = json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return web::error_reply(400, "the body is not a JSON object");
      {
        std::lock_guard<std::mutex> lock(m_);
        if (j.contains("rate_hz")) {
          // The lower limit also keeps the period 1 / rate finite: 0.1 means 10 s between dumps
          // and 20 means 50 ms.
          if (!j["rate_hz"].is_number() || !(j["rate_hz"].get<double>() >= 0.1 && j["rate_hz"].get<double>() <= 20))
            return web::error_reply(400, "rate_hz: 0.1..20 dumps per second");
          rate_hz_ = j["rate_hz"].get<double>();
        }
        if (j.contains("average")) {
          // Capped at kHistory because frames_ never holds more than that to average.
          if (!j["average"].is_number_integer() || j["average"].get<int>() < 1 ||
              j["average"].get<int>() > static_cast<int>(kHistory))
            return web::error_reply(400, "average: 1.." + std::to_string(kHistory) + " frames");
          average_n_ = j["average"].get<int>();
        }
        if (j.contains("paused")) {
          if (!j["paused"].is_boolean()) return web::error_reply(400, "paused: true or false");
          paused_ = j["paused"].get<bool>();
        }
        if (j.contains("exposure")) {
          // The order of the tests matters: get_ref is reached only for a string and would throw
          // for another type. The range 0x20..0x7e leaves out line breaks, which would split the
          // "# " note this text becomes in a CSV.
          const bool ok = j["exposure"].is_string() && j["exposure"].get<std::string>().size() <= kMaxExposureText &&
                          std::all_of(j["exposure"].get_ref<const std::string &>().begin(),
                                      j["exposure"].get_ref<const std::string &>().end(),
                                      [](char c) { return c >= 0x20 && c < 0x7f; });
          if (!ok) return web::error_reply(400, "exposure: a text of up to 40 printable characters");
          exposure_ = j["exposure"].get<std::string>();
        }
        // Makes the new average or exposure show on the current frame at once, even while paused.
        refresh_snapshot_locked();
        woken_ = true;
      }
      // The lock has been released by now, as publish_frame() takes it again; the reply below
      // locks once more to read the resulting state.
      cv_.notify_all();
      publish_frame();
      std::lock_guard<std::mutex> lock(m_);
      return web::Reply{200, "application/json", state_locked().dump(), ""};
    });
    // The dark and reference frames: the current average, or {"csv": TEXT} a saved one
    // (any of the tool's CSVs: the mean of its rows); {"clear": true} forgets it. GET
    // /api/dark.csv saves it.
    for (const std::string which : {"dark", "reference"}) {
      // `which` is captured by value because the loop variable is gone when a request arrives.
      server_.post("/api/" + which, [this, which](const web::Request &req) {
        // An empty body counts as an empty object and so means "use the current average". Of the
        // keys, "clear" is looked at first, then "csv".
        const json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return web::error_reply(400, "the body is not a JSON object");
        {
          std::lock_guard<std::mutex> lock(m_);
          auto &slot = which == "dark" ? dark_ : reference_;
          if (j.value("clear", false)) {
            slot.reset();
          } else if (j.contains("csv")) {
            if (!j["csv"].is_string()) return web::error_reply(400, "csv: the text of a saved frame");
            std::string error;
            const auto p = parse_profile_csv(j["csv"].get<std::string>(), error);
            // Returning before the assignment leaves the previous calibration in force when the
            // text cannot be parsed.
            if (!p) return web::error_reply(400, "csv: " + error);
            slot = Calibration{*p, "loaded " + (j.contains("name") && j["name"].is_string()
                                                    ? "from " + j["name"].get<std::string>().substr(0, 80)
                                                    : std::string("from a file")) +
                                       " at " + format_time(std::chrono::system_clock::now())};
          } else {
            if (frames_.empty()) return web::error_reply(409, "no frame captured yet");
            // Worked out the same way as a snapshot's count, so that the source text names the
            // frames really used and not the setting.
            const int n = static_cast<int>(std::min<std::size_t>(frames_.size(), static_cast<std::size_t>(average_n_)));
            slot = Calibration{average(frames_, average_n_), "average of " + std::to_string(n) +
                                                                 (n == 1 ? " frame" : " frames") + " taken " +
                                                                 format_time(last_time_)};
          }
          refresh_snapshot_locked();
        }
        publish_frame();
        std::lock_guard<std::mutex> lock(m_);
        return web::Reply{200, "application/json", state_locked().dump(), ""};
      });
      server_.get("/api/" + which + ".csv", [this, which](const web::Request &) {
        std::lock_guard<std::mutex> lock(m_);
        const auto &slot = which == "dark" ? dark_ : reference_;
        if (!slot) return web::error_reply(409, "no " + which + " frame");
        return web::Reply{200, "text/csv; charset=utf-8",
                          format_profile_csv(slot->values, format_time(std::chrono::system_clock::now()),
                                             {"linecam-grab " + which + " frame of " + o_.port + ": " + slot->source,
                                              "exposure: " + (exposure_.empty() ? std::string("not given") : exposure_)}),
                          "linecam-" + which + ".csv"};
      });
    }
    server_.post("/api/record", [this](const web::Request &req) {
      const json j = json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("recording") || !j["recording"].is_boolean())
        return web::error_reply(400, "recording: true or false");
      std::string error;
      {
        std::lock_guard<std::mutex> lock(m_);
        // Starting creates the file and stopping commits it, both under the lock, so the capture
        // thread cannot add a row halfway through.
        const bool ok = j["recording"].get<bool>() ? start_recording_locked(error) : stop_recording_locked(error);
        if (!ok) return web::error_reply(500, error);
      }
      publish_state();
      std::lock_guard<std::mutex> lock(m_);
      return web::Reply{200, "application/json", state_locked().dump(), ""};
    });
    server_.get("/api/export.csv", [this](const web::Request &req) {
      std::string error;
      int status = 0;
      const std::string which = req.param("frame", "current");
      // Returns copies, so formatting goes on without the lock while new frames arrive.
      const auto e = export_of(which, req.param("at"), error, status);
      if (!e) return web::error_reply(status, error);
      return web::Reply{200, "text/csv; charset=utf-8", format_csv({e->capture}, e->notes),
                        "linecam-" + which + "-" + std::to_string(frame_number(req)) + ".csv"};
    });
    server_.get("/api/export.png", [this](const web::Request &req) {
      std::string error;
      int status = 0;
      const std::string which = req.param("frame", "current");
      const auto e = export_of(which, req.param("at"), error, status);
      if (!e) return web::error_reply(status, error);
      std::string png, description;
      // The PNG carries the notes of the CSV export as its description, one to a line.
      for (const std::string &n : e->notes) description += n + "\n";
      if (!render_profile_png("the export", {e->capture}, png, error, e->title, description))
        return web::error_reply(500, error);
      return web::Reply{200, "image/png", png, "linecam-" + which + "-" + std::to_string(frame_number(req)) + ".png"};
    });
  }

  // The frame number an export names in its file name: `at`, or the newest.
  std::uint64_t frame_number(const web::Request &req) {
    std::uint64_t n = 0;
    const std::string at = req.param("at");
    // An empty or zero `at` leaves n at 0, which selects the newest number below.
    std::from_chars(at.data(), at.data() + at.size(), n);
    if (n != 0) return n;
    std::lock_guard<std::mutex> lock(m_);
    return snapshots_.empty() ? 0 : snapshots_.back().number;
  }

  // Has to stay ahead of device_message_, whose initialiser reads o_.port: members are initialised
  // in the order they are declared.
  ServeOptions o_;
  const std::atomic<bool> *stop_;
  web::Server server_;
  std::thread worker_;

  std::mutex m_;
  std::condition_variable cv_;
  // quit_ is final, while woken_ is a one-time signal that the wait noticing it clears.
  bool quit_ = false, woken_ = false;
  // Settings and results, under m_.
  double rate_hz_;
  int average_n_ = 1;
  bool paused_ = false;
  // Oldest first and newest last, at most kHistory raw frames; averages are made from its end.
  std::deque<Frame> frames_;
  std::chrono::system_clock::time_point last_time_{}, since_ = std::chrono::system_clock::now();
  std::optional<Calibration> dark_, reference_;
  std::deque<Snapshot> snapshots_;
  std::deque<Clock::time_point> capture_times_;
  std::string exposure_;
  // Non-null exactly while a recording is under way; the helpers above use that as their test.
  std::unique_ptr<OutputFile> recording_;
  std::chrono::system_clock::time_point recording_since_{};
  std::uint64_t recorded_rows_ = 0;
  json recorded_ = nullptr;  // the last recording that ended: file and rows, or its error
  std::uint64_t captured_ = 0, rejected_ = 0, timeouts_ = 0, opens_ = 0;
  std::string device_state_ = "connecting", device_message_ = "opening " + o_.port;

  // The capture thread's own.
  std::unique_ptr<SerialPort> port_;
  // Bytes received but not yet used, which may run on from one capture into the next.
  std::string buf_;
  // True only between finding a prompt and sending the carriage return that answers it.
  bool prompted_ = false;
  Clock::time_point last_capture_ = Clock::now();
};

}  // namespace

int serve(const ServeOptions &o, std::ostream &out, std::ostream &err, const std::atomic<bool> *stop) {
  // Declared outside the try block so that its destructor, which ends the thread and commits a
  // recording, runs on every way out of this function.
  Viewer v(o, stop);
  try {
    v.start();
  } catch (const std::exception &e) {
    err << "linecam-grab: --serve: " << e.what() << '\n';
    return kExitDevice;
  }
  // The URL stands alone on `out` and is flushed, so a program reading a pipe can pick it up while
  // the viewer runs; the messages for people go to `err`.
  out << v.url() << std::endl;
  err << "linecam-grab: serving " << o.port << " at " << v.url() << " (Ctrl-C ends)" << std::endl;
  if (const std::string w = web::exposure_warning(o.endpoint); !w.empty()) err << "linecam-grab: " << w << std::endl;
  while (stop == nullptr || !stop->load()) std::this_thread::sleep_for(milliseconds(100));
  // The loop ends only through the stop flag, so an interrupt is the normal end here. With a null
  // `stop` the function does not return once the viewer has started.
  return kExitInterrupted;
}

}  // namespace linecam::grab
