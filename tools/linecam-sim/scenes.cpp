#include "tools/linecam-sim/scenes.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/linecam-sim/options.h"

namespace linecam {
namespace {

constexpr std::uintmax_t kMaxSceneFileBytes = 16u << 20;  // far more than any scene needs

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

double number(std::string_view what, const std::string &key, const std::string &value) {
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || errno != 0 || !std::isfinite(v)) {
    throw UsageError(std::string(what) + ": " + key + "=" + in_quotes(value) + " is not a number");
  }
  return v;
}

}  // namespace

std::string light_names() {
  std::string list;
  for (const auto &n : builtin_scene_names()) list += n + ", ";
  return list + "moving-spot, moving-edge";
}

Light make_light(std::string_view name, const std::map<std::string, std::string> &params, std::string_view what) {
  const std::string w(what);
  if (name == "moving-spot" || name == "moving-edge") {
    sim::MovingLight::Params p;
    const bool spot = name == "moving-spot";
    p.shape = spot ? sim::MovingLight::Shape::kSpot : sim::MovingLight::Shape::kEdge;
    p.speed = 100.0;
    double level = 0.8, background = 0.05;
    for (const auto &[key, value] : params) {
      if (key == "speed") {
        p.speed = number(what, key, value);
        if (std::fabs(p.speed) > 1e6) throw UsageError(w + ": speed=" + value + " is out of range -1e6..1e6 pixels per second");
      } else if (key == "from") {
        p.from = number(what, key, value);
        if (p.from < -1e6 || p.from > 1e6) throw UsageError(w + ": from=" + value + " is out of range");
      } else if (key == "width" && spot) {
        p.width = number(what, key, value);
        if (!(p.width > 0.0 && p.width <= 128.0)) throw UsageError(w + ": width=" + value + " must be above 0 and at most 128 pixels");
      } else if (key == "level" || key == "background") {
        double v = number(what, key, value);
        if (v < 0 || v > 1000) throw UsageError(w + ": " + key + "=" + value + " must be a relative irradiance 0..1000");
        (key == "level" ? level : background) = v;
      } else if (key == "motion") {
        if (value == "bounce") {
          p.motion = sim::MovingLight::Motion::kBounce;
        } else if (value == "wrap") {
          p.motion = sim::MovingLight::Motion::kWrap;
        } else {
          throw UsageError(w + ": motion=" + in_quotes(value) + " is neither bounce nor wrap");
        }
      } else {
        throw UsageError(w + ": " + std::string(name) + " has no parameter " + in_quotes(key) + " (speed, from, " +
                         (spot ? "width, " : "") + "level, background, motion)");
      }
    }
    p.level = level * kCountsPerMsAtUnit;
    p.background = background * kCountsPerMsAtUnit;
    return {std::string(name), std::make_shared<sim::MovingLight>(p)};
  }
  if (!params.empty()) {
    throw UsageError(w + ": the scene " + in_quotes(name) + " has no parameters (" + in_quotes(params.begin()->first) + ")");
  }
  for (const auto &n : builtin_scene_names()) {
    if (n == name) return {std::string(name), std::make_shared<sim::StaticLight>(builtin_scene(name))};
  }
  throw UsageError(w + ": unknown scene " + in_quotes(name) + " (" + light_names() + ")");
}

Light parse_light(std::string_view text, std::string_view what) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    parts.emplace_back(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  std::map<std::string, std::string> params;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      throw UsageError(std::string(what) + ": " + in_quotes(parts[i]) + " is not KEY=VALUE (for example speed=200)");
    }
    if (!params.emplace(parts[i].substr(0, eq), parts[i].substr(eq + 1)).second) {
      throw UsageError(std::string(what) + ": " + parts[i].substr(0, eq) + " given twice");
    }
  }
  Light l = make_light(parts[0], params, what);
  l.label = std::string(text);
  return l;
}

std::optional<LightChange> parse_light_change(std::string_view arg) {
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view act = arg.substr(colon + 1);
  const std::string what = "--at " + std::string(arg);
  LightChange c;
  if (act.starts_with("scene:")) {
    c.at = parse_time(arg.substr(0, colon), "--at");
    c.light = parse_light(act.substr(6), what);
  } else if (act.starts_with("scene-file:")) {
    c.at = parse_time(arg.substr(0, colon), "--at");
    if (act.size() == 11) throw UsageError(what + ": no file name");
    c.light = load_scene_file(std::string(act.substr(11)), what);
  } else {
    return std::nullopt;
  }
  return c;
}

double parse_counts(std::string_view text, std::string_view what) {
  const std::string s(text);
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v) || v < 0 || v > 1e6) {
    throw UsageError(std::string(what) + ": " + in_quotes(text) + " is not a number of counts 0..1e6");
  }
  return v;
}

std::uint64_t parse_seed(std::string_view text) {
  const std::string s(text);
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || s[0] == '-' || s[0] == '+' || end != s.c_str() + s.size() || errno != 0) {
    throw UsageError("--seed: " + in_quotes(text) + " is not an integer 0..18446744073709551615");
  }
  return v;
}

int parse_exit_code(std::string_view text, std::string_view what) {
  const std::string s(text);
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || end != s.c_str() + s.size() || errno != 0 || v < 0 || v > 255) {
    throw UsageError(std::string(what) + ": " + in_quotes(text) + " is not an exit status 0..255");
  }
  return static_cast<int>(v);
}

Light parse_scene_text(std::string_view text, std::string_view source) {
  const std::string src(source);
  if (text.find(':') == std::string_view::npos) {
    return {src, std::make_shared<sim::StaticLight>(parse_scene(text, source))};
  }
  // Keyframes: one line each, "TIME: values".
  std::vector<sim::KeyframeLight::Key> keys;
  std::size_t line_no = 0, pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string where = src + " line " + std::to_string(line_no);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) throw UsageError(where + ": expected TIME: 128 values (for example 0.5s: 0.1 0.1 ...)");
    sim::KeyframeLight::Key key;
    key.at = parse_time(line.substr(0, colon), where);
    if (!keys.empty() && key.at <= keys.back().at) {
      throw UsageError(where + ": time " + std::string(line.substr(0, colon)) + " is not after the previous line's");
    }
    key.counts_per_ms = parse_scene(line.substr(colon + 1), where);
    keys.push_back(key);
  }
  return {src, std::make_shared<sim::KeyframeLight>(std::move(keys))};
}

Light load_scene_file(const std::string &path, std::string_view what) {
  const std::string w(what);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(w + ": cannot read scene file " + in_quotes(path) + ": " + std::strerror(errno));
  std::ostringstream s;
  char buf[65536];
  std::uintmax_t total = 0;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    total += static_cast<std::uintmax_t>(in.gcount());
    if (total > kMaxSceneFileBytes) throw UsageError(w + ": scene file " + in_quotes(path) + " is larger than 16 MiB");
    s.write(buf, in.gcount());
  }
  if (in.bad()) throw UsageError(w + ": cannot read scene file " + in_quotes(path));
  Light l = parse_scene_text(s.str(), w + ": scene file " + in_quotes(path));
  l.label = path;
  return l;
}

}  // namespace linecam
