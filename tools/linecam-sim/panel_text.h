// Reading text off the panel with the firmware's own 5 x 7 font (drivers/font.h): the driver
// draws a character as its 5 font columns and one dark column, on one of the panel's two text
// rows (pixel rows 0..7 and 8..15; bit 0 of a font column is the top pixel, the 8th row is
// dark). A text is on the panel when, at some column of some row, every character's 6 columns
// are exactly those the driver would draw; a space is 6 dark columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/parts/panel.h"

namespace linecam {

struct PanelTextAt {
  int column = 0;  // the first character's first pixel column, 0..95
  int row = 0;     // the text row, 0 or 1
};

// Where `text` is drawn (the first place, by row then column), looking only at `column` and
// `row` when given. Characters outside the font (below 32, above 126) never match.
std::optional<PanelTextAt> find_panel_text(const sim::OledPanel::Image &image, std::string_view text,
                                           std::optional<int> column = std::nullopt,
                                           std::optional<int> row = std::nullopt);

// What a text row shows, for messages: each character of the font found drawn (left to
// right, a character's 6 columns at a time), a blank for every 6 dark columns before one,
// and one '?' for each run of lit columns that begin no character (the bar graph).
std::string read_panel_row(const sim::OledPanel::Image &image, int row);

}  // namespace linecam
