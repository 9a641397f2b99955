// linecam-grab's command line and capture session, as a library so that tests drive it in
// process.
#pragma once

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/cli.h"
#include "tools/lib/web/server.h"

namespace linecam::grab {

// Exit statuses: the tools' common table (tools/lib/cli.h) in this tool's words.
enum Exit : int {
  kExitOk = linecam::kExitOk,
  kExitDevice = linecam::kExitFailure,    // port missing, unopenable, not a terminal; no prompt or dump in time; hang-up
  kExitUsage = linecam::kExitUsage,       // bad command line
  kExitRejected = linecam::kExitFailure,  // at least one dump failed validation (the valid ones were written)
  kExitOutput = linecam::kExitOutput,     // an output file could not be written
  kExitInterrupted = linecam::kExitInterrupted,
};

struct Options {
  std::string port;
  int count = 1;
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds timeout{5000};
  std::string csv;  // "-": standard output
  std::string png;  // "-": standard output
  bool stats = false;
  bool help = false;
  std::optional<web::Endpoint> serve;  // --serve [ADDR:]PORT: the live viewer instead of a capture
  // For --serve only:
  std::string exposure;                  // --exposure TEXT
  std::string dark, reference;           // --dark FILE, --reference FILE
  std::optional<std::vector<double>> dark_values, reference_values;
  std::string record_dir = ".";          // --record-dir DIR
  cli::FileRegistry files;               // what the options read and write; recordings are checked against it
};

// "250ms", "2s", "1.5", "1min": a bare number is seconds.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

std::optional<Options> parse_args(const std::vector<std::string> &args, std::string &error);
std::string usage();

// One capture session. Statistics and CSV on standard output go to `out`; diagnostics to
// `err`. `stop`, when set (by a signal handler), ends the session after the frames captured
// so far, which are still written.
int run(const Options &options, std::ostream &out, std::ostream &err, const std::atomic<bool> *stop = nullptr);

// The whole program: arguments (without the program name) to exit status.
int grab_main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
              const std::atomic<bool> *stop = nullptr);

}  // namespace linecam::grab
