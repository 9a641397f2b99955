/*
 * Turns a YAML scenario, or a single step given as a command-line option, into checked step
 * records, then plays those steps against the simulated board until there is a verdict. Reading
 * comes first: Shape bounds the document from its parse events, then Reader walks the built tree,
 * loads the images and frames to compare with, and stops at the first mistake with a UsageError.
 * While running, a Session collects what UART 0 sends in a window; each poll() searches it,
 * matches output to the steps that read it, runs the steps that are due and drops bytes no longer
 * needed. horizon() then gives the time by which to poll again. The verdict changes once, from
 * running to passed, failed or timed out, and decides the exit status.
 */
#include "tools/linecam-sim/scenario.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "tools/lib/dump.h"
#include "tools/linecam-sim/images.h"
#include "tools/linecam-sim/panel_text.h"

namespace linecam {
namespace {

namespace fs = std::filesystem;

// How much of the serial output a failure or timeout report quotes. drop_unneeded() holds back at
// least this many bytes at the end of the window, so last_serial() can still read them.
constexpr std::size_t kLastSerialBytes = 160;

std::string in_quotes(std::string_view s) { return "'" + cli::escape(s, 200) + "'"; }

// A file the scenario needs ("-": standard input); a UsageError naming it otherwise.
std::string read_input(const std::string &path, const std::string &what, std::size_t limit) {
  try {
    return cli::read_input(path, limit);
  } catch (const BadValue &e) {
    throw UsageError(what + " " + in_quotes(path) + ": " + e.what());
  }
}

// Bytes in a message, between double quotes.
std::string printable(std::string_view bytes) { return cli::escape(bytes, cli::kWhole, '"'); }

// ---- reading the file ----

class Reader {
 public:
  // `base` is the directory that relative names of input files are resolved against; `path` serves
  // for messages and as the scenario's recorded path.
  Reader(std::string path, std::string base) : path_(std::move(path)), base_(std::move(base)) {}
  // For a step given as a command-line option: messages begin "--OPTION: 'VALUE': ", with no
  // place in a file.
  static Reader for_option(const std::string &option, const std::string &value) {
    // The base "." makes file names in an option relative to the current directory. A prefix that
    // is not empty is what switches error() and place() to the form without line and column.
    Reader r(option, ".");
    r.prefix_ = option + ": " + in_quotes(value) + ": ";
    return r;
  }

  [[noreturn]] void error(const YAML::Node &n, const std::string &what) const { error(n.Mark(), what); }
  [[noreturn]] void error(const YAML::Mark &m, const std::string &what) const {
    // The prefix goes before the mark: an option's value may have been wrapped in braces before
    // parsing, so its columns would not be those the user typed.
    if (!prefix_.empty()) throw UsageError(prefix_ + what);
    const std::string where = cli::escape(path_, 200);
    if (m.is_null()) throw UsageError(where + ": " + what);
    throw UsageError(where + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": " + what);
  }

  // A key with nothing after it is a null node, not a scalar, so it ends here too, with "not
  // nothing" in the message.
  std::string scalar(const YAML::Node &n, const std::string &what) const {
    if (!n.IsScalar()) error(n, what + ": expected a single value, not " + kind(n));
    return n.Scalar();
  }
  sim::Time time(const YAML::Node &n, const std::string &what) const {
    const std::string s = scalar(n, what);
    // parse_time() gets `what` and words the whole message, so it is not put in front again; only
    // the place is added.
    try {
      return parse_time(s, what);
    } catch (const UsageError &e) {
      error(n, e.what());
    }
  }
  long long integer(const YAML::Node &n, const std::string &what, long long lo, long long hi) const {
    const std::string s = scalar(n, what);
    char *end = nullptr;
    // strtoll() leaves errno alone when it succeeds, so it is cleared first; a value after the
    // call then means overflow. Requiring `end` at the end of the string refuses trailing text:
    // "12ms" stops at 'm' and is no integer.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || end != s.c_str() + s.size() || errno != 0) error(n, what + ": " + in_quotes(s) + " is not an integer");
    if (v < lo || v > hi) {
      error(n, what + ": " + s + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return v;
  }
  double number(const YAML::Node &n, const std::string &what) const {
    const std::string s = scalar(n, what);
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod() also accepts "inf" and "nan". They are refused because a NaN bound would slip
    // through the low-above-high test of the frame ranges, where each comparison with it is false.
    if (s.empty() || end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v)) {
      error(n, what + ": " + in_quotes(s) + " is not a number");
    }
    return v;
  }
  std::string text(const YAML::Node &n, const std::string &what) const {
    const std::string s = scalar(n, what);
    try {
      return parse_escapes(s);
    } catch (const UsageError &e) {
      error(n, what + ": " + e.what());
    }
  }
  // A file a step reads, resolved against the scenario's directory, and registered.
  std::string input_path(const YAML::Node &n, const std::string &what) const {
    fs::path p(scalar(n, what));
    if (p.empty()) error(n, what + ": empty file name");
    // Normalizing works on the text of the path, without looking at the disk: base "tests" and
    // "../a.png" give "a.png". An absolute name is kept as it was written.
    std::string path = p.is_absolute() ? p.string() : (fs::path(base_) / p).lexically_normal().string();
    // The last field tells input from output: false for a file that is read, true for the one
    // take-screenshot writes.
    files_.push_back({place(n, what), path, false});
    return path;
  }
  // "FILE:LINE:COLUMN: what", as in an error message ("--OPTION: 'VALUE': what" for an option's).
  std::string place(const YAML::Node &n, const std::string &what) const {
    if (!prefix_.empty()) return prefix_ + what;
    const YAML::Mark m = n.Mark();
    return cli::escape(path_, 200) + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": " + what;
  }
  // Moves the list out although the method is const, which works because files_ is mutable. The
  // reader's list is empty afterwards, so this is called once, after the last step has been read.
  std::vector<cli::FileUse> take_files() const { return std::move(files_); }
  static std::string kind(const YAML::Node &n) {
    switch (n.Type()) {
      case YAML::NodeType::Map: return "a map";
      case YAML::NodeType::Sequence: return "a list";
      case YAML::NodeType::Null: return "nothing";
      default: return "a value";
    }
  }
  // The map's keys must all be among `allowed`.
  void only(const YAML::Node &map, const std::string &what, std::initializer_list<const char *> allowed) const {
    // Called before the optional keys are looked up: a misspelt optional key would otherwise just
    // look absent and be ignored.
    for (const auto &kv : map) {
      const std::string key = kv.first.Scalar();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char *a) { return key == a; })) {
        std::string list;
        for (const char *a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
        error(kv.first, what + ": unknown key " + in_quotes(key) + " (" + list + ")");
      }
    }
  }
  YAML::Node need(const YAML::Node &map, const char *key, const std::string &what) const {
    // `map` is const, so looking up a missing key gives an undefined node and does not insert one.
    // A key that is present with no value is defined and passes; scalar() or need_map() then
    // refuses it.
    YAML::Node v = map[key];
    if (!v) error(map, what + ": missing " + in_quotes(key));
    return v;
  }
  YAML::Node need_map(const YAML::Node &n, const std::string &what) const {
    if (!n.IsMap()) error(n, what + ": expected a map ({key: value, ...}), not " + kind(n));
    return n;
  }

  void pin(const YAML::Node &n, ScenarioStep &s, const std::string &what) const {
    const std::string name = scalar(n, what + ": pin");
    // The LM3S811's GPIO pins: PA0..PA5, PB0..PB7, PC0..PC7, PD0..PD7, PE0..PE1.
    static constexpr int kPinsPerPort[] = {6, 8, 8, 8, 2};
    // The order of the tests matters: the letter is known to be A to E before it indexes the
    // table. "PE1" passes since 1 is below the 2 pins of port E; "PE2" does not, and s is left
    // untouched.
    if (name.size() == 3 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'E' && name[2] >= '0' && name[2] <= '9' &&
        name[2] - '0' < kPinsPerPort[name[1] - 'A']) {
      s.port = name[1];
      s.pin = name[2] - '0';
      return;
    }
    error(n, what + ": unknown pin " + in_quotes(name) + " (PA0..PA5, PB0..PB7, PC0..PC7, PD0..PD7, PE0..PE1)");
  }

  // A board command made from the step's fields; the vocabulary's reason at the node.
  template <class Make>
  Command command(const YAML::Node &n, const std::string &what, Make make) const {
    // make() runs inside the try block, so a value the command itself refuses is reported at the
    // YAML node it came from.
    try {
      return make();
    } catch (const CommandError &e) {
      error(n, what + ": " + e.what());
    }
  }

  Light light(const YAML::Node &m, const std::string &what) const {
    need_map(m, what);
    const bool named = static_cast<bool>(m["scene"]), file = static_cast<bool>(m["scene-file"]);
    // Equal flags mean both keys or neither; just one of them may choose the light.
    if (named == file) error(m, what + ": give one of 'scene' or 'scene-file'");
    if (file) {
      only(m, what, {"scene-file"});
      const std::string path = input_path(m["scene-file"], what + ": scene-file");
      try {
        return load_scene_file(path);
      } catch (const BadValue &e) {
        error(m["scene-file"], what + ": scene file " + in_quotes(path) + ": " + e.what());
      }
    }
    // For a named scene the remaining keys are not checked against a list here. They go to
    // make_light() as parameters, and the key in its LightError leads back to the node to point
    // at; an error without a key points at the scene name.
    std::map<std::string, std::string> params;
    for (const auto &kv : m) {
      const std::string key = kv.first.Scalar();
      if (key != "scene") params[key] = scalar(kv.second, what + ": " + cli::escape(key, 200));
    }
    try {
      return make_light(scalar(m["scene"], what + ": scene"), params);
    } catch (const LightError &e) {  // at the parameter it is about
      error(e.key.empty() ? m["scene"] : m[e.key], what + ": " + e.what());
    }
  }

  // One step; `where` names it in messages ("step 3"; "" for a command-line option's).
  ScenarioStep step(const YAML::Node &item, const std::string &where) const {
    // Reads either a bare keyword ("press") or a map with one keyword and its value. Whatever can
    // be checked without running is checked here, and reference files are loaded too, so
    // run_step() can use the fields without testing them again.
    ScenarioStep s;
    s.line = item.Mark().line + 1;
    s.column = item.Mark().column + 1;
    YAML::Node body;
    if (item.IsScalar()) {
      s.keyword = item.Scalar();
    } else if (item.IsMap()) {
      // One step keyword, and for the waits an optional 'timeout' beside it.
      for (const auto &kv : item) {
        const std::string key = kv.first.Scalar();
        // Skipped rather than taken as the keyword, so 'timeout' may stand before or after it.
        if (key == "timeout") continue;
        if (!s.keyword.empty()) error(kv.first, where + ": two steps in one item (" + cli::escape(s.keyword, 200) + ", " + cli::escape(key, 200) + ")");
        s.keyword = key;
        // Happens at most once per item, because a second keyword is an error above. That matters
        // with yaml-cpp: assigning to a node that already refers to another one would write
        // through to the tree.
        body = kv.second;
      }
      if (s.keyword.empty()) error(item, where + ": no step, only a timeout");
    } else {
      error(item, where + ": expected a step (for example 'delay: 500ms'), not " + kind(item));
    }
    const std::string what = where.empty() ? cli::escape(s.keyword, 200) : where + " (" + cli::escape(s.keyword, 200) + ")";
    // The steps that accept a timeout beside the keyword. expect-panel-text takes one too, but
    // just inside its own map.
    const bool waits = s.keyword == "wait-serial" || s.keyword == "wait-pin" || s.keyword == "expect-frame";
    if (item.IsMap() && item["timeout"]) {
      if (!waits) error(item["timeout"], what + ": only wait-serial, wait-pin and expect-frame take a timeout");
      // For these steps a timeout inside the step's map is read later and replaces this one: with
      // 2s beside the keyword and 1s inside, the step has 1s.
      s.timeout = time(item["timeout"], what + ": timeout");
    }
    // A scalar item ("- press") and a key with no value ("- press:") count as the same thing.
    const bool bare = item.IsScalar() || !body || body.IsNull();
    auto no_value = [&] {
      // An empty map is accepted as no value, because an option with an empty value arrives here
      // as "{}" from parse_option_step().
      if (!bare && !(body.IsMap() && body.size() == 0)) error(body, what + ": takes no value");
    };
    auto value = [&]() -> YAML::Node {
      if (bare) error(item, what + ": needs a value");
      return body;
    };

    const std::string &k = s.keyword;
    if (k == "delay") {
      s.kind = ScenarioStep::Kind::kDelay;
      s.duration = time(value(), what);
    } else if (k == "wait-serial" || k == "write-serial") {
      // Both keywords take the text directly or as {text: ...}, so they share the parsing; one
      // becomes a wait, the other a command that types the text.
      s.kind = k == "wait-serial" ? ScenarioStep::Kind::kWaitSerial : ScenarioStep::Kind::kCommand;
      const YAML::Node v = value();
      if (v.IsMap()) {
        only(v, what, k == "wait-serial" ? std::initializer_list<const char *>{"text", "timeout"}
                                         : std::initializer_list<const char *>{"text"});
        if (v["timeout"]) s.timeout = time(v["timeout"], what + ": timeout");
      }
      const YAML::Node t = v.IsMap() ? need(v, "text", what) : v;
      s.text = text(t, what);
      if (k == "write-serial") {
        // Limits on typed text are left to Command::type(), whose refusal is shown at the text.
        s.command = command(t, what, [&] { return Command::type(s.text); });
      } else if (s.text.empty()) {
        // A match needs at least one byte: advance() takes its time from the last byte matched,
        // the one before the match's end.
        error(t, what + ": empty text");
      }
    } else if (k == "set-control") {
      s.kind = ScenarioStep::Kind::kCommand;
      const YAML::Node m = need_map(value(), what);
      only(m, what, {"part", "value"});
      const std::string part = scalar(need(m, "part", what), what + ": part");
      if (part == "knob") {
        const YAML::Node v = need(m, "value", what);
        // A wide first range that keeps the number sane; Command::knob_to() may still refuse a
        // reading, and command() then reports it at the value.
        const long long reading = integer(v, what + ": value", -1000000, 1000000);
        s.command = command(v, what + ": value", [&] { return Command::knob_to(reading); });
      } else if (part == "button") {
        s.command = Command::button(integer(need(m, "value", what), what + ": value (1 down, 0 up)", 0, 1) != 0);
      } else {
        error(m["part"], what + ": unknown part " + in_quotes(part) + " (knob or button)");
      }
    } else if (k == "press") {
      // Bare, or with the time the button is held: {length: 200ms}.
      s.kind = ScenarioStep::Kind::kCommand;
      // The default press stands for a bare keyword and for an empty map; a length replaces the
      // command as a whole.
      s.command = Command::press();
      if (!bare && body.IsMap() && body.size() > 0) {
        only(body, what, {"length"});
        const YAML::Node len = need(body, "length", what);
        const sim::Time t = time(len, what + ": length");
        s.command = command(len, what, [&] { return Command::press(t); });
      } else if (!bare && !body.IsMap()) {
        error(body, what + ": takes no value but {length: T}");
      }
    } else if (k == "reset") {
      s.kind = ScenarioStep::Kind::kCommand;
      // The command is set before the value is checked, which does no harm: no_value() throws if
      // there is one, and the step is then discarded.
      s.command = Command::simple(Command::Kind::kReset);
      no_value();
    } else if (k == "expect-pin" || k == "wait-pin") {
      s.kind = k == "expect-pin" ? ScenarioStep::Kind::kExpectPin : ScenarioStep::Kind::kWaitPin;
      const YAML::Node m = need_map(value(), what);
      if (k == "wait-pin") {
        only(m, what, {"pin", "value", "timeout"});
        if (m["timeout"]) s.timeout = time(m["timeout"], what + ": timeout");
      } else {
        only(m, what, {"pin", "value"});
      }
      pin(need(m, "pin", what), s, what);
      // Kept to 0 or 1 since the failure message of wait-pin names the other level as 1 - value.
      s.value = static_cast<int>(integer(need(m, "value", what), what + ": value", 0, 1));
    } else if (k == "take-screenshot") {
      s.kind = ScenarioStep::Kind::kScreenshot;
      const YAML::Node m = need_map(value(), what);
      only(m, what, {"save-to", "compare-with", "region"});
      // Saving and comparing can be combined, but a step with neither would do nothing.
      if (!m["save-to"] && !m["compare-with"]) error(m, what + ": give save-to, compare-with or both");
      if (m["region"]) {
        const YAML::Node r = m["region"];
        if (!m["compare-with"]) error(r, what + ": region: what compare-with compares; give compare-with");
        if (!r.IsSequence() || r.size() != 4) error(r, what + ": region: expected [x, y, width, height]");
        std::array<int, 4> v{};
        v[0] = static_cast<int>(integer(r[0], what + ": region: x", 0, sim::OledPanel::kWidth - 1));
        v[1] = static_cast<int>(integer(r[1], what + ": region: y", 0, sim::OledPanel::kHeight - 1));
        // The upper bounds for width and height depend on the corner read before them, so the
        // region lies within the panel: on 96 columns, x = 90 leaves widths 1 to 6. run_step()
        // indexes both images with it and does no check of its own.
        v[2] = static_cast<int>(integer(r[2], what + ": region: width", 1, sim::OledPanel::kWidth - v[0]));
        v[3] = static_cast<int>(integer(r[3], what + ": region: height", 1, sim::OledPanel::kHeight - v[1]));
        s.region = v;
      }
      if (m["save-to"]) {
        // Unlike the input files, this name is not resolved against the scenario's directory: it
        // is used as written, so relative to the current directory.
        s.save_to = scalar(m["save-to"], what + ": save-to");
        const auto format = image_format(s.save_to);
        if (!format) {
          error(m["save-to"], what + ": save-to " + in_quotes(s.save_to) +
                                  ": unknown image type (.png, .pbm for raw PBM, .plain.pbm for plain PBM)");
        }
        s.save_format = *format;
        files_.push_back({place(m["save-to"], what + ": save-to"), s.save_to, true});
        // The directory is tested while reading, so a wrong path is reported before the steps run
        // instead of when the step is reached. A name without a directory part is tested against
        // ".". The write itself can still fail later; run_step() deals with that.
        fs::path p(s.save_to);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
        if (::access(dir.c_str(), W_OK) != 0) {
          error(m["save-to"], what + ": cannot write " + in_quotes(s.save_to) + ": directory " + in_quotes(dir) + ": " +
                                  std::strerror(errno));
        }
      }
      if (m["compare-with"]) {
        s.reference_path = input_path(m["compare-with"], what + ": compare-with");
        try {
          // Loaded now, so a missing or wrongly sized reference is an error in the scenario and
          // not a failed step, and the run does not depend on the file any more.
          s.reference = read_panel_image(s.reference_path);
        } catch (const UsageError &e) {
          error(m["compare-with"], what + ": " + e.what());
        }
      }
    } else if (k == "expect-frame") {
      s.kind = ScenarioStep::Kind::kExpectFrame;
      const YAML::Node m = need_map(value(), what);
      only(m, what, {"file", "tolerance", "timeout", "centroid", "peak", "width", "min", "max", "mean"});
      if (m["timeout"]) s.timeout = time(m["timeout"], what + ": timeout");
      // Goes by the list of measures and not by the order in the file, so ranges are checked in
      // the list's order. A measure added to frame_measures() must also be added to the allowed
      // keys above, or it is refused as unknown.
      for (const std::string &name : frame_measures()) {
        const YAML::Node r = m[name];
        if (!r) continue;
        const std::string w = what + ": " + name;
        if (!r.IsSequence() || r.size() != 2) error(r, w + ": expected a range [low, high]");
        const double lo = number(r[0], w + ": low"), hi = number(r[1], w + ": high");
        // Equal bounds are allowed and ask for one exact value. The message repeats both numbers
        // as they were written, not as they were converted.
        if (lo > hi) error(r, w + ": [" + scalar(r[0], w) + ", " + scalar(r[1], w) + "]: low above high");
        s.ranges.push_back({name, lo, hi});
      }
      // With neither a file nor a range there would be nothing to compare the dump with.
      if (!m["file"] && s.ranges.empty()) {
        error(m, what + ": give file, or a range of centroid, peak, width, min, max or mean, or both");
      }
      if (m["tolerance"] && !m["file"]) error(m["tolerance"], what + ": tolerance: how far the dump may be from file; give file");
      if (m["file"]) {
        s.frame_path = input_path(m["file"], what + ": file");
        // Read only together with a file; run_step() lets each pixel differ by up to this much,
        // the tolerance itself included.
        if (m["tolerance"]) s.tolerance = static_cast<int>(integer(m["tolerance"], what + ": tolerance", 0, 1023));
        try {
          s.frame = parse_frame(read_input(s.frame_path, "frame file", kFrameFileLimit), "frame file " + in_quotes(s.frame_path));
        } catch (const UsageError &e) {
          error(m["file"], what + ": " + e.what());
        }
      }
    } else if (k == "expect-panel-text") {
      s.kind = ScenarioStep::Kind::kExpectPanelText;
      const YAML::Node v = value();
      // (yaml-cpp's Node assignment writes through to the node: t is made once.)
      const YAML::Node t = v.IsMap() ? need(v, "text", what) : v;
      if (v.IsMap()) {
        only(v, what, {"text", "column", "row", "timeout"});
        // The last start column leaves room for a character five columns wide: 96 - 5 = 91.
        if (v["column"]) s.text_column = static_cast<int>(integer(v["column"], what + ": column", 0, sim::OledPanel::kWidth - 5));
        if (v["row"]) s.text_row = static_cast<int>(integer(v["row"], what + ": row", 0, 1));
        if (v["timeout"]) s.timeout = time(v["timeout"], what + ": timeout");
      }
      s.text = text(t, what + (v.IsMap() ? ": text" : ""));
      if (s.text.empty()) error(t, what + ": an empty text is on every panel");
      // Checked after the escapes were decoded, so a "\n" in the scenario is refused here as the
      // control character it stands for.
      for (char c : s.text) {
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
          error(t, what + ": " + in_quotes(printable(s.text)) + ": the panel's font has the characters 32..126 only");
        }
      }
      // A character takes 6 columns, but the last one needs no gap after it, so n characters take
      // 6n - 1. Sixteen characters are 95 columns wide: from column 1 they end exactly at 96, from
      // column 2 they need 97 and are refused. Without a column there is no such check.
      if (s.text_column && *s.text_column + 6 * static_cast<int>(s.text.size()) - 1 > sim::OledPanel::kWidth) {
        error(v["column"], what + ": column " + std::to_string(*s.text_column) + ": " + std::to_string(s.text.size()) +
                               " characters do not fit on the panel from there");
      }
    } else if (k == "expect-violations") {
      s.kind = ScenarioStep::Kind::kExpectViolations;
      // An exact count: the step later fails on more violations as well as on fewer.
      s.value = static_cast<int>(integer(value(), what, 0, 1000000));
    } else if (k == "set-light") {
      s.kind = ScenarioStep::Kind::kCommand;
      const YAML::Node m = value();
      // The second argument tells whether the light came from a file. IsMap() is tested again
      // because C++ does not fix the order in which arguments are evaluated, and subscripting a
      // scalar node would throw before light() could word the error.
      s.command = Command::of_light(light(m, what), m.IsMap() && static_cast<bool>(m["scene-file"]));
    } else {
      error(item.IsMap() ? item.begin()->first : item,
            where + ": unknown step " + in_quotes(k) +
                " (delay, wait-serial, write-serial, set-control, press, reset, expect-pin, wait-pin, "
                "take-screenshot, expect-frame, expect-panel-text, expect-violations, set-light)");
    }
    return s;
  }

  // yaml-cpp keeps the first of two equal keys and drops the other without a word; a
  // scenario that says a thing twice is a mistake to report, anywhere in the document.
  void no_duplicate_keys(const YAML::Node &n) const {
    // Recursion is bounded because load_checked() has already refused deep nesting and recursive
    // anchors; call this only on a tree that came through there.
    if (n.IsSequence()) {
      for (const auto &item : n) no_duplicate_keys(item);
    } else if (n.IsMap()) {
      // One set for each map, so the same key may appear in different maps. Keys that are not
      // scalars are not compared.
      std::set<std::string> seen;
      for (const auto &kv : n) {
        if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
          error(kv.first, "key " + in_quotes(kv.first.Scalar()) + " given twice");
        }
        no_duplicate_keys(kv.second);
      }
    }
  }

  Scenario scenario(const YAML::Node &root) const {
    // Comes before the lookups by key, which would find one of two equal keys and hide the other.
    no_duplicate_keys(root);
    if (!root.IsMap()) error(root, "a scenario is a map with name, version and steps, not " + kind(root));
    // Of these keys only 'steps' is required; the others are read when present.
    only(root, "scenario", {"name", "version", "description", "options", "steps"});
    Scenario sc;
    sc.path = path_;
    if (root["name"]) sc.name = scalar(root["name"], "name");
    if (root["version"]) sc.version = scalar(root["version"], "version");
    if (root["options"]) {
      const YAML::Node m = need_map(root["options"], "options");
      for (const auto &kv : m) {
        // Options are collected as text with their position and are not judged here. A single
        // value and a list both end up in `values`, so "key: a" and "key: [a]" give the same
        // result.
        ScenarioOption o;
        o.key = scalar(kv.first, "options");
        o.line = kv.first.Mark().line + 1;
        o.column = kv.first.Mark().column + 1;
        const std::string what = "options: " + cli::escape(o.key, 200);
        if (kv.second.IsSequence()) {
          if (kv.second.size() == 0) error(kv.second, what + ": the list is empty");
          for (const auto &v : kv.second) o.values.push_back(scalar(v, what));
        } else {
          if (!kv.second || kv.second.IsNull()) error(kv.first, what + ": needs a value");
          o.values.push_back(scalar(kv.second, what));
        }
        sc.options.push_back(std::move(o));
      }
    }
    YAML::Node steps = need(root, "steps", "scenario");
    if (!steps.IsSequence()) error(steps, "steps: expected a list of steps, not " + kind(steps));
    if (steps.size() == 0) error(steps, "steps: the list is empty");
    // Steps are numbered from 1 in messages, as step_name() does during the run.
    for (std::size_t i = 0; i < steps.size(); ++i) sc.steps.push_back(step(steps[i], "step " + std::to_string(i + 1)));
    // After the loop, since each step adds the files it names while it is read.
    sc.files = take_files();
    return sc;
  }

 private:
  // base_ is the directory for input files; prefix_ is empty for a scenario file and set for an
  // option.
  std::string path_, base_, prefix_;
  mutable std::vector<cli::FileUse> files_;  // as the steps are read
};

// The document's shape, from yaml-cpp's events before it builds any node: one document, nested
// at most kMaxDepth deep, no alias inside the node it names (a cycle: every walk of the tree
// would recurse for ever), and aliases that stand for at most kMaxAliasNodes nodes in all (a
// few hundred bytes of aliases of aliases stand for billions of nodes otherwise, and each walk
// visits each of them), and every quote closed (yaml-cpp takes a quoted value that never ends
// as running to the end of the file, swallowing the keys after it). Throws UsageError at the
// place.
class Shape : public YAML::EventHandler {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxAliasNodes = 100000;

  // Keeps a reference to the reader and a view of the text, so both must outlive this object; the
  // text must be the very one being parsed, since marks are used as offsets into it.
  Shape(const Reader &r, std::string_view text) : r_(r), text_(text) {}

  void OnDocumentStart(const YAML::Mark &m) override {
    if (++documents_ > 1) r_.error(m, "a second YAML document (after '---'): a scenario is one document");
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &, YAML::anchor_t a) override { leaf(a); }
  void OnScalar(const YAML::Mark &m, const std::string &, YAML::anchor_t a, const std::string &) override {
    // The value arrives without its quotes, so the opening character is looked up in the text at
    // the mark's offset. An offset outside the text is passed over.
    if (m.pos >= 0 && static_cast<std::size_t>(m.pos) < text_.size()) closed(m, text_[static_cast<std::size_t>(m.pos)]);
    leaf(a);
  }
  void OnAlias(const YAML::Mark &m, YAML::anchor_t a) override {
    // An anchor gets its size in size_ when its node ends, so a node that is still open has to be
    // recognized here, among the open ones.
    for (const Open &o : open_) {
      if (o.anchor == a) r_.error(m, "an alias inside the node its anchor names (a recursive anchor)");
    }
    // The size recorded for an anchor already has its own aliases expanded, so aliases of aliases
    // multiply as they would in a walk of the tree. A list of 9 scalars counts 10 with itself; a
    // list of ten aliases to it counts 101 and adds 100 to aliased_; ten aliases to that add 1010
    // more.
    const auto it = size_.find(a);
    const std::size_t n = it == size_.end() ? 1 : it->second;
    aliased_ += n;
    if (aliased_ > kMaxAliasNodes) {
      r_.error(m, "aliases that stand for more than " + std::to_string(kMaxAliasNodes) +
                      " nodes in all (aliases of aliases)");
    }
    // The node around the alias grows by the full expanded size, so an alias to that node is later
    // charged for it.
    add(n);
  }
  void OnSequenceStart(const YAML::Mark &m, const std::string &, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    start(m, a);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark &m, const std::string &, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    start(m, a);
  }
  void OnMapEnd() override { end(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    std::size_t nodes;  // in it so far, aliases expanded
  };
  // A scalar that starts with a quote ends with one: in double quotes \" is no end, in single
  // quotes '' is none.
  void closed(const YAML::Mark &m, char quote) const {
    if (quote != '"' && quote != '\'') return;
    // Begins after the opening quote. In 'it''s' the quote after "it" is followed by another, so
    // both are stepped over, and the one after "s" ends the value.
    for (std::size_t i = static_cast<std::size_t>(m.pos) + 1; i < text_.size(); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;
        } else {
          return;
        }
      }
    }
    r_.error(m, std::string("a quote (") + quote + ") that is never closed: the value would run to the end of the file");
  }
  // The outermost node has no parent to count in, so its size goes nowhere.
  void add(std::size_t n) {
    if (!open_.empty()) open_.back().nodes += n;
  }
  // A scalar is one node; its size is recorded only if it has an anchor an alias could name.
  void leaf(YAML::anchor_t a) {
    if (a != YAML::NullAnchor) size_[a] = 1;
    add(1);
  }
  void start(const YAML::Mark &m, YAML::anchor_t a) {
    // Tested before the push: 64 levels may be open at once, and the 65th is refused.
    if (open_.size() >= kMaxDepth) {
      r_.error(m, "lists and maps nested more than " + std::to_string(kMaxDepth) + " deep");
    }
    // The count starts at 1 for the list or map itself.
    open_.push_back({a, 1});
  }
  // Closes the innermost node: its size becomes known to later aliases and is added to the node
  // around it.
  void end() {
    const Open o = open_.back();
    open_.pop_back();
    if (o.anchor != YAML::NullAnchor) size_[o.anchor] = o.nodes;
    add(o.nodes);
  }

  const Reader &r_;
  std::string_view text_;
  int documents_ = 0;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::size_t> size_;  // the nodes each finished anchor stands for
  std::size_t aliased_ = 0;
};

}  // namespace

// True as soon as one step judges the violations, whatever number it expects, 0 included.
bool Scenario::checks_violations() const {
  return std::any_of(steps.begin(), steps.end(),
                     [](const ScenarioStep &s) { return s.kind == ScenarioStep::Kind::kExpectViolations; });
}

namespace {

// The document, its shape checked first; faults at their place, in `r`'s words.
YAML::Node load_checked(const Reader &r, const std::string &yaml_text) {
  // The text is parsed twice. The first pass just sends events to Shape, which may refuse the
  // document before a tree exists; the second builds the tree. The loop runs through all documents
  // so that Shape sees a second one, which YAML::Load() would leave out without an error.
  try {
    {
      std::istringstream in(yaml_text);
      YAML::Parser parser(in);
      Shape shape(r, yaml_text);
      while (parser.HandleNextDocument(shape)) {
      }
    }
    return YAML::Load(yaml_text);
  } catch (const YAML::DeepRecursion &e) {  // yaml-cpp's own limit, on what it counts as depth
    r.error(e.mark, "nested too deep (" + std::to_string(e.depth()) + " levels)");
  } catch (const YAML::ParserException &e) {
    // Uses the bare message instead of what(), which already contains a position: r.error() adds
    // its own.
    r.error(e.mark, cli::escape(e.msg, 200));
  }
}

}  // namespace

Scenario parse_scenario(const std::string &yaml_text, const std::string &path, const std::string &base_dir) {
  Reader r(path, base_dir);
  const YAML::Node root = load_checked(r, yaml_text);
  try {
    return r.scenario(root);
  } catch (const YAML::Exception &e) {  // a duplicate key, a bad conversion: still with a place
    r.error(e.mark, cli::escape(e.msg, 200));
  }
}

// Reads "[T:]BODY" and hands step() the same one-key map a scenario item would give, so options
// and scenario steps obey the same rules. For expect-pin, "500ms:pin: PC6, value: 1" splits at the
// first colon into the time 500ms and the body "pin: PC6, value: 1", which is parsed as "{pin:
// PC6, value: 1}".
OptionStep parse_option_step(const std::string &keyword, const std::string &value) {
  const std::string option = "--" + keyword;
  const Reader r = Reader::for_option(option, value);
  OptionStep o;
  o.option = option;
  o.value = value;
  o.given = option + " " + in_quotes(value);
  std::string body = value;
  // "T:" first, when what stands before the first colon is a time.
  if (const std::size_t colon = value.find(':'); colon != std::string::npos) {
    // A failure here is no error: in "pin: PC6, value: 1" the part before the colon is "pin", not
    // a time, so the body remains the whole value and o.at is left alone.
    try {
      o.at = cli::time(value.substr(0, colon));
      body = value.substr(colon + 1);
    } catch (const BadValue &) {
    }
  }
  const std::size_t first = body.find_first_not_of(" \t");
  // A body that begins with a brace is taken as a complete YAML map. For expect-panel-text this is
  // how column, row or timeout are given; a text that itself starts with a brace therefore has to
  // be written as {text: ...}.
  const bool braced = first != std::string::npos && body[first] == '{';
  try {
    YAML::Node node;
    if (keyword == "expect-panel-text" && !braced) {
      node = YAML::Node(body);  // the text as it is, spaces and all
    } else {
      node = load_checked(r, braced ? body : "{" + body + "}");
      r.no_duplicate_keys(node);
    }
    // The keyword is added as a key in code, so no quoting of it is needed. The empty `where`
    // leaves the step number out of messages.
    YAML::Node item(YAML::NodeType::Map);
    item[keyword] = node;
    o.step = r.step(item, "");
    o.files = r.take_files();
  } catch (const YAML::Exception &e) {
    r.error(e.mark, cli::escape(e.msg, 200));
  }
  // Without a reference the step could not fail, which an option meant as a check must be able to
  // do.
  if (o.step.kind == ScenarioStep::Kind::kScreenshot && !o.step.reference) {
    r.error(YAML::Mark::null_mark(), "give compare-with: the option checks the panel (--panel T:FILE saves a picture)");
  }
  return o;
}

Scenario load_scenario(const std::string &path) {
  const std::string text = read_input(path, "scenario file", kScenarioFileLimit);
  // Files named in the steps are looked up beside the scenario. A path with no directory part, "-"
  // included, uses the current directory.
  fs::path p(path);
  return parse_scenario(text, path, p.has_parent_path() ? p.parent_path().string() : ".");
}

// Both formats are decoded into one row-major list of lit pixels; the size rule and the scaling
// down to the panel after that are common to them.
sim::OledPanel::Image read_panel_image(const std::string &path) {
  const std::string data = read_input(path, "image", kImageFileLimit);
  const auto W = sim::OledPanel::kWidth, H = sim::OledPanel::kHeight;
  std::vector<bool> lit;  // row major
  unsigned w = 0, h = 0;
  // The format is told from the content, not from the file name. Eight bytes are the length of a
  // PNG signature; its first four are compared.
  if (data.size() >= 8 && static_cast<unsigned char>(data[0]) == 0x89 && data.compare(1, 3, "PNG") == 0) {
    png_image img;
    // libpng's simplified reader wants the structure zeroed and the version set before the first
    // call. It goes on reading from `data`, which must stay in place until
    // png_image_finish_read().
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&img, data.data(), data.size()) == 0) {
      throw UsageError("image " + in_quotes(path) + ": not a readable PNG: " + img.message);
    }
    // The header's size, checked before anything is allocated for it (the product of the two
    // would not even fit 32 bits for the largest): a panel picture is at most 64 x its size.
    if (img.width == 0 || img.height == 0 || img.width > kMaxImageWidth || img.height > kMaxImageHeight) {
      const std::string size = std::to_string(img.width) + " x " + std::to_string(img.height);
      // The header was read successfully but the picture will not be, so libpng's state has to be
      // released here. The size was put into text before that.
      png_image_free(&img);
      throw UsageError("image " + in_quotes(path) + ": a PNG of " + size + " pixels, larger than the panel's " +
                       std::to_string(kMaxImageWidth) + " x " + std::to_string(kMaxImageHeight) + " at scale 64");
    }
    // One gray byte for each pixel, so width times height is the exact buffer size; a row stride
    // of 0 tells libpng that the rows follow each other without padding.
    img.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> px(std::size_t{img.width} * img.height);
    if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) == 0) {
      const std::string why = img.message;
      png_image_free(&img);
      throw UsageError("image " + in_quotes(path) + ": not a readable PNG: " + why);
    }
    w = img.width;
    h = img.height;
    // The upper half of the gray scale counts as lit, so a picture that is not pure black and
    // white still gives a clear answer for each pixel.
    for (png_byte b : px) lit.push_back(b >= 128);
  } else if (data.size() >= 2 && data[0] == 'P' && (data[1] == '1' || data[1] == '4')) {
    // Header: magic, width, height, separated by white space, '#' comments to the line end.
    std::size_t i = 2;
    // Loops because white space and comments can alternate: after a comment's line there may be
    // another comment.
    auto skip = [&] {
      for (;;) {
        while (i < data.size() && std::isspace(static_cast<unsigned char>(data[i]))) ++i;
        if (i < data.size() && data[i] == '#') {
          while (i < data.size() && data[i] != '\n') ++i;
        } else {
          return;
        }
      }
    };
    // Digits stop being taken once the value reaches 100000, so it stays at or below 999999 and
    // cannot overflow. A number cut short this way is still far above the largest size and is
    // refused below.
    auto num = [&]() -> unsigned {
      skip();
      unsigned v = 0;
      std::size_t start = i;
      while (i < data.size() && data[i] >= '0' && data[i] <= '9' && v < 100000) v = v * 10 + unsigned(data[i++] - '0');
      if (i == start) throw UsageError("image " + in_quotes(path) + ": bad PBM header");
      return v;
    };
    w = num();
    h = num();
    if (w == 0 || h == 0 || w > kMaxImageWidth || h > kMaxImageHeight) throw UsageError("image " + in_quotes(path) + ": bad PBM size");
    if (data[1] == '1') {
      // Plain pixels may stand with or without white space between them; skip() accepts both.
      // Whatever follows the last pixel needed is ignored.
      while (lit.size() < std::size_t(w) * h) {
        skip();
        if (i >= data.size()) throw UsageError("image " + in_quotes(path) + ": PBM ends early");
        if (data[i] != '0' && data[i] != '1') throw UsageError("image " + in_quotes(path) + ": bad PBM pixel");
        lit.push_back(data[i++] == '0');  // PBM: 1 is black
      }
    } else {
      // Exactly one byte and not skip(): the first bytes of the raster could themselves look like
      // white space or '#'.
      ++i;  // the single white-space byte before the raster
      // Each row is padded to whole bytes: 96 pixels take 12 bytes, 100 would take 13.
      const std::size_t row_bytes = (w + 7) / 8;
      if (data.size() < i + row_bytes * h) throw UsageError("image " + in_quotes(path) + ": PBM ends early");
      for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
          const auto byte = static_cast<unsigned char>(data[i + y * row_bytes + x / 8]);
          // The leftmost pixel is the highest bit: x = 0 reads bit 7, x = 9 reads bit 6 of the
          // next byte. A 0 bit is white and counts as lit.
          lit.push_back(((byte >> (7 - x % 8)) & 1) == 0);
        }
      }
    }
  } else {
    throw UsageError("image " + in_quotes(path) + ": neither PNG nor PBM (P1, P4)");
  }
  // The scale must be whole and the same both ways: 192 x 32 is scale 2, while 192 x 16 is refused
  // although each side is a multiple.
  if (w % W != 0 || h % H != 0 || w / W != h / H) {
    throw UsageError("image " + in_quotes(path) + " is " + std::to_string(w) + " x " + std::to_string(h) +
                     ", not the panel's 96 x 16 or a whole multiple of it");
  }
  const unsigned scale = w / W;
  sim::OledPanel::Image out{};
  for (int y = 0; y < H; ++y) {
    // Takes the top left pixel of each scaled block and does not look at the others. At scale 2,
    // panel column 3 of row 1 is read from index 1 * 2 * 192 + 3 * 2 = 390.
    for (int x = 0; x < W; ++x) out[y][x] = lit[std::size_t(y) * scale * w + std::size_t(x) * scale];
  }
  return out;
}

// ---- running ----

namespace {
constexpr std::size_t kSeenBytes = 200;  // of what a wait-serial saw, in its failure message
}  // namespace

// The board's listeners capture `this`, and the chains hold pointers to steps inside scenario_ and
// e_.steps, so neither list may change after construction and the board must not run on without
// this object.
Session::Session(sim::Board &board, Expectations e, std::shared_ptr<const Scenario> scenario, Hooks hooks)
    : board_(board), e_(std::move(e)), scenario_(std::move(scenario)), hooks_(std::move(hooks)) {
  for (const auto &t : e_.expect_text) expect_.emplace_back(t, 0);
  for (const auto &t : e_.fail_text) fail_.emplace_back(t, 0);
  // Each byte is stored with the time it was sent, from which matches and messages take their
  // times.
  board_.uart(0).add_tx_listener([this](std::uint8_t byte, sim::Time at) { window_.push(static_cast<char>(byte), at); });
  // The two kinds of step that consume serial output. They are lined up in chains so that each one
  // starts looking where the match before it ended.
  auto reads_output = [](const ScenarioStep &s) {
    return s.kind == ScenarioStep::Kind::kWaitSerial || s.kind == ScenarioStep::Kind::kExpectFrame;
  };
  if (scenario_) {
    for (const auto &s : scenario_->steps) {
      // A scenario step has no earliest time of its own, hence 0; its place in the chain gives the
      // order.
      if (reads_output(s)) scenario_chain_.links.push_back({&s, 0, std::nullopt});
      dumps_wanted_ = dumps_wanted_ || s.kind == ScenarioStep::Kind::kExpectFrame;
    }
  }
  option_runs_.resize(e_.steps.size());
  option_done_.assign(e_.steps.size(), false);
  for (std::size_t i = 0; i < e_.steps.size(); ++i) {
    const OptionStep &o = e_.steps[i];
    option_runs_[i].name = o.given;
    if (reads_output(o.step)) {
      option_runs_[i].chain = &option_chain_;
      // The index is taken before the push, so it is that of the link added next. The options have
      // a chain of their own, in the order given, and do not compete with the scenario for output.
      option_runs_[i].link = option_chain_.links.size();
      option_chain_.links.push_back({&o.step, o.at, std::nullopt});
    }
    dumps_wanted_ = dumps_wanted_ || o.step.kind == ScenarioStep::Kind::kExpectFrame;
  }
  // Pin waits hear every change of the ports they watch, so a pulse shorter than the poll
  // interval is not missed.
  if (scenario_) {
    // A set, so a port gets one listener however many steps wait on its pins.
    std::set<char> ports;
    for (const auto &s : scenario_->steps) {
      if (s.kind == ScenarioStep::Kind::kWaitPin) ports.insert(s.port);
    }
    for (char port : ports) {
      board_.gpio(port).add_listener([this, port](int pin, bool level) {
        // Counts only changes during the current step, once it has begun, and keeps the first. A
        // level that was already there when the step began causes no change; run_step() finds it
        // by reading the pin.
        if (run_.pin_matched || !run_.started || step_ >= scenario_->steps.size()) return;
        const ScenarioStep &s = scenario_->steps[step_];
        if (s.kind == ScenarioStep::Kind::kWaitPin && s.port == port && s.pin == pin && level == (s.value != 0)) {
          run_.pin_matched = board_.now();
        }
      });
    }
  }
}

Session::~Session() = default;

// horizon_ is the earliest time a waiting step or text wants another look; the overall limit caps
// it, so the end of the run is not overshot.
sim::Time Session::horizon() const { return std::min(horizon_, e_.timeout); }

// A run that still has no verdict counts as success here, like a passed one.
int Session::exit_status() const {
  switch (verdict_) {
    case Verdict::kFailed: return kExitFailure;
    case Verdict::kTimedOut: return e_.timeout_exit_code;
    default: return kExitOk;
  }
}

std::string Session::last_serial() const {
  // window_.end() counts all bytes sent so far, including those dropped from the window. After
  // 1000 bytes this quotes from position 840; earlier in a run there may be fewer than 160 to
  // show.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(window_.end(), kLastSerialBytes));
  return "last " + std::to_string(n) + " serial bytes: \"" + printable(window_.from(window_.end() - n)) + "\"";
}

std::string Session::step_name(std::size_t index, const ScenarioStep &s) const {
  return "step " + std::to_string(index + 1) + " (" + s.keyword + ", " + cli::escape(scenario_->path, 200) + " line " + std::to_string(s.line) + ")";
}

void Session::fail(const std::string &what) {
  // Callers must return at once: run_step() answers false for a failure as for a wait, and poll()
  // tells the two apart by this verdict.
  verdict_ = Verdict::kFailed;
  outcome_ = "FAILED at " + sim::format_time(board_.now()) + ": " + what;
  hooks_.message(outcome_);
  hooks_.message(last_serial());
}

void Session::fail_step(const StepRun &r, const std::string &expected, const std::string &seen) {
  fail(r.name + ": expected " + expected + "; seen " + seen);
}

// Used for the timeout report. Steps that wait for nothing outside, a delay among them, give ""
// and get no "waiting for" part.
std::string Session::awaiting(const ScenarioStep &s) const {
  using K = ScenarioStep::Kind;
  switch (s.kind) {
    case K::kWaitSerial: return "\"" + printable(s.text) + "\" on the serial port";
    case K::kWaitPin: return std::string("P") + s.port + std::to_string(s.pin) + " = " + std::to_string(s.value);
    case K::kExpectFrame: return "a frame dump (the device sends one on a \"\\r\")";
    case K::kExpectPanelText: return "\"" + s.text + "\" on the panel";
    default: return "";
  }
}

bool Session::waiting_too_long(const ScenarioStep &s, const StepRun &r) const {
  // Without a timeout of its own a step is never too late here; the limit of the whole run then
  // ends it. The start plus the timeout itself already counts as too late.
  return s.timeout && board_.now() >= r.start + *s.timeout;
}

// Matches output to the chain's steps in order, independently of whether those steps have begun.
// If the steps are wait-serial "A", delay 1s, wait-serial "B" and the device sends "AB" at once,
// both are found in the same call and the last step passes as soon as the delay is over. Output
// that comes during a delay or a command is therefore not lost.
void Session::advance(Chain &c) {
  while (!c.done()) {
    Chain::Link &l = c.links[c.head];
    if (l.step->kind == ScenarioStep::Kind::kWaitSerial) {
      // Made when the link becomes the first open one, since only then is it known where the match
      // before it ended.
      if (!c.search) c.search.emplace(l.step->text, c.pos);
      // Collects the first bytes after c.pos for the failure message, as the window may have
      // dropped them by then. c.pos + c.since.size() is the next byte to copy.
      if (c.since.size() < kSeenBytes && window_.end() > c.pos + c.since.size()) {
        c.since += window_.from(c.pos + c.since.size()).substr(0, kSeenBytes - c.since.size());
      }
      c.search->look(window_);
      if (!c.search->end()) return;
      // The end is one past the match, so the byte before it is the last one matched and gives the
      // time.
      l.found = Found{*c.search->end(), window_.at(*c.search->end() - 1), std::nullopt, ""};
    } else {  // expect-frame: the first dump that ends after pos (and came at its time or later)
      auto &all = dumps_.dumps();
      auto it = std::find_if(all.begin(), all.end(), [&](const DumpScanner::Dump &d) { return d.end > c.pos && d.at >= l.not_before; });
      if (it == all.end()) {
        // The dumps before the link's time are none of its, nor of the links after it.
        for (const auto &d : all) c.pos = std::max(c.pos, d.end);
        return;
      }
      // A copy, because drop_unneeded() may remove the dump before the step gets to run.
      l.found = Found{it->end, it->at, it->frame, it->error};
    }
    // The next link looks from here on, so one piece of output cannot satisfy two steps of a
    // chain.
    c.pos = l.found->end;
    ++c.head;
    c.search.reset();
    c.since.clear();
  }
}

// Keeps memory bounded in long runs: finds the lowest position somebody may still read and drops
// the bytes before it. A new reader of the window must be added to this minimum, or its bytes can
// vanish between two polls.
void Session::drop_unneeded() {
  // The failure report's tail, and what each search and a dump on its way in may still read.
  std::uint64_t keep = window_.end() - std::min<std::uint64_t>(window_.end(), kLastSerialBytes);
  for (const auto *v : {&expect_, &fail_}) {
    for (const TextSearch &t : *v) keep = std::min(keep, t.needs_from());
  }
  std::uint64_t dumps_from = UINT64_MAX;  // the dumps a chain may still take end after this
  for (const Chain *c : {&scenario_chain_, &option_chain_}) {
    if (c->done()) continue;
    if (c->search) {
      keep = std::min(keep, c->search->needs_from());
      dumps_from = std::min(dumps_from, c->search->needs_from());
    } else {
      // No search is open, so the first link waits for a dump; one that ends after pos may still
      // be its own.
      dumps_from = std::min(dumps_from, c->pos);
    }
  }
  // UINT64_MAX left over means that both chains are finished and no step will take a dump any
  // more.
  const bool dumps_ahead = dumps_wanted_ && dumps_from != UINT64_MAX;
  if (dumps_ahead) keep = std::min(keep, dumps_.needs_from());
  window_.drop_before(keep);
  // The largest amount held after a cleanup, not the peak between two of them.
  kept_max_ = std::max(kept_max_, window_.kept());
  // Dumps are removed from the front while they end too early for both chains; when no dump is
  // wanted any more the list is emptied.
  auto &all = dumps_.dumps();
  while (!all.empty() && (!dumps_ahead || all.front().end <= dumps_from)) all.pop_front();
}

// Returns true when the step is done. False means either that it needs more time, and horizon_ has
// been lowered, or that it failed, and verdict_ is set; the caller has to check which.
bool Session::run_step(const ScenarioStep &s, StepRun &r) {
  using K = ScenarioStep::Kind;
  const sim::Time now = board_.now();
  auto wait_more = [&](sim::Time until) {
    // Lowers the horizon, never raises it, as several steps may be waiting. The step's own timeout
    // is included so that running out of time is noticed then and not at a later poll.
    horizon_ = std::min({horizon_, until, s.timeout ? r.start + *s.timeout : sim::kNever});
    return false;
  };
  // What advance() found for this step, possibly before it began; null for a step that reads no
  // output or has no match yet.
  const Found *found = r.chain && r.chain->links[r.link].found ? &*r.chain->links[r.link].found : nullptr;
  switch (s.kind) {
    case K::kDelay:
      if (now >= r.start + s.duration) return true;
      // The end of a delay is known exactly, so no polling in between is asked for.
      return wait_more(r.start + s.duration);
    case K::kWaitSerial: {
      if (found) return true;
      if (waiting_too_long(s, r)) {
        fail_step(r, "\"" + printable(s.text) + "\" within " + short_time(*s.timeout),
                  "\"" + printable(r.chain->since).substr(0, kSeenBytes) + "\" since the step began");
        return false;
      }
      return wait_more(now + kPollEvery);
    }
    // Carried out during the poll and done at once, so the step after it can begin at the same
    // simulated time.
    case K::kCommand: hooks_.execute(s.command); return true;
    case K::kExpectPin: {
      // Judged on the spot; waiting for a level is what wait-pin is for.
      const bool level = board_.gpio(s.port).level(s.pin);
      if (level == (s.value != 0)) return true;
      fail_step(r, std::string("P") + s.port + std::to_string(s.pin) + " = " + std::to_string(s.value),
                std::to_string(level ? 1 : 0));
      return false;
    }
    case K::kWaitPin:
      // pin_matched holds even if the pin has gone back since, so a short pulse passes. Reading
      // the level covers a pin that already had the value when the step began.
      if (r.pin_matched || board_.gpio(s.port).level(s.pin) == (s.value != 0)) return true;
      if (waiting_too_long(s, r)) {
        fail_step(r, std::string("P") + s.port + std::to_string(s.pin) + " = " + std::to_string(s.value) + " within " +
                         short_time(*s.timeout),
                  "it stayed " + std::to_string(1 - s.value));
        return false;
      }
      return wait_more(now + kPollEvery);
    case K::kScreenshot: {
      const auto img = board_.panel().image();
      // Saved before the comparison, so the picture exists when the comparison fails and the
      // message can point to it.
      if (!s.save_to.empty()) {
        try {
          write_panel_image(img, s.save_to, s.save_format, e_.scale);
        } catch (const std::runtime_error &e) {
          hooks_.message(r.name + ": " + e.what());
          // A picture that cannot be written does not fail the step: it is reported, noted apart
          // from the verdict, and the comparison still takes place.
          output_failed_ = true;
        }
      }
      if (s.reference) {
        int differ = 0, fx = -1, fy = -1;
        const auto [rx, ry, rw, rh] = s.region.value_or(std::array<int, 4>{0, 0, sim::OledPanel::kWidth, sim::OledPanel::kHeight});
        for (int y = ry; y < ry + rh; ++y) {
          for (int x = rx; x < rx + rw; ++x) {
            // Counts all differing pixels; the test on the old count keeps the place of the first
            // one, going row by row.
            if (img[y][x] != (*s.reference)[y][x] && differ++ == 0) {
              fx = x;
              fy = y;
            }
          }
        }
        if (differ > 0) {
          const std::string where = s.region ? " in the region [" + std::to_string(rx) + ", " + std::to_string(ry) + ", " +
                                                   std::to_string(rw) + ", " + std::to_string(rh) + "]"
                                             : "";
          fail_step(r, "the panel equal to " + cli::escape(s.reference_path, 200) + where,
                    std::to_string(differ) + " different pixels, the first at column " + std::to_string(fx) + ", row " +
                        std::to_string(fy) + " (lit " + (img[fy][fx] ? "on the panel" : "in the reference") + ")" +
                        (s.save_to.empty() ? "" : "; the panel is in " + cli::escape(s.save_to, 200)));
          return false;
        }
      }
      return true;
    }
    case K::kExpectFrame: {
      if (!found) {
        if (waiting_too_long(s, r)) {
          fail_step(r, "a frame dump within " + short_time(*s.timeout), "none (the device sends one on a \"\\r\")");
          return false;
        }
        return wait_more(now + kPollEvery);
      }
      // A dump came but could not be read. That fails the step at once; it does not wait for a
      // better one.
      if (!found->frame) {
        fail_step(r, "a valid frame dump", "an invalid one at " + sim::format_time(found->at) + ": " + found->error);
        return false;
      }
      // The ranges are judged before the comparison by pixel, so with both given a measure out of
      // range is what gets reported. An empty string means that all are met.
      if (const std::string miss = check_frame(*found->frame, s.ranges); !miss.empty()) {
        fail_step(r, "the dump's measures in range", miss + " (dump at " + sim::format_time(found->at) + ")");
        return false;
      }
      if (!s.frame) return true;
      int worst = -1, worst_diff = 0, outside = 0;
      for (int k = 0; k < 128; ++k) {
        const int d = std::abs(int((*found->frame)[k]) - int((*s.frame)[k]));
        // With tolerance 3, 510 against 514 differs by 4 and is outside; 513 would pass. If
        // anything is outside, `worst` is a valid index, because a difference above the tolerance
        // is above 0, where worst_diff starts.
        if (d > s.tolerance) ++outside;
        if (d > worst_diff) {
          worst_diff = d;
          worst = k;
        }
      }
      if (outside > 0) {
        fail_step(r,
                  "the dump within " + std::to_string(s.tolerance) + " of " + cli::escape(s.frame_path, 200),
                  std::to_string(outside) + " pixels outside, the worst pixel " + std::to_string(worst) + ": " +
                      std::to_string((*found->frame)[worst]) + " against " + std::to_string((*s.frame)[worst]) +
                      " (dump at " + sim::format_time(found->at) + ")");
        return false;
      }
      return true;
    }
    case K::kExpectPanelText: {
      const auto img = board_.panel().image();
      if (find_panel_text(img, s.text, s.text_column, s.text_row)) return true;
      // Without a timeout the first look decides; with one the panel is looked at again at each
      // poll until the time is up.
      if (!s.timeout || waiting_too_long(s, r)) {
        std::string where = s.text_column || s.text_row ? " at" : "";
        if (s.text_column) where += " column " + std::to_string(*s.text_column);
        if (s.text_row) where += std::string(s.text_column ? "," : "") + " row " + std::to_string(*s.text_row);
        std::string seen;
        for (int row = 0; row < 2; ++row) {
          // When the step named a row, only that row is quoted in the message.
          if (s.text_row && *s.text_row != row) continue;
          seen += std::string(seen.empty() ? "" : ", ") + "row " + std::to_string(row) + " reads \"" + read_panel_row(img, row) + "\"";
        }
        // Replaces what the rows read: for a dark panel the reason is more useful than its text.
        if (!board_.panel().on()) seen = "the panel switched off";
        fail_step(r, "\"" + s.text + "\" on the panel" + where + (s.timeout ? " within " + short_time(*s.timeout) : ""),
                  seen);
        return false;
      }
      return wait_more(now + kPollEvery);
    }
    case K::kExpectViolations: {
      const std::size_t n = board_.violations().count();
      if (n == static_cast<std::size_t>(s.value)) return true;
      std::string first;
      if (n > 0) {
        const auto &v = board_.violations().all().front();
        first = " (the first at " + sim::format_time(v.at) + ": " + v.source + ": " + v.what + ")";
      }
      fail_step(r, std::to_string(s.value) + " violations", std::to_string(n) + first);
      return false;
    }
  }
  return true;
}

// One round of checking, meant to be repeated as simulated time goes on. Once there is a verdict,
// later calls just return it. The order inside matters: the searches and the chains read the new
// output first, the steps then use what was found, and bytes are dropped last.
Session::Verdict Session::poll() {
  if (verdict_ != Verdict::kRunning) return verdict_;
  // Command-line expectations first: a fail text decides at once.
  for (TextSearch &t : fail_) {
    t.look(window_);
    if (t.end()) {
      fail("the device sent the fail text \"" + printable(t.text()) + "\" (at " + sim::format_time(window_.at(*t.end() - 1)) + ")");
      return verdict_;
    }
  }
  bool all_seen = true;
  for (TextSearch &t : expect_) {
    // Done for each text even after one was missed: a search that skipped a round could find its
    // bytes dropped.
    t.look(window_);
    all_seen = all_seen && t.end().has_value();
  }
  // Before advance(), which takes its frames from the dumps found here.
  if (dumps_wanted_) dumps_.look(window_);
  advance(scenario_chain_);
  advance(option_chain_);

  // Starts over in each round; whatever is still waiting lowers it again below.
  horizon_ = sim::kNever;
  if (scenario_) {
    // Steps that finish at once follow each other within one poll, at the same simulated time; the
    // loop stops at the first that has to wait or fails.
    while (step_ < scenario_->steps.size()) {
      const ScenarioStep &s = scenario_->steps[step_];
      if (!run_.started) {
        run_ = StepRun{};
        run_.started = true;
        // A scenario step begins when the one before it is done, and its delay or timeout counts
        // from there.
        run_.start = board_.now();
        run_.name = step_name(step_, s);
        if (s.kind == ScenarioStep::Kind::kWaitSerial || s.kind == ScenarioStep::Kind::kExpectFrame) {
          run_.chain = &scenario_chain_;
          // The link is found by the address of its step, so two steps with the same text are not
          // confused.
          run_.link = static_cast<std::size_t>(
              std::find_if(scenario_chain_.links.begin(), scenario_chain_.links.end(),
                           [&](const Chain::Link &l) { return l.step == &s; }) -
              scenario_chain_.links.begin());
        }
      }
      // Reached for a wait and for a failure alike; the verdict is tested after the loop.
      if (!run_step(s, run_)) break;
      ++step_;
      run_.started = false;
    }
    if (verdict_ != Verdict::kRunning) return verdict_;
  }
  bool options_done = true;
  // Option steps do not wait for each other: each one is tried from its own time on, and one that
  // is not ready does not hold up the next.
  for (std::size_t i = 0; i < e_.steps.size(); ++i) {
    if (option_done_[i]) continue;
    StepRun &r = option_runs_[i];
    if (board_.now() < e_.steps[i].at) {
      // Asks for a poll exactly when the step falls due.
      horizon_ = std::min(horizon_, e_.steps[i].at);
      options_done = false;
      continue;
    }
    if (!r.started) {
      r.started = true;
      // Counted from the time asked for and not from this poll, so a late poll does not lengthen
      // the step's timeout.
      r.start = e_.steps[i].at;
    }
    option_done_[i] = run_step(e_.steps[i].step, r);
    if (verdict_ != Verdict::kRunning) return verdict_;
    options_done = options_done && option_done_[i];
  }
  drop_unneeded();

  const bool steps_done = (!scenario_ || step_ >= scenario_->steps.size()) && options_done;
  // Something to wait for: a step, or an expected text. A run with fail texts only runs to its
  // end and passes if none came.
  const bool awaited = scenario_ != nullptr || !e_.expect_text.empty() || !e_.steps.empty();
  if (awaited && steps_done && all_seen) {
    verdict_ = Verdict::kPassed;
    return verdict_;
  }
  // An expected or forbidden text can come at any moment and is noticed just in a poll, so polling
  // goes on at short intervals while one is outstanding.
  if (!all_seen || !e_.fail_text.empty()) horizon_ = std::min(horizon_, board_.now() + kPollEvery);
  if (!awaited && board_.now() >= e_.timeout) {
    verdict_ = Verdict::kPassed;
    return verdict_;
  }
  // Comes after the test for success, so a last step that completes exactly at the limit still
  // passes.
  if (board_.now() >= e_.timeout) finish();
  return verdict_;
}

// Settles a run that has no verdict yet; with one already set it does nothing, so the first
// outcome and its message stay.
void Session::finish() {
  if (verdict_ != Verdict::kRunning) return;
  const bool awaited = scenario_ != nullptr || !e_.expect_text.empty() || !e_.steps.empty();
  if (!awaited) {
    verdict_ = Verdict::kPassed;
    return;
  }
  verdict_ = Verdict::kTimedOut;
  std::string what = "the time limit of " + short_time(e_.timeout) + " was reached";
  // Names the scenario step it was stuck in; those after it had not begun and are not listed.
  // Option steps run independently, so each unfinished one is listed below.
  if (scenario_ && step_ < scenario_->steps.size()) {
    what += " in " + step_name(step_, scenario_->steps[step_]);
    if (const std::string a = awaiting(scenario_->steps[step_]); !a.empty()) what += ", waiting for " + a;
  }
  for (std::size_t i = 0; i < e_.steps.size(); ++i) {
    if (option_done_[i]) continue;
    what += "; " + e_.steps[i].given;
    if (!option_runs_[i].started) {
      what += " not begun (at " + short_time(e_.steps[i].at) + ")";
    } else if (const std::string a = awaiting(e_.steps[i].step); !a.empty()) {
      what += " waiting for " + a;
    }
  }
  for (const TextSearch &t : expect_) {
    if (!t.end()) what += "; never seen: \"" + printable(t.text()) + "\"";
  }
  outcome_ = "TIMEOUT at " + sim::format_time(board_.now()) + ": " + what;
  hooks_.message(outcome_);
  hooks_.message(last_serial());
}

}  // namespace linecam
