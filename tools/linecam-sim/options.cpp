/*
 * Turns the command line into one checked Options value. The CommandLine constructor ties each
 * option to a parser and to the field it fills, and registers finish() as the check that looks at
 * the options together. finish() either prepares a suite and returns, or merges a scenario's
 * options, settles the core, registers the files, loads the inputs and sorts the timed lists, in
 * an order in which later steps rely on earlier ones. The small parsers throw BadValue or
 * UsageError with the user's text in the message, and nothing is simulated here.
 */
#include "tools/linecam-sim/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <iostream>

#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/elf_image.h"
#include "tools/linecam-sim/scenario.h"
#include "tools/linecam-sim/keys.h"

namespace linecam {
namespace {

// Standard input, bounded; the bytes of a binary file.
std::vector<char> stdin_bytes(std::size_t limit) {
  const std::string text = cli::read_input("-", limit);
  return {text.begin(), text.end()};
}

std::string in_quotes(std::string_view s) { return "'" + cli::escape(s, 200) + "'"; }


#ifndef LINECAM_TARGET_ELF
// A build may define the path itself. This fallback is relative, so it is looked up from the
// directory the program is started in, and it matters only for the arm core without --image.
#define LINECAM_TARGET_ELF "build/target/linecam.elf"
#endif
constexpr const char *kDefaultImage = LINECAM_TARGET_ELF;

// Splits on runs of whitespace and commas.
std::vector<std::string> tokens(std::string_view text) {
  // Empty fields vanish, since a token is stored only when it holds something: "1,,2 3" gives 1, 2
  // and 3. A caller that needs a fixed count therefore has to compare the size itself.
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next token is
      // collected in it.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last token has no separator behind it when the text ends without a line end.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<long long> parse_integer(std::string_view s) {
  // Twelve digits at most keep the sum far inside long long (999999999999), so the loop needs no
  // overflow test. A sign is no digit and gives nullopt, hence a value that is returned is never
  // negative.
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// TIME:ACTION; the action in the vocabulary's text form ("knob:300" or "knob 300").
Action parse_action(const std::string &arg) {
  // The first colon ends the time and later ones belong to the action: "1.5s:type:a:b" splits into
  // "1.5s" and "type:a:b".
  auto colon = arg.find(':');
  if (colon == std::string::npos) throw BadValue("expected TIME:ACTION (for example 1.5s:press)");
  Action a;
  // The text as given is kept for finish(), which quotes it when the action lies after the end of
  // the run.
  a.given = arg;
  try {
    a.at = cli::time(arg.substr(0, colon));
  } catch (const BadValue &e) {
    // The error is thrown again with the time in front, so that a reader can tell which half of
    // the argument was wrong; errors of the command half pass through as they are.
    throw BadValue("time " + in_quotes(arg.substr(0, colon)) + ": " + e.what());
  }
  a.command = parse_command(std::string_view(arg).substr(colon + 1), CommandSet::kBoard);
  return a;
}

PanelShot parse_panel(const std::string &arg) {
  auto colon = arg.find(':');
  // A colon at the very end leaves no file name, so "12s:" is refused in the same way as a value
  // without a colon.
  if (colon == std::string::npos || colon + 1 == arg.size()) {
    throw BadValue("expected TIME:FILE (for example 12s:panel.png)");
  }
  PanelShot p;
  p.given = arg;
  try {
    p.at = cli::time(arg.substr(0, colon));
  } catch (const BadValue &e) {
    throw BadValue("time " + in_quotes(arg.substr(0, colon)) + ": " + e.what());
  }
  // Everything after the first colon is the name, so a path may hold further colons.
  p.path = arg.substr(colon + 1);
  // Standard output gets the text picture. For a file the ending alone picks the format, and an
  // unknown ending is refused now, not at the time of the picture.
  if (p.path == "-") {
    p.format = PanelShot::Format::kText;
  } else if (auto f = image_format(p.path)) {
    p.format = *f;
  } else {
    throw BadValue("unknown image type of " + in_quotes(p.path) +
                   " (use .png, .pbm for raw PBM (P4), .plain.pbm for plain PBM (P1), or - for text on "
                   "standard output)");
  }
  return p;
}

std::string check_text(const std::string &v) {
  std::string t;
  try {
    t = parse_escapes(v);
  } catch (const UsageError &e) {
    // The option parsers here report a bad value as BadValue, while parse_escapes throws
    // UsageError, so the error changes its type and keeps its words.
    throw BadValue(e.what());
  }
  // An empty text is contained in any output, so a check for it would say nothing.
  if (t.empty()) throw BadValue("empty text");
  return t;
}

// Below 0.001 a 20 ms step of the wall clock holds less than the shortest step the run loop
// takes, and the wall-clock targets leave the clock's range; above 1000 no host keeps up.
constexpr double kMinFactor = 0.001, kMaxFactor = 1000;

double parse_factor(const std::string &s) {
  std::string t(s);
  // One trailing x is taken off, so 10x and 10 are the same; what is left has to be a number by
  // itself.
  if (!t.empty() && (t.back() == 'x' || t.back() == 'X')) t.pop_back();
  double x = 0;
  try {
    // The range given here is wide on purpose: a number such as 5000 gets through and is then
    // refused below with the allowed factors, while text that is no number gets the message that
    // lists the accepted forms.
    x = cli::number(0, 1e300, true)(t);
  } catch (const BadValue &) {
    throw BadValue("not max, realtime or a positive factor of real time (such as 10, 0.5 or 10x)");
  }
  // Both limits are allowed values themselves.
  if (x < kMinFactor || x > kMaxFactor) throw BadValue("a factor of real time must be 0.001..1000");
  return x;
}

}  // namespace

std::optional<PanelShot::Format> image_format(const std::string &path) {
  auto ends = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    // The tail is lowered before the comparison, so PANEL.PNG counts as PNG. The suffixes passed
    // in have to be in lower case for this to match.
    std::string tail = path.substr(path.size() - suffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == suffix;
  };
  // This has to be asked before ".pbm": a name that ends in .plain.pbm ends in .pbm as well and
  // would otherwise be written raw.
  if (ends(".plain.pbm")) return PanelShot::Format::kPbmPlain;
  if (ends(".pbm")) return PanelShot::Format::kPbmRaw;
  if (ends(".png")) return PanelShot::Format::kPng;
  return std::nullopt;
}

unsigned parse_vcd_signals(const std::string &list) {
  // Two names may stand for one signal, as uart and UART0_TX do. A mask of zero cannot be used in
  // this table, because zero means "not found" in the loop below.
  static const std::pair<const char *, unsigned> kNames[] = {
      {"PC4", kVcdPC4}, {"PC5", kVcdPC5}, {"PC6", kVcdPC6},   {"PC7", kVcdPC7},      {"PD7", kVcdPD7},
      {"uart", kVcdUart}, {"UART0_TX", kVcdUart}, {"i2c", kVcdI2c}, {"all", kVcdAll},
  };
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  unsigned bits = 0;
  for (const auto &name : tokens(list)) {
    unsigned found = 0;
    for (const auto &[n, b] : kNames) {
      if (same(name, n)) found = b;
    }
    if (found == 0) throw BadValue("unknown signal " + in_quotes(name) + " (PC4, PC5, PC6, PC7, PD7, uart, i2c or all)");
    // The masks are joined by OR, so a name given twice changes nothing: "pc6,PC6,i2c" gives the
    // bits of PC6 and I2C.
    bits |= found;
  }
  // Reached with a list of nothing but separators or an empty one, where the loop had no name to
  // refuse.
  if (bits == 0) throw BadValue("no signal named (PC4, PC5, PC6, PC7, PD7, uart, i2c or all)");
  return bits;
}

// Replaces the C escapes by the bytes they stand for and copies other characters unchanged. An
// unknown or unfinished escape throws UsageError with the whole text quoted; none is passed on as
// it stands.
std::string parse_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Tested before the next character is read, as the index below would otherwise run past the
    // end of the text.
    if (i + 1 >= text.size()) throw UsageError(in_quotes(text) + " ends with a lone backslash");
    char e = text[++i];
    switch (e) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        // Each digit is looked up only if the text reaches that far, and -1 stands for both a
        // missing and a wrong digit. Exactly two digits are taken: \x0D gives 0 * 16 + 13 = 13,
        // and \x414 gives the letter A followed by the character 4.
        int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw UsageError(in_quotes(text) + ": \\x needs two hex digits");
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop itself steps over the position of the x.
        i += 2;
        break;
      }
      default:
        throw UsageError(in_quotes(text) + ": unknown escape \\" + std::string(1, e) +
                         " (\\r \\n \\t \\\\ \\xNN)");
    }
  }
  return out;
}

// Reads the 128 counts of a raw frame. The source text stands in front of each message, so the
// caller chooses how the input is named there.
sim::LineSensor::Raw parse_frame(std::string_view text, std::string_view source) {
  auto t = tokens(text);
  const std::string src(source);
  sim::LineSensor::Raw raw{};
  // The loop stops at the shorter of the two lengths, so a long list cannot write past the array.
  // A bad value among the first 128 is reported before a wrong count is, with its position counted
  // from 1.
  for (std::size_t i = 0; i < t.size() && i < raw.size(); ++i) {
    auto v = parse_integer(t[i]);
    if (!v) throw UsageError(src + ": value " + std::to_string(i + 1) + " " + in_quotes(t[i]) + " is not an integer");
    // One bound is enough, as parse_integer gives no negative numbers.
    if (*v > 1023) {
      throw UsageError(src + ": value " + std::to_string(i + 1) + " is " + t[i] + ", out of range 0..1023");
    }
    raw[i] = static_cast<std::uint16_t>(*v);
  }
  if (t.size() != raw.size()) {
    throw UsageError(src + ": has " + std::to_string(t.size()) + " values, a frame has 128 (one per pixel)");
  }
  return raw;
}

sim::LineSensor::Scene parse_scene(std::string_view text) {
  auto t = tokens(text);
  sim::LineSensor::Scene scene{};
  for (std::size_t i = 0; i < t.size() && i < scene.size(); ++i) {
    char *end = nullptr;
    // strtod sets errno on a range error and leaves it alone on success, so an old value has to be
    // cleared first.
    errno = 0;
    double v = std::strtod(t[i].c_str(), &end);
    // Three separate tests: the number has to use up the whole token ("1.5a" fails), it must not
    // overflow or underflow, and it has to be finite, since strtod also accepts the words inf and
    // nan.
    if (end != t[i].c_str() + t[i].size() || errno != 0 || !std::isfinite(v)) {
      throw BadValue("value " + std::to_string(i + 1) + " " + in_quotes(t[i]) + " is not a number");
    }
    if (v < 0) throw BadValue("value " + std::to_string(i + 1) + " is negative (" + t[i] + ")");
    // A relative irradiance becomes counts per millisecond of exposure. By the unit that the
    // --scene-file help gives, 0.5 is about 61.4 counts per millisecond; values above 1.0 are
    // accepted.
    scene[i] = v * kCountsPerMsAtUnit;
  }
  // Compared after the loop, so too few and too many values are both caught here, and a scene with
  // zeros left at its end does not get out.
  if (t.size() != scene.size()) {
    throw BadValue("has " + std::to_string(t.size()) + " values, a scene has 128 (one per pixel)");
  }
  return scene;
}

const std::vector<std::string> &builtin_scene_names() {
  // These names repeat the branches of builtin_scene below, so a new scene has to be added in both
  // places.
  static const std::vector<std::string> names = {"spot", "edge", "bars", "ramp", "flat", "dark", "bright"};
  return names;
}

// Computes a fixed scene pixel by pixel, first as a relative irradiance and then scaled as in
// parse_scene. An unknown name throws on the first pixel, before anything is returned.
sim::LineSensor::Scene builtin_scene(std::string_view name) {
  sim::LineSensor::Scene rel{};
  for (int k = 0; k < sim::LineSensor::kPixels; ++k) {
    double x = k;
    double v;
    if (name == "spot") {  // a bright spot on a dim background
      // The centre 63.5 lies between pixels 63 and 64, so the spot is symmetric on 128 pixels.
      // Both of them get about 0.90, and 9 pixels from the centre the value is 0.05 + 0.85 *
      // 0.607, about 0.57.
      v = 0.05 + 0.85 * std::exp(-(x - 63.5) * (x - 63.5) / (2 * 9.0 * 9.0));
    } else if (name == "edge") {  // dark left half, lit right half
      v = k < 64 ? 0.1 : 0.8;
    } else if (name == "bars") {  // 16-pixel bars
      // Pixels 0 to 15 give 0 and are dark, 16 to 31 give 1 and are lit, and so on; the last bar,
      // 112 to 127, gives 7 and is lit.
      v = (k / 16) % 2 == 0 ? 0.1 : 0.8;
    } else if (name == "ramp") {  // from dark at pixel 0 to full scale at pixel 127
      v = x / 127.0;
    } else if (name == "flat") {
      v = 0.5;
    } else if (name == "dark") {
      v = 0.0;
    } else if (name == "bright") {  // saturates at any exposure of 1 ms or more
      // Ten times the unit is about 1228 counts per millisecond, above the 1023 at which readings
      // are clipped.
      v = 10.0;
    } else {
      throw BadValue("unknown scene " + in_quotes(name) + " (" + light_names() + ")");
    }
    rel[static_cast<std::size_t>(k)] = v * kCountsPerMsAtUnit;
  }
  return rel;
}

std::string short_time(sim::Time t) {
  char buf[64];
  // Three decimals, so 10.6 s reads "10.600 s" and two times less than a millisecond apart can
  // look the same in a message.
  std::snprintf(buf, sizeof buf, "%.3f s", sim::seconds(t));
  return buf;
}

CommandLine::CommandLine()
    : cli_("linecam-sim",
           "linecam-sim: the line-scan camera on a simulated EK-LM3S811 board.\n\n"
           "Runs the unmodified camera firmware on register-level models of the chip, with the OLED panel,\n"
           "the line sensor, the exposure knob, the button and a serial terminal around it.\n\n"
           "  linecam-sim                      interactive, in real time (needs a terminal)\n"
           "  linecam-sim --until T [options]  batch run of T simulated seconds (as fast as possible)\n"
           "  linecam-sim --pty [options]      UART0 on a pseudo-terminal (picocom, screen, linecam-grab)\n"
           "  linecam-sim --demo               a scripted demonstration of 12 simulated seconds\n\n"
           "Without --until, --pty or a terminal, the camera runs in real time until a signal, with the\n"
           "serial output on standard output. SIGINT, SIGTERM or SIGHUP end any run in order (outputs\n"
           "finished, terminal restored); a second signal, a second or more later, ends it at once.\n"
           "Times T are seconds (\"10.45\") or a number with a unit: ns, us, ms, s, min (\"250ms\", \"1.5min\"),\n"
           "counted from power-on. FILE \"-\" is standard output (standard input for --frame, --scene-file).") {
  // The options are tied to the fields of this object by reference, and the check at the end
  // captures this, so a CommandLine has to stay where it was constructed.
  cli::Cli &c = cli_;
  Options &o = o_;
  const char *run = "Run control", *board = "The board", *out = "Outputs";

  c.option("--until", o.until, cli::time, "stop at simulated time T")->type_name("T")->group(run);
  // Goes to speed_ and not straight into the options, so that finish() can tell a given speed from
  // none and pick the default from the kind of run.
  c.option("--speed", speed_,
           [](const std::string &v) -> SpeedChoice {
             if (v == "max") return {Options::Speed::kMax, 1.0};
             if (v == "realtime") return {Options::Speed::kRealtime, 1.0};
             return {Options::Speed::kFactor, parse_factor(v)};
           },
           "max (as fast as possible; the default with --until), realtime (the default\n"
           "without), or a factor X of real time, 0.001..1000 (\"10\", \"0.5\", \"10x\")")
      ->type_name("S")
      ->group(run);
  c.list("--at", o.actions, parse_action,
         "at time T do ACTION, a board command with its argument after a colon or a\n"
         "space; repeatable, applied in time order:\n"
         "  press[:LENGTH]  button down, and up again LENGTH later (default 50ms)\n"
         "  down, up        button down / up\n"
         "  knob:N          exposure knob to reading N (0..1023); knob:+N, knob:-N turn it\n"
         "  type:TEXT       bytes typed at the serial terminal; C escapes \\r \\n \\t \\\\ \\xNN\n"
         "                  (ENTER is \\r)\n"
         "  reset           system reset of the board (the panel keeps its memory)\n"
         "  scene:NAME[,K=V...], scene-file:FILE\n"
         "                  the light from then on, as --scene and --scene-file")
      ->type_name("T:ACTION")
      ->group(run);
  // The handle is kept because the options it cannot be combined with are declared further down.
  auto *demo = c.flag("--demo", o.demo,
                      "splash, a dump on ENTER at 1 s, the bar graph, a knob turn to 300 at 10.5 s\n"
                      "and a press at 10.6 s; until 12 s; the panel is printed as text at 5 s and 12 s")
                   ->group(run);

  c.option("--variant", o.variant,
           cli::choice<sim::SysCtl::Panel>({{"osram", sim::SysCtl::Panel::kOsram}, {"rit", sim::SysCtl::Panel::kRit}}),
           "OLED panel fitted: osram (default) or rit")
      ->type_name("V")
      ->group(board);
  c.option("--knob", o.knob, cli::integer(0, 1023),
           "exposure knob reading at power-on, 0..1023 (default 76, the 7 % of the\n"
           "power-up exposure text)")
      ->type_name("N")
      ->group(board);
  // Also kept as a handle: --frame and --scene-file each fix what the sensor sees, and the three
  // exclude one another in pairs.
  auto *scene = c.option("--scene", o.light, parse_light,
                         "light on the sensor: a built-in scene, spot (default), edge, bars, ramp,\n"
                         "flat, dark, bright, or a moving one with parameters, for example\n"
                         "moving-spot,speed=200,width=6 or moving-edge,speed=-50,from=100\n"
                         "(docs/scenarios.md)")
                    ->type_name("NAME[,K=V]")
                    ->group(board);
  // Only the path is stored here. finish() reads the file after the file names have been checked
  // against each other.
  auto *scene_file = c.option("--scene-file", scene_path_, cli::input_path,
                              "light on the sensor from a file of 128 relative irradiances (non-negative\n"
                              "numbers, whitespace or commas). 1.0 is the light that just fills the ADC\n"
                              "(1023 counts) in the power-up readout interval of 8.333 ms, i.e. 122.8 counts\n"
                              "per millisecond of exposure; readings are clipped at 1023. Lines\n"
                              "\"TIME: 128 values\" instead give light interpolated between those times")
                         ->type_name("FILE")
                         ->group(board);
  c.option("--frame", frame_path_, cli::input_path,
           "raw mode: every readout returns the same 128 values from FILE (integers\n"
           "0..1023, whitespace or commas), whatever the exposure")
      ->type_name("FILE")
      ->group(board)
      ->excludes(scene)
      ->excludes(scene_file);
  // The pair that is still open; --frame has excluded both of them above.
  scene->excludes(scene_file);
  c.option("--noise", o.noise, cli::number(0, 1000),
           "read noise: a normal deviate of SIGMA counts added to every pixel of every\n"
           "frame (default 0)")
      ->type_name("SIGMA")
      ->group(board);
  c.option("--dark", o.dark, cli::number(0, 1000000),
           "dark signal: RATE counts per second of exposure added to every pixel")
      ->type_name("RATE")
      ->group(board);
  c.option("--seed", o.seed, cli::integer(0, INT64_MAX),
           "seed of the noise (default 1): the same seed gives the same frames")
      ->type_name("N")
      ->group(board);

  c.option("--serial-log", o.serial_log, cli::output_path,
           "every byte the device sends on UART0, raw, to FILE (\"-\": standard output,\n"
           "instead of the serial echo)")
      ->type_name("FILE")
      ->group(out);
  c.flag("--quiet,-q", o.quiet,
         "no serial echo on standard output, and no progress line on standard error\n"
         "(a batch run to --until that takes more than a second shows one when standard\n"
         "error is a terminal: simulated time, target, real-time factor, time left)")
      ->group(out);
  c.list("--panel", o.panels, parse_panel,
         "the panel as a person sees it at time T (dark while it is off) to FILE:\n"
         ".png (PNG), .pbm (raw PBM, P4) or .plain.pbm (plain PBM, P1); 96 x 16 pixels,\n"
         "lit pixels white on black. FILE \"-\" prints the panel as text on standard\n"
         "output. Repeatable")
      ->type_name("T:FILE")
      ->group(out);
  c.option("--scale", o.scale, cli::integer(1, 64), "scale PNG panel images by N (1..64; default 1)")
      ->type_name("N")
      ->group(out);
  auto *vcd = c.option("--vcd", o.vcd, cli::output_path,
                       "value-change dump to FILE (\"-\": standard output): wires PC4 (button), PC5\n"
                       "(display tick probe), PC6 (sensor start), PC7 (sensor clock), PD7 (RIT panel\n"
                       "power), and 8-bit vectors UART0_TX and I2C holding each byte while it is on\n"
                       "the wire (the I2C vector shows the address byte after START and each data\n"
                       "byte; 'z' when idle). Timescale 1 ns; open it with GTKWave. All of them take\n"
                       "about 0.5 MB per simulated second: see --vcd-signals, --vcd-from, --vcd-until")
                  ->type_name("FILE")
                  ->group(out);
  // An option that needs the dump is refused without --vcd, since it would have no effect by
  // itself.
  c.option("--vcd-from", o.vcd_from, cli::time,
           "the dump starts at simulated time T, with every signal's value then (default:\n"
           "power-on)")
      ->type_name("T")
      ->group(out)
      ->needs(vcd);
  c.option("--vcd-until", o.vcd_until, cli::time, "the dump ends at simulated time T (default: the end of the run)")
      ->type_name("T")
      ->group(out)
      ->needs(vcd);
  c.option("--vcd-signals", o.vcd_signals, parse_vcd_signals,
           "the signals in the dump, separated by commas, in any case: PC4, PC5, PC6, PC7,\n"
           "PD7, uart (UART0_TX), i2c, or all (the default). For example PC6,PC7,i2c")
      ->type_name("LIST")
      ->group(out)
      ->needs(vcd);
  auto *trace = c.option("--trace", o.record.trace, cli::output_path,
                         "a timeline to FILE (\"-\": standard output) in the trace-event JSON format\n"
                         "that Perfetto's UI and Chromium's trace viewer open: readouts, display\n"
                         "ticks, I2C transactions, UART bytes, ADC conversions, rule violations; on the\n"
                         "arm core also every handler (nested as they preempt), thread level, the\n"
                         "PRIMASK windows, stack depth and busy share. About 0.2 MB per simulated\n"
                         "second: see --trace-from, --trace-until")
                    ->type_name("FILE")
                    ->group(out);
  c.option("--trace-from", o.record.trace_from, cli::time, "the timeline starts at simulated time T (default: power-on)")
      ->type_name("T")
      ->group(out)
      ->needs(trace);
  c.option("--trace-until", o.record.trace_until, cli::time, "the timeline ends at simulated time T (default: the end of the run)")
      ->type_name("T")
      ->group(out)
      ->needs(trace);
  c.option("--profile", o.record.profile, cli::output_path,
           "arm core: the image's cycles by call stack to FILE, as collapsed stacks\n"
           "(\"Reset_Handler;main;UARTprintf;UARTwrite 1234\", one line per stack) for a\n"
           "flame-graph tool or speedscope; they add up to the cycles executed")
      ->type_name("FILE")
      ->group(out);
  c.option("--coverage", o.record.coverage, cli::output_path,
           "arm core: line coverage of the image's sources to FILE as an lcov tracefile\n"
           "(from its DWARF line table; genhtml renders it)")
      ->type_name("FILE")
      ->group(out);
  c.option("--timing-report", o.record.timing_report, cli::output_path,
           "arm core: per handler its count, min/median/max cycles, latency from pending\n"
           "to entry and stack depth, and the masked windows as a histogram, to FILE as\n"
           "JSON; as text for \"-\" or a name ending in .txt")
      ->type_name("FILE")
      ->group(out);
  auto *pty = c.flag("--pty", o.pty,
                     "UART0 on a new pseudo-terminal (raw, 115200 8-N-1): its path is printed as the\n"
                     "first line of standard output; bytes written to it are typed into UART0 and\n"
                     "what the device sends goes to it. Runs until --until or a signal")
                  ->group(out);
  // The parser looks at the file system too, so a path that is taken is refused while the options
  // are read.
  c.option("--pty-link", o.pty_link,
           [](const std::string &v) {
             std::string path = cli::text(v);
             struct stat st {};
             // lstat looks at the link itself and not at its target, so an old link to a regular
             // file or to a vanished terminal passes, while a regular file or a directory is
             // refused. A path that does not exist passes as well.
             if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
               throw BadValue("exists and is not a symbolic link: it is not replaced (remove it, or name another)");
             }
             return path;
           },
           "also make symbolic link P to the pseudo-terminal (removed on exit; an old link\n"
           "there is replaced, any other file refused)")
      ->type_name("P")
      ->group(out)
      ->needs(pty);
  auto *web = c.option("--web", o.web, web::parse_endpoint,
                       "the board live in a browser page at http://ADDR:PORT/ (ADDR 127.0.0.1, this\n"
                       "machine only, unless given; PORT 0 picks a free one): the panel, the serial\n"
                       "console, knob, button, reset, light, profile and pacing. The URL is printed\n"
                       "first on standard output. Works with --pty; runs until --until or a signal")
                  ->type_name("[ADDR:]PORT")
                  ->group(out);
  auto *gdb = c.option("--gdb", o.gdb, web::parse_endpoint,
                       "a gdb server (the remote protocol: gdb-multiarch, IDEs) on ADDR:PORT (ADDR\n"
                       "127.0.0.1 unless given; PORT 0 picks one, printed on standard error); needs\n"
                       "--core arm. The board waits halted at the reset vector until a debugger\n"
                       "continues (--gdb-wait no: it runs from the start). See docs/debug.md")
                  ->type_name("[ADDR:]PORT")
                  ->group(out);
  c.option("--gdb-wait", o.gdb_wait, cli::choice<bool>({{"yes", true}, {"no", false}}),
           "yes (default): halted at the reset vector until a debugger continues; no: the board\n"
           "runs from the start and a debugger that connects halts it")
      ->type_name("yes|no")
      ->group(out)
      ->needs(gdb);
  // The demonstration is a script with an end of its own, while these three are for runs that
  // somebody takes part in from outside.
  demo->excludes(pty);
  demo->excludes(web);
  demo->excludes(gdb);
  c.flag("--stats", o.stats,
         "at the end, print simulated and wall-clock time, the real-time factor and\n"
         "counts (readouts, display ticks, serial bytes) on standard error")
      ->group(out);
  c.option("--stats-json", o.stats_json, cli::output_path,
           "at the end, the same figures as one JSON object to FILE (\"-\": standard\n"
           "output): simulated_s, wall_s, real_time_factor, readouts, display_ticks,\n"
           "serial_bytes, core; on the arm core also timing_model (--timing),\n"
           "instructions, max_masked_cycles (the\n"
           "longest stretch with PRIMASK set), stack_high_water_bytes and cpu_busy_fraction\n"
           "(the share of simulated time spent executing, recognised waits excluded)")
      ->type_name("FILE")
      ->group(out);

  const char *proc = "The processor";
  auto *core = c.option("--core", o.core,
                        cli::choice<sim::CoreKind>({{"host", sim::CoreKind::kHost}, {"arm", sim::CoreKind::kArm}}),
                        "host (default): the firmware compiled for this machine; arm: the ARM image\n"
                        "as flashed (Thumb-2, its own start-up and vector table) on a simulated\n"
                        "Cortex-M3 core, instruction by instruction with its cycle timing")
                   ->type_name("C")
                   ->group(proc);
  // Kept apart from the image field: finish() needs to know whether the user named an image, both
  // for choosing the core and for wording the error when it cannot be loaded.
  c.option("--image", image_path_, cli::input_path,
           "the ARM image (ELF) the arm core runs; implies --core arm (default: the\n"
           "build's build/target/linecam.elf)")
      ->type_name("FILE")
      ->group(proc);
  // These two handles let finish() tell an option that was given from one that merely has its
  // default value, which the fields cannot show.
  core_given_ = core;
  timing_given_ = cli::timing_option(c, o.timing)->group(proc);

  const char *checks = "Checks (exit 0 passed, 1 failed, 42 time limit; docs/scenarios.md)";
  c.list("--expect-text", o.expect_text, check_text,
         "pass as soon as the device has sent TEXT (C escapes); repeatable: every one")
      ->type_name("TEXT")
      ->group(checks);
  c.list("--fail-text", o.fail_text, check_text, "fail as soon as the device has sent TEXT; repeatable")
      ->type_name("TEXT")
      ->group(checks);
  // The scenario's checks as options: each value is the step's, read by the scenario's
  // parser, with an optional "T:" first (the time the step begins; default power-on).
  auto step_option = [](const char *keyword) {
    // The returned parser keeps the bare pointer to the keyword, so the argument has to outlive
    // it, as the string literals below do. The step is shared and constant once parsed.
    return [keyword](const std::string &v) { return std::shared_ptr<const OptionStep>(std::make_shared<OptionStep>(parse_option_step(keyword, v))); };
  };
  // The three step options fill one list, so finish() can sort their steps into a single order by
  // time.
  c.list("--expect-frame", o.check_steps, step_option("expect-frame"),
         "[T:]RANGES: the first frame dump that ends after T (and after the dump of the\n"
         "--expect-frame before it) has its measures in range, as the scenario step:\n"
         "'centroid: [60, 68], width: [10, 30], timeout: 500ms' (also peak, min, max,\n"
         "mean; file: FRAME.txt, tolerance: N); timeout counts from T. Repeatable: each\n"
         "takes a later dump. The device dumps on a CR: --at T:type:\\r")
      ->type_name("[T:]RANGES")
      ->group(checks);
  c.list("--expect-panel-text", o.check_steps, step_option("expect-panel-text"),
         "[T:]TEXT: at T the panel shows TEXT in the firmware's font, as the scenario step;\n"
         "'{text: \"50%\", column: 77, row: 1, timeout: 500ms}' only at that place, and\n"
         "waiting up to timeout for it. Repeatable")
      ->type_name("[T:]TEXT")
      ->group(checks);
  c.list("--take-screenshot", o.check_steps, step_option("take-screenshot"),
         "[T:]COMPARE: at T the panel equals a picture, as the scenario step:\n"
         "'compare-with: REF.png, region: [65, 8, 30, 8]' (only that rectangle;\n"
         "save-to: FILE also saves it). Repeatable")
      ->type_name("T:COMPARE")
      ->group(checks);
  c.option("--timeout", o.timeout,
           [](const std::string &v) {
             const sim::Time t = cli::time(v);
             // With a limit of zero no check could begin before the end of the run.
             if (t == 0) throw BadValue("must be above 0");
             return t;
           },
           "simulated-time limit of a run with checks (default 30 s)")
      ->type_name("T")
      ->group(checks);
  c.option("--timeout-exit-code", o.timeout_exit_code, cli::integer(0, 255),
           "exit status when the time limit is reached (default 42)")
      ->type_name("N")
      ->group(checks);
  c.list("--scenario", scenario_paths_, cli::input_path,
         "run the steps of a scenario file (YAML) and pass or fail by them; its\n"
         "'options' map sets options as on the command line, which wins. Repeatable;\n"
         "a directory stands for its *.yaml and *.yml files. Several scenarios run in\n"
         "processes of their own, --jobs at a time: a PASS or FAIL line each and a\n"
         "summary line on standard error, --quiet or not")
      ->type_name("FILE|DIR")
      ->group(checks);
  // The handle is needed because giving --jobs at all selects a suite, even for a single scenario,
  // and because its absence means the number of cores.
  jobs_option_ = c.option("--jobs", suite_.jobs, cli::integer(1, 256),
                          "scenarios run at once (default: the number of cores)")
                     ->type_name("N")
                     ->group(checks);
  c.option("--junit", junit_, cli::output_path,
           "write a JUnit XML report of the scenarios to FILE (one test case each, its\n"
           "failure message and last serial bytes, times), as CI servers read it")
      ->type_name("FILE")
      ->group(checks);
  c.flag("--tap", suite_.tap, "report the scenarios as TAP on standard output")->group(checks);

  c.footer(KeyDecoder::kHelp);
  // Registered after the declarations above; finish() works on the fields that they fill.
  c.check([this] { finish(); });
}

// Checks what no single parser can see and completes the options. Defaults that depend on other
// options are set here, errors leave as UsageError, and a suite takes an early return because each
// scenario's process checks its own options.
void CommandLine::finish() {
  Options &o = o_;
  // Several scenarios, a directory or a report: a suite, each scenario in a process of its
  // own with the rest of the command line (suite.h). Every file is read and checked here,
  // before anything runs.
  std::vector<std::string> scenario_files;
  bool directory = false;
  for (const std::string &a : scenario_paths_) {
    std::error_code ec;
    // The form with an error code does not throw for a path that is missing; such a path counts as
    // no directory and is left to expand_scenarios.
    directory = directory || std::filesystem::is_directory(a, ec);
    for (std::string &f : expand_scenarios(a)) scenario_files.push_back(std::move(f));
  }
  // A single file without any of these options runs in this process, further down. A directory
  // always makes a suite, even if it holds one scenario.
  if (scenario_files.size() > 1 || directory || junit_ || suite_.tap || jobs_option_->count() > 0) {
    // --jobs 4 alone, for example, arrives here with no scenario to run.
    if (scenario_files.empty()) throw UsageError("--junit, --tap and --jobs report on scenarios; give --scenario");
    if (suite_.tap && junit_ == "-") throw UsageError(usage_message("--junit", "-", "standard output carries the TAP (--tap)"));
    // Each process would get the same one of these options, so several scenarios would share a
    // single output, page or terminal. With one scenario in the suite they are allowed.
    for (const char *name : {"--serial-log", "--vcd", "--stats-json", "--panel", "--web", "--pty"}) {
      if (scenario_files.size() > 1 && cli_.app().count(name) > 0) {
        throw UsageError(std::string(name) + ": one for " + std::to_string(scenario_files.size()) +
                         " scenarios; give it in a scenario's options instead");
      }
    }
    SuiteOptions s = suite_;
    // hardware_concurrency may return 0 when the number is not known, and at least one job is
    // needed.
    if (jobs_option_->count() == 0) s.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    s.junit = junit_;
    // The suite is one run: no scenario's step writes what another reads or writes, and the
    // report replaces no scenario.
    cli::FileRegistry &files = o.files;
    for (const std::string &f : scenario_files) {
      if (f == "-") throw UsageError(usage_message("--scenario", "-", "standard input is read once: not in a suite"));
      const Scenario sc = load_scenario(f);
      // The names and the paths are filled side by side, so an index means the same scenario in
      // both lists. The loaded scenario itself is dropped after the checks.
      s.names.push_back(sc.name);
      s.scenarios.push_back(f);
      files.input("--scenario", f);
      files.add(sc.files);
      // The outputs its options map names, which its own run checks only against itself.
      for (const ScenarioOption &e : sc.options) {
        const bool output = e.key == "serial-log" || e.key == "vcd" || e.key == "stats-json" || e.key == "trace" ||
                            e.key == "profile" || e.key == "coverage" || e.key == "timing-report" || e.key == "panel";
        if (!output) continue;
        const std::string where = cli::escape(f, 200) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) +
                                  ": options: " + e.key;
        for (const std::string &v : e.values) {
          // A panel value has its time in front, so "12s:p.png" gives p.png; a value without a
          // colon is taken whole.
          const std::string path = e.key == "panel" ? v.substr(v.find(':') == std::string::npos ? 0 : v.find(':') + 1) : v;
          // Standard output is no file that another scenario could overwrite.
          if (path != "-") files.output(where, path);
        }
      }
    }
    if (junit_ && *junit_ != "-") files.output("--junit", *junit_);
    // The comparison comes after the loop, when the files of the last scenario and the report are
    // known too.
    files.check();
    o.suite = std::move(s);
    return;
  }
  // The scenario first: its options join the command line's before anything depends on them.
  if (!scenario_files.empty()) {
    auto sc = std::make_shared<Scenario>(load_scenario(scenario_files.front()));
    // From here on the fields may hold values from the scenario file, so each test below covers
    // both sources alike.
    apply_scenario_options(*sc);
    o.scenario = std::move(sc);
  }
  // Read after the scenario has been merged, because its options can set the speed through the
  // same option.
  if (speed_) {
    o.speed = speed_->speed;
    o.factor = speed_->factor;
    o.speed_given = true;
  }
  // An option that was not given holds no value and compares unequal to "-", so no separate test
  // is needed.
  if (o.serial_log == "-" && o.vcd == "-") {
    throw UsageError("--serial-log and --vcd both name standard output ('-'); give one of them a file");
  }
  if (o.stats_json == "-" && (o.serial_log == "-" || o.vcd == "-")) {
    throw UsageError(usage_message("--stats-json", "-", std::string("standard output carries the ") +
                                                           (o.vcd == "-" ? "VCD (--vcd -)" : "serial log (--serial-log -)")));
  }
  if (image_path_) {
    // A named image selects the arm core by itself. Only a core that was asked for and is not arm
    // contradicts it; the default core is simply replaced.
    if (core_given_->count() > 0 && o.core != sim::CoreKind::kArm) {
      throw UsageError(usage_message("--image", *image_path_, "needs --core arm (the host core runs the host build)"));
    }
    o.core = sim::CoreKind::kArm;
  }
  // The core is settled at this point, and the tests that follow depend on it: --image with
  // --timing passes without --core arm.
  if (o.core == sim::CoreKind::kArm) o.image = image_path_.value_or(kDefaultImage);
  if (timing_given_->count() > 0 && o.core != sim::CoreKind::kArm) {
    throw UsageError(usage_message("--timing", sim::cycles::reading_name(o.timing),
                                   "needs --core arm (the host core has no instruction timing)"));
  }
  if (o.gdb && o.core != sim::CoreKind::kArm) {
    throw UsageError(usage_message("--gdb", std::to_string(o.gdb->port),
                                   "needs --core arm (the debugger sees the ARM image on the Cortex-M3 core)"));
  }
  // A panel as text goes to standard output as well and would land in the middle of the dump.
  if (o.vcd == "-") {
    for (const auto &p : o.panels) {
      if (p.format == PanelShot::Format::kText) {
        throw UsageError(usage_message("--panel", p.given, "standard output carries the VCD (--vcd -)"));
      }
    }
  }
  {
    // Standard output carries one output at most.
    std::vector<std::string> to_stdout;
    // Collects the names of the options that point at standard output, and two are enough for an
    // error. The pairs tested further up have been refused by then with messages of their own.
    for (const auto &[name, path] : {std::pair{"--serial-log", o.serial_log}, std::pair{"--vcd", o.vcd},
                                     std::pair{"--stats-json", o.stats_json}, std::pair{"--trace", o.record.trace},
                                     std::pair{"--profile", o.record.profile}, std::pair{"--coverage", o.record.coverage},
                                     std::pair{"--timing-report", o.record.timing_report}}) {
      if (path == "-") to_stdout.emplace_back(name);
    }
    if (to_stdout.size() > 1) {
      throw UsageError(to_stdout[0] + " and " + to_stdout[1] + " both name standard output ('-'); give one of them a file");
    }
  }
  for (const auto &[name, path] : {std::pair{"--profile", o.record.profile}, std::pair{"--coverage", o.record.coverage},
                                   std::pair{"--timing-report", o.record.timing_report}}) {
    if (!path) continue;
    if (o.core != sim::CoreKind::kArm) {
      throw UsageError(usage_message(name, *path, "needs --core arm: it records the ARM image's instructions"));
    }
    // Standard input can be read only once, and the image itself takes it.
    if (o.image == "-") {
      throw UsageError(usage_message(name, *path, "needs the image as a file (--image -: its symbols are read again)"));
    }
  }
  // Apart from the other three recordings because a timeline also works on the host core, where no
  // image is read.
  if (o.record.trace && o.core == sim::CoreKind::kArm && o.image == "-") {
    throw UsageError(usage_message("--trace", *o.record.trace, "needs the image as a file on the arm core (--image -)"));
  }
  // No output may overwrite an input or another output (before any output is opened, and
  // before the inputs given on the command line are read).
  cli::FileRegistry &files = o.files;
  // Inputs and outputs are registered under the option that named them, and then compared in one
  // go by check() below.
  if (o.scenario) {
    files.input("--scenario", o.scenario->path);
    files.add(o.scenario->files);
  }
  if (frame_path_) files.input("--frame", *frame_path_);
  if (scene_path_) files.input("--scene-file", *scene_path_);
  if (o.core == sim::CoreKind::kArm) files.input("--image", o.image);
  if (o.serial_log) files.output("--serial-log", *o.serial_log);
  if (o.pty_link) files.output("--pty-link", *o.pty_link);
  if (o.vcd) files.output("--vcd", *o.vcd);
  if (o.stats_json) files.output("--stats-json", *o.stats_json);
  for (const auto &[name, path] : {std::pair{"--trace", o.record.trace}, std::pair{"--profile", o.record.profile},
                                   std::pair{"--coverage", o.record.coverage},
                                   std::pair{"--timing-report", o.record.timing_report}}) {
    if (path) files.output(name, *path);
  }
  for (const auto &p : o.panels) {
    // Several text panels may go to standard output, and registering "-" would make them clash
    // with each other.
    if (p.path != "-") files.output("--panel", p.path);  // text panels share standard output
  }
  // A check can name files as well, such as a reference picture or a place to save one.
  for (const auto &c : o.check_steps) files.add(c->files);
  files.check();
  if (o.core == sim::CoreKind::kArm) {
    try {
      // Read once, here: a file that is no ARM image is found before anything runs, and
      // standard input ("-") can be read only once.
      o.loaded_image = std::make_shared<const sim::ElfImage>(
          o.image == "-" ? sim::ElfImage::parse(stdin_bytes(sim::ElfImage::kMaxBytes), "standard input") : sim::ElfImage::load(o.image));
      // An image that cannot run on the simulated chip is refused together with unreadable ones,
      // under the same handler.
      sim::ArmCore::check_fits(*o.loaded_image);
    } catch (const std::runtime_error &e) {
      // The message blames the option the user wrote. Without --image the default path failed, so
      // it names --core and says how to get an image.
      if (image_path_) throw UsageError(usage_message("--image", *image_path_, e.what()));
      throw UsageError(usage_message("--core", "arm", std::string(e.what()) + " (build it with make target, or name one with --image)"));
    }
  }
  if (frame_path_) {
    try {
      o.frame = parse_frame(cli::read_input(*frame_path_, kFrameFileLimit), "--frame: " + in_quotes(*frame_path_));
    } catch (const BadValue &e) {
      throw UsageError(usage_message("--frame", *frame_path_, e.what()));
    }
  }
  if (scene_path_) {
    try {
      o.light = load_scene_file(*scene_path_);
    } catch (const BadValue &e) {
      throw UsageError(usage_message("--scene-file", *scene_path_, e.what()));
    }
  } else if (!o.light.source) {
    o.light = parse_light("spot");
  }
  // Without any check there is nothing that a time limit could decide, so the two limits are
  // refused rather than ignored.
  if (!o.checked()) {
    for (const char *name : {"--timeout", "--timeout-exit-code"}) {
      if (cli_.app().count(name) > 0) {
        throw UsageError(std::string(name) + ": limits a run with checks; give --expect-text, --fail-text, --expect-frame, --expect-panel-text, --take-screenshot or --scenario");
      }
    }
  }

  // Equal times are refused too, since the window between them would be empty.
  if (o.record.trace_from && o.record.trace_until && *o.record.trace_until <= *o.record.trace_from) {
    throw UsageError(usage_message("--trace-until", short_time(*o.record.trace_until),
                                   "not after --trace-from (" + short_time(*o.record.trace_from) + ")"));
  }
  if (o.vcd_from && o.vcd_until && *o.vcd_until <= *o.vcd_from) {
    throw UsageError(usage_message("--vcd-until", short_time(*o.vcd_until),
                                   "not after --vcd-from (" + short_time(*o.vcd_from) + ")"));
  }

  // What a run that ends at --until would never reach is a mistake, not something to drop.
  if (o.until) {
    for (const auto &[name, t] : {std::pair{"--vcd-from", o.vcd_from}, std::pair{"--vcd-until", o.vcd_until},
                                  std::pair{"--trace-from", o.record.trace_from},
                                  std::pair{"--trace-until", o.record.trace_until}}) {
      // A time equal to the end is allowed; --until 10 with --vcd-until 10 passes, and 10.001 does
      // not.
      if (t && *t > *o.until) {
        throw UsageError(usage_message(name, short_time(*t), "after the end of the run at " + short_time(*o.until) + " (--until)"));
      }
    }
    // The same rule for actions, which quotes the argument as it was written.
    for (const auto &a : o.actions) {
      if (a.at > *o.until) {
        throw UsageError(usage_message("--at", a.given, "after the end of the run at " + short_time(*o.until) + " (--until)"));
      }
    }
    for (const auto &p : o.panels) {
      if (p.at > *o.until) {
        throw UsageError(usage_message("--panel", p.given, "after the end of the run at " + short_time(*o.until) + " (--until)"));
      }
    }
  }
  // A check begins before the run's end, or it could never be decided.
  for (const auto &c : o.check_steps) {
    // The earlier of the two ends counts. With --until 10 and the limit of 30 s the end is 10 s,
    // and a check at 10 s is refused although an action at 10 s is accepted.
    const sim::Time end = o.until ? std::min(*o.until, o.timeout) : o.timeout;
    if (c->at >= end) {
      // The message names the option that sets the end; when both give the same time, it is
      // --until.
      throw UsageError(usage_message(c->option, c->value, "begins at " + short_time(c->at) + ", not before the end of the run at " +
                       short_time(end) + (o.until && *o.until <= o.timeout ? " (--until)" : " (--timeout, the time limit of a run with checks)")));
    }
  }

  // A run with checks ends at its time limit at the latest.
  if (o.checked() && !o.until) {
    // Without --until the time limit takes its place in the test on panels made above.
    for (const auto &p : o.panels) {
      if (p.at > o.timeout) {
        throw UsageError(usage_message("--panel", p.given, "after the end of the run at " + short_time(o.timeout) +
                                                               " (--timeout, the time limit of a run with checks)"));
      }
    }
  }

  if (o.demo) {
    // Splash, a dump on ENTER, the bar graph, a knob turn and a press: 12 simulated seconds.
    if (!o.until) o.until = 12 * sim::kSecond;
    o.actions.push_back({1 * sim::kSecond, Command::type("\r"), "--demo"});
    o.actions.push_back({10500 * sim::kMillisecond, Command::knob_to(300), "--demo"});
    o.actions.push_back({10600 * sim::kMillisecond, Command::press(), "--demo"});
    for (sim::Time t : {5 * sim::kSecond, 12 * sim::kSecond}) {
      // A picture after the end is left out: with --until 8 the one at 5 s stays and the one at 12
      // s is not added.
      if (t <= *o.until) o.panels.push_back({t, "-", PanelShot::Format::kText, "--demo"});
    }
  }

  // A given speed is kept. Otherwise a run with an end or with checks goes as fast as possible,
  // and an open one in real time.
  if (!o.speed_given) o.speed = o.until || o.checked() ? Options::Speed::kMax : Options::Speed::kRealtime;
  // The sort is stable, so actions at the same time keep the order in which they were given, and
  // the demonstration's own come after the user's.
  std::stable_sort(o.actions.begin(), o.actions.end(), [](const Action &a, const Action &b) { return a.at < b.at; });
  // Stability matters for --expect-frame: two of them with the same time take successive dumps in
  // the order given.
  std::stable_sort(o.check_steps.begin(), o.check_steps.end(),
                   [](const auto &a, const auto &b) { return a->at < b->at; });
  std::stable_sort(o.panels.begin(), o.panels.end(),
                   [](const PanelShot &a, const PanelShot &b) { return a.at < b.at; });
}

// Works in two passes. The first sets the values, the second checks combinations, because only
// then is it known which options the file and the command line have set together.
void CommandLine::apply_scenario_options(const Scenario &sc) {
  // Each entry goes to the option of that long name as if it were on the command line, through
  // the same declaration (parser, field, checks). An option the command line gives itself
  // keeps the command line's value; a repeatable one gets the file's values as well.
  std::vector<std::pair<const CLI::Option *, const ScenarioOption *>> from_file;  // in the file's order
  // Puts file, line and column in front of a message, so an error points at the entry in the
  // scenario.
  auto where = [&](const ScenarioOption &e) {
    return cli::escape(sc.path, 200) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": options: ";
  };
  for (const ScenarioOption &e : sc.options) {
    // The key is looked up with the dashes added, and a key that brings its own dashes is refused,
    // so an option has one spelling in the file.
    CLI::Option *opt = e.key.starts_with("-") ? nullptr : cli_.app().get_option_no_throw("--" + e.key);
    // These three exist on the command line but make no sense in a file; a scenario in particular
    // cannot pull in another one.
    if (opt == nullptr || e.key == "help" || e.key == "version" || e.key == "scenario") {
      throw UsageError(where(e) + "unknown option " + in_quotes(e.key) +
                       " (the long name of a command-line option without '--', such as knob or timeout)");
    }
    const bool repeatable = opt->get_expected_max() > 1;
    if (e.values.size() > 1 && !repeatable) {
      throw UsageError(where(e) + cli::escape(e.key, 200) + " takes one value, not a list");
    }
    // A skipped entry is not added to from_file, so its exclusions and needs are not tested in the
    // second pass.
    if (opt->count() > 0 && !repeatable) continue;  // the command line wins
    try {
      opt->clear();  // a repeatable option's callback has taken the command line's values already
      for (const auto &v : e.values) opt->add_result(v);
      // Parses the new values and stores them in the option's field, which is why finish() can
      // read the fields directly after this function.
      opt->run_callback();
    } catch (const UsageError &err) {
      throw UsageError(where(e) + err.what());
    } catch (const CLI::Error &err) {
      // An error from CLI11 gets the option's name in front as well as the place in the file.
      throw UsageError(where(e) + "--" + e.key + ": " + err.what());
    }
    from_file.emplace_back(opt, &e);
  }
  // The command line's combinations were checked by CLI11; these involve the file.
  for (const auto &[opt, e] : from_file) {
    // Finds clashes across the two sources, for example scene-file in the scenario and --frame on
    // the command line.
    for (const CLI::Option *other : opt->get_excludes()) {
      if (other->count() > 0) {
        throw UsageError(where(*e) + opt->get_name() + " cannot be combined with " + other->get_name());
      }
    }
    // The order within the file does not matter, as the counts are complete by now: vcd-from may
    // stand above vcd.
    for (const CLI::Option *other : opt->get_needs()) {
      if (other->count() == 0) throw UsageError(where(*e) + opt->get_name() + " needs " + other->get_name());
    }
  }
}

// The form for callers that handle errors themselves; parse() below takes the two streams and
// gives back an exit status instead.
cli::Cli::Outcome CommandLine::parse_or_throw(const std::vector<std::string> &args) {
  return cli_.parse_or_throw(args);
}

std::optional<int> CommandLine::parse(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return cli_.parse(args, out, err);
}

Options parse_options(const std::vector<std::string> &args) {
  // The CommandLine lives only for this call, and the caller gets the finished options by value.
  CommandLine cl;
  cl.parse_or_throw(args);
  return cl.options();
}

}  // namespace linecam
