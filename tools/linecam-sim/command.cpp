/*
 * Turns the text of a simulator command into a checked Command value, and turns such a value back
 * into text. The parser finds the verb in one table, checks that the caller's set admits it,
 * converts the argument and hands it to the matching factory function, which applies the value's
 * own checks and fills in the fields that kind uses. Bad values come out as CommandError, with the
 * lower-level parsers' exceptions caught and rethrown under that type. The speller, the help text
 * and the lists in error messages draw their verbs from the same table, so a new command starts
 * with a row there. Nothing here acts on the board.
 */
#include "tools/linecam-sim/command.h"

#include <array>
#include <cstdio>

#include "tools/linecam-sim/options.h"

namespace linecam {
namespace {

std::string in_quotes(std::string_view s) { return "'" + cli::escape(s, 200) + "'"; }

constexpr sim::Time kLongestPress = 10 * 60 * sim::kSecond;  // a longer hold is down, then up

// One row of the command table. A kind may have more than one row, as kScene does for scene and
// scene-file, so code that must tell those apart has to look at the name.
struct Verb {
  Command::Kind kind;
  std::string_view name;
  std::string_view arg;   // as the help shows it; "" for none
  std::string_view what;  // the help's line
};

// Every command once: its verb, its argument and what it does. The parser, the help and the
// messages that list the commands all read this table.
constexpr std::array<Verb, 13> kVerbs{{
    {Command::Kind::kPress, "press", "[LENGTH]", "the button down now, up LENGTH later (default 50ms)"},
    {Command::Kind::kDown, "down", "", "the button down (PC4 low)"},
    {Command::Kind::kUp, "up", "", "the button up"},
    {Command::Kind::kKnob, "knob", "N", "the knob's reading N, 0..1023; +N or -N turns it by N"},
    {Command::Kind::kType, "type", "TEXT", "TEXT typed at UART0 (C escapes \\r \\n \\t \\\\ \\xNN)"},
    {Command::Kind::kReset, "reset", "", "a system reset of the board"},
    {Command::Kind::kScene, "scene", "NAME", "the light from now on: a scene, as --scene"},
    {Command::Kind::kScene, "scene-file", "FILE", "the light from a scene file, as --scene-file"},
    {Command::Kind::kTime, "time", "", "the simulated time now"},
    {Command::Kind::kUntil, "until", "T", "run to simulated time T, then pause"},
    {Command::Kind::kPanel, "panel", "FILE", "the panel to FILE (.png, .pbm, .plain.pbm)"},
    {Command::Kind::kViolations, "violations", "", "the hardware-rule violations so far"},
    {Command::Kind::kStats, "stats", "", "the run's figures"},
}};

// Decided by name because scene and scene-file share a kind. A new verb that touches a file has to
// be added here, or the page's set will admit it.
bool reads_or_writes_file(const Verb &v) { return v.name == "scene-file" || v.name == "panel"; }

bool in_set(const Verb &v, CommandSet set) {
  switch (set) {
    // Relies on the order of Command::Kind: the board's kinds come first and kScene is the last of
    // them. A board kind declared after kScene would be refused here.
    case CommandSet::kBoard: return v.kind <= Command::Kind::kScene;
    case CommandSet::kPage: return !reads_or_writes_file(v);
    case CommandSet::kMonitor: return true;
  }
  return false;
}

// "press [LENGTH], down, up, knob N, ... or scene-file FILE"
std::string verb_list(CommandSet set) {
  std::vector<std::string> names;
  for (const Verb &v : kVerbs) {
    if (in_set(v, set)) names.push_back(std::string(v.name) + (v.arg.empty() ? "" : " " + std::string(v.arg)));
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first name gets no joiner, and that test comes first so that a single name stands alone.
    // With three names the result reads "a, b or c".
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return out;
}

// The shortest exact spelling of a time: "50ms", "2s", "1500us", "2.500ns".
std::string spell_time(sim::Time t) {
  // Tries the largest unit that divides the time exactly: 2000ms gives "2s", while 1500us is no
  // whole number of milliseconds and stays "1500us". Zero is kept out of the first three tests and
  // comes out as "0ns".
  if (t != 0 && t % sim::kSecond == 0) return std::to_string(t / sim::kSecond) + "s";
  if (t != 0 && t % sim::kMillisecond == 0) return std::to_string(t / sim::kMillisecond) + "ms";
  if (t != 0 && t % sim::kMicrosecond == 0) return std::to_string(t / sim::kMicrosecond) + "us";
  if (t % sim::kNanosecond == 0) return std::to_string(t / sim::kNanosecond) + "ns";
  char buf[40];  // below a nanosecond: the picoseconds as its fraction
  // The fraction is padded to three digits, so 2005 picoseconds become "2.005ns" and not "2.5ns".
  std::snprintf(buf, sizeof buf, "%llu.%03lluns", static_cast<unsigned long long>(t / sim::kNanosecond),
                static_cast<unsigned long long>(t % sim::kNanosecond));
  return buf;
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// it; blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

sim::Time time_value(std::string_view arg, const char *what) {
  try {
    return cli::time(std::string(arg));
  } catch (const BadValue &e) {
    throw CommandError(std::string(what) + " " + in_quotes(arg) + ": " + e.what());
  }
}

// The number is read from digits, which has any sign already removed, while the message quotes
// shown, the argument as the user wrote it. For "-2000" the range check sees 2000 and the error
// names '-2000'.
long long knob_value(std::string_view digits, std::string_view shown, const char *what) {
  try {
    return cli::integer(0, kKnobMax)(std::string(digits));
  } catch (const BadValue &e) {
    throw CommandError(std::string(what) + " " + in_quotes(shown) + ": " + e.what());
  }
}

}  // namespace

// ---- the commands ----

Command Command::press(sim::Time length) {
  // Checked here as well as in the parser, since other callers can pass a length directly. Exactly
  // ten minutes is still accepted.
  if (length == 0 || length > kLongestPress) {
    throw CommandError("press length " + in_quotes(spell_time(length)) + ": must be longer than 0 and at most 10min");
  }
  Command c;
  c.kind = Kind::kPress;
  c.length = length;
  return c;
}

Command Command::button(bool down) { return simple(down ? Kind::kDown : Kind::kUp); }

Command Command::knob_to(long long reading) {
  if (reading < 0 || reading > kKnobMax) {
    throw CommandError("knob reading " + in_quotes(std::to_string(reading)) + ": must be 0.." + std::to_string(kKnobMax));
  }
  Command c;
  c.kind = Kind::kKnob;
  c.knob = static_cast<int>(reading);
  return c;
}

// The turn is limited to one full range either way, which also makes the narrowing to int safe.
// Where the knob stands is not known here, so the sum of position and turn is not checked.
Command Command::knob_by(long long turn) {
  if (turn < -kKnobMax || turn > kKnobMax) {
    throw CommandError("knob turn " + in_quotes(std::to_string(turn)) + ": must be -1023..+1023");
  }
  Command c;
  c.kind = Kind::kKnob;
  c.knob = static_cast<int>(turn);
  c.relative = true;
  return c;
}

Command Command::type(std::string bytes) {
  if (bytes.empty()) throw CommandError("nothing to type (empty text)");
  Command c;
  c.kind = Kind::kType;
  c.text = std::move(bytes);
  return c;
}

Command Command::scene(const std::string &text) {
  Command c;
  c.kind = Kind::kScene;
  try {
    c.light = parse_light(text);
  } catch (const BadValue &e) {
    throw CommandError(e.what());
  }
  return c;
}

// The file is loaded while the command is being built, so a bad file is reported at that point,
// and the command carries the resulting light, not the path to read later.
Command Command::scene_file(const std::string &path) {
  if (path.empty()) throw CommandError("scene-file needs a file name");
  Command c;
  c.kind = Kind::kScene;
  c.from_file = true;
  try {
    c.light = load_scene_file(path);
  } catch (const BadValue &e) {
    throw CommandError(e.what());
  }
  return c;
}

// Takes a light that has already been read, so there is nothing to parse; from_file only records
// which verb spell should use.
Command Command::of_light(Light light, bool from_file) {
  Command c;
  c.kind = Kind::kScene;
  c.light = std::move(light);
  c.from_file = from_file;
  return c;
}

// For kinds that carry no value; the other fields keep their defaults. The kind is not checked, so
// passing one that needs a value gives a command with default contents.
Command Command::simple(Kind kind) {
  Command c;
  c.kind = kind;
  return c;
}

Command Command::run_until(sim::Time t) {
  Command c;
  c.kind = Kind::kUntil;
  c.until = t;
  return c;
}

Command Command::panel(const std::string &path) {
  if (path.empty()) throw CommandError("panel needs a file name (.png, .pbm, .plain.pbm)");
  // The type is checked from the name up front, so a wrong extension is reported before the
  // command is ever carried out.
  if (!image_format(path)) {
    throw CommandError("unknown image type of " + in_quotes(path) +
                       " (use .png, .pbm for raw PBM (P4) or .plain.pbm for plain PBM (P1))");
  }
  Command c;
  c.kind = Kind::kPanel;
  c.path = path;
  return c;
}

// ---- the text form ----

Command parse_command(std::string_view text, CommandSet set) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::string_view s = first == std::string_view::npos ? std::string_view{} : text.substr(first);
  // Only the first colon, space or tab separates, so later colons belong to the argument. With no
  // separator the whole text is the name and the argument is empty.
  const std::size_t sep = s.find_first_of(": \t");
  const std::string_view name = s.substr(0, sep);
  // The argument is what follows the one separator; TEXT keeps its spaces, the rest are trimmed.
  const std::string_view raw = sep == std::string_view::npos ? std::string_view{} : s.substr(sep + 1);
  const std::string_view arg = trim(raw);

  const Verb *v = nullptr;
  for (const Verb &candidate : kVerbs) {
    if (candidate.name == name) v = &candidate;
  }
  if (v == nullptr) {
    if (name.empty()) throw CommandError("no action given (" + verb_list(set) + ")");
    throw CommandError("unknown action " + in_quotes(name) + " (" + verb_list(set) + ")");
  }
  if (!in_set(*v, set)) {
    // The monitor's set admits every row, so a refusal comes from one of the other two sets, and
    // each has its own reason.
    const std::string why = set == CommandSet::kBoard ? " looks at the run and cannot be scheduled"
                                                      : " uses a file on the simulator's machine and is not taken here";
    throw CommandError(in_quotes(name) + why + " (" + verb_list(set) + ")");
  }
  auto no_value = [&] {
    if (!arg.empty()) throw CommandError(std::string(name) + " takes no value (given " + in_quotes(arg) + ")");
  };
  auto needs = [&](const char *what) {
    if (arg.empty()) throw CommandError(std::string(name) + " needs " + what);
  };

  switch (v->kind) {
    case Command::Kind::kPress: {
      if (arg.empty()) return Command::press();
      const sim::Time t = time_value(arg, "press length");
      // The same limits as Command::press, tested first so that the message quotes the user's
      // spelling: "0s" is reported as '0s', where the factory would say '0ns'.
      if (t == 0 || t > kLongestPress) {
        throw CommandError("press length " + in_quotes(arg) + ": must be longer than 0 and at most 10min");
      }
      return Command::press(t);
    }
    case Command::Kind::kDown:
    case Command::Kind::kUp:
    case Command::Kind::kReset:
    case Command::Kind::kTime:
    case Command::Kind::kViolations:
    case Command::Kind::kStats:
      no_value();
      return Command::simple(v->kind);
    case Command::Kind::kKnob:
      needs("a reading 0..1023 (or +N, -N to turn it)");
      // A sign makes it a turn, even "+0"; a bare number is a reading. Indexing arg is safe
      // because needs has already thrown on an empty one.
      if (arg[0] == '+' || arg[0] == '-') {
        const long long n = knob_value(arg.substr(1), arg, "knob turn");
        return Command::knob_by(arg[0] == '-' ? -n : n);
      }
      return Command::knob_to(knob_value(arg, arg, "knob reading"));
    case Command::Kind::kType: {
      std::string bytes;
      try {
        // Uses raw, not arg, because spaces are part of the typed text: "type  hi" sends a space
        // and then "hi".
        bytes = parse_escapes(raw);
      } catch (const UsageError &e) {
        throw CommandError(e.what());
      }
      return Command::type(std::move(bytes));
    }
    case Command::Kind::kScene:
      if (v->name == "scene-file") {
        needs("a file name");
        return Command::scene_file(std::string(arg));
      }
      return Command::scene(std::string(arg));
    case Command::Kind::kUntil: needs("a time (such as 5s)"); return Command::run_until(time_value(arg, "time"));
    case Command::Kind::kPanel: needs("a file name (.png, .pbm, .plain.pbm)"); return Command::panel(std::string(arg));
  }
  // Each kind in the switch returns or throws, so this is reached only by a kind that has a table
  // row but no case.
  throw CommandError("unknown action " + in_quotes(name));
}

// Returns the first row of that kind, so kScene gives "scene" even for a light from a file; spell
// chooses between the two verbs itself.
std::string_view verb(Command::Kind k) {
  for (const Verb &v : kVerbs) {
    if (v.kind == k) return v.name;
  }
  return "?";
}

std::string spell(const Command &c) {
  using K = Command::Kind;
  switch (c.kind) {
    // The default length is left out, since a bare "press" parses back to it.
    case K::kPress: return c.length == kPressLength ? "press" : "press " + spell_time(c.length);
    // A turn of zero or more needs an explicit plus, or it would read back as an absolute reading:
    // a turn of 5 is "knob +5". Negative turns already bring their sign.
    case K::kKnob: return "knob " + std::string(c.relative && c.knob >= 0 ? "+" : "") + std::to_string(c.knob);
    case K::kType: return "type " + cli::escape(c.text);
    case K::kScene: return std::string(c.from_file ? "scene-file " : "scene ") + c.light.label;
    case K::kUntil: return "until " + spell_time(c.until);
    case K::kPanel: return "panel " + c.path;
    default: return std::string(verb(c.kind));
  }
}

std::string command_help(CommandSet set) {
  std::string out;
  for (const Verb &v : kVerbs) {
    if (!in_set(v, set)) continue;
    std::string head = "  " + std::string(v.name) + (v.arg.empty() ? "" : " " + std::string(v.arg));
    // Pads the verb and argument to 20 columns so the descriptions line up, with at least two
    // spaces after a longer one.
    head.resize(std::max<std::size_t>(head.size() + 2, 20), ' ');
    out += head + std::string(v.what) + "\n";
  }
  return out;
}

// Compares just the fields the kind uses, so leftovers in the others do not matter. Two scenes
// with the same label and origin are equal without their light data being compared.
bool operator==(const Command &a, const Command &b) {
  if (a.kind != b.kind) return false;
  using K = Command::Kind;
  switch (a.kind) {
    case K::kPress: return a.length == b.length;
    case K::kKnob: return a.knob == b.knob && a.relative == b.relative;
    case K::kType: return a.text == b.text;
    case K::kScene: return a.from_file == b.from_file && a.light.label == b.light.label;
    case K::kUntil: return a.until == b.until;
    case K::kPanel: return a.path == b.path;
    default: return true;
  }
}

}  // namespace linecam
