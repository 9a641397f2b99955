/*
 * Turns the panel's pixel array into the bytes of an image file or into text. write_panel_image
 * first builds the whole output in memory, through panel_png, through panel_text or in place for
 * the two PBM forms, and then hands it to OutputFile. A failure to encode therefore comes before
 * the OutputFile exists.
 */
#include "tools/linecam-sim/images.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tools/lib/output.h"

namespace linecam {
namespace {

constexpr int kW = sim::OledPanel::kWidth;
constexpr int kH = sim::OledPanel::kHeight;

}  // namespace

std::string panel_png(const sim::OledPanel::Image &img, int scale) {
  const int w = kW * scale, h = kH * scale;
  std::vector<png_byte> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // One byte per pixel, rows without padding. The integer division repeats each panel pixel:
      // with scale 3, x from 3 to 5 reads column 1.
      pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          img[y / scale][x / scale] ? 255 : 0;
    }
  }
  png_image image;
  // libpng wants its control structure zeroed, with the version set, before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_GRAY;
  // Twice: the size first, then the bytes.
  png_alloc_size_t size = 0;
  std::string out;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), w, nullptr) != 0) {
    out.resize(size);
    if (png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), w, nullptr) != 0) {
      // The second call sets size to the bytes it wrote, so the string is cut to that.
      out.resize(size);
      png_image_free(&image);
      return out;
    }
  }
  // The message is copied before the structure is freed; a failure of either call arrives here.
  const std::string msg = image.message;
  png_image_free(&image);
  throw std::runtime_error("cannot encode the panel as PNG: " + msg);
}

void write_panel_image(const sim::OledPanel::Image &img, const std::string &path, PanelShot::Format format,
                       int scale) {
  std::string bytes;
  switch (format) {
    case PanelShot::Format::kPbmPlain: {
      // PBM: 1 is black. A lit pixel is white (0), a dark one black (1).
      std::string s = "P1\n# linecam panel, lit pixels white\n96 16\n";
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          s.push_back(img[y][x] ? '0' : '1');
          s.push_back(x + 1 == kW ? '\n' : ' ');
        }
      }
      bytes = std::move(s);
      break;
    }
    case PanelShot::Format::kPbmRaw: {
      std::string s = "P4\n96 16\n";
      for (int y = 0; y < kH; ++y) {
        // Eight pixels make a byte, the leftmost in the top bit, so 96 columns take 12 bytes and
        // the width has to stay a multiple of 8. With only the first of the eight lit the byte is
        // 0x7F.
        for (int x = 0; x < kW; x += 8) {
          unsigned char byte = 0;
          for (int b = 0; b < 8; ++b) {
            if (!img[y][x + b]) byte = static_cast<unsigned char>(byte | (0x80u >> b));
          }
          s.push_back(static_cast<char>(byte));
        }
      }
      bytes = std::move(s);
      break;
    }
    case PanelShot::Format::kPng: {
      bytes = panel_png(img, scale);
      break;
    }
    case PanelShot::Format::kText: {
      std::string s = panel_text(img);
      bytes = std::move(s);
      break;
    }
  }
  OutputFile out(path, "--panel");
  out.write(bytes);
  out.commit();
}

std::string panel_row_text(const sim::OledPanel::Image &img, int text_row) {
  std::string s;
  const int top = text_row * 2;
  for (int x = 0; x < kW; ++x) {
    bool up = img[top][x], down = img[top + 1][x];
    if (up && down) s += "\u2588";
    else if (up) s += "\u2580";
    else if (down) s += "\u2584";
    else s += ' ';
  }
  // A block is three bytes in UTF-8 and a space is one, so the length in bytes is not the column
  // count.
  return s;
}

std::string panel_text(const sim::OledPanel::Image &img) {
  std::string s = "\u250c";
  for (int x = 0; x < kW; ++x) s += "\u2500";
  s += "\u2510\n";
  for (int r = 0; r < kH / 2; ++r) s += "\u2502" + panel_row_text(img, r) + "\u2502\n";
  s += "\u2514";
  for (int x = 0; x < kW; ++x) s += "\u2500";
  s += "\u2518\n";
  return s;
}

}  // namespace linecam
