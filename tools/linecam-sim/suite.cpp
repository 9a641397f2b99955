/*
 * Runs scenarios as child processes and turns their exit statuses and standard error into progress
 * lines, a TAP stream, a JUnit report and one overall status. expand_scenarios and
 * suite_common_args prepare the list and the arguments the children share. run_suite then starts
 * children up to the job limit, polls for those that ended, and has read_run_output draw the
 * message from what each wrote. Results sit in a vector in scenario order, and reporting follows
 * that order whichever child ends first. suite_status finally reduces them to one exit status.
 */
#include "tools/linecam-sim/suite.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

#include "tools/lib/cli.h"
#include "tools/lib/output.h"
#include "tools/lib/stop.h"

extern char **environ;

namespace linecam {
namespace fs = std::filesystem;

// A status above 128 stands for 128 plus a signal number, as run_suite records it: SIGINT, 2,
// gives 130 and reads as interrupted. 128 itself and other unlisted values appear as numbers.
std::string ScenarioResult::verdict() const {
  switch (status) {
    case 0: return "passed";
    case 1: return "failed";
    case 2: return "usage error";
    case 3: return "violation";
    case 4: return "fault";
    case 5: return "output error";
    case 42: return "timed out";
    default: return status > 128 ? "interrupted" : "exit status " + std::to_string(status);
  }
}

std::vector<std::string> expand_scenarios(const std::string &arg) {
  std::error_code ec;
  // A path that does not exist is no directory either, so it is returned as it stands and becomes
  // a scenario whose own run has to report it.
  if (!fs::is_directory(arg, ec)) return {arg};
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(arg, ec)) {
    const std::string ext = e.path().extension().string();
    // Subdirectories are not entered, and the extension is compared with case: a.YAML is passed
    // over.
    if (e.is_regular_file(ec) && (ext == ".yaml" || ext == ".yml")) out.push_back(e.path().string());
  }
  if (out.empty()) throw UsageError("--scenario: '" + arg + "': a directory without *.yaml or *.yml files");
  // The directory iterator gives no fixed order; sorting makes the order of runs and reports
  // repeatable. It goes by characters, so 10.yaml comes before 9.yaml.
  std::sort(out.begin(), out.end());
  return out;
}

// Needs status and output set beforehand. The first prefixed line that is neither a warning nor
// the serial tail becomes the message; of several serial lines the last one stays. For example,
// "linecam-sim: last 64 serial bytes: a: b" gives the serial text "a: b", cut at the first colon
// and space.
void read_run_output(ScenarioResult &r) {
  std::istringstream in(r.output);
  const std::string prefix = "linecam-sim: ";
  const std::string serial = "last ";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    line = line.substr(prefix.size());
    if (line.starts_with(serial) && line.find(" serial bytes: ") != std::string::npos) {
      r.serial = line.substr(line.find(": ") + 2);
    } else if (r.message.empty() && !line.starts_with("warning: ")) {
      r.message = line;
    }
  }
  // A child killed before it could write anything still gets a reason for the reports.
  if (!r.passed() && r.message.empty()) r.message = "exit status " + std::to_string(r.status);
}

namespace {

// Text for XML 1.0: markup escaped, and the control characters it cannot hold at all as \xNN.
std::string xml(const std::string &s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare below 0x20 and pass
  // through unchanged. An escape byte becomes the four characters \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// The scenario's name (or path) as messages and the TAP stream show it, control bytes escaped.
std::string display_name(const ScenarioResult &r) { return cli::escape(r.name.empty() ? r.path : r.name, 200); }

}  // namespace

std::string format_junit(const std::vector<ScenarioResult> &results, double seconds, const std::string &timestamp) {
  // Status 2 or above 128 counts as an error, any other run that did not pass as a failure. The
  // choice of element further down repeats this test, and the two must agree or the totals will
  // not match the elements.
  const auto failures = std::count_if(results.begin(), results.end(), [](const ScenarioResult &r) {
    return !r.passed() && r.status != 2 && r.status <= 128;
  });
  const auto errors = std::count_if(results.begin(), results.end(), [](const ScenarioResult &r) {
    return r.status == 2 || r.status > 128;
  });
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<testsuites name=\"linecam-sim\" tests=\"" << results.size() << "\" failures=\"" << failures
    << "\" errors=\"" << errors << "\" time=\"" << seconds_text(seconds) << "\">\n"
    << "  <testsuite name=\"linecam-sim scenarios\" tests=\"" << results.size() << "\" failures=\"" << failures
    << "\" errors=\"" << errors << "\" skipped=\"0\" time=\"" << seconds_text(seconds) << "\" timestamp=\""
    << xml(timestamp) << "\">\n";
  for (const ScenarioResult &r : results) {
    x << "    <testcase classname=\"linecam-sim\" name=\"" << xml(display_name(r)) << "\" file=\"" << xml(r.path)
      << "\" time=\"" << seconds_text(r.seconds) << "\"";
    // A passing run that wrote something, such as a warning, takes the long form so that its
    // output is kept.
    if (r.passed() && r.output.empty()) {
      x << "/>\n";
      continue;
    }
    x << ">\n";
    if (!r.passed()) {
      const bool error = r.status == 2 || r.status > 128;
      std::string text = r.message + "\n";
      if (!r.serial.empty()) text += "last serial bytes: " + r.serial + "\n";
      text += "exit status " + std::to_string(r.status) + " (" + r.verdict() + ")\n";
      x << "      <" << (error ? "error" : "failure") << " message=\"" << xml(r.message) << "\" type=\""
        << xml(r.verdict()) << "\">" << xml(text) << "</" << (error ? "error" : "failure") << ">\n";
    }
    if (!r.output.empty()) x << "      <system-err>" << xml(r.output) << "</system-err>\n";
    x << "    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

std::string format_tap_line(int number, const ScenarioResult &r) {
  std::string out = (r.passed() ? "ok " : "not ok ") + std::to_string(number) + " - " + display_name(r) + "\n";
  if (r.passed()) return out;
  // YAML double-quoted strings: the run's text escaped.
  auto quoted = [](const std::string &s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  out += "  ---\n  message: " + quoted(r.message) + "\n  severity: " + quoted(r.verdict()) + "\n  file: " +
         quoted(r.path) + "\n";
  if (!r.serial.empty()) out += "  serial: " + quoted(r.serial) + "\n";
  return out + "  ...\n";
}

// Leaves out the options meant for the suite, so that a child does not start a suite or a report
// of its own: --jobs 4 --junit=r.xml --quiet leaves --quiet.
std::vector<std::string> suite_common_args(const std::vector<std::string> &args) {
  static const char *const with_value[] = {"--scenario", "--junit", "--jobs"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--") {  // nothing after it is an option
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a == "--tap") continue;
    bool skip = false;
    for (const char *name : with_value) {
      if (a == name) {
        // The reference a was bound before this step and still names the option for the rest of
        // the inner loop. When the option comes last, the outer loop simply ends.
        ++i;  // and its value
        skip = true;
      } else if (a.starts_with(std::string(name) + "=")) {
        skip = true;
      }
    }
    if (!skip) out.push_back(a);
  }
  return out;
}

// posix_spawn does no PATH search, so a bare argv0 may not be enough to start the children; the
// link gives the running program's full path. Where it cannot be read, argv0 is used as it is.
std::string own_executable(const char *argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : self.string();
}

namespace {

// A child started and not yet reaped; index is its place in both the scenario list and the
// results.
struct Running {
  std::size_t index;
  pid_t pid;
  std::chrono::steady_clock::time_point started;
  std::string err_file;
};

// Picks the status by rank, not by order: faults and violations outrank even an interruption,
// which outranks the rest. Statuses 1, 3 and 0 give 3; 1 and 130 in an interrupted run give the
// interruption's status. A value in neither list counts only when none of those occurs, and then
// the first in scenario order.
int suite_status(const std::vector<ScenarioResult> &results, int interrupted) {
  std::vector<int> s;
  for (const auto &r : results) s.push_back(r.status);
  auto any = [&](int v) { return std::find(s.begin(), s.end(), v) != s.end(); };
  for (int v : {4, 3}) if (any(v)) return v;
  if (interrupted != 0) return interrupted;
  for (int v : {5, 2, 1, 42}) if (any(v)) return v;
  for (int v : s) if (v != 0) return v;
  return 0;
}

}  // namespace

int run_suite(const SuiteOptions &o, const std::string &exe, const std::vector<std::string> &common, std::ostream &out,
              std::ostream &err, const std::atomic<bool> *stop) {
  const auto t0 = std::chrono::steady_clock::now();
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  // The report file first: one that cannot be made fails before anything runs.
  std::unique_ptr<OutputFile> junit;
  if (o.junit) junit = std::make_unique<OutputFile>(*o.junit, "--junit");

  std::string dir = (fs::temp_directory_path() / "linecam-suite-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so cleanup must copy dir after this call to
  // remove the right directory.
  if (::mkdtemp(dir.data()) == nullptr) throw OutputError("cannot make a temporary directory: " + std::string(std::strerror(errno)));
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  const std::size_t n = o.scenarios.size();
  std::vector<ScenarioResult> results(n);
  std::vector<bool> done(n, false);
  std::vector<Running> running;
  // Scenarios before next were started or given a result without a run; those before reported have
  // been printed.
  std::size_t next = 0, reported = 0;
  int interrupted = 0;
  bool forwarded = false;
  if (o.tap) out << "TAP version 14\n1.." << n << "\n" << std::flush;

  // Prints finished results up to the first gap: if the third scenario ends first, it waits until
  // the first two are done. The TAP numbers therefore come in sequence.
  auto report_ready = [&] {
    while (reported < n && done[reported]) {
      const ScenarioResult &r = results[reported];
      err << "linecam-sim: " << (r.passed() ? "PASS " : "FAIL ") << display_name(r) << " (" << cli::escape(r.path, 200) << ", "
          << seconds_text(r.seconds) << " s)";
      if (!r.passed()) err << ": " << r.message;
      err << "\n" << std::flush;
      if (o.tap) out << format_tap_line(static_cast<int>(reported) + 1, r) << std::flush;
      ++reported;
    }
  };

  while (reported < n) {
    // Read once a turn, so that starting, forwarding and filling in below all act on the same
    // answer.
    const bool stopping = stop != nullptr && stop->load();
    while (!stopping && next < n && running.size() < static_cast<std::size_t>(std::max(1, o.jobs))) {
      std::vector<std::string> args = {exe};
      args.insert(args.end(), common.begin(), common.end());
      args.insert(args.end(), {"--scenario", o.scenarios[next], "--quiet"});
      std::vector<char *> argv;
      // argv points into the strings of args, so args must be complete before this loop and
      // outlive the spawn.
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const std::string err_file = dir + "/" + std::to_string(next) + ".err";
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // Children read no input from the terminal, and their standard output is dropped. Standard
      // error goes to a file, not a pipe, which could fill up and block a child while this loop
      // only polls.
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = -1;
      const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      results[next].path = o.scenarios[next];
      results[next].name = next < o.names.size() ? o.names[next] : "";
      // posix_spawn returns the error number, hence rc and not errno in the message. The scenario
      // never enters running; marking it done lets the report go past it.
      if (rc != 0) {
        results[next].status = 1;
        results[next].message = "cannot start " + exe + ": " + std::strerror(rc);
        done[next] = true;
      } else {
        running.push_back({next, pid, std::chrono::steady_clock::now(), err_file});
      }
      ++next;
    }
    if (stopping && !forwarded) {  // a signal to this process alone (a terminal's reaches them all)
      // The children in running have not been waited for, so their process ids cannot have passed
      // to other processes. forwarded keeps the signal from being sent again at each turn.
      for (const Running &r : running) ::kill(r.pid, stop_signal() != 0 ? stop_signal() : SIGTERM);
      forwarded = true;
    }
    if (stopping && next < n) {
      // The outer loop ends only when all n are reported, so scenarios that will not run need a
      // result too. Theirs is 130, which the JUnit report counts as an error.
      for (; next < n; ++next) {  // never started
        results[next].path = o.scenarios[next];
        results[next].name = next < o.names.size() ? o.names[next] : "";
        results[next].status = 128 + SIGINT;
        results[next].message = "not run: the run was interrupted";
        done[next] = true;
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      int st = 0;
      // WNOHANG returns 0 at once while the child runs, so one slow child does not hold up the
      // others.
      if (::waitpid(it->pid, &st, WNOHANG) != it->pid) {
        ++it;
        continue;
      }
      ScenarioResult &r = results[it->index];
      // Measured when the end is noticed, so it may include the pause between polls.
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->started).count();
      // A child ended by SIGTERM, 15, is recorded as 143, apart from the program's own low
      // statuses.
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Read only after the child was reaped, when it can write no more.
      std::ifstream in(it->err_file);
      r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      read_run_output(r);
      done[it->index] = true;
      it = running.erase(it);
    }
    report_ready();
    if (reported < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked again after the loop, so that a stop arriving during the last turn still counts.
  if (stop != nullptr && stop->load()) interrupted = interrupted_status() != 0 ? interrupted_status() : 128 + SIGINT;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto passed = std::count_if(results.begin(), results.end(), [](const ScenarioResult &r) { return r.passed(); });
  err << "linecam-sim: " << n << (n == 1 ? " scenario" : " scenarios") << ": " << passed << " passed, " << (n - passed)
      << " failed, in " << seconds_text(seconds) << " s (" << std::max(1, o.jobs) << (o.jobs == 1 ? " job" : " jobs")
      << ")\n";
  if (junit) {
    junit->write(format_junit(results, seconds, stamp));
    junit->commit();
  }
  return suite_status(results, interrupted);
}

}  // namespace linecam
