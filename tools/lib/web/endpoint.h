// Where a web front end listens: the value of --web and --serve, parsed with the other options
// (without the server itself, which only the running program needs).
#pragma once

#include <string>

namespace linecam::web {

// "[ADDR:]PORT": "8080", "0.0.0.0:8080", "localhost:8080", "[::1]:8080". Without an address
// the server binds 127.0.0.1. Port 0 picks a free port (for tests).
struct Endpoint {
  std::string address = "127.0.0.1";  // as given (a name or a literal), brackets removed
  int port = 0;
};
// The option value parser of --web and --serve: throws BadValue with the reason when the
// text is not of that form.
Endpoint parse_endpoint(const std::string &text);

}  // namespace linecam::web
