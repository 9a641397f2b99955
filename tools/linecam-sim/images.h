// The panel's 96 x 16 image as files (PBM, PNG) and as text for a terminal.
#pragma once

#include <string>

#include "sim/parts/panel.h"
#include "tools/linecam-sim/options.h"

namespace linecam {

// Writes the image; lit pixels white, dark pixels black. PNG is scaled by `scale`.
// Written with OutputFile: a regular file is replaced whole (a reader never sees half a
// file), anything else is written in place. Throws OutputError naming the file and the
// system's reason.
void write_panel_image(const sim::OledPanel::Image &img, const std::string &path, PanelShot::Format format,
                       int scale);

// The image as PNG (8-bit grey), each pixel `scale` x `scale`. Throws std::runtime_error.
std::string panel_png(const sim::OledPanel::Image &img, int scale);

// Eight lines of 96 characters: each character is one pixel column of two pixel rows, drawn
// with the Unicode half blocks (upper, lower, full) in UTF-8. No line ends.
std::string panel_row_text(const sim::OledPanel::Image &img, int text_row);
// A framed text picture of the panel, with line ends.
std::string panel_text(const sim::OledPanel::Image &img);

}  // namespace linecam
