// What the live viewer makes of the frames: the average of the last N, dark and flat-field
// (reference) correction, and the position of the brightest feature.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "tools/lib/dump.h"

namespace linecam::grab {

using Profile = std::vector<double>;  // kPixels values

// The mean of the newest `n` frames of `frames` (newest last); all of them if fewer.
Profile average(const std::deque<Frame> &frames, int n);

// Dark subtraction and flat-field correction: (raw - dark) * mean(ref - dark) / (ref - dark),
// in counts; without a reference just raw - dark, without a dark frame dark = 0. Pixels
// where the reference is not above the dark frame are 0. Negative results are 0.
Profile correct(const Profile &raw, const std::optional<Profile> &dark, const std::optional<Profile> &reference);

// The brightest feature: the run of pixels around the maximum that stays above half-way
// between the profile's minimum and its maximum. `left` and `right` are the half-maximum
// crossings (interpolated between pixels), `width` their distance (the full width at half
// maximum), `centroid` the mean pixel position weighted by the height above the minimum,
// over that run; of equal maxima, the first (lowest pixel). None when the profile is flat
// (maximum within kMinContrast of minimum).
struct Feature {
  int peak = 0;
  double height = 0;  // maximum - minimum
  double left = 0, right = 0, width = 0, centroid = 0;
};
inline constexpr double kMinContrast = 8.0;
std::optional<Feature> brightest_feature(const Profile &p);

}  // namespace linecam::grab
