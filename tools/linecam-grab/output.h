// What linecam-grab makes of the captured frames: CSV, statistics and the PNG plot.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/lib/dump.h"

namespace linecam::grab {

struct Capture {
  std::chrono::system_clock::time_point time;  // when the carriage return was sent
  Frame frame;
};

// "2024-05-01T12:00:00.123Z": UTC, milliseconds.
std::string format_time(std::chrono::system_clock::time_point t);

// Header "time,p0,...,p127", then one line per capture: its time and the 128 samples.
// `notes` come first, each as a comment line "# NOTE" (what the frames are: averaged, dark
// and reference, exposure), which CSV readers skip with their comment option (pandas
// comment='#', numpy's default).
std::string format_csv(const std::vector<Capture> &captures, const std::vector<std::string> &notes = {});
std::string format_csv_header(const std::vector<std::string> &notes = {});
std::string format_csv_row(const Capture &c);

struct FrameStats {
  int min = 0, min_pixel = 0;  // the first pixel holding the extreme value
  int max = 0, max_pixel = 0;
  double mean = 0;
};
FrameStats frame_stats(const Frame &frame);
// "frame 3: min 12 at pixel 5, max 1000 at pixel 0, mean 123.45"
std::string format_stats(int number, const FrameStats &s);

// A line plot of the profile: for one capture its samples; for several, every frame thin and
// pale and their mean on top. Pixel 0..127 across, samples 0..1023 up. The PNG's bytes go to
// `png`; `path` only names it in messages. `title` replaces the plot's own title (the time,
// or the number of frames) and is also the PNG's "Title" text chunk; `description`, when
// given, its "Description" chunk (what an image viewer's properties show).
bool render_profile_png(const std::string &path, const std::vector<Capture> &captures, std::string &png,
                        std::string &error, const std::string &title = "", const std::string &description = "");

// `png` with a tEXt chunk KEYWORD=text after its header chunk.
std::string with_png_text(const std::string &png, const std::string &keyword, const std::string &text);
// The same written to `path` with OutputFile (a regular file is replaced whole or not at all).
bool write_profile_png(const std::string &path, const std::vector<Capture> &captures, std::string &error);

}  // namespace linecam::grab
