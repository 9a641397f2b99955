/*
 * Turns command-line text into checked values and wraps CLI11 so that the tools share one style of
 * help, messages and exit status. The converters in namespace cli throw BadValue with the reason
 * alone, and the caller adds which option and text it concerns, as parse_time does when it
 * rethrows as UsageError. Cli::parse calls parse_or_throw, which runs CLI11 and then the
 * registered checks, and turns the outcome into printed text and an exit status, or into nullopt
 * when the tool should go on. Subcommands and the footer text have to be in place before parsing,
 * since the help footer is attached at that point.
 */
#include "tools/common/cli.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace linecam {

const char *const kExitStatusHelp = R"(Exit status (the same for every linecam tool):
  0    success
  1    failure: a check or the run failed (expectation not met, dumps rejected, device did not
       answer, run-time failure)
  2    usage error: bad option, value or input file; reported before anything runs
  3    the simulated board reported a hardware-rule violation
  4    the simulated processor stopped in a fault or default handler
  5    an output could not be written (the system's reason is printed)
  42   the simulated-time limit of a run with expectations was reached
  130  interrupted by SIGINT (128 + the signal for SIGTERM, SIGHUP: 143, 129), after what was
       captured so far has been written
  When several apply: 4, then 3, then the interruption, then 5, then 1.
)";

// For example, option "--for", value "5x" and reason "unknown unit" give "--for: '5x': unknown
// unit".
std::string usage_message(std::string_view option, std::string_view value, std::string_view reason) {
  return std::string(option) + ": '" + std::string(value) + "': " + std::string(reason);
}

sim::Time parse_time(std::string_view text, std::string_view what) {
  try {
    return cli::time(std::string(text));
  } catch (const BadValue &e) {
    throw UsageError(usage_message(what, text, e.what()));
  }
}

namespace cli {

// Works in integers throughout, so decimal fractions suffer no floating-point rounding. No sign,
// space or exponent is accepted: "-1" has no leading digit, and in "1 s" the unit would be " s".
sim::Time time(const std::string &text) {
  std::size_t i = 0;
  unsigned __int128 whole = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after each digit, so a long run of digits cannot wrap the 128-bit value, and room is
    // left for the multiplication by the unit.
    if (whole > (static_cast<unsigned __int128>(1) << 64)) throw BadValue("too large");
    digits = true;
    ++i;
  }
  std::string frac;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac.push_back(text[i++]);
    // Digits on one side of the point are enough: ".5" and "5." pass, "." does not.
    digits = digits || !frac.empty();
  }
  if (!digits) throw BadValue("not a time: a number of seconds, or a number with unit ns, us, ms, s or min");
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
  for (char c : frac) {
    // Digits beyond this add less than one unit of sim::Time, and stopping also keeps f * scale
    // within 128 bits. With a scale of 1000, the fraction 12345 stops after four digits: f is
    // 1234, div is 10000, and the result is 123, cut off and not rounded.
    if (div > scale) break;  // finer than a picosecond
    f = f * 10 + static_cast<unsigned>(c - '0');
    div *= 10;
  }
  t += f * scale / div;
  // kNever itself is refused too, so that a parsed time cannot be mistaken for it; the check also
  // makes the narrowing cast below exact.
  if (t >= static_cast<unsigned __int128>(sim::kNever)) throw BadValue("too large");
  return static_cast<sim::Time>(t);
}

// Rounds to the nearest millisecond, halves upwards: 1.5ms becomes 2, and 400us becomes 0. Exactly
// 11 days is still accepted.
std::chrono::milliseconds duration(const std::string &text) {
  const sim::Time t = time(text);
  if (t > 11ull * 24 * 3600 * sim::kSecond) throw BadValue("too long (more than 11 days)");
  return std::chrono::milliseconds((t + sim::kMillisecond / 2) / sim::kMillisecond);
}

std::string text(const std::string &text) {
  if (text.empty()) throw BadValue("must not be empty");
  return text;
}

// "-" passes through unchanged; OutputFile gives it its meaning.
std::string output_path(const std::string &text) {
  if (text.empty()) throw BadValue("empty file name (\"-\" is standard output)");
  return text;
}

std::string input_path(const std::string &text) {
  if (text.empty()) throw BadValue("empty file name (\"-\" is standard input)");
  return text;
}

// Returns a converter that holds its own copy of the bounds, both inclusive. The characters are
// checked first because strtoll alone would accept leading spaces, a plus sign and trailing text.
std::function<long long(const std::string &)> integer(long long lo, long long hi) {
  return [lo, hi](const std::string &v) -> long long {
    const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
    bool digits = !v.empty();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A minus counts only in front and with something after it, so "-" alone is not an integer.
      const bool sign = i == 0 && v[i] == '-' && v.size() > 1;
      digits = digits && (sign || (v[i] >= '0' && v[i] <= '9'));
    }
    if (!digits) throw BadValue("not an integer (must be " + range + ")");
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    // On overflow strtoll returns the nearest limit of long long, which could lie within lo..hi;
    // only errno tells it from a real value.
    if (errno == ERANGE || n < lo || n > hi) throw BadValue("must be " + range);
    return n;
  };
}

// With open_low the lower bound itself is excluded: for 0 to 5, "0" is refused and the message
// reads "more than 0 and at most 5".
std::function<double(const std::string &)> number(double lo, double hi, bool open_low) {
  return [lo, hi, open_low](const std::string &v) -> double {
    std::ostringstream range;
    range << (open_low ? "more than " : "") << lo << (open_low ? " and at most " : "..") << hi;
    char *end = nullptr;
    errno = 0;
    const double x = v.empty() ? 0 : std::strtod(v.c_str(), &end);
    // strtod also reads hexadecimal, "inf" and "nan"; the letters searched for rule these out,
    // while "1e3" still passes. Comparing end with the end of the text refuses trailing
    // characters.
    if (v.empty() || end != v.c_str() + v.size() || errno != 0 || !std::isfinite(x) || v[0] == '+' ||
        v.find_first_of("xXnNiI") != std::string::npos) {
      throw BadValue("not a number (must be " + range.str() + ")");
    }
    if (x < lo || x > hi || (open_low && x == lo)) throw BadValue("must be " + range.str());
    return x;
  };
}

std::string read_input(const std::string &path) {
  std::ostringstream s;
  if (path == "-") {
    s << std::cin.rdbuf();
    if (std::cin.bad()) throw BadValue("cannot read standard input");
    return s.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BadValue(std::string("cannot read: ") + std::strerror(errno));
  // An empty file sets the fail bit of s, not the bad bit of in, so it yields an empty string and
  // no error.
  s << in.rdbuf();
  if (in.bad()) throw BadValue(std::string("cannot read: ") + std::strerror(errno));
  return s.str();
}

// app_ is built from tool_, so tool_ has to be declared before app_ in the class.
Cli::Cli(std::string tool, std::string description, std::string version)
    : tool_(std::move(tool)), version_(std::move(version)), app_(std::move(description), tool_) {
  app_.set_version_flag("--version", tool_ + " " + version_, "print the tool's name and version and exit");
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.formatter(std::make_shared<Formatter>());
  app_.get_formatter()->column_width(24);
}

// Options shown with their value's name only; how they combine is said in their help.
std::string Cli::Formatter::make_option_opts(const CLI::Option *opt) const {
  // A type size of 0 marks a flag, which takes no value to name.
  if (opt->get_type_size() == 0) return "";
  return " " + opt->get_type_name();
}

// From the first call on, the command line must name one subcommand. Options that the subcommand
// does not know fall through to the tool, so the tool's own options may follow the subcommand's
// name.
CLI::App *Cli::subcommand(const std::string &name, const std::string &description) {
  app_.require_subcommand(1);
  current_ = app_.add_subcommand(name, description);
  current_->fallthrough();
  current_->formatter(app_.get_formatter());
  return current_;
}

// Picks the name to show from a list such as "-o,--output", here "--output". The last long name
// wins; without one, the first name is kept.
std::string Cli::long_name(const std::string &names) {
  std::string best;
  std::stringstream s(names);
  for (std::string n; std::getline(s, n, ',');) {
    if (n.starts_with("--") || best.empty()) best = n;
  }
  return best;
}

namespace {

// CLI11's own messages, in the tools' wording where it differs.
std::string describe(const CLI::ParseError &e, const std::vector<std::string> &args) {
  // Recognises CLI11's messages by their wording, so a change of that wording leads to the last
  // line, which passes the message on unchanged but for the hint.
  const std::string what = e.what();
  if (what.ends_with(" missing") && what.find(" required ") != std::string::npos) {
    return what.substr(0, what.find(": ")) + ": needs a value (see --help)";
  }
  if (auto at = what.find(": At Most 1 required but received "); at != std::string::npos) {
    // 34 is the length of the text searched for, so what follows is the count: "--knob: At Most 1
    // required but received 3" becomes "--knob: given 3 times; it takes one value".
    return what.substr(0, at) + ": given " + what.substr(at + 34) + " times; it takes one value";
  }
  for (const char *prefix : {"The following argument was not expected: ", "The following arguments were not expected: "}) {
    if (what.starts_with(prefix)) {
      // CLI11 lists them in no useful order: name the first one on the command line.
      std::istringstream list(what.substr(std::strlen(prefix)));
      std::vector<std::string> extras{std::istream_iterator<std::string>(list), {}};
      // Remains the answer when no argument equals a listed word, as with an argument containing a
      // space, which the split above breaks up.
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

Cli::Outcome Cli::parse_or_throw(const std::vector<std::string> &args) {
  const std::string footer = footer_.empty() ? std::string(kExitStatusHelp) : footer_ + "\n" + kExitStatusHelp;
  app_.footer(footer);
  // The filter that accepts everything is needed: without one, CLI11 returns only the subcommands
  // already parsed.
  for (CLI::App *sub : app_.get_subcommands([](CLI::App *) { return true; })) sub->footer(footer);
  std::vector<std::string> words = {tool_};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<const char *> argv;
  // The pointers refer into words, which therefore must be complete before this loop and outlive
  // the parse.
  for (const auto &w : words) argv.push_back(w.c_str());
  try {
    // CLI11 reports help and version by exceptions derived from ParseError, so their handlers must
    // stand before the general one.
    app_.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp &) {
    return Outcome::kHelp;
  } catch (const CLI::CallForAllHelp &) {
    return Outcome::kHelp;
  } catch (const CLI::CallForVersion &) {
    return Outcome::kVersion;
  } catch (const CLI::ParseError &e) {
    throw UsageError(describe(e, args));
  }
  // Reached only after a successful parse, so the checks can rely on converted values, and --help
  // works even when they would fail.
  for (const auto &c : checks_) c();
  return Outcome::kRun;
}

// Returns nullopt when the tool should run, otherwise the status to exit with. Help and version go
// to out; a usage error goes to err behind the tool's name.
std::optional<int> Cli::parse(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  try {
    switch (parse_or_throw(args)) {
      case Outcome::kRun: return std::nullopt;
      case Outcome::kHelp: out << help() << std::flush; return kExitOk;
      case Outcome::kVersion: out << version() << std::endl; return kExitOk;
    }
  } catch (const UsageError &e) {
    err << tool_ << ": " << e.what() << std::endl;
  }
  return kExitUsage;
}

std::string Cli::help() const { return app_.help(); }

}  // namespace cli
}  // namespace linecam
