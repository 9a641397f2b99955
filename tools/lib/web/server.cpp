#include "tools/lib/web/server.h"

#include "tools/lib/cli.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace linecam::web {
namespace {

constexpr std::size_t kLogLength = 512;  // events kept for pages that are a little behind

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

bool is_ip_literal(const std::string &s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_loopback(const std::string &a) {
  return a == "localhost" || a == "::1" || a.starts_with("127.");
}

bool is_wildcard(const std::string &a) { return a == "0.0.0.0" || a == "::"; }

std::optional<int> parse_port(std::string_view s) {
  int p = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || p < 0 || p > 65535) return std::nullopt;
  return p;
}

// "name:port", "[v6]:port", "name": the name (brackets removed, lower case) and the port
// (80 when absent). nullopt when malformed.
std::optional<std::pair<std::string, int>> split_host(std::string_view h) {
  std::string_view name = h, port;
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    if (h.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
    name = h.substr(0, colon);
    port = h.substr(colon + 1);
  }
  if (name.empty()) return std::nullopt;
  int p = 80;
  if (!port.empty()) {
    const auto pp = parse_port(port);
    if (!pp) return std::nullopt;
    p = *pp;
  }
  return std::pair{lower(name), p};
}

}  // namespace

Endpoint parse_endpoint(const std::string &text) {
  Endpoint ep;
  std::string_view port = text;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    std::string_view addr = std::string_view(text).substr(0, colon);
    port = std::string_view(text).substr(colon + 1);
    if (addr.starts_with("[") && addr.ends_with("]")) {
      addr = addr.substr(1, addr.size() - 2);
    } else if (addr.find(':') != std::string_view::npos) {
      throw BadValue("an IPv6 address needs brackets, as in [::1]:8080");
    }
    if (addr.empty()) throw BadValue("empty address before the port");
    ep.address = std::string(addr);
  }
  const auto p = parse_port(port);
  if (!p) throw BadValue("not [ADDR:]PORT with a port of 0..65535");
  ep.port = *p;
  return ep;
}

std::string exposure_warning(const Endpoint &ep) {
  if (is_loopback(lower(ep.address))) return "";
  return "listening on " + ep.address +
         ": other machines that reach this address can use the page, with no password (the default, "
         "127.0.0.1, is this machine only)";
}

bool host_allowed(const Endpoint &ep, int port, std::string_view host) {
  const auto h = split_host(host);
  if (!h || h->second != port) return false;
  const std::string &name = h->first;
  const std::string bound = lower(ep.address);
  if (name == bound) return true;
  if (is_loopback(bound)) return name == "localhost" || name == "::1" || name.starts_with("127.");
  if (is_wildcard(bound)) {
    // Reached on any of the machine's addresses: an address literal cannot be a rebinding
    // attacker's domain; a name must be this machine's own.
    if (is_ip_literal(name) || name == "localhost") return true;
    char me[256] = {};
    if (::gethostname(me, sizeof me - 1) == 0 && name == lower(me)) return true;
  }
  return false;
}

bool origin_allowed(const Endpoint &ep, int port, std::string_view origin, std::string_view referer,
                    std::string_view fetch_site) {
  if (fetch_site == "cross-site") return false;
  auto same = [&](std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return false;
    url.remove_prefix(kScheme.size());
    const auto slash = url.find('/');
    if (slash != std::string_view::npos) url = url.substr(0, slash);
    return host_allowed(ep, port, url);
  };
  if (!origin.empty()) return same(origin);  // "null" (a sandboxed or file page) fails too
  if (!referer.empty()) return same(referer);
  return true;  // not from a browser page (curl, scripts)
}

// ---- events ----

void EventHub::append(std::string &out, const std::string &name, const std::string &data) {
  out += "event: ";
  out += name;
  out += '\n';
  // A data field per line: the data never holds a line end of its own (JSON text).
  out += "data: ";
  out += data;
  out += "\n\n";
}

void EventHub::publish(const std::string &name, const std::string &data, bool snapshot) {
  {
    std::lock_guard<std::mutex> lock(m_);
    log_.push_back({++seq_, name, data});
    if (log_.size() > kLogLength) log_.pop_front();
    if (snapshot) snapshots_[name] = data;
  }
  cv_.notify_all();
}

void EventHub::publish_stream(const std::string &name, const std::string &chunk, const std::string &backlog_name,
                              const std::string &backlog) {
  {
    std::lock_guard<std::mutex> lock(m_);
    log_.push_back({++seq_, name, chunk});
    if (log_.size() > kLogLength) log_.pop_front();
    snapshots_[backlog_name] = backlog;
  }
  cv_.notify_all();
}

bool EventHub::next(std::uint64_t &seq, std::string &out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_);
  if (seq == 0) {  // a new page: the latest of everything, then what follows
    for (const auto &[name, data] : snapshots_) append(out, name, data);
    seq = seq_;
    return !closed_;
  }
  cv_.wait_for(lock, wait, [&] { return closed_ || seq_ > seq; });
  if (closed_) return false;
  if (!log_.empty() && log_.front().seq > seq + 1) {
    // Too far behind (a stalled page): it loses the events in between but stays current.
    for (const auto &[name, data] : snapshots_) append(out, name, data);
    seq = seq_;
    return true;
  }
  for (const Event &e : log_) {
    if (e.seq > seq) append(out, e.name, e.data);
  }
  seq = seq_;
  return true;
}

void EventHub::close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- server ----

std::string Request::param(const std::string &name, const std::string &fallback) const {
  const auto it = params.find(name);
  return it == params.end() ? fallback : it->second;
}

Reply error_reply(int status, const std::string &what) {
  std::string body = "{\"error\":\"";
  for (char c : what) {
    if (c == '"' || c == '\\') body += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) body += c;
  }
  body += "\"}";
  return {status, "application/json", body, ""};
}

Server::Server(Endpoint ep, std::string index)
    : ep_(std::move(ep)), index_(std::move(index)), http_(std::make_unique<httplib::Server>()) {
  install();
}

Server::~Server() { stop(); }

void Server::install() {
  httplib::Server &s = *http_;
  // Each open page holds one connection for its event stream: room for a good number of tabs.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // SO_REUSEADDR only: the library's default, SO_REUSEPORT, lets a second program bind the
  // same port and take a share of the requests, where it should be told the port is in use.
  s.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_payload_max_length(kMaxBody);
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_keep_alive_max_count(100);
  s.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; frame-ancestors 'none'"},
  });
  s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    auto refuse = [&](int status, const std::string &what) {
      const Reply r = error_reply(status, what);
      res.status = r.status;
      res.set_content(r.body, r.type);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!host_allowed(ep_, port_, req.get_header_value("Host"))) {
      return refuse(421, "this server does not answer to the host name '" + req.get_header_value("Host") + "'");
    }
    if (req.method != "GET" && req.method != "HEAD" &&
        !origin_allowed(ep_, port_, req.get_header_value("Origin"), req.get_header_value("Referer"),
                        req.get_header_value("Sec-Fetch-Site"))) {
      return refuse(403, "state-changing request from another origin refused");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (!res.body.empty()) return;
    const Reply r = error_reply(res.status, res.status == 413 ? "request too large" : "not found");
    res.set_content(r.body, r.type);
  });
  s.Get("/", [this](const httplib::Request &, httplib::Response &res) {
    const Asset *a = find_asset(index_);
    if (a == nullptr) {
      res.status = 404;
      return;
    }
    res.set_content(std::string(a->body), std::string(a->type));
  });
  // Only names of embedded assets: letters, digits, '-', '_' and one dot; no directories.
  s.Get(R"(/([A-Za-z0-9_-]+\.[a-z]+))", [](const httplib::Request &req, httplib::Response &res) {
    const Asset *a = find_asset(req.path);
    if (a == nullptr) {
      res.status = 404;
      return;
    }
    res.set_content(std::string(a->body), std::string(a->type));
  });
  s.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
    auto seq = std::make_shared<std::uint64_t>(0);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider("text/event-stream", [this, seq](std::size_t, httplib::DataSink &sink) {
      std::string out;
      if (!events_.next(*seq, out, std::chrono::seconds(10))) {
        sink.done();
        return false;
      }
      if (out.empty()) out = ": keep-alive\n\n";  // lets a closed page be noticed
      return sink.write(out.data(), out.size());
    });
  });
}

namespace {

httplib::Server::Handler adapt(Handler h) {
  return [h = std::move(h)](const httplib::Request &req, httplib::Response &res) {
    Request r{req.method, req.path, req.body, {}};
    for (const auto &[k, v] : req.params) r.params.emplace(k, v);
    Reply out;
    try {
      out = h(r);
    } catch (const std::exception &e) {
      out = error_reply(400, e.what());
    }
    res.status = out.status;
    if (!out.filename.empty()) res.set_header("Content-Disposition", "attachment; filename=\"" + out.filename + "\"");
    res.set_content(out.body, out.type);
  };
}

}  // namespace

void Server::get(const std::string &path, Handler h) { http_->Get(path, adapt(std::move(h))); }
void Server::post(const std::string &path, Handler h) { http_->Post(path, adapt(std::move(h))); }

void Server::start() {
  if (ep_.port == 0) {
    port_ = http_->bind_to_any_port(ep_.address);
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + ep_.address + ": " + std::strerror(errno));
  } else {
    if (!http_->bind_to_port(ep_.address, ep_.port)) {
      throw std::runtime_error("cannot listen on " + ep_.address + ":" + std::to_string(ep_.port) + ": " +
                               std::strerror(errno));
    }
    port_ = ep_.port;
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
}

void Server::stop() {
  events_.close();
  if (thread_.joinable()) {
    http_->stop();
    thread_.join();
  }
}

std::string Server::url() const {
  const bool v6 = ep_.address.find(':') != std::string::npos;
  std::string host = is_wildcard(ep_.address) ? "127.0.0.1" : (v6 ? "[" + ep_.address + "]" : ep_.address);
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace linecam::web
