/*
 * Turns command-line text into checked values and ends a tool early with a status when that fails.
 * Cli runs CLI11 over the arguments; each option's callback hands its text to a value parser,
 * whose BadValue becomes a UsageError carrying the option and the value, and Cli::parse prints
 * that and returns an exit status. Checks across options run only after all the text has been
 * parsed. The file functions here read an input within bounds of size and time, and refuse a set
 * of files in which an output clashes with another file.
 */
#include "tools/lib/cli.h"

#include "tools/lib/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

namespace linecam {

// parse_or_throw() puts this at the end of every --help, so its rows must be kept in step with the
// ExitStatus enum.
const char *const kExitStatusHelp = R"(Exit status (the same for every linecam tool):
  0    success
  1    failure: a check or the run failed (expectation not met, dumps rejected, device did not
       answer, run-time failure)
  2    usage error: bad option, value or input file; reported before anything runs
  3    the simulated board reported a hardware-rule violation
  4    the simulated processor stopped in a fault or default handler
  5    an output could not be created or written (the system's reason is printed)
  42   the simulated-time limit of a run with expectations was reached
  130  interrupted by SIGINT (128 + the signal for SIGTERM, SIGHUP: 143, 129), after what was
       captured so far has been written
  When several apply: 4, then 3, then the interruption, then 5, then 1.
)";

// The value is cut after 200 bytes and escaped, so a long or binary argument cannot flood or upset
// the terminal.
std::string usage_message(std::string_view option, std::string_view value, std::string_view reason) {
  return std::string(option) + ": '" + cli::escape(value, 200) + "': " + std::string(reason);
}

sim::Time parse_time(std::string_view text, std::string_view what) {
  try {
    return cli::time(std::string(text));
  } catch (const BadValue &e) {
    throw UsageError(usage_message(what, text, e.what()));
  }
}

namespace cli {

// Works in integers throughout, so no floating-point rounding enters a time. "1.5min" gives whole
// = 1, frac = "5" and scale = 60 s; the whole part adds 60 s and the fraction 5 * 60 s / 10 = 30
// s, 90 s in all. A sign or a leading space fails, as no digit is found first.
sim::Time time(const std::string &text) {
  std::size_t i = 0;
  unsigned __int128 whole = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked at each digit, so a long run of digits can wrap neither whole here nor the product
    // with scale below.
    if (whole > (static_cast<unsigned __int128>(1) << 64)) throw BadValue("too large");
    digits = true;
    ++i;
  }
  std::string frac;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac.push_back(text[i++]);
    // ".5" and "5." both count as numbers; a lone "." does not.
    digits = digits || !frac.empty();
  }
  if (!digits) throw BadValue("not a time: a number of seconds, or a number with unit ns, us, ms, s or min");
  // The unit is all that is left, so "10 ms" is refused for its space and "5sx" for its tail.
  const std::string_view unit = std::string_view(text).substr(i);
  unsigned __int128 scale;
  if (unit.empty() || unit == "s") {
    scale = sim::kSecond;
  } else if (unit == "ms") {
    scale = sim::kMillisecond;
  } else if (unit == "us") {
    scale = sim::kMicrosecond;
  } else if (unit == "ns") {
    scale = sim::kNanosecond;
  } else if (unit == "min") {
    scale = 60 * static_cast<unsigned __int128>(sim::kSecond);
  } else {
    throw BadValue("unknown unit '" + std::string(unit) + "' (ns, us, ms, s or min)");
  }
  unsigned __int128 t = whole * scale;
  unsigned __int128 div = 1;
  unsigned __int128 f = 0;
  // Builds the fraction as f / div: "45" gives f = 45 and div = 100. Stopping once div passes
  // scale drops digits too fine to matter and keeps f * scale within 128 bits, however many digits
  // were typed.
  for (char c : frac) {
    if (div > scale) break;  // finer than a picosecond
    f = f * 10 + static_cast<unsigned>(c - '0');
    div *= 10;
  }
  t += f * scale / div;
  // kNever itself is refused too, so a parsed time can never be mistaken for that special value.
  // The test comes before the cast, which would otherwise cut off high bits silently.
  if (t >= static_cast<unsigned __int128>(sim::kNever)) throw BadValue("too large");
  return static_cast<sim::Time>(t);
}

std::chrono::milliseconds duration(const std::string &text) {
  const sim::Time t = time(text);
  if (t > 11ull * 24 * 3600 * sim::kSecond) throw BadValue("too long (more than 11 days)");
  // Adding half a millisecond before the division rounds to the nearest one, halves upward: 1500us
  // becomes 2 ms and 1499us becomes 1 ms.
  return std::chrono::milliseconds((t + sim::kMillisecond / 2) / sim::kMillisecond);
}

std::string text(const std::string &text) {
  if (text.empty()) throw BadValue("must not be empty");
  return text;
}

// Only the name is checked; nothing is opened or created here, and "-" passes through unchanged
// for the code that uses the path.
std::string output_path(const std::string &text) {
  if (text.empty()) throw BadValue("empty file name (\"-\" is standard output)");
  return text;
}

std::string input_path(const std::string &text) {
  if (text.empty()) throw BadValue("empty file name (\"-\" is standard input)");
  return text;
}

// The bounds are captured by value, so the returned parser can outlive this call.
std::function<long long(const std::string &)> integer(long long lo, long long hi) {
  return [lo, hi](const std::string &v) -> long long {
    const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
    bool digits = !v.empty();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A minus sign counts only in first place with something after it. Checking each character
      // first matters because strtoll would accept leading spaces and a plus sign, and would stop
      // quietly at trailing text.
      const bool sign = i == 0 && v[i] == '-' && v.size() > 1;
      digits = digits && (sign || (v[i] >= '0' && v[i] <= '9'));
    }
    if (!digits) throw BadValue("not an integer (must be " + range + ")");
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno == ERANGE || n < lo || n > hi) throw BadValue("must be " + range);
    return n;
  };
}

std::function<double(const std::string &)> number(double lo, double hi, bool open_low) {
  return [lo, hi, open_low](const std::string &v) -> double {
    std::ostringstream range;
    range << (open_low ? "more than " : "") << lo << (open_low ? " and at most " : "..") << hi;
    char *end = nullptr;
    errno = 0;
    const double x = v.empty() ? 0 : std::strtod(v.c_str(), &end);
    // The empty test must stay first: end is still null and v[0] is no digit in that case. The end
    // test refuses trailing text such as "5x", and the character list refuses the hexadecimal, inf
    // and nan forms that strtod accepts.
    if (v.empty() || end != v.c_str() + v.size() || errno != 0 || !std::isfinite(x) || v[0] == '+' ||
        v.find_first_of("xXnNiI") != std::string::npos) {
      throw BadValue("not a number (must be " + range.str() + ")");
    }
    // With open_low, number(0, 10, true) refuses 0 but accepts 10.
    if (x < lo || x > hi || (open_low && x == lo)) throw BadValue("must be " + range.str());
    return x;
  };
}

std::string read_input(const std::string &path, std::size_t limit) {
  int fd = STDIN_FILENO;
  if (path != "-") {
    // Without waiting: the open of a FIFO with no writer would block until one comes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw BadValue(std::string("cannot read: ") + std::strerror(errno));
  }
  // Closes what it opened on every way out.
  const auto done = [fd] {
    // Standard input belongs to the process and stays open.
    if (fd != STDIN_FILENO) ::close(fd);
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    done();
    throw BadValue("is a directory");
  }
  // A FIFO, a pipe, a terminal or a socket is read as it comes, but within kInputTime in all:
  // a writer that never comes, or never finishes, is an error, not a wait for ever.
  const bool stream = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  // One deadline for the whole input, not for each read: a writer that trickles bytes does not
  // extend it. Regular files and block devices are not timed.
  const auto end = std::chrono::steady_clock::now() + kInputTime;
  std::string out;
  char chunk[65536];
  for (;;) {
    if (stream) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      // Tested before the EINTR retry, because a signal is what makes poll() return early; the
      // other way round, a stop would only lead to another wait.
      if (stop_requested()) {
        done();
        throw Interrupted{};
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        done();
        throw BadValue("not complete within " + std::to_string(kInputTime.count()) +
                       " s (a FIFO or pipe whose writer did not come or did not finish)");
      }
      // A FIFO opened before any writer came reports a hang-up until one does: wait for it.
      if (ready > 0 && (p.revents & POLLIN) == 0 && out.empty() && S_ISFIFO(st.st_mode) && path != "-") {
        ::poll(nullptr, 0, 20);
        // Starting the loop again tests the deadline and the stop flag after each short sleep.
        // Once some bytes have arrived, a hang-up goes on to read(), which returns 0 and ends the
        // input normally.
        continue;
      }
    }
    // Asking for one byte beyond the limit tells a file of exactly limit bytes from a larger one.
    // With a limit of 100000, a full first read takes 65536 bytes and the next asks for at most
    // 34465.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) {
      if (stop_requested()) {
        done();
        throw Interrupted{};
      }
      continue;
    }
    // The descriptor may be non-blocking, so having no data yet is not a failure; a stream goes
    // back to wait in poll().
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) {
      // Saved first, as close() in done() may change errno.
      const int err = errno;
      done();
      throw BadValue(std::string("cannot read: ") + std::strerror(err));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      done();
      throw BadValue("larger than " + std::to_string(limit) + " bytes, too large for this kind of file");
    }
  }
  done();
  return out;
}

// max counts input bytes, not the characters written, and the dots appear only when something is
// left out: with max = 3, "abcd" gives "abc..." and "abc" stays "abc".
std::string escape(std::string_view bytes, std::size_t max, char quote) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == max) {
      s += "...";
      break;
    }
    // As a signed char, a byte such as 0xff would be negative and print as more than two hex
    // digits, overrunning the \xNN form.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\\' || (quote != '\0' && c == static_cast<unsigned char>(quote))) {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

int out_of_memory(std::ostream &err, std::string_view tool, int status) {
  err << tool << ": out of memory" << (status == kExitUsage ? " while reading the options and inputs" : "")
      << ": nothing was written (an input asks for more memory than this machine gives)" << std::endl;
  return status;
}

// Compares each file with those before it, so the first clash in list order is reported, with the
// earlier file's option named first.
void check_distinct(const std::vector<FileUse> &files) {
  struct Seen {
    const FileUse *use;
    std::string resolved;
    bool has_id = false, char_device = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Seen> seen;
  for (const FileUse &f : files) {
    Seen s{&f, f.path};
    if (f.path != "-") {
      std::error_code ec;
      const std::filesystem::path r = std::filesystem::weakly_canonical(std::filesystem::absolute(f.path, ec), ec);
      // weakly_canonical also resolves a path whose last parts do not exist yet, as for a new
      // output. On an error the name stays as typed.
      if (!ec) s.resolved = r.string();
      struct stat st {};
      // stat() follows links. A file that does not exist has no identity, so only its resolved
      // name can match.
      if (::stat(f.path.c_str(), &st) == 0) {
        s.has_id = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.char_device = S_ISCHR(st.st_mode);
      }
    }
    for (const Seen &o : seen) {
      if (!f.output && !o.use->output) {
        // Two inputs may share a file, but standard input can be read only once.
        if (f.path == "-" && o.use->path == "-") {
          throw UsageError(o.use->option + " and " + f.option + " both read standard input: give one a file");
        }
        continue;
      }
      if (f.path == "-" && o.use->path == "-" && f.output != o.use->output) continue;  // stdin, stdout
      // Only two outputs may share a character device; an input and an output on the same one are
      // still refused below.
      if (f.output && o.use->output && s.char_device && o.char_device) continue;
      // The name catches files not yet created, and device and inode catch hard links, whose names
      // differ.
      const bool same = s.resolved == o.resolved || (s.has_id && o.has_id && s.dev == o.dev && s.ino == o.ino);
      if (!same) continue;
      const std::string where = f.path == "-" ? std::string("standard output") : "'" + escape(f.path, 200) + "'";
      const std::string roles = o.use->output && f.output ? "two outputs" : "both an input and an output";
      throw UsageError(o.use->option + " and " + f.option + " name the same file " + where + " (" + roles +
                       "): give each its own");
    }
    seen.push_back(s);
  }
}

void FileRegistry::check_new_output(const std::string &what, const std::string &path) const {
  // Each registered file is paired with the new one alone, so files already registered are not
  // compared with each other. The new path is not added to the registry.
  for (const FileUse &u : uses_) check_distinct({u, {what, path, true}});
}

// app_ takes its name from tool_, not from the parameter, which has been moved from by then; this
// relies on tool_ being declared before app_.
Cli::Cli(std::string tool, std::string description, std::string version)
    : tool_(std::move(tool)), version_(std::move(version)), app_(std::move(description), tool_) {
  app_.set_version_flag("--version", tool_ + " " + version_, "print the tool's name and version and exit");
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.formatter(std::make_shared<Formatter>());
  app_.get_formatter()->column_width(24);
}

// Options shown with their value's name only; how they combine is said in their help.
std::string Cli::Formatter::make_option_opts(const CLI::Option *opt) const {
  if (opt->get_type_size() == 0) return "";
  return " " + opt->get_type_name();
}

CLI::App *Cli::subcommand(const std::string &name, const std::string &description) {
  app_.require_subcommand(1);
  // Moving current_ sends later option(), list() and flag() calls to this subcommand, so the order
  // of declarations decides where an option belongs.
  current_ = app_.add_subcommand(name, description);
  // Lets an option the subcommand does not know be tried on the main app.
  current_->fallthrough();
  current_->formatter(app_.get_formatter());
  return current_;
}

std::string Cli::long_name(const std::string &names) {
  std::string best;
  std::stringstream s(names);
  for (std::string n; std::getline(s, n, ',');) {
    // A short name is kept only until a long one comes: "-q,--quiet" gives "--quiet". Of several
    // long names the last wins.
    if (n.starts_with("--") || best.empty()) best = n;
  }
  return best;
}

namespace {

// CLI11's own messages, in the tools' wording where it differs.
std::string describe(const CLI::ParseError &e, const std::vector<std::string> &args) {
  // The cases below match CLI11's English wording; a message that fits none of them is passed on
  // as it is, with the hint to --help.
  const std::string what = e.what();
  if (what.ends_with(" missing") && what.find(" required ") != std::string::npos) {
    return what.substr(0, what.find(": ")) + ": needs a value (see --help)";
  }
  if (auto at = what.find(": At Most 1 required but received "); at != std::string::npos) {
    // 34 is the length of the text searched for, so what follows is the count: "--until: At Most 1
    // required but received 2" becomes "--until: given 2 times; it takes one value".
    return what.substr(0, at) + ": given " + what.substr(at + 34) + " times; it takes one value";
  }
  for (const char *prefix : {"The following argument was not expected: ", "The following arguments were not expected: "}) {
    if (what.starts_with(prefix)) {
      // CLI11 lists them in no useful order: name the first one on the command line.
      std::istringstream list(what.substr(std::strlen(prefix)));
      std::vector<std::string> extras{std::istream_iterator<std::string>(list), {}};
      std::string first = extras.empty() ? "" : extras.front();
      for (const auto &a : args) {
        if (std::find(extras.begin(), extras.end(), a) != extras.end()) {
          first = a;
          break;
        }
      }
      return "unknown option or unexpected argument '" + first + "' (see --help)";
    }
  }
  return what + " (see --help)";
}

}  // namespace

// Call it after all options and subcommands are declared, as the footer reaches only the
// subcommands that exist by now. A UsageError from an option's parser is no CLI::ParseError, so it
// passes through with its message unchanged.
Cli::Outcome Cli::parse_or_throw(const std::vector<std::string> &args) {
  const std::string footer = footer_.empty() ? std::string(kExitStatusHelp) : footer_ + "\n" + kExitStatusHelp;
  app_.footer(footer);
  for (CLI::App *sub : app_.get_subcommands([](CLI::App *) { return true; })) sub->footer(footer);
  std::vector<std::string> words = {tool_};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<const char *> argv;
  // words must not grow after this point, since argv points into its strings. The first entry
  // stands in for the program name, which CLI11 skips.
  for (const auto &w : words) argv.push_back(w.c_str());
  try {
    app_.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp &) {
    // These handlers must come before the one for ParseError, their base class, or asking for help
    // would be reported as a usage error.
    return Outcome::kHelp;
  } catch (const CLI::CallForAllHelp &) {
    return Outcome::kHelp;
  } catch (const CLI::CallForVersion &) {
    return Outcome::kVersion;
  } catch (const CLI::ParseError &e) {
    throw UsageError(describe(e, args));
  }
  // Skipped for --help and --version, so those work even when the options do not fit together.
  for (const auto &c : checks_) c();
  return Outcome::kRun;
}

std::optional<int> Cli::parse(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  const auto interrupted = [&]() -> int {
    err << tool_ << ": interrupted while reading the options and inputs; nothing was run" << std::endl;
    // Falls back to 130 when no signal's status is recorded.
    return interrupted_status() != 0 ? interrupted_status() : kExitInterrupted;
  };
  try {
    switch (parse_or_throw(args)) {
      case Outcome::kRun:
        // Catches a stop signal that came while no read was waiting for input; without this the
        // run would start regardless.
        if (stop_requested()) return interrupted();
        return std::nullopt;
      case Outcome::kHelp: out << help() << std::flush; return kExitOk;
      case Outcome::kVersion: out << version() << std::endl; return kExitOk;
    }
  } catch (const UsageError &e) {
    err << tool_ << ": " << e.what() << std::endl;
  } catch (const std::bad_alloc &) {
    return out_of_memory(err, tool_, kExitUsage);
  } catch (const Interrupted &) {
    return interrupted();
  }
  return kExitUsage;
}

std::string Cli::help() const { return app_.help(); }

}  // namespace cli
}  // namespace linecam
