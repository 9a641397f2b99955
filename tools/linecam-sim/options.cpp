#include "tools/linecam-sim/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace linecam {
namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string read_file(const std::string &path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UsageError("cannot read " + std::string(what) + " " + quoted(path) + ": " + std::strerror(errno));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw UsageError("cannot read " + std::string(what) + " " + quoted(path));
  return s.str();
}

// Splits on runs of whitespace and commas.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<long long> parse_integer(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::uint16_t parse_knob(std::string_view s, std::string_view what) {
  auto v = parse_integer(s);
  if (!v) throw UsageError(std::string(what) + ": " + quoted(s) + " is not a knob reading (an integer 0..1023)");
  if (*v > 1023) throw UsageError(std::string(what) + ": knob reading " + std::string(s) + " is out of range 0..1023");
  return static_cast<std::uint16_t>(*v);
}

Action parse_action(std::string_view arg) {
  const std::string what = "--at " + std::string(arg);
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) {
    throw UsageError(what + ": expected TIME:ACTION (for example 1.5s:press)");
  }
  Action a;
  a.at = parse_time(arg.substr(0, colon), "--at");
  std::string_view act = arg.substr(colon + 1);
  if (act == "press") {
    a.kind = Action::Kind::kPress;
  } else if (act == "down") {
    a.kind = Action::Kind::kDown;
  } else if (act == "up") {
    a.kind = Action::Kind::kUp;
  } else if (act == "reset") {
    a.kind = Action::Kind::kReset;
  } else if (act.starts_with("knob:")) {
    a.kind = Action::Kind::kKnob;
    a.knob = parse_knob(act.substr(5), what);
  } else if (act.starts_with("type:")) {
    a.kind = Action::Kind::kType;
    try {
      a.text = parse_escapes(act.substr(5));
    } catch (const UsageError &e) {
      throw UsageError(what + ": " + e.what());
    }
    if (a.text.empty()) throw UsageError(what + ": nothing to type");
  } else {
    throw UsageError(what + ": unknown action " + quoted(act) +
                     " (press, down, up, knob:N, type:TEXT or reset)");
  }
  return a;
}

PanelShot parse_panel(std::string_view arg) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon + 1 == arg.size()) {
    throw UsageError("--panel " + std::string(arg) + ": expected TIME:FILE (for example 12s:panel.png)");
  }
  PanelShot p;
  p.at = parse_time(arg.substr(0, colon), "--panel");
  p.path = std::string(arg.substr(colon + 1));
  auto ends = [&](std::string_view suffix) {
    if (p.path.size() < suffix.size()) return false;
    std::string tail = p.path.substr(p.path.size() - suffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == suffix;
  };
  if (p.path == "-") {
    p.format = PanelShot::Format::kText;
  } else if (ends(".plain.pbm")) {
    p.format = PanelShot::Format::kPbmPlain;
  } else if (ends(".pbm")) {
    p.format = PanelShot::Format::kPbmRaw;
  } else if (ends(".png")) {
    p.format = PanelShot::Format::kPng;
  } else {
    throw UsageError("--panel " + std::string(arg) + ": unknown image type of " + quoted(p.path) +
                     " (use .png, .pbm for raw PBM (P4) or .plain.pbm for plain PBM (P1))");
  }
  return p;
}

double parse_factor(std::string_view s) {
  std::string t(s);
  if (!t.empty() && (t.back() == 'x' || t.back() == 'X')) t.pop_back();
  if (t.empty()) throw UsageError("--speed: " + quoted(s) + " is not max, realtime or a factor");
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno != 0 || !std::isfinite(v) || v <= 0 || t[0] == '+' || t[0] == '-') {
    throw UsageError("--speed: " + quoted(s) + " is not max, realtime or a positive factor (such as 10 or 0.5)");
  }
  return v;
}

}  // namespace

sim::Time parse_time(std::string_view text, std::string_view what) {
  auto bad = [&](const std::string &why) -> UsageError {
    return UsageError(std::string(what) + ": bad time " + quoted(text) + ": " + why);
  };
  std::size_t i = 0;
  unsigned __int128 whole = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    if (whole > (static_cast<unsigned __int128>(1) << 64)) throw bad("too large");
    digits = true;
    ++i;
  }
  std::string frac;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac.push_back(text[i++]);
    digits = digits || !frac.empty();
  }
  if (!digits) throw bad("expected a number of seconds, or a number with unit ns, us, ms, s or min");
  std::string_view unit = text.substr(i);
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
    throw bad("unknown unit " + quoted(unit) + " (ns, us, ms, s or min)");
  }
  unsigned __int128 t = whole * scale;
  unsigned __int128 div = 1;
  unsigned __int128 f = 0;
  for (char c : frac) {
    if (div > scale) break;  // finer than a picosecond
    f = f * 10 + static_cast<unsigned>(c - '0');
    div *= 10;
  }
  t += f * scale / div;
  if (t >= static_cast<unsigned __int128>(sim::kNever)) throw bad("too large");
  return static_cast<sim::Time>(t);
}

std::string parse_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) throw UsageError(quoted(text) + " ends with a lone backslash");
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
        int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw UsageError(quoted(text) + ": \\x needs two hex digits");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        throw UsageError(quoted(text) + ": unknown escape \\" + std::string(1, e) +
                         " (\\r \\n \\t \\\\ \\xNN)");
    }
  }
  return out;
}

sim::LineSensor::Raw parse_frame(std::string_view text, std::string_view source) {
  auto t = tokens(text);
  const std::string src(source);
  sim::LineSensor::Raw raw{};
  for (std::size_t i = 0; i < t.size() && i < raw.size(); ++i) {
    auto v = parse_integer(t[i]);
    if (!v) throw UsageError(src + ": value " + std::to_string(i + 1) + " " + quoted(t[i]) + " is not an integer");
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

sim::LineSensor::Scene parse_scene(std::string_view text, std::string_view source) {
  auto t = tokens(text);
  const std::string src(source);
  sim::LineSensor::Scene scene{};
  for (std::size_t i = 0; i < t.size() && i < scene.size(); ++i) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(t[i].c_str(), &end);
    if (end != t[i].c_str() + t[i].size() || errno != 0 || !std::isfinite(v)) {
      throw UsageError(src + ": value " + std::to_string(i + 1) + " " + quoted(t[i]) + " is not a number");
    }
    if (v < 0) throw UsageError(src + ": value " + std::to_string(i + 1) + " is negative (" + t[i] + ")");
    scene[i] = v * kCountsPerMsAtUnit;
  }
  if (t.size() != scene.size()) {
    throw UsageError(src + ": has " + std::to_string(t.size()) + " values, a scene has 128 (one per pixel)");
  }
  return scene;
}

const std::vector<std::string> &builtin_scene_names() {
  static const std::vector<std::string> names = {"spot", "edge", "bars", "ramp", "flat", "dark", "bright"};
  return names;
}

sim::LineSensor::Scene builtin_scene(std::string_view name) {
  sim::LineSensor::Scene rel{};
  for (int k = 0; k < sim::LineSensor::kPixels; ++k) {
    double x = k;
    double v;
    if (name == "spot") {  // a bright spot on a dim background
      v = 0.05 + 0.85 * std::exp(-(x - 63.5) * (x - 63.5) / (2 * 9.0 * 9.0));
    } else if (name == "edge") {  // dark left half, lit right half
      v = k < 64 ? 0.1 : 0.8;
    } else if (name == "bars") {  // 16-pixel bars
      v = (k / 16) % 2 == 0 ? 0.1 : 0.8;
    } else if (name == "ramp") {  // from dark at pixel 0 to full scale at pixel 127
      v = x / 127.0;
    } else if (name == "flat") {
      v = 0.5;
    } else if (name == "dark") {
      v = 0.0;
    } else if (name == "bright") {  // saturates at any exposure of 1 ms or more
      v = 10.0;
    } else {
      std::string list;
      for (const auto &n : builtin_scene_names()) list += (list.empty() ? "" : ", ") + n;
      throw UsageError("--scene: unknown scene " + quoted(name) + " (built-in scenes: " + list + ")");
    }
    rel[static_cast<std::size_t>(k)] = v * kCountsPerMsAtUnit;
  }
  return rel;
}

std::string short_time(sim::Time t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s", sim::seconds(t));
  return buf;
}

Options parse_options(const std::vector<std::string> &args) {
  Options o;
  bool scene_given = false, scene_file_given = false;
  std::optional<std::string> frame_path, scene_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value (see --help)");
      return args[++i];
    };
    auto flag = [&]() {
      if (inline_value) throw UsageError(arg + " takes no value");
    };

    if (arg == "--help" || arg == "-h") {
      flag();
      o.help = true;
    } else if (arg == "--version") {
      flag();
      o.version = true;
    } else if (arg == "--until") {
      o.until = parse_time(value(), "--until");
    } else if (arg == "--speed") {
      std::string v = value();
      o.speed_given = true;
      if (v == "max") {
        o.speed = Options::Speed::kMax;
      } else if (v == "realtime") {
        o.speed = Options::Speed::kRealtime;
        o.factor = 1.0;
      } else {
        o.speed = Options::Speed::kFactor;
        o.factor = parse_factor(v);
      }
    } else if (arg == "--variant") {
      std::string v = value();
      if (v == "osram") {
        o.variant = sim::SysCtl::Panel::kOsram;
      } else if (v == "rit") {
        o.variant = sim::SysCtl::Panel::kRit;
      } else {
        throw UsageError("--variant: unknown panel variant " + quoted(v) + " (osram or rit)");
      }
    } else if (arg == "--knob") {
      o.knob = parse_knob(value(), "--knob");
    } else if (arg == "--frame") {
      frame_path = value();
    } else if (arg == "--scene") {
      o.scene_name = value();
      o.light = parse_light(o.scene_name, "--scene");
      scene_given = true;
    } else if (arg == "--scene-file") {
      scene_path = value();
      scene_file_given = true;
    } else if (arg == "--at") {
      const std::string v = value();
      if (auto change = parse_light_change(v)) {
        o.light_changes.push_back(std::move(*change));
      } else {
        o.actions.push_back(parse_action(v));
      }
    } else if (arg == "--noise") {
      o.noise = parse_counts(value(), "--noise");
    } else if (arg == "--dark") {
      o.dark = parse_counts(value(), "--dark");
    } else if (arg == "--seed") {
      o.seed = parse_seed(value());
    } else if (arg == "--expect-text" || arg == "--fail-text") {
      std::string t;
      try {
        t = parse_escapes(value());
      } catch (const UsageError &e) {
        throw UsageError(arg + ": " + e.what());
      }
      if (t.empty()) throw UsageError(arg + ": empty text");
      (arg == "--expect-text" ? o.expect_text : o.fail_text).push_back(t);
    } else if (arg == "--timeout") {
      o.timeout = parse_time(value(), "--timeout");
      if (o.timeout == 0) throw UsageError("--timeout: the limit must be above 0");
    } else if (arg == "--timeout-exit-code") {
      o.timeout_exit_code = parse_exit_code(value(), "--timeout-exit-code");
    } else if (arg == "--scenario") {
      o.scenario = value();
      if (o.scenario->empty()) throw UsageError("--scenario: empty file name");
    } else if (arg == "--serial-log") {
      o.serial_log = value();
      if (o.serial_log->empty()) throw UsageError("--serial-log: empty file name");
    } else if (arg == "--quiet" || arg == "-q") {
      flag();
      o.quiet = true;
    } else if (arg == "--panel") {
      o.panels.push_back(parse_panel(value()));
    } else if (arg == "--scale") {
      std::string v = value();
      auto n = parse_integer(v);
      if (!n || *n < 1 || *n > 64) throw UsageError("--scale: " + quoted(v) + " is not a scale factor 1..64");
      o.scale = static_cast<int>(*n);
    } else if (arg == "--vcd") {
      o.vcd = value();
      if (o.vcd->empty()) throw UsageError("--vcd: empty file name");
    } else if (arg == "--pty") {
      flag();
      o.pty = true;
    } else if (arg == "--pty-link") {
      o.pty_link = value();
      if (o.pty_link->empty()) throw UsageError("--pty-link: empty path");
    } else if (arg == "--demo") {
      flag();
      o.demo = true;
    } else if (arg == "--stats") {
      flag();
      o.stats = true;
    } else {
      throw UsageError("unknown option " + quoted(args[i]) + " (see --help)");
    }
  }
  if (o.help || o.version) return o;

  if (scene_given && scene_file_given) throw UsageError("--scene and --scene-file cannot be used together");
  if (frame_path && (scene_given || scene_file_given)) {
    throw UsageError("--frame cannot be combined with --scene or --scene-file (a raw frame replaces the scene)");
  }
  if (o.pty_link && !o.pty) throw UsageError("--pty-link needs --pty");
  if (o.demo && o.pty) throw UsageError("--demo cannot be combined with --pty");

  if (frame_path) o.frame = parse_frame(read_file(*frame_path, "frame file"), "frame file " + quoted(*frame_path));
  if (scene_path) {
    o.light = load_scene_file(*scene_path, "--scene-file");
    o.scene_name = *scene_path;
  }
  if (!scene_given && !scene_file_given) o.scene = builtin_scene(o.scene_name);

  if (o.demo) {
    // Splash, a dump on ENTER, the bar graph, a knob turn and a press: 12 simulated seconds.
    if (!o.until) o.until = 12 * sim::kSecond;
    o.actions.push_back({1 * sim::kSecond, Action::Kind::kType, 0, "\r"});
    o.actions.push_back({10500 * sim::kMillisecond, Action::Kind::kKnob, 300, ""});
    o.actions.push_back({10600 * sim::kMillisecond, Action::Kind::kPress, 0, ""});
    for (sim::Time t : {5 * sim::kSecond, 12 * sim::kSecond}) {
      if (t <= *o.until) o.panels.push_back({t, "-", PanelShot::Format::kText});
    }
  }

  const bool checked = o.scenario || !o.expect_text.empty() || !o.fail_text.empty();
  if (!o.speed_given) o.speed = o.until || checked ? Options::Speed::kMax : Options::Speed::kRealtime;
  if (o.frame && !o.light_changes.empty()) {
    throw UsageError("--frame cannot be combined with --at T:scene (a raw frame replaces the scene)");
  }

  if (o.until) {
    for (const auto &p : o.panels) {
      if (p.at > *o.until) {
        throw UsageError("--panel " + short_time(p.at) + ":" + p.path + ": the run ends at " + short_time(*o.until) +
                         " (--until)");
      }
    }
  }
  std::stable_sort(o.actions.begin(), o.actions.end(), [](const Action &a, const Action &b) { return a.at < b.at; });
  std::stable_sort(o.panels.begin(), o.panels.end(),
                   [](const PanelShot &a, const PanelShot &b) { return a.at < b.at; });
  return o;
}

const char *const kHelpText = R"(linecam-sim: the line-scan camera on a simulated EK-LM3S811 board.

Runs the unmodified camera firmware on register-level models of the chip, with the OLED panel,
the line sensor, the exposure knob, the button and a serial terminal around it.

Usage:
  linecam-sim                      interactive, in real time (needs a terminal)
  linecam-sim --until T [options]  batch run of T simulated seconds (as fast as possible)
  linecam-sim --pty [options]      UART0 on a pseudo-terminal (picocom, screen, linecam-grab)
  linecam-sim --demo               a 12-second scripted demonstration

Without --until, --pty or a terminal, the camera runs in real time until a signal, with the
serial output on standard output. SIGINT, SIGTERM or SIGHUP end any run in order (outputs
finished, terminal restored); a second signal, a second or more later, ends it at once.

Run control:
  --until T         stop at simulated time T. T is seconds ("10.45") or a number with a unit:
                    ns, us, ms, s, min ("250ms", "2s", "1.5min"). Times count from power-on.
  --speed S         max (as fast as possible; the default with --until), realtime (the default
                    without), or a factor X of real time ("10", "0.5", "10x").
  --at T:ACTION     at time T do ACTION; repeatable, applied in time order:
                      press        button down, and up again 50 ms later
                      down, up     button down / up
                      knob:N       exposure knob to reading N (0..1023)
                      type:TEXT    bytes typed at the serial terminal; C escapes \r \n \t \\ \xNN
                                   (ENTER is \r)
                      reset        system reset of the board (the panel keeps its memory)
  --demo            splash, a dump on ENTER at 1 s, the bar graph, a knob turn to 300 at 10.5 s
                    and a press at 10.6 s; until 12 s; the panel is printed as text at 5 s and 12 s.

The board:
  --variant V       OLED panel fitted: osram (default) or rit.
  --knob N          exposure knob reading at power-on, 0..1023 (default 76, which is the 7 % of
                    the power-up exposure text).
  --scene NAME      light on the sensor, a built-in scene: spot (default), edge, bars, ramp, flat,
                    dark, bright.
  --scene-file F    light on the sensor from a file of 128 relative irradiances (non-negative
                    numbers, whitespace or commas). 1.0 is the light that just fills the ADC
                    (1023 counts) in the power-up readout interval of 8.333 ms, i.e. 122.8 counts
                    per millisecond of exposure; readings are clipped at 1023.
  --frame F         raw mode: every readout returns the same 128 values from file F (integers
                    0..1023, whitespace or commas), whatever the exposure.

Outputs:
  --serial-log F    every byte the device sends on UART0, raw, to file F.
  --quiet, -q       do not copy the serial output to standard output.
  --panel T:F       the panel as a person sees it at time T (dark while it is off) to file F:
                    .png (PNG), .pbm (raw PBM, P4) or .plain.pbm (plain PBM, P1); 96 x 16 pixels,
                    lit pixels white on black. FILE "-" prints the panel as text on standard
                    output. Repeatable.
  --scale N         scale PNG panel images by N (1..64; default 1).
  --vcd F           value-change dump to file F: wires PC4 (button), PC5 (display tick probe),
                    PC6 (sensor start), PC7 (sensor clock), PD7 (RIT panel power), and 8-bit
                    vectors UART0_TX and I2C holding each byte while it is on the wire (the I2C
                    vector shows the address byte after START and each data byte; 'z' when idle).
                    Timescale 1 ns; open it with GTKWave.
  --pty             UART0 on a new pseudo-terminal (raw, 115200 8-N-1): its path is printed as the
                    first line of standard output; bytes written to it are typed into UART0 and
                    what the device sends goes to it. Runs until --until or a signal.
  --pty-link P      also make symbolic link P to the pseudo-terminal (removed on exit).
  --stats           at the end, print simulated and wall-clock time, the real-time factor and
                    counts (readouts, display ticks, serial bytes) on standard error.

Interactive keys (not sent to the device):
  Ctrl-B            press the button (down, up 50 ms later)
  Left / Right      knob down / up by 10 (about 1 %)
  Down / Up         knob down / up by 100 (about 10 %)
  Ctrl-R            reset the board
  Ctrl-C, Ctrl-]    quit
  Everything else is typed at the device; ENTER sends CR.

Exit status:
  0  the run ended normally
  1  a runtime failure (an output file could not be written, no pseudo-terminal)
  2  bad option or input file (nothing was simulated)
  3  the firmware broke a hardware rule (each violation is reported on standard error with its
     simulated time)
  4  the processor stopped in a fault or default handler (reported with its simulated time)
  When several apply, the highest number is the status.

  --help, -h        this text; --version: the version.
)";

}  // namespace linecam
