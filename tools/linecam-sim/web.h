// linecam-sim --web: the simulated board live in a browser. The run loop stays the only
// thread that touches the board: HTTP handlers queue commands that the loop applies between
// slices (and wait for them, so a script reads its own writes), and read snapshots that the
// loop publishes under a mutex. Pages get the same snapshots pushed as server-sent events.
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

#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/lib/web/server.h"

namespace linecam {

class WebFront : public RunDriver {
 public:
  enum class Pacing { kRealtime, kFactor, kMax, kPaused };

  // Registers the routes and the serial listener; start() opens the port.
  WebFront(Runner &runner, const web::Endpoint &ep, const Options &o);
  ~WebFront() override;
  WebFront(const WebFront &) = delete;
  WebFront &operator=(const WebFront &) = delete;

  void start();  // throws std::runtime_error (port in use, ...)
  std::string url() const { return server_.url(); }

  sim::Time slice_end(sim::Time now) override;
  void pace(Runner &r) override;

 private:
  using Command = std::function<void()>;
  web::Reply command(Command c);  // queued for the loop; the reply is the state after it
  void apply_commands();
  void publish();
  void set_pacing(Pacing p, double factor);
  std::string state_json() const;  // loop thread
  void routes();

  Runner &runner_;
  sim::Board &board_;
  Options o_;
  web::Server server_;

  // Shared with the handlers, under m_.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<Command, std::shared_ptr<std::promise<void>>>> queue_;
  std::string state_;
  sim::OledPanel::Image panel_{};
  std::array<std::uint16_t, 128> frame_{};
  bool stopping_ = false;

  // The loop's own.
  using Clock = std::chrono::steady_clock;
  Pacing pacing_ = Pacing::kRealtime;
  double factor_ = 1.0;
  Clock::time_point wall0_;
  sim::Time sim0_ = 0;
  bool stepping_ = false;
  std::uint64_t step_frames_ = 0, step_conversions_ = 0;
  Clock::time_point last_publish_;
  std::string serial_, console_;
  std::uint64_t frames_published_ = ~0ull;
  std::optional<sim::OledPanel::Image> published_panel_;
  bool panel_on_published_ = false;
  // Real-time factor over the last second or so: (wall, simulated) samples.
  std::vector<std::pair<Clock::time_point, sim::Time>> rate_samples_;
  double rtf_ = 0;
  std::string scene_ = "spot";
};

}  // namespace linecam
