/*
 * Turns the user's description of the light into a Light: a label and a shared light source.
 * parse_light splits the NAME,KEY=VALUE form into a name and a parameter map for make_light, which
 * builds a moving light or a static built-in scene. load_scene_file reads a file and passes its
 * text to parse_scene_text, which builds a static light or a keyframed one. Both entry points then
 * replace the label with what the user typed, the text or the path.
 */
#include "tools/linecam-sim/scenes.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "tools/linecam-sim/options.h"

namespace linecam {
namespace {

std::string in_quotes(std::string_view s) { return "'" + cli::escape(s, 200) + "'"; }

// A parameter's value through one of the shared number parsers; the reason names the key.
double parameter(const std::string &key, const std::string &value, double lo, double hi, bool open_low = false) {
  try {
    return cli::number(lo, hi, open_low)(value);
  } catch (const BadValue &e) {
    // LightError is a BadValue, so a caller that knows only the base class still catches it, while
    // one that wants the parameter reads key.
    throw LightError(key, cli::escape(key, 200) + ": " + in_quotes(value) + ": " + e.what());
  }
}

}  // namespace

std::string light_names() {
  std::string list;
  for (const auto &n : builtin_scene_names()) list += n + ", ";
  return list + "moving-spot, moving-edge";
}

Light make_light(std::string_view name, const std::map<std::string, std::string> &params) {
  if (name == "moving-spot" || name == "moving-edge") {
    sim::MovingLight::Params p;
    const bool spot = name == "moving-spot";
    p.shape = spot ? sim::MovingLight::Shape::kSpot : sim::MovingLight::Shape::kEdge;
    p.speed = 100.0;
    double level = 0.8, background = 0.05;
    for (const auto &[key, value] : params) {
      if (key == "speed") {
        p.speed = parameter(key, value, -100000, 100000);  // pixels per second
      } else if (key == "from") {
        p.from = parameter(key, value, -1000, 1000);
      } else if (key == "width" && spot) {
        // Reached for a spot alone: moving-edge,width=6 falls to the last branch and is refused as
        // unknown, and that message leaves width out of its list.
        p.width = parameter(key, value, 0, 128, true);
      } else if (key == "level" || key == "background") {
        (key == "level" ? level : background) = parameter(key, value, 0, 1000);
      } else if (key == "motion") {
        if (value == "bounce") {
          p.motion = sim::MovingLight::Motion::kBounce;
        } else if (value == "wrap") {
          p.motion = sim::MovingLight::Motion::kWrap;
        } else {
          throw LightError(key, "motion: " + in_quotes(value) + ": must be bounce or wrap");
        }
      } else {
        throw LightError(key, std::string(name) + " has no parameter " + in_quotes(key) + " (speed, from, " +
                                  (spot ? "width, " : "") + "level, background, motion)");
      }
    }
    // Scaled after the loop, so that defaults and given values take the same path: without a
    // level, 0.8 is multiplied here.
    p.level = level * kCountsPerMsAtUnit;
    p.background = background * kCountsPerMsAtUnit;
    std::string label(name);  // the text form, its parameters in key order
    for (const auto &[key, value] : params) label += "," + key + "=" + value;
    return {label, std::make_shared<sim::MovingLight>(p)};
  }
  for (const auto &n : builtin_scene_names()) {
    if (n != name) continue;
    // With several parameters the first in key order is the one reported, since the map is sorted.
    if (!params.empty()) {
      throw LightError(params.begin()->first,
                       "the scene " + in_quotes(name) + " has no parameters (" + in_quotes(params.begin()->first) + ")");
    }
    return {std::string(name), std::make_shared<sim::StaticLight>(builtin_scene(name))};
  }
  throw LightError("", "unknown scene " + in_quotes(name) + " (" + light_names() + ")");
}

Light parse_light(const std::string &text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Splits at commas and keeps empty parts: "a,b=1," gives "a", "b=1" and "", and the last is
  // refused below. There is at least one part even for an empty text, so parts[0] exists.
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    parts.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  std::map<std::string, std::string> params;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    // The first '=' divides, so "a=b=c" has the value "b=c". An empty key is refused here; an
    // empty value goes on to make_light.
    if (eq == std::string::npos || eq == 0) {
      throw BadValue(in_quotes(parts[i]) + " is not KEY=VALUE (for example speed=200)");
    }
    if (!params.emplace(parts[i].substr(0, eq), parts[i].substr(eq + 1)).second) {
      throw BadValue(cli::escape(parts[i].substr(0, eq), 200) + " given twice");
    }
  }
  Light l = make_light(parts[0], params);
  // make_light's label has the parameters in key order; messages are to show them as typed.
  l.label = text;
  return l;
}

Light parse_scene_text(std::string_view text) {
  // One colon anywhere selects the keyframe form, in which a line left without one is an error.
  if (text.find(':') == std::string_view::npos) {
    return {"scene file", std::make_shared<sim::StaticLight>(parse_scene(text))};
  }
  // Keyframes: one line each, "TIME: values".
  std::vector<sim::KeyframeLight::Key> keys;
  std::size_t line_no = 0, pos = 0;
  // With no newline left, nl is the text's size and pos becomes size + 1, which ends the loop. A
  // text ending in a newline gives one more, empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Counted before blank and comment lines are skipped, so the number in a message is the line's
    // place in the file.
    ++line_no;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) throw BadValue(where + "expected TIME: 128 values (for example 0.5s: 0.1 0.1 ...)");
    sim::KeyframeLight::Key key;
    const std::string time_text(line.substr(0, colon));
    try {
      key.at = cli::time(time_text);
      key.counts_per_ms = parse_scene(line.substr(colon + 1));
    } catch (const BadValue &e) {
      throw BadValue(where + e.what());
    }
    // Times must strictly increase: after 0.5s a second 0.5s is refused too.
    if (!keys.empty() && key.at <= keys.back().at) {
      throw BadValue(where + "time " + time_text + " is not after the previous line's");
    }
    keys.push_back(key);
  }
  return {"scene file", std::make_shared<sim::KeyframeLight>(std::move(keys))};
}

Light load_scene_file(const std::string &path) {
  Light l = parse_scene_text(cli::read_input(path, kSceneFileLimit));
  l.label = path;
  return l;
}

}  // namespace linecam
