#include "tools/linecam-grab/serve.h"

#include <algorithm>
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

#include "tools/linecam-grab/analysis.h"
#include "tools/lib/dump.h"
#include "tools/linecam-grab/grab.h"
#include "tools/linecam-grab/output.h"
#include "tools/linecam-grab/port.h"

namespace linecam::grab {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHistory = 100;  // frames kept: the most that can be averaged
constexpr auto kReopenEvery = milliseconds(1000);

json profile_json(const Profile &p) {
  json a = json::array();
  for (double v : p) a.push_back(std::round(v * 100) / 100);
  return a;
}

class Viewer {
 public:
  Viewer(const ServeOptions &o, const std::atomic<bool> *stop)
      : o_(o), stop_(stop), server_(o.endpoint, "/grab.html"), rate_hz_(o.rate_hz) {
    routes();
  }
  ~Viewer() {
    {
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    server_.stop();
  }

  void start() {
    server_.start();
    publish_state();
    worker_ = std::thread([this] { loop(); });
  }
  std::string url() const { return server_.url(); }

 private:
  bool quitting() {
    if (stop_ != nullptr && stop_->load()) return true;
    std::lock_guard<std::mutex> lock(m_);
    return quit_;
  }
  // Waits up to `d`, or until a setting changes or the viewer ends.
  void nap(milliseconds d) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, d, [this] { return quit_ || woken_; });
    woken_ = false;
  }

  void set_device(const std::string &state, const std::string &message) {
    {
      std::lock_guard<std::mutex> lock(m_);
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
        auto p = std::make_unique<SerialPort>();
        std::string why;
        if (p->open(o_.port, why) != SerialPort::Status::kOk) {
          set_device("gone", why + "; trying again every second");
          nap(kReopenEvery);
          continue;
        }
        port_ = std::move(p);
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
        std::lock_guard<std::mutex> lock(m_);
        paused = paused_;
        rate = rate_hz_;
      }
      if (paused) {
        // Keep reading, so that a hang-up is seen and the line does not back up.
        if (read(milliseconds(100)) == SerialPort::ReadResult::kHangup) hangup();
        if (buf_.size() > 65536) buf_.erase(0, buf_.size() - 64);
        continue;
      }
      capture_one();
      const auto due = last_capture_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      while (port_ && !quitting() && Clock::now() < due) {
        const auto left = std::chrono::duration_cast<milliseconds>(due - Clock::now());
        if (read(std::min(left + milliseconds(1), milliseconds(100))) == SerialPort::ReadResult::kHangup) hangup();
        std::lock_guard<std::mutex> lock(m_);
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
    port_.reset();
    set_device("gone", o_.port + " hung up (unplugged, or the simulator ended); trying again every second");
    nap(kReopenEvery);
  }

  // Bytes until `done` says the buffer holds what is wanted, or `deadline`. false: timed out
  // or hung up (port_ is then gone).
  template <typename Done>
  bool read_until(Clock::time_point deadline, Done done) {
    while (!done()) {
      if (quitting()) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      switch (read(std::min(left + milliseconds(1), milliseconds(100)))) {
        case SerialPort::ReadResult::kHangup:
        case SerialPort::ReadResult::kError:
          hangup();
          return false;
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
      const std::size_t before = buf_.size();
      std::optional<std::size_t> end;
      const auto wake = Clock::now() + std::min(milliseconds(1000), o_.timeout / 2);
      const bool got = read_until(wake, [&] { return (end = find_prompt(buf_)).has_value(); }) ||
                       (port_ && port_->write_all("\r") &&
                        read_until(Clock::now() + o_.timeout, [&] { return (end = find_prompt(buf_)).has_value(); }));
      if (!port_) return;
      if (!got) {
        if (quitting()) return;
        const bool silent = buf_.size() == before;
        count_fault(silent ? "silent" : "garbage",
                    silent ? "no answer within " + std::to_string(o_.timeout.count()) + " ms; asking again"
                           : "no prompt in " + std::to_string(buf_.size()) + " bytes received; asking again");
        last_capture_ = Clock::now();
        return;
      }
      buf_.erase(0, *end);
      prompted_ = true;
    }
    last_capture_ = Clock::now();
    const auto when = std::chrono::system_clock::now();
    if (!port_->write_all("\r")) {
      hangup();
      return;
    }
    prompted_ = false;
    std::optional<std::size_t> extent;
    const bool complete = read_until(Clock::now() + o_.timeout, [&] { return (extent = dump_extent(buf_)).has_value(); });
    if (!port_) return;
    if (!complete && buf_.empty()) {
      count_fault("silent", "no dump within " + std::to_string(o_.timeout.count()) + " ms after the carriage return");
      return;
    }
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
      frames_.push_back(*r.frame);
      if (frames_.size() > kHistory) frames_.pop_front();
      last_time_ = when;
      ++captured_;
    }
    set_device("ok", "receiving frames");
    publish_frame();
  }

  void count_fault(const std::string &state, const std::string &message) {
    {
      std::lock_guard<std::mutex> lock(m_);
      (state == "garbage" ? rejected_ : timeouts_)++;
    }
    set_device(state, message);
  }

  // ---- what the page sees (m_ held by the caller where noted) ----

  json state_locked() const {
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
        {"dark", dark_.has_value()},
        {"reference", reference_.has_value()},
    };
  }

  json frame_locked() const {
    json j = {{"frame", captured_}};
    if (frames_.empty()) {
      j["values"] = nullptr;
      return j;
    }
    const Profile avg = average(frames_, average_n_);
    const bool corrected = dark_ || reference_;
    const Profile shown = corrected ? correct(avg, dark_, reference_) : avg;
    j["time"] = format_time(last_time_);
    j["values"] = frames_.back();
    j["average"] = profile_json(avg);
    j["averaged"] = std::min<std::size_t>(frames_.size(), static_cast<std::size_t>(average_n_));
    j["corrected"] = corrected ? profile_json(shown) : json(nullptr);
    j["dark"] = dark_ ? profile_json(*dark_) : json(nullptr);
    j["reference"] = reference_ ? profile_json(*reference_) : json(nullptr);
    if (const auto f = brightest_feature(shown)) {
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

  // The frame an export asks for, as one capture (an average rounded to whole counts).
  std::optional<Capture> export_capture(const std::string &which, std::string &error) {
    std::lock_guard<std::mutex> lock(m_);
    if (frames_.empty()) {
      error = "no frame captured yet";
      return std::nullopt;
    }
    Capture c{last_time_, frames_.back()};
    if (which == "current") return c;
    Profile p = average(frames_, average_n_);
    if (which == "corrected") {
      p = correct(p, dark_, reference_);
    } else if (which != "average") {
      error = "frame: current, average or corrected";
      return std::nullopt;
    }
    for (int i = 0; i < kPixels; ++i) {
      c.frame[static_cast<std::size_t>(i)] =
          static_cast<std::uint16_t>(std::clamp(std::lround(p[static_cast<std::size_t>(i)]), 0L, 65535L));
    }
    return c;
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
      const json j = json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return web::error_reply(400, "the body is not a JSON object");
      {
        std::lock_guard<std::mutex> lock(m_);
        if (j.contains("rate_hz")) {
          if (!j["rate_hz"].is_number() || !(j["rate_hz"].get<double>() >= 0.1 && j["rate_hz"].get<double>() <= 20))
            return web::error_reply(400, "rate_hz: 0.1..20 dumps per second");
          rate_hz_ = j["rate_hz"].get<double>();
        }
        if (j.contains("average")) {
          if (!j["average"].is_number_integer() || j["average"].get<int>() < 1 ||
              j["average"].get<int>() > static_cast<int>(kHistory))
            return web::error_reply(400, "average: 1.." + std::to_string(kHistory) + " frames");
          average_n_ = j["average"].get<int>();
        }
        if (j.contains("paused")) {
          if (!j["paused"].is_boolean()) return web::error_reply(400, "paused: true or false");
          paused_ = j["paused"].get<bool>();
        }
        woken_ = true;
      }
      cv_.notify_all();
      publish_frame();
      std::lock_guard<std::mutex> lock(m_);
      return web::Reply{200, "application/json", state_locked().dump(), ""};
    });
    // The dark and reference frames are the current average; {"clear": true} forgets one.
    for (const std::string which : {"dark", "reference"}) {
      server_.post("/api/" + which, [this, which](const web::Request &req) {
        const json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return web::error_reply(400, "the body is not a JSON object");
        {
          std::lock_guard<std::mutex> lock(m_);
          auto &slot = which == "dark" ? dark_ : reference_;
          if (j.value("clear", false)) {
            slot.reset();
          } else {
            if (frames_.empty()) return web::error_reply(409, "no frame captured yet");
            slot = average(frames_, average_n_);
          }
        }
        publish_frame();
        std::lock_guard<std::mutex> lock(m_);
        return web::Reply{200, "application/json", state_locked().dump(), ""};
      });
    }
    server_.get("/api/export.csv", [this](const web::Request &req) {
      std::string error;
      const std::string which = req.param("frame", "current");
      const auto c = export_capture(which, error);
      if (!c) return web::error_reply(409, error);
      return web::Reply{200, "text/csv; charset=utf-8", format_csv({*c}), "linecam-" + which + ".csv"};
    });
    server_.get("/api/export.png", [this](const web::Request &req) {
      std::string error;
      const std::string which = req.param("frame", "current");
      const auto c = export_capture(which, error);
      if (!c) return web::error_reply(409, error);
      // The capture tool's own plot, through a private temporary directory.
      std::string dir = (std::filesystem::temp_directory_path() / "linecam-grab.XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) return web::error_reply(500, "cannot make a temporary directory");
      const std::string path = dir + "/plot.png";
      web::Reply r;
      if (write_profile_png(path, {*c}, error)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        r = web::Reply{200, "image/png", ss.str(), "linecam-" + which + ".png"};
      } else {
        r = web::error_reply(500, error);
      }
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return r;
    });
  }

  ServeOptions o_;
  const std::atomic<bool> *stop_;
  web::Server server_;
  std::thread worker_;

  std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false, woken_ = false;
  // Settings and results, under m_.
  double rate_hz_;
  int average_n_ = 1;
  bool paused_ = false;
  std::deque<Frame> frames_;
  std::chrono::system_clock::time_point last_time_{}, since_ = std::chrono::system_clock::now();
  std::optional<Profile> dark_, reference_;
  std::uint64_t captured_ = 0, rejected_ = 0, timeouts_ = 0, opens_ = 0;
  std::string device_state_ = "connecting", device_message_ = "opening " + o_.port;

  // The capture thread's own.
  std::unique_ptr<SerialPort> port_;
  std::string buf_;
  bool prompted_ = false;
  Clock::time_point last_capture_ = Clock::now();
};

}  // namespace

int serve(const ServeOptions &o, std::ostream &out, std::ostream &err, const std::atomic<bool> *stop) {
  Viewer v(o, stop);
  try {
    v.start();
  } catch (const std::exception &e) {
    err << "linecam-grab: --serve: " << e.what() << '\n';
    return kExitDevice;
  }
  out << v.url() << std::endl;
  err << "linecam-grab: serving " << o.port << " at " << v.url() << " (Ctrl-C ends)" << std::endl;
  if (const std::string w = web::exposure_warning(o.endpoint); !w.empty()) err << "linecam-grab: " << w << std::endl;
  while (stop == nullptr || !stop->load()) std::this_thread::sleep_for(milliseconds(100));
  return kExitInterrupted;
}

}  // namespace linecam::grab
