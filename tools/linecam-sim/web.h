// linecam-sim --web: the simulated board live in a browser. The run loop stays the only
// thread that touches the board: HTTP handlers turn each request into the board's command
// (command.h) and queue it for the loop, which carries it out through Runner::execute between
// slices (the handler waits for it, so a script reads its own writes); they read snapshots
// that the loop publishes under a mutex. Pages get the same snapshots pushed as server-sent
// events. The pacing is the runner's (Pacer); the page sets its mode.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/linecam-sim/command.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/web_logic.h"
#include "tools/lib/web/server.h"

namespace linecam {

class WebFront : public RunDriver {
 public:

  // Registers the routes and the serial listener; start() opens the port.
  WebFront(Runner &runner, const web::Endpoint &ep, const Options &o);
  ~WebFront() override;
  WebFront(const WebFront &) = delete;
  WebFront &operator=(const WebFront &) = delete;

  void start();  // throws std::runtime_error (port in use, ...)
  std::string url() const { return server_.url(); }

  sim::Time slice_end(sim::Time now) override;
  void between_slices(Runner &r) override;
  void wait(Pacer::Clock::duration d) override;

 private:
  // Work for the loop: returns what it says back, or throws CommandError.
  using Job = std::function<std::string()>;
  struct Done {
    int status = 200;  // 400: the command could not be done; 429: not now; 503: the run ended first
    std::string text;  // the reply, or the reason it failed
  };
  // What a job throws to refuse with a status of its own.
  struct Refused {
    int status;
    std::string why;
  };
  // Queued for the loop and waited for; the reply is the state after it (with `with_reply`,
  // {"reply": ..., "state": ...}), or 400 with the reason.
  web::Reply queue(Job job, bool with_reply = false);
  web::Reply run(const Command &c, bool with_reply = false);
  void apply_commands();
  void publish();
  void set_pacing(Pacer::Mode mode, double factor);
  std::string state_json() const;  // loop thread
  void routes();

  Runner &runner_;
  sim::Board &board_;
  Options o_;
  web::Server server_;

  // Shared with the handlers, under m_.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<Job, std::shared_ptr<std::promise<Done>>>> queue_;
  std::string state_;
  sim::OledPanel::Image panel_{};
  std::array<std::uint16_t, 128> frame_{};
  bool stopping_ = false;

  // The loop's own.
  using Clock = std::chrono::steady_clock;
  bool stepping_ = false;  // one readout, at full speed; the page shows it paused
  sim::Time step_began_ = 0;
  std::uint64_t step_frames_ = 0, step_conversions_ = 0;
  Clock::time_point last_publish_;
  std::string serial_, console_;
  std::uint64_t frames_published_ = ~0ull;
  std::optional<sim::OledPanel::Image> published_panel_;
  bool panel_on_published_ = false;
  // Real-time factor over the last second or so: (wall, simulated) samples.
  std::vector<std::pair<Clock::time_point, sim::Time>> rate_samples_;
  double rtf_ = 0;
  std::unique_ptr<WebLogic> logic_;  // the logic analyser's recorder and routes
};

}  // namespace linecam
