// display96x16x1: the 96 x 16 monochrome OLED panel, through its display controller at I2C
// address 0x3D on the I2C0 master, for either panel variant the board can carry (OSRAM or
// RIT, told apart by bit 12 of the device-identification register DID1).
//
// Display image format: one byte per column of one page (8 pixel rows), bit 0 the top pixel;
// page 0 is text row 0 (pixel rows 0..7), page 1 is text row 1 (pixel rows 8..15).
//
// Every operation is synchronous: it returns after its last byte and STOP are on the bus and
// the closing delay has passed. Not re-entrant: one context at a time.
//
// Before Display96x16x1Init has run, every other operation returns at once without touching
// the hardware (the I2C0 master is not clocked yet, and the byte delay is not known).
#pragma once

#include <cstdint>

#include "platform/types.h"

void Display96x16x1Init(tBoolean bFast);
void Display96x16x1Clear(void);
void Display96x16x1DisplayOn(void);
void Display96x16x1DisplayOff(void);

// Text in the 5 x 7 font, 6 columns per character (5 glyph columns and a dark one), from
// display column ulX of row ulY (0: page 0, any other value: page 1). Nothing is sent for a
// column beyond 95; characters after the one that reaches column 95 are dropped. An empty
// string, or ulX beyond 95, sends nothing. A character outside 32..126 is drawn as a blank
// cell.
void Display96x16x1StringDraw(const char *pcStr, std::uint32_t ulX, std::uint32_t ulY);

// ulHeight runs of ulWidth bytes from pucImage, each run from display column ulX, the first
// on row ulY and each further one on the next row index (row 0: page 0, any other: page 1).
// A run is clipped at column 95: its bytes for columns beyond are not sent (the next run
// still starts ulWidth bytes on). ulWidth 0, ulHeight 0 or ulX beyond 95 send nothing.
void Display96x16x1ImageDraw(const unsigned char *pucImage, std::uint32_t ulX, std::uint32_t ulY,
                             std::uint32_t ulWidth, std::uint32_t ulHeight);

// Driver state, set by Display96x16x1Init only (0 before it); read-only for everyone else.
extern std::uint8_t g_ucDisplayIsRIT;   // 1: RIT panel, 0: OSRAM panel
extern std::uint8_t g_ucColumnAdjust;   // controller column of display column 0: 4 RIT, 36 OSRAM
extern std::uint32_t g_ulDelay;         // SysCtlDelay count spacing the bytes of a transaction
