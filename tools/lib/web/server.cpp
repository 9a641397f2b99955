#include "tools/lib/web/server.h"

#include "tools/lib/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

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

// localhost, or a literal loopback address (127.0.0.0/8, ::1). A name that merely begins
// with "127." (127.attacker.example) is a name like any other.
bool is_loopback(const std::string &a) {
  if (a == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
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
  if (is_loopback(bound)) return is_loopback(name);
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

namespace {

const char *reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

constexpr const char *kDefaultHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
    "frame-ancestors 'none'\r\n"
    "Connection: close\r\n";

// The whole response of a reply (HEAD: without its body).
std::string serialize(const Reply &r, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  out += kDefaultHeaders;
  out += "Content-Type: " + r.type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!r.filename.empty()) out += "Content-Disposition: attachment; filename=\"" + r.filename + "\"\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded (and '+' as a space in a query); nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view s, bool query) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only names of embedded assets: letters, digits, '-', '_' and one dot; no directories.
bool asset_name(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  const std::string_view name = path.substr(1);
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < dot ? !(std::isalnum(c) || c == '-' || c == '_') : (i > dot && !(c >= 'a' && c <= 'z'))) return false;
  }
  return dot + 1 < name.size();
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Sends all of `data` within `limit`, on a non-blocking socket. False when the peer went
// away, the time ran out or the server stops (`stop`).
bool send_all(int fd, std::string_view data, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    if (stop.load()) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
  }
  return true;
}

}  // namespace

// One client connection. The server's own thread reads the request (head and body) without
// blocking, for every connection at once, so that a slow or silent client costs a socket and
// not a thread; a complete request goes to a worker.
struct Server::Connection {
  int fd = -1;
  std::string peer;  // the client's address, for the per-client limit
  std::chrono::steady_clock::time_point opened, last_input;
  std::string in;  // bytes received and not yet consumed
  // Parse state.
  bool head_done = false;
  Request req;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::size_t header_count = 0;
  bool chunked = false;
  std::size_t content_length = 0;
  std::size_t chunk_left = 0;  // of the chunk being read
  enum class Chunk { kSize, kData, kDataEnd, kTrailer } chunk_state = Chunk::kSize;
  bool head_request = false;
  bool body_known = false;      // the head has been checked and the body's framing is known
  std::size_t header_bytes = 0;  // request line, headers and trailer so far
  // Set once an error reply has been sent: what is still coming is read and dropped until the
  // client closes or a short time passes, so that it reads the reply instead of a reset.
  bool draining = false;
  std::chrono::steady_clock::time_point drain_until;
  std::size_t drained = 0;
};

Server::Server(Endpoint ep, std::string index) : ep_(std::move(ep)), index_(std::move(index)) {}

Server::~Server() { stop(); }

void Server::get(const std::string &path, Handler h) { gets_[path] = std::move(h); }
void Server::post(const std::string &path, Handler h) { posts_[path] = std::move(h); }

void Server::start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *list = nullptr;
  const std::string where = ep_.address + ":" + std::to_string(ep_.port);
  if (const int rc = ::getaddrinfo(ep_.address.c_str(), std::to_string(ep_.port).c_str(), &hints, &list); rc != 0) {
    throw std::runtime_error("cannot listen on " + where + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo *a = list; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only (a restart need not wait for old connections); never SO_REUSEPORT,
    // which would let a second program bind the same port and take a share of the requests.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  ::freeaddrinfo(list);
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + where + ": " + std::strerror(err));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(errno));
  }
  running_ = true;
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  thread_ = std::thread([this] { serve(); });
}

void Server::stop() {
  events_.close();
  if (!running_.exchange(false)) return;
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(m_);
    // Connections in a worker (event streams, replies being sent) end at once.
    for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
  }
  queue_cv_.notify_all();
  for (auto &w : workers_) w.join();
  workers_.clear();
  for (auto &c : reading_) close_fd(c->fd);
  reading_.clear();
  for (auto &c : queue_) close_fd(c->fd);
  queue_.clear();
  close_fd(listen_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

void Server::wake() {
  const char b = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
}

std::string Server::url() const {
  const bool v6 = ep_.address.find(':') != std::string::npos;
  std::string host = is_wildcard(ep_.address) ? "127.0.0.1" : (v6 ? "[" + ep_.address + "]" : ep_.address);
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

std::size_t Server::open_connections(const std::string &peer) const {
  const auto it = per_client_.find(peer);
  return it == per_client_.end() ? 0 : it->second;
}

void Server::forget(const std::string &peer) {
  std::lock_guard<std::mutex> lock(m_);
  if (--per_client_[peer] == 0) per_client_.erase(peer);
  --total_;
}

// A new connection, within the limits: when its client, or the server, is at its limit, the
// oldest connection still sending its request (of that client, or of any) is dropped to make
// room: a client that sends slowly or not at all can hold sockets only until others come.
// When every connection counted is busy with a request or an event stream, the new one is
// refused with 503.
void Server::accept_one() {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  const std::string peer = host;
  auto drop_oldest = [&](bool same_client) {
    for (auto it = reading_.begin(); it != reading_.end(); ++it) {
      if (same_client && (*it)->peer != peer) continue;
      close_fd((*it)->fd);
      forget((*it)->peer);
      reading_.erase(it);
      return true;
    }
    return false;
  };
  std::size_t mine, total;
  {
    std::lock_guard<std::mutex> lock(m_);
    mine = open_connections(peer);
    total = total_;
  }
  if ((mine >= kMaxPerClient && !drop_oldest(true)) || (total >= kMaxConnections && !drop_oldest(false))) {
    // Every connection counted is busy: refused, not queued.
    const std::string r = serialize(error_reply(503, "too many connections; try again"), false);
    (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->peer = peer;
  c->opened = c->last_input = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(m_);
    ++per_client_[peer];
    ++total_;
  }
  reading_.push_back(std::move(c));
}

void Server::serve() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto &c : reading_) fds.push_back({c->fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 250);
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (stopping_) break;
    // Readable connections first (the list may change as new ones come in).
    std::size_t i = 2;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = reading_.begin(); it != reading_.end(); ++i) {
      Connection &c = **it;
      const bool readable = i < fds.size() && fds[i].fd == c.fd && fds[i].revents != 0;
      const Step step = readable ? receive(c) : Step::kMore;
      const bool expired = c.draining ? now >= c.drain_until
                                      : (now - c.opened >= kRequestTimeout || now - c.last_input >= kIdleTimeout);
      if (step == Step::kMore && expired && !c.draining) {
        // Silent for too long, or too slow to send one request.
        respond_error(c, 408, now - c.last_input >= kIdleTimeout ? "nothing received for 5 s"
                                                                 : "the request took longer than 10 s to arrive");
        ++it;
        continue;
      }
      if (step == Step::kClose || (c.draining && (expired || step == Step::kDone))) {
        close_fd(c.fd);
        forget(c.peer);
        it = reading_.erase(it);
        continue;
      }
      if (step == Step::kDone) {
        std::unique_ptr<Connection> ready = std::move(*it);
        it = reading_.erase(it);
        {
          std::lock_guard<std::mutex> lock(m_);
          queue_.push_back(std::move(ready));
        }
        queue_cv_.notify_one();
        continue;
      }
      ++it;
    }
    if (fds[1].revents != 0) {
      for (int n = 0; n < 64; ++n) {
        const std::size_t before = reading_.size();
        accept_one();
        if (reading_.size() == before) {
          // Either nothing more to accept, or one was refused: try again on the next round.
          pollfd p{listen_fd_, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
        }
      }
    }
  }
}

// An error reply from the server's own thread (the client is still sending, or broke a rule):
// sent as far as the socket takes it at once, then what is still coming is read and dropped
// for a short while, and the connection closed.
void Server::respond_error(Connection &c, int status, const std::string &what) {
  const std::string r = serialize(error_reply(status, what), false);
  (void)!::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  c.in.clear();
}

Server::Step Server::receive(Connection &c) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) return c.draining ? Step::kDone : Step::kClose;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Step::kClose;
    }
    c.last_input = std::chrono::steady_clock::now();
    if (c.draining) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained > 1u << 20) return Step::kDone;
      continue;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    const Step s = parse(c);
    if (s != Step::kMore) return s;
    if (c.draining) continue;
  }
  return Step::kMore;
}

// Takes what has arrived: the head (request line and headers, bounded in line length, count
// and total size), then the body (Content-Length or chunked, bounded by kMaxBody in all).
Server::Step Server::parse(Connection &c) {
  auto fail = [&](int status, const std::string &what) {
    respond_error(c, status, what);
    return Step::kMore;
  };
  while (!c.head_done) {
    const auto eol = c.in.find('\n');
    if (eol == std::string::npos) {
      const std::size_t limit = c.req.method.empty() ? kMaxRequestLine : kMaxHeaderBytes;
      if (c.in.size() > limit) {
        return c.req.method.empty() ? fail(414, "request line longer than 8 KB")
                                    : fail(431, "request headers larger than 16 KB");
      }
      return Step::kMore;
    }
    std::string_view line(c.in.data(), eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t used = eol + 1;
    if (c.req.method.empty()) {
      if (line.empty()) {  // blank lines before a request are allowed
        c.in.erase(0, used);
        continue;
      }
      if (line.size() > kMaxRequestLine) return fail(414, "request line longer than 8 KB");
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return fail(400, "malformed request line");
      const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                             version = line.substr(sp2 + 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(400, "not HTTP/1.0 or 1.1");
      if (method.empty() || !std::all_of(method.begin(), method.end(), [](char ch) { return is_token_char(static_cast<unsigned char>(ch)); })) {
        return fail(400, "malformed method");
      }
      if (target.empty() || target[0] != '/') return fail(400, "the target must be a path");
      const auto q = target.find('?');
      const auto path = percent_decode(target.substr(0, q), false);
      if (!path) return fail(400, "malformed escape in the path");
      c.req.method = std::string(method);
      c.req.path = *path;
      if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        while (!query.empty()) {
          const auto amp = query.find('&');
          const std::string_view pair = query.substr(0, amp);
          const auto eq = pair.find('=');
          const auto k = percent_decode(pair.substr(0, eq), true);
          const auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
          if (!k || !v) return fail(400, "malformed escape in the query");
          if (!k->empty()) c.req.params.emplace(*k, *v);
          if (amp == std::string_view::npos) break;
          query.remove_prefix(amp + 1);
        }
      }
      c.head_request = c.req.method == "HEAD";
      c.header_bytes = used;
      c.in.erase(0, used);
      continue;
    }
    c.header_bytes += used;
    if (c.header_bytes > kMaxHeaderBytes) return fail(431, "request headers larger than 16 KB");
    if (line.empty()) {
      c.in.erase(0, used);
      c.head_done = true;
      break;
    }
    if (++c.header_count > kMaxHeaders) return fail(431, "more than " + std::to_string(kMaxHeaders) + " request headers");
    if (line[0] == ' ' || line[0] == '\t') return fail(400, "folded header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(400, "malformed header line");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char ch) { return is_token_char(static_cast<unsigned char>(ch)); })) {
      return fail(400, "malformed header name");
    }
    c.headers.emplace(lower(name), std::string(trim(line.substr(colon + 1))));
    c.in.erase(0, used);
  }
  if (!c.body_known) {
    c.body_known = true;
    // The Host check first: a page of another site learns nothing more from this server.
    if (c.headers.count("host") == 0) return fail(421, "no Host header");
    if (c.headers.count("host") > 1) return fail(400, "more than one Host header");
    const std::string &host = c.headers.find("host")->second;
    if (!host_allowed(ep_, port_, host)) {
      return fail(421, "this server does not answer to the host name '" + cli::escape(host, 200) + "'");
    }
    const auto te = c.headers.equal_range("transfer-encoding");
    const auto cl = c.headers.equal_range("content-length");
    if (te.first != te.second) {
      if (cl.first != cl.second) return fail(400, "both Content-Length and Transfer-Encoding");
      if (std::distance(te.first, te.second) != 1 || lower(te.first->second) != "chunked") {
        return fail(501, "only the chunked transfer coding is accepted");
      }
      c.chunked = true;
    } else if (cl.first != cl.second) {
      const std::string &v = cl.first->second;
      for (auto it = cl.first; it != cl.second; ++it) {
        if (it->second != v) return fail(400, "differing Content-Length headers");
      }
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fail(400, "malformed Content-Length");
      if (n > kMaxBody) return fail(413, "request body larger than 16 KB");
      c.content_length = static_cast<std::size_t>(n);
    }
    const auto expect = c.headers.find("expect");
    if (expect != c.headers.end() && lower(expect->second) == "100-continue" && (c.chunked || c.content_length > 0)) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    }
  }
  if (!c.chunked) {
    if (c.in.size() > c.content_length) {
      // Bytes after the body: this server closes the connection after each reply.
      c.in.resize(c.content_length);
    }
    if (c.in.size() < c.content_length) return Step::kMore;
    c.req.body = std::move(c.in);
    c.in.clear();
    return Step::kDone;
  }
  // Chunked: sizes, data and the trailer, with the body and the trailer bounded as above.
  for (;;) {
    if (c.chunk_state == Connection::Chunk::kData) {
      const std::size_t take = std::min(c.chunk_left, c.in.size());
      c.req.body.append(c.in, 0, take);
      c.in.erase(0, take);
      c.chunk_left -= take;
      if (c.chunk_left > 0) return Step::kMore;
      c.chunk_state = Connection::Chunk::kDataEnd;
    }
    const auto eol = c.in.find('\n');
    if (eol == std::string::npos) {
      if (c.in.size() > kMaxRequestLine) return fail(400, "malformed chunk");
      return Step::kMore;
    }
    std::string_view line(c.in.data(), eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t used = eol + 1;
    switch (c.chunk_state) {
      case Connection::Chunk::kDataEnd:
        if (!line.empty()) return fail(400, "malformed chunk");
        c.chunk_state = Connection::Chunk::kSize;
        break;
      case Connection::Chunk::kSize: {
        const std::string_view digits = line.substr(0, line.find(';'));
        std::uint64_t n = 0;
        const std::string_view d = trim(digits);
        const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n, 16);
        if (d.empty() || ec != std::errc() || end != d.data() + d.size()) return fail(400, "malformed chunk size");
        if (n > kMaxBody || c.req.body.size() + n > kMaxBody) return fail(413, "request body larger than 16 KB");
        c.chunk_left = static_cast<std::size_t>(n);
        c.chunk_state = n == 0 ? Connection::Chunk::kTrailer : Connection::Chunk::kData;
        break;
      }
      case Connection::Chunk::kTrailer:
        c.header_bytes += used;
        if (c.header_bytes > kMaxHeaderBytes) return fail(431, "request headers larger than 16 KB");
        if (line.empty()) {
          c.in.clear();
          return Step::kDone;
        }
        if (++c.header_count > kMaxHeaders) return fail(431, "more than " + std::to_string(kMaxHeaders) + " request headers");
        break;
      case Connection::Chunk::kData: break;
    }
    c.in.erase(0, used);
  }
}

void Server::work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> lock(m_);
      queue_cv_.wait(lock, [&] { return !running_ || !queue_.empty(); });
      if (!running_) return;
      c = std::move(queue_.front());
      queue_.pop_front();
      busy_.insert(c->fd);
    }
    try {
      handle(*c);
    } catch (const std::exception &) {
      // A reply that could not be made (out of memory): the connection just ends.
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      busy_.erase(c->fd);
    }
    close_fd(c->fd);
    forget(c->peer);
  }
}

void Server::handle(Connection &c) {
  const Request &req = c.req;
  auto header = [&](const char *name) {
    const auto it = c.headers.find(name);
    return it == c.headers.end() ? std::string() : it->second;
  };
  auto send_reply = [&](const Reply &r) { send_all(c.fd, serialize(r, c.head_request), kWriteTimeout, stopping_); };
  const bool reads = req.method == "GET" || req.method == "HEAD";
  if (!reads && !origin_allowed(ep_, port_, header("origin"), header("referer"), header("sec-fetch-site"))) {
    send_reply(error_reply(403, "state-changing request from another origin refused"));
    return;
  }
  if (reads && req.path == "/api/events") {
    stream_events(c);
    return;
  }
  if (reads && (req.path == "/" || asset_name(req.path)) && !gets_.count(req.path)) {
    const Asset *a = find_asset(req.path == "/" ? index_ : req.path);
    if (a == nullptr) {
      send_reply(error_reply(404, "not found: " + cli::escape(req.path, 200)));
      return;
    }
    send_reply({200, std::string(a->type), std::string(a->body), ""});
    return;
  }
  const auto &routes = reads ? gets_ : posts_;
  const auto it = req.method == "POST" || reads ? routes.find(req.path) : routes.end();
  if (it == routes.end()) {
    const bool elsewhere = (reads ? posts_ : gets_).count(req.path) > 0;
    if (elsewhere || (req.method != "POST" && !reads && (gets_.count(req.path) || posts_.count(req.path)))) {
      send_reply(error_reply(405, req.method + " is not accepted on " + cli::escape(req.path, 200)));
    } else {
      send_reply(error_reply(404, "not found: " + cli::escape(req.path, 200)));
    }
    return;
  }
  Reply out;
  try {
    out = it->second(req);
  } catch (const std::bad_alloc &) {
    out = error_reply(500, "out of memory");
  } catch (const std::exception &e) {
    out = error_reply(400, e.what());
  }
  send_reply(out);
}

// The event stream: at most kMaxStreams at once (each holds a worker), the rest refused with
// 503 so that ordinary requests always find a worker.
void Server::stream_events(Connection &c) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (streams_ >= kMaxStreams) {
      send_all(c.fd, serialize(error_reply(503, "too many event streams open; close a page"), c.head_request),
               kWriteTimeout, stopping_);
      return;
    }
    ++streams_;
  }
  struct Release {
    Server &s;
    ~Release() {
      std::lock_guard<std::mutex> lock(s.m_);
      --s.streams_;
    }
  } release{*this};
  std::string head = "HTTP/1.1 200 OK\r\n";
  head += kDefaultHeaders;
  head += "Content-Type: text/event-stream\r\nX-Accel-Buffering: no\r\n\r\n";
  if (!send_all(c.fd, head, kWriteTimeout, stopping_) || c.head_request) return;
  std::uint64_t seq = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    std::string out;
    if (!events_.next(seq, out, std::chrono::seconds(1))) return;
    // A page that has gone (closed its end) frees its place within a second, news or not.
    char probe;
    if (::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (out.empty()) {
      if (now - quiet_since < std::chrono::seconds(10)) continue;
      out = ": keep-alive\n\n";  // a comment line every 10 s without news
    }
    quiet_since = now;
    if (!send_all(c.fd, out, kWriteTimeout, stopping_)) return;
  }
}

}  // namespace linecam::web
