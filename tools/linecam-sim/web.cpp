/*
 * Joins HTTP handlers on server threads to the loop that advances the simulated board. A handler
 * that changes something wraps the work in a job, queues it under m_ and blocks on a future;
 * between_slices swaps the queue out, runs the jobs, publishes a snapshot and then fulfils the
 * promises. Reads of state, frame and panel need no job: they answer from copies that publish
 * replaces under the same mutex, and publish also pushes events to open pages. A single step is a
 * small state machine laid over the pacer, begun by a job and ended between slices.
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
// Limits routine snapshots to about 20 a second; applied commands and the end of a step publish at
// once.
constexpr auto kPublishEvery = std::chrono::milliseconds(50);
constexpr std::size_t kConsoleBacklog = 16 * 1024;  // what a newly opened page shows
constexpr auto kCommandWait = std::chrono::seconds(3);
// The longest a single step runs: ten of the firmware's longest readout interval (100 ms).
constexpr sim::Time kLongestStep = 1 * sim::kSecond;

// Serial bytes as JSON text: each byte one code point (Latin-1), so that nothing the
// device sends is lost or rejected as bad UTF-8.
std::string latin1_to_utf8(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The loop variable is unsigned because a plain char may be signed, and 0xE9 would then be
  // negative and pass the test for one-byte codes.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two-byte form: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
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
      // Pixels 1, 0, 1, 1 give 8 + 0 + 2 + 1 = 11, the digit b. The group reads four pixels at
      // once, so the row width must be a multiple of 4.
      const int nibble = (row[x] << 3) | (row[x + 1] << 2) | (row[x + 2] << 1) | (row[x + 3] ? 1 : 0);
      hex.push_back("0123456789abcdef"[nibble]);
    }
    rows.push_back(hex);
  }
  return {{"on", on}, {"width", sim::OledPanel::kWidth}, {"height", sim::OledPanel::kHeight}, {"rows", rows}};
}

// The strings match the modes that /api/pacing accepts, so a page can send back what it read from
// the state.
const char *pacing_name(Pacer::Mode p) {
  switch (p) {
    case Pacer::Mode::kRealtime: return "realtime";
    case Pacer::Mode::kFactor: return "factor";
    case Pacer::Mode::kMax: return "max";
    case Pacer::Mode::kPaused: return "paused";
  }
  return "?";
}

json parse_body(const web::Request &req) {
  // With exceptions turned off, bad text comes back as a discarded value. The object test matters
  // to the callers, since value() throws on any other JSON type.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("the body is not a JSON object");
  return j;
}

}  // namespace

WebFront::WebFront(Runner &runner, const web::Endpoint &ep, const Options &o)
    : runner_(runner), board_(runner.board()), o_(o), server_(ep, "/sim.html") {
  // serial_ needs no lock: the board transmits while the loop runs it, and publish empties the
  // buffer on that same thread.
  board_.uart(0).add_tx_listener([this](std::uint8_t byte, sim::Time) { serial_.push_back(static_cast<char>(byte)); });
  logic_ = std::make_unique<WebLogic>(board_, runner_.recorders(), 0x3D, runner_.i2c_front());
  // Filled before the routes exist, so that a request arriving ahead of the first publish still
  // gets valid JSON.
  state_ = state_json();
  routes();
  logic_->routes(server_);
}

WebFront::~WebFront() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Set under the lock that queue() holds while it tests the flag, so no job can slip in after
    // the queue is drained.
    stopping_ = true;
    // Wakes each blocked handler with an answer now, rather than leaving it to sit out
    // kCommandWait.
    for (auto &q : queue_) q.second->set_value({503, "the simulation is ending"});
    queue_.clear();
  }
  cv_.notify_all();
  // Called without m_, which handlers still in flight may need to finish, and before the members
  // are destroyed: logic_ is declared last and so goes first, while the routes still refer to it.
  server_.stop();
}

void WebFront::start() { server_.start(); }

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
    // The end pointer must reach the end of the text: "4x" parses as 4 but stops at the x and is
    // refused, and an empty value fails in from_chars.
    if (ec != std::errc() || end != text.data() + text.size() || scale < 1 || scale > 16) {
      return web::error_reply(400, "scale: an integer 1..16");
    }
    // Copied under the lock and encoded outside it, so that making the PNG does not hold up the
    // loop's next publish.
    sim::OledPanel::Image img;
    {
      std::lock_guard<std::mutex> lock(m_);
      img = panel_;
    }
    return web::Reply{200, "image/png", panel_png(img, scale), ""};
  });
  // The board's routes: each request is one command of the vocabulary, with its reasons.
  server_.post("/api/command", [this](const web::Request &req) {
    Command c;
    try {
      // Parsed on the handler's thread, so malformed text is answered without waiting for the
      // loop.
      c = parse_command(req.body, CommandSet::kPage);
    } catch (const CommandError &e) {
      return web::error_reply(400, e.what());
    }
    return run(c, true);
  });
  server_.post("/api/serial", [this](const web::Request &req) {
    try {
      return run(Command::type(req.body));
    } catch (const CommandError &e) {
      return web::error_reply(400, std::string("body: ") + e.what());
    }
  });
  server_.post("/api/knob", [this](const web::Request &req) {
    const json j = parse_body(req);
    // contains comes first because operator[] on a const object is undefined for a missing key. A
    // value written 512.0 is refused too, as the parser stores it as a float.
    if (!j.contains("value") || !j["value"].is_number_integer()) return web::error_reply(400, "value: an integer 0..1023");
    try {
      return run(Command::knob_to(j["value"].get<long long>()));
    } catch (const CommandError &e) {
      return web::error_reply(400, std::string("value: ") + e.what());
    }
  });
  server_.post("/api/press", [this](const web::Request &) { return run(Command::press()); });
  server_.post("/api/button", [this](const web::Request &req) {
    const json j = parse_body(req);
    if (!j.contains("pressed") || !j["pressed"].is_boolean()) return web::error_reply(400, "pressed: true or false");
    return run(Command::button(j["pressed"].get<bool>()));
  });
  server_.post("/api/reset", [this](const web::Request &) { return run(Command::simple(Command::Kind::kReset)); });
  server_.post("/api/scene", [this](const web::Request &req) {
    const json j = parse_body(req);
    try {
      return run(Command::scene(j.value("name", "")));  // as --scene: a built-in name, or a moving scene with parameters
    } catch (const CommandError &e) {
      return web::error_reply(400, e.what());
    }
  });
  server_.post("/api/pacing", [this](const web::Request &req) {
    const json j = parse_body(req);
    const std::string mode = j.value("mode", "");
    // Stays 1 for realtime, max and paused; only the factor mode replaces it.
    double f = 1;
    Pacer::Mode p;
    if (mode == "realtime") {
      p = Pacer::Mode::kRealtime;
    } else if (mode == "max") {
      p = Pacer::Mode::kMax;
    } else if (mode == "paused") {
      p = Pacer::Mode::kPaused;
    } else if (mode == "factor" && j.contains("factor") && j["factor"].is_number()) {
      p = Pacer::Mode::kFactor;
      f = j["factor"].get<double>();
      if (!(f >= 0.01 && f <= 1000)) return web::error_reply(400, "factor: 0.01..1000");
    } else {
      return web::error_reply(400, "mode: realtime, max, paused, or factor with a factor");
    }
    // Done as a job because the loop reads the pacer in slice_end.
    return queue([this, p, f] {
      set_pacing(p, f);
      return std::string();
    });
  });
  server_.post("/api/step", [this](const web::Request &) {
    return queue([this] {
      // At full speed, in short slices, until one readout is done; then paused.
      set_pacing(Pacer::Mode::kMax, runner_.pacer().factor());
      // Must follow set_pacing, which clears this flag; the other way round the step would never
      // start.
      stepping_ = true;
      step_began_ = board_.now();
      step_frames_ = board_.sensor().frames();
      step_conversions_ = board_.sensor().conversions();
      return std::string();
    });
  });
}

web::Reply WebFront::run(const Command &c, bool with_reply) {
  if (c.kind == Command::Kind::kType) {
    // Typed bytes wait for the line (11,520 bytes/s) in the pty's bounded backlog: a text that
    // does not fit is refused whole, never cut, so the page can send it again.
    if (c.text.size() > Runner::kTypedBacklog) {
      return web::error_reply(413, std::to_string(c.text.size()) + " bytes typed at once; at most " +
                                       std::to_string(Runner::kTypedBacklog) + " at a time");
    }
    return queue(
        [this, c] {
          // Measured inside the job: the count falls as simulated time passes, and on the loop
          // nothing can run between this check and execute.
          const std::size_t held = board_.uart(0).typing();
          if (held + c.text.size() > Runner::kTypedBacklog) {
            throw Refused{429, std::to_string(held) + " typed bytes still wait for the line, " +
                                   std::to_string(c.text.size()) + " more do not fit the " +
                                   std::to_string(Runner::kTypedBacklog) + "-byte backlog; send them again when " +
                                   "these are through (115200 baud: 11,520 bytes/s of simulated time)"};
          }
          return runner_.execute(c);
        },
        with_reply);
  }
  // The command is captured by value, since the job can outlive the handler's call when the wait
  // below runs out.
  return queue([this, c] { return runner_.execute(c); }, with_reply);
}

web::Reply WebFront::queue(Job job, bool with_reply) {
  // Shared between the queue and this call, so the loop can still fulfil the promise after a
  // handler has given up.
  auto done = std::make_shared<std::promise<Done>>();
  auto applied = done->get_future();
  {
    std::lock_guard<std::mutex> lock(m_);
    if (stopping_) return web::error_reply(503, "the simulation is ending");
    queue_.emplace_back(std::move(job), done);
  }
  cv_.notify_all();
  // Giving up does not withdraw the job: it stays queued and is carried out when the loop next
  // takes the queue.
  if (applied.wait_for(kCommandWait) != std::future_status::ready) {
    return web::error_reply(503, "the simulation did not take the command in time");
  }
  const Done d = applied.get();
  if (d.status != 200) return web::error_reply(d.status, d.text);
  // publish ran before the promise was fulfilled, so state_ is at least as new as this command; a
  // later publish may already have replaced it.
  std::lock_guard<std::mutex> lock(m_);
  if (!with_reply) return web::Reply{200, "application/json", state_, ""};
  return web::Reply{200, "application/json", json{{"reply", d.text}, {"state", json::parse(state_)}}.dump(), ""};
}

void WebFront::apply_commands() {
  std::vector<std::pair<Job, std::shared_ptr<std::promise<Done>>>> q;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Taking the whole queue lets the jobs run without m_, which publish locks itself and which is
    // not recursive. Jobs that arrive meanwhile wait for the next pass.
    q.swap(queue_);
  }
  if (q.empty()) return;
  // Results are held back until the whole batch has run, so with two commands in one batch both
  // replies carry the state after the second.
  std::vector<Done> results(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    try {
      results[i].text = q[i].first();
    } catch (const CommandError &e) {
      results[i] = {400, e.what()};
    } catch (const Refused &r) {
      results[i] = {r.status, r.why};
    }
  }
  publish();  // before the replies go out: they carry the state after the commands
  for (std::size_t i = 0; i < q.size(); ++i) q[i].second->set_value(results[i]);
}

void WebFront::set_pacing(Pacer::Mode mode, double factor) {
  // Any new pacing therefore cancels a step in progress.
  stepping_ = false;
  runner_.pacer().set(mode, factor, board_.now());
}

sim::Time WebFront::slice_end(sim::Time now) {
  // Tested before the mode, because a step runs with the pacer at kMax: a 50 ms slice at a 1 ms
  // readout interval would run past some 50 readouts.
  if (stepping_) return now + 100 * sim::kMicrosecond;
  const Pacer &p = runner_.pacer();
  switch (p.mode()) {
    // An empty slice: simulated time stands still while commands are still taken.
    case Pacer::Mode::kPaused: return now;
    case Pacer::Mode::kMax: return now + 50 * sim::kMillisecond;  // about 0.1 ms of wall time
    case Pacer::Mode::kRealtime:
    case Pacer::Mode::kFactor: break;
  }
  return now + p.slice();
}

void WebFront::between_slices(Runner &) {
  apply_commands();
  if (stepping_) {
    // One readout: its start pulse, then the 128 conversions of its pixels.
    const auto &s = board_.sensor();
    if (s.frames() > step_frames_) {
      // If the baseline stood at 1280 conversions, the readout is done at 1408. The clock count
      // ends it as well when fewer conversions were made.
      if (s.conversions() - step_conversions_ >= 128 || s.clocks_in_frame() >= sim::LineSensor::kClocks) {
        set_pacing(Pacer::Mode::kPaused, runner_.pacer().factor());
        publish();
      }
    } else {
      // Until a new start pulse is seen the baseline follows the count, so conversions made before
      // the readout are not credited to it.
      step_conversions_ = s.conversions();
    }
    // A board that reads nothing out (an image without the camera's firmware, a processor
    // stopped in a handler) ends its step too: after ten of the longest readout intervals.
    if (stepping_ && board_.now() - step_began_ >= kLongestStep) {
      set_pacing(Pacer::Mode::kPaused, runner_.pacer().factor());
      runner_.message("the single step ran " + short_time(kLongestStep) + " of simulated time without a readout; paused");
      publish();
    }
  }
  // A publish earlier in this pass has reset last_publish_, so the same state is not sent twice.
  if (Clock::now() - last_publish_ >= kPublishEvery) publish();
}

void WebFront::wait(Pacer::Clock::duration d) {
  std::unique_lock<std::mutex> lock(m_);
  // The predicate is checked before sleeping, so a job queued just before the call is not missed,
  // and a command cuts a paused wait short.
  cv_.wait_for(lock, d, [this] { return !queue_.empty() || stopping_; });
}

// During a step the pacer is at kMax, yet "pacing" says paused; "stepping" tells the two apart.
// "stopped" is null while the processor runs.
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
      {"pacing", stepping_ ? "paused" : pacing_name(runner_.pacer().mode())},
      {"factor", runner_.pacer().factor()},
      {"stepping", stepping_},
      {"real_time_factor", rtf_},
      {"scene", o_.frame && runner_.light_label().empty() ? std::string("frame") : runner_.light_label()},
      {"scenes", builtin_scene_names()},
      {"serial_bytes", runner_.serial_bytes()},
      {"violations", board_.violations().count()},
      {"stopped", board_.stop().stopped ? json(board_.stop().handler) : json(nullptr)},
      {"exposure_text", firmware_exposure_text(board_)},
      // "halted at 0x... (function)" while a debugger holds the board (--gdb), else "".
      {"halted", runner_.debug_status()},
  };
  return j.dump();
}

void WebFront::publish() {
  const auto wall = Clock::now();
  last_publish_ = wall;
  rate_samples_.emplace_back(wall, board_.now());
  // Drops samples older than 1.5 s but keeps two, so a rate can still be formed after a long gap.
  while (rate_samples_.size() > 2 && wall - rate_samples_.front().first > std::chrono::milliseconds(1500))
    rate_samples_.erase(rate_samples_.begin());
  if (rate_samples_.size() >= 2) {
    const double dw = std::chrono::duration<double>(rate_samples_.back().first - rate_samples_.front().first).count();
    const double ds = sim::seconds(rate_samples_.back().second - rate_samples_.front().second);
    // 3.0 simulated seconds over 1.5 s of wall time give 2.0. Spans up to 0.2 s keep the old
    // figure, because closely spaced publishes would make it jump.
    rtf_ = dw > 0.2 ? ds / dw : rtf_;
  }
  logic_->advance(board_.now());
  web::EventHub &ev = server_.events();
  const std::string state = state_json();
  const auto img = board_.panel().image();
  const bool on = board_.panel().on();
  const std::uint64_t frames = board_.sensor().frames();
  const auto &frame = board_.sensor().last_frame();
  {
    // The snapshot is gathered before locking, so handlers wait only for the copies.
    std::lock_guard<std::mutex> lock(m_);
    state_ = state;
    panel_ = img;
    std::copy(frame.begin(), frame.end(), frame_.begin());
  }
  ev.publish("state", state, true);
  // Sent on a change only; the empty optional makes the first publish send it.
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
    // 17,000 bytes lose their first 616 to leave 16,384. Cutting raw bytes before the conversion
    // cannot split a UTF-8 pair.
    if (console_.size() > kConsoleBacklog) console_.erase(0, console_.size() - kConsoleBacklog);
    ev.publish_stream("serial", json(latin1_to_utf8(serial_)).dump(), "console", json(latin1_to_utf8(console_)).dump());
    serial_.clear();
  }
}

}  // namespace linecam
