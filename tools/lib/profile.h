// What the tools make of a line profile: the average of the last N frames, dark and
// flat-field (reference) correction, the noise, and the position and width of the brightest
// feature (the live viewer shows them; a scenario's expect-frame checks them).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/dump.h"

namespace linecam::grab {

using Profile = std::vector<double>;  // kPixels values

// The mean of the newest `n` frames of `frames` (newest last); all of them if fewer.
Profile average(const std::deque<Frame> &frames, int n);

// Dark subtraction and flat-field correction: (raw - dark) * mean(ref - dark) / (ref - dark),
// in counts; without a reference just raw - dark, without a dark frame dark = 0. Pixels
// where the reference is not above the dark frame are 0. Negative results are 0 unless
// `clip` is false (the noise estimate needs both signs).
Profile correct(const Profile &raw, const std::optional<Profile> &dark, const std::optional<Profile> &reference,
                bool clip = true);

// The pixel noise of a profile, as a standard deviation in counts: from the median of the
// absolute second differences (p[i-1] - 2 p[i] + p[i+1]), which a straight slope and the
// few pixels of a feature's edges leave alone; for white Gaussian noise of sigma s the
// estimate is s (the median of |d| for d ~ N(0, 6 s^2) is 0.6745 sqrt(6) s).
double noise_sigma(const Profile &p);

// The brightest feature: the run of pixels around the maximum that stays above half-way
// between the profile's minimum and its maximum. `left` and `right` are the half-maximum
// crossings (interpolated between pixels), `width` their distance (the full width at half
// maximum), `centroid` the mean pixel position weighted by the height above the minimum,
// over that run; of equal maxima, the first (lowest pixel). None unless the maximum rises
// above the minimum by at least kMinContrast counts and by at least kNoiseMargin times
// `noise` (the profile's noise_sigma, or that of the profile before clipping): the range of
// 128 samples of pure Gaussian noise exceeds 10 sigma in about one profile in 20,000.
struct Feature {
  int peak = 0;
  double height = 0;  // maximum - minimum
  double left = 0, right = 0, width = 0, centroid = 0;
  double noise = 0;  // the noise it was judged against (sigma, counts)
};
inline constexpr double kMinContrast = 8.0;
inline constexpr double kNoiseMargin = 10.0;
std::optional<Feature> brightest_feature(const Profile &p, double noise = 0);

// What the viewer shows of an average: the profile (corrected when a dark or reference frame
// is given), its noise (of the correction before negative values are clipped, which would
// hide half of it) and its brightest feature against that noise.
struct Analysis {
  Profile shown;
  bool corrected = false;
  double noise = 0;
  std::optional<Feature> feature;
};
Analysis analyse(const Profile &average, const std::optional<Profile> &dark, const std::optional<Profile> &reference);

// A dark or reference frame as a file: the capture tool's CSV (comment lines "# ...", the
// header time,p0,...,p127, then rows), with the values to two decimals (an average is not a
// whole count). Reading takes any such CSV (an export, a --csv capture, a saved frame) and
// gives the mean of its rows; nullopt with `error` saying where it went wrong.
std::string format_profile_csv(const Profile &p, const std::string &time, const std::vector<std::string> &notes);
std::optional<Profile> parse_profile_csv(std::string_view text, std::string &error);

// The height a feature needs above the profile's minimum against `noise`.
inline double feature_threshold(double noise) { return noise * kNoiseMargin > kMinContrast ? noise * kNoiseMargin : kMinContrast; }

}  // namespace linecam::grab
