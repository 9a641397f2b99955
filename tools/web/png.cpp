/*
 * Encodes an 8-bit grey buffer as a PNG held in a string, driving libpng's write calls in order
 * while a callback collects the bytes.
 */
#include "tools/web/png.h"

#include <png.h>

#include <stdexcept>

namespace linecam::web {

std::string encode_grey_png(const std::vector<std::uint8_t> &pixels, int width, int height) {
  // Multiplying as size_t avoids int overflow, and the exact match keeps the row pointers below
  // inside the buffer.
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    throw std::runtime_error("encode_grey_png: image size does not match its pixels");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  if (info == nullptr) {
    // Accepts a null png, so both allocation failures end here.
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("encode_grey_png: out of memory");
  }
  std::string out;
  // libpng reports errors by jumping back here, so this must come before the write calls.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("encode_grey_png: libpng failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // Rows lie width bytes apart: with width 4, row 2 starts at byte 8.
    png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace linecam::web
