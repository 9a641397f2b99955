#include "tools/linecam-sim/panel_text.h"

#include "drivers/font.h"

namespace linecam {
namespace {

using Image = sim::OledPanel::Image;
constexpr int kCell = FONT_GLYPH_COLUMNS + 1;

// The 8 pixels of column x on text row `row`, bit 0 the top one, as the driver's byte.
int column_byte(const Image &image, int row, int x) {
  int b = 0;
  for (int k = 0; k < 8; ++k)
    if (image[static_cast<std::size_t>(row) * 8 + static_cast<std::size_t>(k)][static_cast<std::size_t>(x)]) b |= 1 << k;
  return b;
}

// Whether character c is drawn with its first column at x (the dark column after it too,
// where the panel has one).
bool drawn_at(const Image &image, char c, int row, int x) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < FONT_FIRST_CHAR || u > FONT_LAST_CHAR) return false;
  if (x < 0 || x + FONT_GLYPH_COLUMNS > sim::OledPanel::kWidth) return false;
  for (int k = 0; k < FONT_GLYPH_COLUMNS; ++k)
    if (column_byte(image, row, x + k) != g_pucFont[u - FONT_FIRST_CHAR][k]) return false;
  return x + FONT_GLYPH_COLUMNS >= sim::OledPanel::kWidth || column_byte(image, row, x + FONT_GLYPH_COLUMNS) == 0;
}

bool text_at(const Image &image, std::string_view text, int row, int x) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!drawn_at(image, text[i], row, x + static_cast<int>(i) * kCell)) return false;
  return true;
}

}  // namespace

std::optional<PanelTextAt> find_panel_text(const Image &image, std::string_view text, std::optional<int> column,
                                           std::optional<int> row) {
  if (text.empty()) return std::nullopt;
  for (int r = 0; r < 2; ++r) {
    if (row && *row != r) continue;
    for (int x = 0; x + FONT_GLYPH_COLUMNS <= sim::OledPanel::kWidth; ++x) {
      if (column && *column != x) continue;
      if (text_at(image, text, r, x)) return PanelTextAt{x, r};
    }
  }
  return std::nullopt;
}

std::string read_panel_row(const Image &image, int row) {
  std::string out;
  int dark = 0;
  bool unknown = false;  // in a run of lit columns that begin no character
  for (int x = 0; x < sim::OledPanel::kWidth;) {
    char found = 0;
    for (int g = FONT_FIRST_CHAR + 1; g <= FONT_LAST_CHAR && found == 0; ++g)
      if (drawn_at(image, static_cast<char>(g), row, x)) found = static_cast<char>(g);
    if (found != 0) {
      out.append(static_cast<std::size_t>(dark / kCell), ' ');
      out += found;
      dark = 0;
      unknown = false;
      x += kCell;
    } else if (column_byte(image, row, x) == 0) {
      ++dark;
      unknown = false;
      ++x;
    } else {
      if (!unknown) {
        out.append(static_cast<std::size_t>(dark / kCell), ' ');
        out += '?';
      }
      dark = 0;
      unknown = true;
      ++x;
    }
  }
  return out;
}

}  // namespace linecam
