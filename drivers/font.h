// The OLED driver's 5 x 7 font (character codes 32 .. 126).
#pragma once

constexpr int FONT_FIRST_CHAR = 32;   // space
constexpr int FONT_LAST_CHAR = 126;   // tilde
constexpr int FONT_GLYPHS = FONT_LAST_CHAR - FONT_FIRST_CHAR + 1;
constexpr int FONT_GLYPH_COLUMNS = 5;

// Row k is the glyph of character code 32 + k; each byte is one column, bit 0 the top pixel.
extern const unsigned char g_pucFont[FONT_GLYPHS][FONT_GLYPH_COLUMNS];
