// Light for the simulated sensor as users name it: built-in scenes, moving spots and edges with
// parameters, and scene files (one line of 128 values, or several lines with times between
// which the light is interpolated). Everything is checked here; a bad parameter is a
// UsageError naming it, found before anything runs.
//
// Text form (--scene, --at T:scene:...): NAME or NAME,KEY=VALUE,... for example
//   moving-spot,speed=200,width=6,from=10,level=0.9,background=0.05,motion=wrap
// Levels are relative irradiances (1.0 fills the ADC in the power-up readout interval).
#pragma once

#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/core.h"
#include "sim/light.h"

namespace linecam {

struct Light {
  std::string label;  // what it was made from, for messages
  std::shared_ptr<const sim::LightSource> source;
};

// A built-in scene, static or moving, with its parameters; `what` names the option or step.
Light make_light(std::string_view name, const std::map<std::string, std::string> &params, std::string_view what);
// "NAME[,KEY=VALUE...]".
Light parse_light(std::string_view text, std::string_view what);
// A scene file: 128 relative irradiances (white space and/or commas), or lines
// "TIME: 128 values" with increasing times (since the scene is switched in), '#' comments.
Light load_scene_file(const std::string &path, std::string_view what);
Light parse_scene_text(std::string_view text, std::string_view source);

// --at T:scene:NAME[,KEY=VALUE...] and --at T:scene-file:FILE.
struct LightChange {
  sim::Time at = 0;
  Light light;
};
// nullopt when `arg` (the value of --at) is not a light change.
std::optional<LightChange> parse_light_change(std::string_view arg);

// --noise, --dark: a non-negative number of counts (per second for the dark signal).
double parse_counts(std::string_view text, std::string_view what);
// --seed: 0 .. 2^64-1.
std::uint64_t parse_seed(std::string_view text);
// --timeout-exit-code: 0..255.
int parse_exit_code(std::string_view text, std::string_view what);

// The scene names, for help and messages.
std::string light_names();

}  // namespace linecam
