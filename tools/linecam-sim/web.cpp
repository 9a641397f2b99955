/*
 * Lets browser requests act on a simulation that another thread runs. A POST handler checks its
 * input, wraps the action in a closure and blocks in command(); the run loop calls pace(), which
 * runs the queued closures, publishes the new state and then releases the waiting handlers.
 * slice_end() chooses how much simulated time comes next, and pace() sleeps while the simulation
 * is ahead of the wall clock. publish() copies the board's state under m_ for the GET handlers and
 * pushes events to open pages. Pacing, scene and serial buffers have no lock, so once the server
 * runs they belong to the loop thread.
 */
#include "tools/linecam-sim/web.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tools/linecam-sim/images.h"

namespace linecam {
namespace {

using json = nlohmann::json;
constexpr auto kPublishEvery = std::chrono::milliseconds(50);
constexpr std::size_t kConsoleBacklog = 16 * 1024;  // what a newly opened page shows
// How long a handler blocks for its command. The loop's waits in pace() are capped at 20 ms and
// end early when a command arrives, so this runs out only when a slice or the loop itself is held
// up.
constexpr auto kCommandWait = std::chrono::seconds(3);

// Serial bytes as JSON text: each byte one code point (Latin-1), so that nothing the
// device sends is lost or rejected as bad UTF-8.
std::string latin1_to_utf8(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The element type must be unsigned: a negative plain char would pass the test below 0x80 and go
  // out as a raw byte. Example: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The panel as 16 rows of 24 hex digits (96 pixels, most significant bit leftmost).
json panel_json(const sim::OledPanel::Image &img, bool on) {
  json rows = json::array();
  for (const auto &row : img) {
    std::string hex;
    for (std::size_t x = 0; x < row.size(); x += 4) {
      // Four pixels make one digit, so the row width must be a multiple of 4 or x + 3 would read
      // past its end. Pixels 1, 0, 1, 1 give 8 + 2 + 1 = 11, the digit b.
      const int nibble = (row[x] << 3) | (row[x + 1] << 2) | (row[x + 2] << 1) | (row[x + 3] ? 1 : 0);
      hex.push_back("0123456789abcdef"[nibble]);
    }
    rows.push_back(hex);
  }
  return {{"on", on}, {"width", sim::OledPanel::kWidth}, {"height", sim::OledPanel::kHeight}, {"rows", rows}};
}

const char *pacing_name(WebFront::Pacing p) {
  switch (p) {
    case WebFront::Pacing::kRealtime: return "realtime";
    case WebFront::Pacing::kFactor: return "factor";
    case WebFront::Pacing::kMax: return "max";
    case WebFront::Pacing::kPaused: return "paused";
  }
  return "?";
}

json parse_body(const web::Request &req) {
  // With exceptions off, malformed text yields a discarded value, so bad syntax and a non-object
  // such as [1] end in the same invalid_argument, which the route handlers let through to their
  // caller.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("the body is not a JSON object");
  return j;
}

}  // namespace

WebFront::WebFront(Runner &runner, const web::Endpoint &ep, const Options &o)
    : runner_(runner), board_(runner.board()), o_(o), server_(ep, "/sim.html") {
  switch (o.speed) {
    case Options::Speed::kMax: pacing_ = Pacing::kMax; break;
    case Options::Speed::kRealtime: pacing_ = Pacing::kRealtime; break;
    case Options::Speed::kFactor:
      pacing_ = Pacing::kFactor;
      factor_ = o.factor;
      break;
  }
  if (o.frame) scene_ = "frame";
  else scene_ = o.light.label;
  board_.uart(0).add_tx_listener([this](std::uint8_t byte, sim::Time) { serial_.push_back(static_cast<char>(byte)); });
  // Filled before any handler can run: a GET ahead of the first publish() would otherwise get an
  // empty body.
  state_ = state_json();
  routes();
}

WebFront::~WebFront() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    // Handlers blocked in command() are released before the server is stopped, so they need not
    // sit out their timeout. stopping_ is set under the same lock, so nothing joins the queue
    // after the clear; the commands still in it are dropped without running.
    for (auto &q : queue_) q.second->set_value();
    queue_.clear();
  }
  cv_.notify_all();
  server_.stop();
}

void WebFront::start() {
  server_.start();
  wall0_ = Clock::now();
  sim0_ = board_.now();
}

// The closures given to command() capture request data by value: a handler that times out returns
// while its closure is still queued, and a reference to its locals would then dangle.
void WebFront::routes() {
  server_.get("/api/state", [this](const web::Request &) {
    std::lock_guard<std::mutex> lock(m_);
    return web::Reply{200, "application/json", state_, ""};
  });
  server_.get("/api/frame", [this](const web::Request &) {
    std::lock_guard<std::mutex> lock(m_);
    return web::Reply{200, "application/json", json{{"values", frame_}}.dump(), ""};
  });
  server_.get("/api/panel.png", [this](const web::Request &req) {
    const std::string text = req.param("scale", "4");
    int scale = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scale);
    // Comparing end with the end of the text rejects trailing characters such as "4x"; ec covers
    // empty text and numbers too large for an int.
    if (ec != std::errc() || end != text.data() + text.size() || scale < 1 || scale > 16) {
      return web::error_reply(400, "scale: an integer 1..16");
    }
    sim::OledPanel::Image img;
    {
      std::lock_guard<std::mutex> lock(m_);
      img = panel_;
    }
    // The PNG is made from the copy, after the lock is released, so that encoding does not hold up
    // the loop's publish().
    return web::Reply{200, "image/png", panel_png(img, scale), ""};
  });
  server_.post("/api/serial", [this](const web::Request &req) {
    std::string bytes = req.body;
    return command([this, bytes] { board_.uart(0).type(bytes); });
  });
  server_.post("/api/knob", [this](const web::Request &req) {
    const json j = parse_body(req);
    // contains() has to come first, because operator[] on a const object requires the key to
    // exist. The range is checked as long, before the narrowing to 16 bits could wrap 65536 to 0.
    if (!j.contains("value") || !j["value"].is_number_integer() || j["value"].get<long>() < 0 ||
        j["value"].get<long>() > 1023) {
      return web::error_reply(400, "value: an integer 0..1023");
    }
    const auto v = j["value"].get<std::uint16_t>();
    return command([this, v] { board_.set_knob(v); });
  });
  server_.post("/api/press", [this](const web::Request &) {
    return command([this] { runner_.press_button(board_.now()); });
  });
  server_.post("/api/button", [this](const web::Request &req) {
    const json j = parse_body(req);
    if (!j.contains("pressed") || !j["pressed"].is_boolean()) return web::error_reply(400, "pressed: true or false");
    const bool down = j["pressed"].get<bool>();
    return command([this, down] { board_.set_button(down); });
  });
  server_.post("/api/reset", [this](const web::Request &) { return command([this] { runner_.reset_board(); }); });
  server_.post("/api/pacing", [this](const web::Request &req) {
    const json j = parse_body(req);
    const std::string mode = j.value("mode", "");
    double f = 1;
    Pacing p;
    if (mode == "realtime") {
      p = Pacing::kRealtime;
    } else if (mode == "max") {
      p = Pacing::kMax;
    } else if (mode == "paused") {
      p = Pacing::kPaused;
    } else if (mode == "factor" && j.contains("factor") && j["factor"].is_number()) {
      p = Pacing::kFactor;
      f = j["factor"].get<double>();
      // pace() divides by the factor, so zero must not get through. The other modes pass on f = 1,
      // which resets a factor chosen earlier.
      if (!(f >= 0.01 && f <= 1000)) return web::error_reply(400, "factor: 0.01..1000");
    } else {
      return web::error_reply(400, "mode: realtime, max, paused, or factor with a factor");
    }
    return command([this, p, f] { set_pacing(p, f); });
  });
  server_.post("/api/step", [this](const web::Request &) {
    return command([this] {
      set_pacing(Pacing::kPaused, factor_);
      // Set after set_pacing(), which clears it. The pacing stays paused underneath, so the
      // simulation stands still again once the step is over.
      stepping_ = true;
      step_frames_ = board_.sensor().frames();
      step_conversions_ = board_.sensor().conversions();
    });
  });
  server_.post("/api/scene", [this](const web::Request &req) {
    const json j = parse_body(req);
    const std::string name = j.value("name", "");
    Light light;
    try {
      light = parse_light(name);  // as --scene: a built-in name, or a moving scene with parameters
    } catch (const BadValue &e) {
      return web::error_reply(400, e.what());
    }
    return command([this, light, name] {
      runner_.set_light(light);
      scene_ = name;
    });
  });
}

web::Reply WebFront::command(Command c) {
  // The promise is shared because either side may let go first: the handler on a timeout, or the
  // loop after fulfilling it.
  auto done = std::make_shared<std::promise<void>>();
  auto applied = done->get_future();
  {
    std::lock_guard<std::mutex> lock(m_);
    if (stopping_) return web::error_reply(503, "the simulation is ending");
    queue_.emplace_back(std::move(c), done);
  }
  cv_.notify_all();
  // A timeout does not withdraw the command: it stays queued and may still be applied after the
  // 503 reply.
  if (applied.wait_for(kCommandWait) != std::future_status::ready) {
    return web::error_reply(503, "the simulation did not take the command in time");
  }
  std::lock_guard<std::mutex> lock(m_);
  return web::Reply{200, "application/json", state_, ""};
}

void WebFront::apply_commands() {
  std::vector<std::pair<Command, std::shared_ptr<std::promise<void>>>> q;
  {
    std::lock_guard<std::mutex> lock(m_);
    // The queue is taken over in one swap, and the commands run without m_. publish() locks m_
    // itself, so calling it with the mutex held would deadlock.
    q.swap(queue_);
  }
  if (q.empty()) return;
  for (auto &c : q) c.first();
  publish();  // before the replies go out: they carry the state after the commands
  for (auto &c : q) c.second->set_value();
}

void WebFront::set_pacing(Pacing p, double factor) {
  stepping_ = false;
  pacing_ = p;
  if (p == Pacing::kRealtime) factor = 1;
  factor_ = factor;
  // A new pace is measured from this moment. With the old anchor, 100 simulated seconds run in 1 s
  // at full speed would make a switch to real time wait 99 s for the wall clock.
  wall0_ = Clock::now();
  sim0_ = board_.now();
}

sim::Time WebFront::slice_end(sim::Time now) {
  // Tested before the pacing, which is paused during a step and would give an empty slice. The
  // short slice lets the step end within about 100 us of the condition pace() looks for.
  if (stepping_) return now + 100 * sim::kMicrosecond;
  switch (pacing_) {
    case Pacing::kPaused: return now;
    case Pacing::kMax: return now + 50 * sim::kMillisecond;  // about 0.1 ms of wall time
    case Pacing::kRealtime:
    case Pacing::kFactor: break;
  }
  // About 20 ms of wall time per slice, within limits: factor 1 gives 20 ms simulated, 0.01 gives
  // 200 us, and 10 would give 200 ms but is held to 100 ms.
  const auto t = static_cast<sim::Time>(factor_ * 20.0 * static_cast<double>(sim::kMillisecond));
  return now + std::clamp<sim::Time>(t, 10 * sim::kMicrosecond, 100 * sim::kMillisecond);
}

void WebFront::pace(Runner &r) {
  apply_commands();
  r.poll_input();
  if (stepping_) {
    // One readout: its start pulse, then the 128 conversions of its pixels.
    const auto &s = board_.sensor();
    if (s.frames() > step_frames_) {
      if (s.conversions() - step_conversions_ >= 128 || s.clocks_in_frame() >= sim::LineSensor::kClocks) {
        stepping_ = false;
        publish();
      }
    } else {
      // Until the start pulse comes, the baseline follows the counter, so conversions seen before
      // it do not count towards the 128.
      step_conversions_ = s.conversions();
    }
  }
  // Done before any waiting, so a paused simulation goes on publishing too.
  if (Clock::now() - last_publish_ >= kPublishEvery) publish();

  auto wait_until = [this](Clock::time_point t) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_until(lock, t, [this] { return !queue_.empty() || stopping_; });
  };
  const auto now = Clock::now();
  if (stepping_ || pacing_ == Pacing::kMax) return;
  if (pacing_ == Pacing::kPaused) {
    wait_until(now + std::chrono::milliseconds(20));
    return;
  }
  // Reckoned from the anchor and not from slice to slice, so that errors in sleeping do not add
  // up. At factor 2, 10 simulated seconds after the anchor are due 5 s after wall0_.
  const auto sim_elapsed = std::chrono::duration<double>(sim::seconds(board_.now() - sim0_) / factor_);
  const auto target = wall0_ + std::chrono::duration_cast<Clock::duration>(sim_elapsed);
  if (now >= target) {
    // Smaller delays are made good by skipping waits; a larger one is written off, or the
    // simulation would race until it had caught up.
    if (now - target > std::chrono::milliseconds(250)) {  // far behind: carry on from here
      wall0_ = now;
      sim0_ = board_.now();
    }
    return;
  }
  wait_until(std::min(target, now + std::chrono::milliseconds(20)));
}

std::string WebFront::state_json() const {
  const auto &s = board_.sensor();
  json j = {
      {"simulated_s", sim::seconds(board_.now())},
      {"knob", board_.knob()},
      {"panel_on", board_.panel().on()},
      {"readout_interval_us", static_cast<double>(s.last_exposure()) / static_cast<double>(sim::kMicrosecond)},
      {"readouts", s.frames()},
      {"variant", o_.variant == sim::SysCtl::Panel::kRit ? "rit" : "osram"},
      {"core", sim::core_name(o_.core)},
      {"button_pressed", board_.button_pressed()},
      {"pacing", pacing_name(pacing_)},
      {"factor", factor_},
      {"stepping", stepping_},
      {"real_time_factor", rtf_},
      {"scene", scene_},
      {"scenes", builtin_scene_names()},
      {"serial_bytes", runner_.serial_bytes()},
      {"violations", board_.violations().count()},
      {"stopped", board_.stop().stopped ? json(board_.stop().handler) : json(nullptr)},
  };
  return j.dump();
}

void WebFront::publish() {
  const auto wall = Clock::now();
  last_publish_ = wall;
  rate_samples_.emplace_back(wall, board_.now());
  // At least two samples stay, however old, so a rate can still be formed after a long gap. 3
  // simulated seconds over 1.5 s of wall time give 2.0; spans up to 0.2 s are too short to divide
  // by and keep the previous figure.
  while (rate_samples_.size() > 2 && wall - rate_samples_.front().first > std::chrono::milliseconds(1500))
    rate_samples_.erase(rate_samples_.begin());
  if (rate_samples_.size() >= 2) {
    const double dw = std::chrono::duration<double>(rate_samples_.back().first - rate_samples_.front().first).count();
    const double ds = sim::seconds(rate_samples_.back().second - rate_samples_.front().second);
    rtf_ = dw > 0.2 ? ds / dw : rtf_;
  }
  web::EventHub &ev = server_.events();
  // Built after rtf_ is updated, so it carries the new rate, and before m_ is taken, so that
  // handlers wait only for the copies.
  const std::string state = state_json();
  const auto img = board_.panel().image();
  const bool on = board_.panel().on();
  const std::uint64_t frames = board_.sensor().frames();
  const auto &frame = board_.sensor().last_frame();
  {
    std::lock_guard<std::mutex> lock(m_);
    state_ = state;
    panel_ = img;
    std::copy(frame.begin(), frame.end(), frame_.begin());
  }
  ev.publish("state", state, true);
  // The optional is empty at first, so even a blank panel is sent once; frames_published_ starts
  // at its largest value to the same end.
  if (!published_panel_ || img != *published_panel_ || on != panel_on_published_) {
    published_panel_ = img;
    panel_on_published_ = on;
    ev.publish("panel", panel_json(img, on).dump(), true);
  }
  if (frames != frames_published_) {
    frames_published_ = frames;
    ev.publish("frame", json{{"readout", frames}, {"values", frame}}.dump(), true);
  }
  if (!serial_.empty()) {
    console_ += serial_;
    // Cut while still raw bytes, before the conversion to UTF-8, so the cut cannot split a
    // character.
    if (console_.size() > kConsoleBacklog) console_.erase(0, console_.size() - kConsoleBacklog);
    ev.publish_stream("serial", json(latin1_to_utf8(serial_)).dump(), "console", json(latin1_to_utf8(console_)).dump());
    serial_.clear();
  }
}

}  // namespace linecam
