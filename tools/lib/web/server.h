// The small HTTP server behind both web front ends (linecam-sim --web, linecam-grab --serve):
// where it listens, which requests it refuses, the program's own embedded assets, and a
// server-sent event stream that pushes updates to every open page.
//
// Refusals, checked before any handler runs:
//   - a Host header that is not the bound name or address, `localhost` or a literal loopback
//     address (a DNS-rebinding page reaches the server under its own domain name, which is
//     refused): 421;
//   - a state-changing request (anything but GET/HEAD) whose Origin, or failing that
//     Referer, is not this server, or that the browser marks as cross-site: 403;
//   - a body larger than kMaxBody, announced or chunked: 413; a request line over
//     kMaxRequestLine: 414; headers over kMaxHeaderBytes in all or more than kMaxHeaders: 431;
//   - a request that is not all there within kRequestTimeout, or a connection silent for
//     kIdleTimeout: 408;
//   - any path that is neither an API route nor an embedded asset: 404.
// Connections: at most kMaxConnections open, kMaxPerClient from one address; a new one that
// finds its client or the server at the limit takes the place of the oldest connection still
// sending its request. A slow client therefore holds a socket, never a thread: requests are
// read by the server's own thread, for all connections at once, and only complete requests
// go to the kWorkers workers. At most kMaxStreams event streams hold a worker; beyond that,
// and when every connection is busy, 503. Each reply ends its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <set>
#include <vector>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/lib/web/endpoint.h"

namespace linecam::web {

inline constexpr std::size_t kMaxBody = 16 * 1024;
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;  // request line, headers and trailer
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::size_t kMaxPerClient = 32;
inline constexpr int kMaxStreams = 16;
inline constexpr int kWorkers = kMaxStreams + 8;
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{5};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

// Empty when `ep` is a loopback address; otherwise a warning for standard error that the
// page (and so the board) is open to other machines, without any authentication.
std::string exposure_warning(const Endpoint &ep);

// Whether a request's Host header names this server, bound at `ep` and listening on `port`.
bool host_allowed(const Endpoint &ep, int port, std::string_view host);
// Whether a state-changing request may proceed: `origin` and `referer` are the headers
// ("" when absent), `fetch_site` the Sec-Fetch-Site header.
bool origin_allowed(const Endpoint &ep, int port, std::string_view origin, std::string_view referer,
                    std::string_view fetch_site);

// One embedded file of web/ (generated at build time).
struct Asset {
  std::string_view path;  // "/sim.html"
  std::string_view type;  // "text/html; charset=utf-8"
  std::string_view body;
};
const Asset *find_asset(std::string_view path);

// Events pushed to every page: a bounded log of (name, data) pairs. Snapshot events keep
// only their latest value, which a newly connected page receives first; other events (serial
// output) are delivered in order to the pages connected when they happened.
class EventHub {
 public:
  void publish(const std::string &name, const std::string &data, bool snapshot);
  // A piece of a stream (serial output) for the pages connected now, and at the same time
  // the backlog a page connecting later starts with (as event `backlog_name`).
  void publish_stream(const std::string &name, const std::string &chunk, const std::string &backlog_name,
                      const std::string &backlog);
  // Blocks until there is something after `seq` (or `wait` passes, or close()); appends the
  // events as "event: NAME\ndata: ...\n\n" text to `out` and advances `seq`. A new page
  // starts with seq = 0 and gets the snapshots first. Returns false once closed.
  bool next(std::uint64_t &seq, std::string &out, std::chrono::milliseconds wait);
  void close();

 private:
  struct Event {
    std::uint64_t seq;
    std::string name, data;
  };
  static void append(std::string &out, const std::string &name, const std::string &data);
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 1;  // 0 is a page that has had nothing yet
  std::deque<Event> log_;                        // newest last, bounded
  std::map<std::string, std::string> snapshots_;  // latest of each snapshot event
  bool closed_ = false;
};

// What a route handler gets and returns, without the library's types.
struct Request {
  std::string method, path, body;
  std::multimap<std::string, std::string> params;  // query parameters
  std::string param(const std::string &name, const std::string &fallback = "") const;
};
struct Reply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::string filename;  // set: offered as a download with this name
};
using Handler = std::function<Reply(const Request &)>;

// JSON error body {"error": what}.
Reply error_reply(int status, const std::string &what);

class Server {
 public:
  // `index` is the asset served at "/".
  Server(Endpoint ep, std::string index);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  void get(const std::string &path, Handler h);
  void post(const std::string &path, Handler h);
  EventHub &events() { return events_; }

  // Binds (throws std::runtime_error with the system's reason) and serves on a thread of its
  // own until stop() or destruction.
  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const;

 private:
  struct Connection;
  enum class Step { kMore, kDone, kClose };
  void serve();
  void accept_one();
  Step receive(Connection &c);
  Step parse(Connection &c);
  void respond_error(Connection &c, int status, const std::string &what);
  void work();
  void handle(Connection &c);
  void stream_events(Connection &c);
  void wake();
  std::size_t open_connections(const std::string &peer) const;  // m_ held
  void forget(const std::string &peer);

  Endpoint ep_;
  std::string index_;
  int port_ = 0;
  std::map<std::string, Handler> gets_, posts_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false}, stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::list<std::unique_ptr<Connection>> reading_;  // oldest first; the server's thread only
  std::mutex m_;
  std::condition_variable queue_cv_;
  std::deque<std::unique_ptr<Connection>> queue_;  // complete requests for the workers
  std::set<int> busy_;                              // sockets a worker is answering
  std::map<std::string, std::size_t> per_client_;   // open connections by client address
  std::size_t total_ = 0;
  int streams_ = 0;
  EventHub events_;
};

}  // namespace linecam::web
