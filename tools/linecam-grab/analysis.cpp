/*
 * Averages raw frames into a profile, corrects a profile pixel by pixel and measures its brightest
 * peak. The functions share no state: what average() returns can go to correct() as `raw`, and
 * brightest_feature() can measure either result.
 */
#include "tools/linecam-grab/analysis.h"

#include <algorithm>
#include <numeric>

namespace linecam::grab {

Profile average(const std::deque<Frame> &frames, int n) {
  Profile sum(kPixels, 0.0);
  // Raising n to at least 1 before the cast keeps a negative n from becoming a huge unsigned
  // count; n = 0 averages the newest frame alone.
  const std::size_t count = std::min<std::size_t>(frames.size(), static_cast<std::size_t>(std::max(n, 1)));
  if (count == 0) return sum;
  for (auto it = frames.end() - static_cast<std::ptrdiff_t>(count); it != frames.end(); ++it) {
    for (int i = 0; i < kPixels; ++i) sum[static_cast<std::size_t>(i)] += (*it)[static_cast<std::size_t>(i)];
  }
  for (double &v : sum) v /= static_cast<double>(count);
  return sum;
}

// A dark or reference profile must hold at least raw.size() values, since both are indexed without
// a check.
Profile correct(const Profile &raw, const std::optional<Profile> &dark, const std::optional<Profile> &reference) {
  Profile out(raw.size(), 0.0);
  auto d = [&](std::size_t i) { return dark ? (*dark)[i] : 0.0; };
  double scale = 0;
  if (reference) {
    double sum = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) sum += std::max(0.0, (*reference)[i] - d(i));
    scale = sum / static_cast<double>(raw.size());
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    double v = raw[i] - d(i);
    if (reference) {
      const double flat = (*reference)[i] - d(i);
      // With raw 500, dark 100, reference 900 and scale 600, this gives 400 * 600 / 800 = 300.
      v = flat > 0 ? v * scale / flat : 0;
    }
    out[i] = std::max(0.0, v);
  }
  return out;
}

std::optional<Feature> brightest_feature(const Profile &p) {
  if (p.empty()) return std::nullopt;
  // The first of equal maxima (minmax_element would give the last).
  const auto mn = std::min_element(p.begin(), p.end());
  const auto mx = std::max_element(p.begin(), p.end());
  const double lo = *mn, hi = *mx;
  // Past this check the peak lies strictly above `half`, which keeps the divisors below, `w`
  // included, above zero.
  if (hi - lo < kMinContrast) return std::nullopt;
  Feature f;
  f.peak = static_cast<int>(mx - p.begin());
  f.height = hi - lo;
  const double half = lo + f.height / 2;
  const int n = static_cast<int>(p.size());
  auto at = [&](int i) { return p[static_cast<std::size_t>(i)]; };
  int l = f.peak, r = f.peak;
  while (l > 0 && at(l - 1) > half) --l;
  while (r < n - 1 && at(r + 1) > half) ++r;
  // The crossings between the last pixel above half and the first at or below it.
  f.left = l > 0 ? (l - 1) + (half - at(l - 1)) / (at(l) - at(l - 1)) : 0.0;
  // With r = 10, values 80 then 40 and half = 50, the crossing is 10 + 30 / 40 = 10.75.
  f.right = r < n - 1 ? r + (at(r) - half) / (at(r) - at(r + 1)) : static_cast<double>(n - 1);
  f.width = f.right - f.left;
  double w = 0, m = 0;
  for (int i = l; i <= r; ++i) {
    w += at(i) - lo;
    m += i * (at(i) - lo);
  }
  f.centroid = m / w;
  return f;
}

}  // namespace linecam::grab
