// The PNG plot, drawn with PLplot's C++ API through its Cairo PNG device.
#include <plplot/plstream.h>

#include <array>
#include <fstream>
#include <memory>

#include "tools/linecam-grab/output.h"

namespace linecam::grab {
namespace {

constexpr const char *kDevice = "pngcairo";

bool device_available() {
  constexpr int kMax = 128;
  std::array<const char *, kMax> menu{};
  std::array<const char *, kMax> names{};
  const char **menu_p = menu.data();
  const char **names_p = names.data();
  int n = kMax;  // in: room in the arrays; out: devices listed
  plgFileDevs(&menu_p, &names_p, &n);
  for (int i = 0; i < n; ++i)
    if (names[static_cast<std::size_t>(i)] != nullptr && std::string(names[static_cast<std::size_t>(i)]) == kDevice)
      return true;
  return false;
}

enum Colour : PLINT { kBackground = 0, kInk = 1, kFrame = 2, kProfile = 3, kGrid = 4 };

void draw(const std::string &file, const std::vector<Capture> &captures) {
  const auto stream = std::make_unique<plstream>();
  stream->sdev(kDevice);
  stream->sfnam(file.c_str());
  stream->setopt("geometry", "960x540");
  const PLINT r[] = {255, 0, 150, 20, 215};
  const PLINT g[] = {255, 0, 180, 60, 215};
  const PLINT b[] = {255, 0, 225, 160, 215};
  stream->scmap0(r, g, b, 5);
  stream->init();

  stream->adv(0);
  stream->vpor(0.09, 0.97, 0.12, 0.90);
  // Headroom above full scale, so that a saturated run stays visible above the frame's edge.
  stream->wind(0, kPixels - 1, 0, kFullScale * 1.06);
  stream->col0(kGrid);
  stream->width(0.5);
  stream->box("g", 16, 0, "g", 128, 0);
  stream->col0(kInk);
  stream->width(1);
  stream->box("bcnst", 16, 4, "bcnstv", 128, 2);

  const std::size_t n = captures.size();
  std::string title = n == 1 ? "linecam profile, " + format_time(captures.front().time)
                             : "linecam profile: " + std::to_string(n) + " frames and their mean";
  stream->lab("Pixel", "Sample (ADC counts)", title.c_str());

  std::array<PLFLT, kPixels> x{};
  std::array<PLFLT, kPixels> y{};
  std::array<PLFLT, kPixels> mean{};
  for (int p = 0; p < kPixels; ++p) x[static_cast<std::size_t>(p)] = p;
  for (const Capture &c : captures)
    for (std::size_t p = 0; p < kPixels; ++p) mean[p] += static_cast<PLFLT>(c.frame[p]) / static_cast<PLFLT>(n);

  if (n > 1) {
    stream->col0(kFrame);
    stream->width(0.8);
    for (const Capture &c : captures) {
      for (std::size_t p = 0; p < kPixels; ++p) y[p] = c.frame[p];
      stream->line(kPixels, x.data(), y.data());
    }
  }
  stream->col0(kProfile);
  stream->width(2.2);
  stream->line(kPixels, x.data(), mean.data());

  if (n > 1) {
    const std::string frames_label = "each frame (" + std::to_string(n) + ")";
    const char *text[] = {frames_label.c_str(), "mean"};
    PLINT opts[] = {PL_LEGEND_LINE, PL_LEGEND_LINE};
    PLINT text_colours[] = {kInk, kInk};
    PLINT line_colours[] = {kFrame, kProfile};
    PLINT line_styles[] = {1, 1};
    PLFLT line_widths[] = {0.8, 2.2};
    PLFLT width = 0, height = 0;
    stream->width(1);
    stream->legend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
                   PL_POSITION_TOP | PL_POSITION_RIGHT | PL_POSITION_INSIDE, 0.02, 0.03, 0.1, kBackground, kInk, 1,
                   0, 0, 2, opts, 1.0, 0.9, 2.0, 0.0, text_colours, text, nullptr, nullptr, nullptr, nullptr,
                   line_colours, line_styles, line_widths, nullptr, nullptr, nullptr, nullptr);
  }
}  // the stream's destructor finishes the page and closes the file

}  // namespace

bool write_profile_png(const std::string &path, const std::vector<Capture> &captures, std::string &error) {
  if (captures.empty()) {
    error = path + ": no frames to plot";
    return false;
  }
  if (!device_available()) {
    error = path + ": PLplot's PNG device (pngcairo) is missing; install plplot-driver-cairo";
    return false;
  }
  return write_file_atomically(
      path,
      [&](const std::string &tmp, std::string &why) {
        draw(tmp, captures);
        // PLplot reports no write errors to its caller: check that a PNG came out.
        std::ifstream in(tmp, std::ios::binary);
        char signature[8] = {};
        in.read(signature, sizeof signature);
        if (!in || std::string_view(signature, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
          why = "PLplot did not write a PNG image";
          return false;
        }
        return true;
      },
      error);
}

}  // namespace linecam::grab

#if defined(__SANITIZE_ADDRESS__)
// PLplot loads its device drivers through libltdl and draws text through fontconfig; both keep
// one-time allocations (driver handles, font caches) until the process ends, which
// LeakSanitizer would otherwise report from every program that plots.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libltdl.so\n"; }
#endif
