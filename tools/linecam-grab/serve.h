// linecam-grab --serve: a live viewer for the camera's serial port in a browser. One thread
// asks for dumps at the rate the page sets and keeps the frames; the HTTP handlers read and
// change that under a mutex. A device that stops answering, sends garbage or disappears is
// reported on the page and tried again; the viewer keeps running until a signal.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "tools/lib/cli.h"
#include "tools/lib/web/server.h"
#include "tools/lib/profile.h"

namespace linecam::grab {

struct ServeOptions {
  std::string port;
  web::Endpoint endpoint;
  std::chrono::milliseconds timeout{5000};  // longest wait for a prompt or a dump (--timeout)
  double rate_hz = 2;                       // dumps per second asked for at the start
  std::string exposure;                     // what the camera's exposure is set to, for exports (--exposure)
  std::optional<Profile> dark, reference;   // saved frames to start with (--dark, --reference)
  std::string dark_file, reference_file;
  std::string record_dir = ".";             // where recordings go (--record-dir)
  cli::FileRegistry files;                  // the options' files: a recording replaces none of them
};

// Serves until `stop` is set; returns the exit status (130 when stopped by a signal, 1 when
// the port to listen on cannot be had). Prints the page's URL on `out`.
int serve(const ServeOptions &o, std::ostream &out, std::ostream &err, const std::atomic<bool> *stop);

}  // namespace linecam::grab
