/*
 * Serves one debugger at a time over TCP. serve() either accepts a connection or passes received
 * bytes to the Session, whose answers come back through a callback into send(). The connection and
 * the board's hold go together: accepting holds the target, and closing releases it unless the
 * debugger killed it. A failed send can close the connection while the Session is still running,
 * so closing only detaches that object and serve() destroys it later.
 */
#include "tools/lib/gdb/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace linecam::gdb {

Server::Server(const web::Endpoint &ep, ArmTarget &target) : target_(target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const std::string port = std::to_string(ep.port);
  if (int rc = ::getaddrinfo(ep.address.c_str(), port.c_str(), &hints, &res); rc != 0) {
    throw std::runtime_error("--gdb " + ep.address + ":" + port + ": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  // The first address that both binds and listens sets listen_ and so ends the loop; `why` keeps
  // the latest bind or listen failure for the exception.
  for (addrinfo *a = res; a != nullptr && listen_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      listen_ = fd;
      // Read back from the socket because a requested port of 0 lets the kernel choose.
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    } else {
      // Taken before the close, which may change errno.
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  if (listen_ < 0) throw std::runtime_error("--gdb " + ep.address + ":" + port + ": cannot listen: " + why);
}

Server::~Server() {
  if (conn_ >= 0) ::close(conn_);
  if (listen_ >= 0) ::close(listen_);
}

void Server::send(std::string_view bytes) {
  if (conn_ < 0) return;
  // The replies are small (a packet at most); a peer that does not read them for long is gone.
  std::size_t done = 0;
  int waited = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // At most 50 waits of 100 ms, about five seconds for the whole call: progress does not reset
    // the count.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < 50) {
      pollfd p{conn_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      ++waited;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    close_connection("the debugger does not read");
    return;
  }
}

void Server::accept_one() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Sends small replies at once instead of letting TCP hold them back to merge with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the session exists, since send() drops everything while conn_ is negative.
  conn_ = fd;
  target_.hold();  // gdb finds the board halted, wherever it is
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(reinterpret_cast<sockaddr *>(&peer), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  session_ = std::make_unique<Session>(target_, [this](std::string_view b) { send(b); });
  target_.set_session(session_.get());
  if (on_message) on_message(std::string("debugger connected from ") + host);
}

void Server::close_connection(const std::string &why) {
  if (conn_ < 0) return;
  ::close(conn_);
  // Marked closed before the target and the callback are called, so that a nested send(),
  // console() or close_connection() returns at once.
  conn_ = -1;
  target_.set_session(nullptr);
  // The board does not wait for a debugger that is gone; the next one halts it again.
  if (!target_.killed()) target_.release();
  if (on_message) on_message("debugger " + why);
  // The session goes after the call that may still be inside it returns (serve's loop).
}

void Server::console(const std::string &text) {
  if (session_ && conn_ >= 0) session_->console(text);
}

void Server::serve(int timeout_ms) {
  // While a debugger is connected the listening socket is not polled, so another client is not
  // accepted until this connection ends.
  pollfd p{conn_ >= 0 ? conn_ : listen_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  if (conn_ < 0) {
    accept_one();
    return;
  }
  char buf[4096];
  // At most 64 reads of 4096 bytes, 256 KiB a call, so a peer that keeps sending cannot keep the
  // caller here. The socket does not block: EAGAIN ends the loop once the input is drained.
  for (int rounds = 0; rounds < 64 && conn_ >= 0; ++rounds) {
    ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
    if (n == 0) {
      close_connection("closed the connection");
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) close_connection(std::string("connection failed: ") + std::strerror(errno));
      break;
    }
    Session *s = session_.get();
    s->receive(std::string_view(buf, static_cast<std::size_t>(n)));
    // receive() may have closed the connection through a failed send(), hence the second look at
    // conn_; `s` is still valid because session_ is reset only after the loop.
    if (conn_ >= 0 && s->finished()) close_connection("detached");
  }
  if (conn_ < 0) session_.reset();
}

}  // namespace linecam::gdb
