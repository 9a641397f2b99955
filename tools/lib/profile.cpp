/*
 * Reduces line frames to one averaged profile and measures it. analyse() takes such an average,
 * corrects it if a dark or reference frame is given, estimates the noise and passes that to the
 * feature search, which needs it for its threshold. The CSV pair writes a profile as text and
 * reads one back as the mean of its rows, so a saved average can serve as a later dark or
 * reference frame. The functions share no state: results depend on the arguments alone.
 */
#include "tools/lib/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace linecam::grab {

Profile average(const std::deque<Frame> &frames, int n) {
  Profile sum(kPixels, 0.0);
  // An n of zero or less counts as 1, so the newest frame is still used; an empty deque leaves
  // count at 0 and gives all zeros instead of a division by zero.
  const std::size_t count = std::min<std::size_t>(frames.size(), static_cast<std::size_t>(std::max(n, 1)));
  if (count == 0) return sum;
  for (auto it = frames.end() - static_cast<std::ptrdiff_t>(count); it != frames.end(); ++it) {
    for (int i = 0; i < kPixels; ++i) sum[static_cast<std::size_t>(i)] += (*it)[static_cast<std::size_t>(i)];
  }
  for (double &v : sum) v /= static_cast<double>(count);
  return sum;
}

// Both optional profiles are indexed by raw's positions, so they must be at least as long as raw.
Profile correct(const Profile &raw, const std::optional<Profile> &dark, const std::optional<Profile> &reference,
                bool clip) {
  Profile out(raw.size(), 0.0);
  auto d = [&](std::size_t i) { return dark ? (*dark)[i] : 0.0; };
  double scale = 0;
  if (reference) {
    double sum = 0;
    // The mean runs over all pixels, with those at or below the dark level counted as 0, just as
    // they come out as 0 below.
    for (std::size_t i = 0; i < raw.size(); ++i) sum += std::max(0.0, (*reference)[i] - d(i));
    scale = sum / static_cast<double>(raw.size());
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    double v = raw[i] - d(i);
    if (reference) {
      const double flat = (*reference)[i] - d(i);
      // Flat values of 50 and 150 give a scale of 100, so dark-subtracted readings of 50 and 150
      // both become 100: the uneven response cancels while the level stays in counts.
      v = flat > 0 ? v * scale / flat : 0;
    }
    out[i] = clip ? std::max(0.0, v) : v;
  }
  return out;
}

double noise_sigma(const Profile &p) {
  // A second difference needs a neighbour on each side, so fewer than three pixels yield none and
  // the noise is reported as 0.
  if (p.size() < 3) return 0;
  std::vector<double> d;
  d.reserve(p.size() - 2);
  for (std::size_t i = 1; i + 1 < p.size(); ++i) d.push_back(std::abs(p[i - 1] - 2 * p[i] + p[i + 1]));
  const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With an
  // even number of differences this is the upper of the two middle ones: 128 pixels give 126, and
  // index 63 is taken.
  std::nth_element(d.begin(), mid, d.end());
  return *mid / (0.6745 * std::sqrt(6.0));
}

std::optional<Feature> brightest_feature(const Profile &p, double noise) {
  if (p.empty()) return std::nullopt;
  // The first of equal maxima (minmax_element would give the last).
  const auto mn = std::min_element(p.begin(), p.end());
  const auto mx = std::max_element(p.begin(), p.end());
  const double lo = *mn, hi = *mx;
  // The threshold is at least kMinContrast, so past this line the maximum is truly above the
  // minimum and the divisions below cannot be by zero. Noise of 0.5 asks for 8 counts, noise of 2
  // for 20.
  if (hi - lo < feature_threshold(noise)) return std::nullopt;
  Feature f;
  f.noise = noise;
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
  // With half at 50, 80 counts at pixel 70 and 40 at pixel 71, the crossing is 70 + 30/40 = 70.75.
  // A run that reaches the end of the line has no crossing there, so the edge pixel is used and
  // the width covers only the visible part.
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

std::string format_profile_csv(const Profile &p, const std::string &time, const std::vector<std::string> &notes) {
  std::string out;
  // A note must not contain a line break: only its start gets the "#" that makes the parser skip
  // it.
  for (const std::string &n : notes) out += "# " + n + "\n";
  out += "time";
  for (int i = 0; i < kPixels; ++i) out += ",p" + std::to_string(i);
  out += "\n" + time;
  char buf[32];
  for (double v : p) {
    std::snprintf(buf, sizeof buf, ",%.2f", v);
    out += buf;
  }
  return out + "\n";
}

std::optional<Profile> parse_profile_csv(std::string_view text, std::string &error) {
  Profile sum(kPixels, 0.0);
  int rows = 0, line_no = 0;
  bool header = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Comments and blank lines are counted too, so the number in an error matches the line in the
    // file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(line_no);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const std::size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Checked before the fields are indexed, for the header and the rows alike.
    if (fields.size() != kPixels + 1) {
      error = where + ": " + std::to_string(fields.size()) + " fields, not the time and " + std::to_string(kPixels) +
              " pixels";
      return std::nullopt;
    }
    if (!header) {
      for (int i = 0; i < kPixels; ++i) {
        if (fields[static_cast<std::size_t>(i) + 1] != "p" + std::to_string(i)) {
          error = where + ": not the header time,p0,...,p127";
          return std::nullopt;
        }
      }
      header = true;
      continue;
    }
    for (int i = 0; i < kPixels; ++i) {
      // strtod needs a terminated string, which a view into the text is not, hence the copy.
      const std::string field(fields[static_cast<std::size_t>(i) + 1]);
      char *end = nullptr;
      const double v = std::strtod(field.c_str(), &end);
      // Trailing characters make end stop short of the field's end. The range test is written
      // negated so that NaN, which fails every comparison, is refused as well.
      if (field.empty() || end != field.c_str() + field.size() || !(v >= 0 && v <= 65535)) {
        error = where + ", p" + std::to_string(i) + ": '" + field + "' is not a number of counts";
        return std::nullopt;
      }
      sum[static_cast<std::size_t>(i)] += v;
    }
    ++rows;
  }
  if (rows == 0) {
    error = header ? "no frame after the header" : "no header time,p0,...,p127";
    return std::nullopt;
  }
  for (double &v : sum) v /= rows;
  return sum;
}

Analysis analyse(const Profile &average, const std::optional<Profile> &dark, const std::optional<Profile> &reference) {
  Analysis a;
  a.corrected = dark.has_value() || reference.has_value();
  a.shown = a.corrected ? correct(average, dark, reference) : average;
  a.noise = noise_sigma(a.corrected ? correct(average, dark, reference, false) : average);
  a.feature = brightest_feature(a.shown, a.noise);
  return a;
}

}  // namespace linecam::grab
