// The debugger's socket: listens on one TCP address (127.0.0.1 unless another is given), serves
// one connection at a time over a Session and lets the next one in when it closes. Nothing
// here blocks: the owner's loop calls serve() with the time it may wait.
#pragma once

#include <memory>
#include <string>

#include "tools/lib/gdb/arm_target.h"
#include "tools/lib/gdb/session.h"
#include "tools/lib/web/server.h"

namespace linecam::gdb {

class Server {
 public:
  // Throws std::runtime_error when the address cannot be bound.
  Server(const web::Endpoint &ep, ArmTarget &target);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  int port() const { return port_; }
  bool connected() const { return conn_ >= 0; }
  // Accepts, reads and answers what has come, waiting up to `timeout_ms` for something to come.
  void serve(int timeout_ms);
  // Console output for the debugger, if one is connected.
  void console(const std::string &text);
  // Messages for the person at the terminal ("gdb connected from ...").
  std::function<void(const std::string &)> on_message;

 private:
  void accept_one();
  void close_connection(const std::string &why);
  void send(std::string_view bytes);

  ArmTarget &target_;
  int listen_ = -1, conn_ = -1, port_ = 0;
  std::unique_ptr<Session> session_;
};

}  // namespace linecam::gdb
