// The PNG plot, drawn with PLplot's C++ API through its Cairo PNG device.
#include <plplot/plstream.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>

#include "tools/lib/output.h"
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

void draw(const std::string &file, const std::vector<Capture> &captures, const std::string &title_text) {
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
  std::string title = !title_text.empty() ? title_text : n == 1 ? "linecam profile, " + format_time(captures.front().time)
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

std::string with_png_text(const std::string &png, const std::string &keyword, const std::string &text) {
  constexpr std::size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;  // signature, then IHDR's length, type, data, CRC
  if (png.size() < kAfterHeader) return png;
  std::string chunk = "tEXt" + keyword + '\0' + text;
  std::uint32_t crc = 0xffffffffU;  // CRC-32 of the type and data, as zlib and PNG define it
  for (unsigned char c : chunk) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  crc ^= 0xffffffffU;
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return png.substr(0, kAfterHeader) + be32(static_cast<std::uint32_t>(chunk.size() - 4)) + chunk + be32(crc) +
         png.substr(kAfterHeader);
}

bool render_profile_png(const std::string &path, const std::vector<Capture> &captures, std::string &png,
                        std::string &error, const std::string &title, const std::string &description) {
  if (captures.empty()) {
    error = path + ": no frames to plot";
    return false;
  }
  if (!device_available()) {
    error = path + ": PLplot's PNG device (pngcairo) is missing; install plplot-driver-cairo";
    return false;
  }
  // PLplot writes to a file name: it draws into a scratch file, which then goes to the target
  // through the one output writer (a FIFO, standard output or a device as well as a file).
  std::string scratch = (std::filesystem::temp_directory_path() / "linecam-grab-plot-XXXXXX").string();
  const int fd = ::mkstemp(scratch.data());
  if (fd < 0) {
    error = path + ": cannot create a scratch file for the plot: " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  draw(scratch, captures, title);
  {
    std::ifstream in(scratch, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::unlink(scratch.c_str());
  // PLplot reports no write errors to its caller: check that a PNG came out.
  if (!std::string_view(png).starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    error = path + ": PLplot did not write a PNG image";
    return false;
  }
  if (!title.empty()) png = with_png_text(png, "Title", title);
  if (!description.empty()) png = with_png_text(png, "Description", description);
  return true;
}

bool write_profile_png(const std::string &path, const std::vector<Capture> &captures, std::string &error) {
  std::string png;
  if (!render_profile_png(path, captures, png, error)) return false;
  try {
    OutputFile out(path, "--png");
    out.write(png);
    out.commit();
  } catch (const OutputError &e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace linecam::grab

#if defined(__SANITIZE_ADDRESS__)
// PLplot loads its device drivers through libltdl and draws text through fontconfig; both keep
// one-time allocations (driver handles, font caches) until the process ends, which
// LeakSanitizer would otherwise report from every program that plots.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libltdl.so\n"; }
#endif
