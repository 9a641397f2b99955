/*
 * Turns captured frames into text: CSV made of notes, a column header and one row per capture, and
 * a one-line summary of a frame's extremes and mean. The whole-table formatter is the header
 * formatter followed by the row formatter, so a writer that appends rows one at a time after a
 * header produces the same layout.
 */
#include "tools/linecam-grab/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace linecam::grab {

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The count is split into whole seconds for gmtime_r and a remainder for the fraction: 1500 ms
  // becomes second 1 and ".500".
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string format_csv_header(const std::vector<std::string> &notes) {
  std::string out;
  for (const std::string &n : notes) {
    out += "# ";
    out += n;
    out += '\n';
  }
  out += "time";
  // Appended piece by piece: GCC 12 at -O3 misreports `"," + std::to_string(x)` (-Wrestrict).
  for (int p = 0; p < kPixels; ++p) {
    out += ",p";
    out += std::to_string(p);
  }
  out += '\n';
  return out;
}

std::string format_csv_row(const Capture &c) {
  std::string out = format_time(c.time);
  for (std::uint16_t v : c.frame) {
    out += ',';
    out += std::to_string(v);
  }
  out += '\n';
  return out;
}

std::string format_csv(const std::vector<Capture> &captures, const std::vector<std::string> &notes) {
  std::string out = format_csv_header(notes);
  for (const Capture &c : captures) out += format_csv_row(c);
  return out;
}

FrameStats frame_stats(const Frame &frame) {
  FrameStats s;
  // Seeding both extremes from pixel 0 matches the default pixel numbers of 0, so a flat frame,
  // where neither comparison below is true, still reports a consistent value and position.
  s.min = s.max = frame[0];
  long sum = 0;
  for (int p = 0; p < kPixels; ++p) {
    const int v = frame[static_cast<std::size_t>(p)];
    sum += v;
    if (v < s.min) s.min = v, s.min_pixel = p;
    if (v > s.max) s.max = v, s.max_pixel = p;
  }
  s.mean = static_cast<double>(sum) / kPixels;
  return s;
}

std::string format_stats(int number, const FrameStats &s) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "frame %d: min %d at pixel %d, max %d at pixel %d, mean %.2f", number, s.min,
                s.min_pixel, s.max, s.max_pixel, s.mean);
  return buf;
}

}  // namespace linecam::grab
