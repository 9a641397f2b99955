/*
 * Takes one figure at a time from a sensor frame and compares it with a closed range. check_frame
 * asks measure_frame for each range in turn and joins the misses into one message, with number()
 * shortening the figures; an empty message means that nothing missed.
 */
#include "tools/linecam-sim/frame_checks.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "tools/lib/profile.h"

namespace linecam {
namespace {

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  // The two decimals guarantee a point, which stops the loop below: 68.00 becomes "68." and then
  // "68", while 100.00 keeps the zeros before its point.
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

const std::vector<std::string> &frame_measures() {
  static const std::vector<std::string> names = {"centroid", "peak", "width", "min", "max", "mean"};
  return names;
}

std::optional<double> measure_frame(const sim::LineSensor::Raw &frame, const std::string &measure) {
  if (measure == "min") return *std::min_element(frame.begin(), frame.end());
  if (measure == "max") return *std::max_element(frame.begin(), frame.end());
  if (measure == "peak") return static_cast<double>(std::max_element(frame.begin(), frame.end()) - frame.begin());
  if (measure == "mean") return std::accumulate(frame.begin(), frame.end(), 0.0) / static_cast<double>(frame.size());
  // The four measures above have a value in a flat frame too; from here on the frame needs a
  // feature.
  const grab::Profile p(frame.begin(), frame.end());
  const auto f = grab::brightest_feature(p);
  if (!f) return std::nullopt;
  if (measure == "centroid") return f->centroid;
  if (measure == "width") return f->width;
  return std::nullopt;
}

std::string check_frame(const sim::LineSensor::Raw &frame, const std::vector<FrameRange> &ranges) {
  std::string out;
  for (const FrameRange &r : ranges) {
    const auto v = measure_frame(frame, r.measure);
    std::string miss;
    if (!v) {
      miss = r.measure + ": no feature (the frame is flat) where [" + number(r.low) + ", " + number(r.high) + "] was asked";
    } else if (*v < r.low || *v > r.high) {
      miss = r.measure + " " + number(*v) + " not in [" + number(r.low) + ", " + number(r.high) + "]";
    }
    if (!miss.empty()) out += (out.empty() ? "" : "; ") + miss;
  }
  return out;
}

}  // namespace linecam
