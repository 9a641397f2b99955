// Light for the simulated sensor as users name it: built-in scenes, moving spots and edges with
// parameters, and scene files (one line of 128 values, or several lines with times between
// which the light is interpolated). Everything is checked here, before anything runs; a bad
// parameter is a BadValue with the reason, to which the option layer or the scenario reader
// adds the option or the place in the file.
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

#include "sim/kernel/time.h"
#include "sim/parts/light.h"
#include "tools/lib/cli.h"

namespace linecam {

struct Light {
  std::string label;  // what it was made from, for messages
  std::shared_ptr<const sim::LightSource> source;
};

// A bad scene or scene parameter: the reason, and the parameter it is about ("" when it is
// the scene's name), so a scenario file can point at the parameter's own place.
class LightError : public BadValue {
 public:
  LightError(std::string param, const std::string &why) : BadValue(why), key(std::move(param)) {}
  std::string key;
};

// A built-in scene, static or moving, with its parameters; throws LightError.
Light make_light(std::string_view name, const std::map<std::string, std::string> &params);
// "NAME[,KEY=VALUE...]", the form of --scene and --at T:scene:...; throws BadValue.
Light parse_light(const std::string &text);
// A scene file ("-": standard input): 128 relative irradiances (white space and/or commas), or
// lines "TIME: 128 values" with increasing times (since the scene is switched in), '#'
// comments. Throws BadValue with the reason ("line 3: ...").
Light load_scene_file(const std::string &path);
Light parse_scene_text(std::string_view text);

// The scene names, for help and messages.
std::string light_names();

}  // namespace linecam
