// Checks of a frame without a golden file: a measure of the frame within a range. The
// measures are those the live viewer shows (tools/lib/profile.h): `centroid` and `width` (at
// half maximum) of the brightest feature, `peak` (the pixel of the maximum, the first of
// equal ones), `min`, `max` and `mean` of the 128 samples. They carry from one core to the
// other where a golden frame does not: the cores' exposure times differ by design, so the
// counts differ, but a spot stays where it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/parts/sensor.h"

namespace linecam {

struct FrameRange {
  std::string measure;  // centroid, peak, width, min, max, mean
  double low = 0, high = 0;
};

// The measures a range may name, in the order failures list them.
const std::vector<std::string> &frame_measures();

// The value of `measure` for `frame`; nullopt for centroid and width when the frame has no
// feature (flat: its maximum not 8 counts above its minimum).
std::optional<double> measure_frame(const sim::LineSensor::Raw &frame, const std::string &measure);

// "" when every range holds, else what was measured against what was asked, for each range
// that does not: "centroid 71.25 not in [60, 68]; max 1023 not in [0, 1000]".
std::string check_frame(const sim::LineSensor::Raw &frame, const std::vector<FrameRange> &ranges);

}  // namespace linecam
