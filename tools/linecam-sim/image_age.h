// Whether the ARM image is older than the firmware sources it was built from. The image
// names its inputs itself, in its DWARF debug information (each compile unit's source and the
// files of its line table, against the unit's compilation directory): that works for any
// image built with debug information, wherever it lies. The build tree the image lies in adds
// the compiler's dependency files (CMakeFiles/*/*.d, one per object: the source and every
// header it included, those that hold no code too). An input edited after the image was
// written means the image runs old code; the Cortex-M3 core then warns before it runs it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace linecam {

struct NewerInput {
  std::filesystem::path path;
  double seconds_newer = 0;  // how long after the image it was changed
};

// The inputs of `image` (from its debug information and from the dependency files under its
// directory's CMakeFiles/) that are newer than it, the newest first; system headers (/usr/)
// and inputs that are not there (an image built elsewhere) are left out. Empty when nothing
// is newer or nothing names the inputs.
std::vector<NewerInput> newer_inputs(const std::filesystem::path &image);

// "build/target/linecam.elf is older than its sources: app/main.cpp changed 3 min after it
// was built (and 2 more); make target rebuilds it (make run CORE=arm does too)", or "".
std::string stale_image_warning(const std::filesystem::path &image);

}  // namespace linecam
