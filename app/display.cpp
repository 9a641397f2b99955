// Display refresh on every Timer 0B time-out (the 100 ms display tick): the splash countdown,
// the live line profile as a 64-column bar graph with the exposure text beside it, and the
// sleep countdown that switches the panel off. PC5 is high for the whole of every tick.
#include <cstddef>

#include "app/camera.h"
#include "app/lm3s811.h"
#include "drivers/display96x16x1.h"

namespace {

constexpr int COLUMNS = PIXELS / 2;     // bar-graph columns, one per pixel pair
constexpr std::uint32_t BARS_X = 0;     // bar graph: columns 0 .. 63 of both rows
constexpr std::uint32_t TEXT_X = 65;    // exposure text: from column 65 of row 1
constexpr std::uint32_t TEXT_ROW = 1;
constexpr std::uint32_t PC5_HIGH = 0x20;
constexpr std::size_t TEXT_BYTES = 6;   // ExposureString with its terminator

// Bar levels, highest first: an average above `above` lights `level` pixels from the bottom
// edge (row 1 fills first, from its bit 7 upward, then row 0). An average of 60 or less
// lights none. The thresholds split 0 .. 1023 into 17 equal bands: floor(1023 k / 17).
struct BarLevel {
  std::uint16_t above;
  unsigned char row0;  // byte i of the image (upper half)
  unsigned char row1;  // byte 64 + i (lower half)
};

constexpr BarLevel g_psBarLevels[] = {
    {962, 0xFF, 0xFF}, {902, 0xFE, 0xFF}, {842, 0xFC, 0xFF}, {782, 0xF8, 0xFF},
    {722, 0xF0, 0xFF}, {661, 0xE0, 0xFF}, {601, 0xC0, 0xFF}, {541, 0x80, 0xFF},
    {481, 0x00, 0xFF}, {421, 0x00, 0xFE}, {361, 0x00, 0xFC}, {300, 0x00, 0xF8},
    {240, 0x00, 0xF0}, {180, 0x00, 0xE0}, {120, 0x00, 0xC0}, {60, 0x00, 0x80},
};
constexpr int LEVELS = sizeof(g_psBarLevels) / sizeof(g_psBarLevels[0]);

constexpr bool BarLevelsHold() {
  for (int i = 0; i < LEVELS; ++i) {
    int k = LEVELS - i;  // pixels lit at this entry
    if (g_psBarLevels[i].above != 1023 * k / 17) return false;
    // Bit r of `lit` is pixel row r (0 top .. 15 bottom): row 0's byte is rows 0..7, row 1's
    // rows 8..15, bit 0 the top pixel of each. The k bottom rows are lit.
    unsigned lit = (0xFFFFu << (16 - k)) & 0xFFFFu;
    if (g_psBarLevels[i].row1 != ((lit >> 8) & 0xFF) || g_psBarLevels[i].row0 != (lit & 0xFF)) return false;
  }
  return true;
}
static_assert(LEVELS == 16, "levels 1 .. 16 above level 0");
static_assert(g_psBarLevels[0].above == 962 && g_psBarLevels[8].above == 481 && g_psBarLevels[15].above == 60,
              "the thresholds as tested: above 962 .. above 60");
static_assert(BarLevelsHold(), "thresholds are floor(1023 k / 17); bars grow unbroken from the bottom edge");

// The refresh's copy of one frame. Only this handler uses it, and it never re-enters (the
// button handler, its one peer at priority 3, cannot preempt it), so the copy is file-level
// rather than 256 bytes on the deepest stack.
alignas(4) std::uint16_t g_pusFrame[PIXELS];
static_assert(sizeof(g_pusFrame) == FRAME_COPY_BYTES, "one frame");

// One row of the bar graph from the frame copy: byte i is row 0's or row 1's byte of the
// level of the average of pixels 2i and 2i+1 (summed in 32 bits, truncating division).
void BarRowBuild(unsigned char *pucRow, std::uint32_t ulRow) {
  for (int i = 0; i < COLUMNS; ++i) {
    std::uint32_t ulAverage =
        (static_cast<std::uint32_t>(g_pusFrame[2 * i]) + static_cast<std::uint32_t>(g_pusFrame[2 * i + 1])) / 2;
    unsigned char ucByte = 0x00;
    for (const BarLevel &level : g_psBarLevels) {
      if (ulAverage > level.above) {
        ucByte = ulRow == 0 ? level.row0 : level.row1;
        break;
      }
    }
    pucRow[i] = ucByte;
  }
}

}  // namespace

extern "C" void Timer0B_Handler(void) {
  unsigned char OLEDprintRow[COLUMNS];
  std::int32_t sr;

  TIMER0_ICR_R = TIMER_ICR_TBTOCINT;
  GPIO_PORTC5 = PC5_HIGH;

  if (InitialWait > 0) {
    // Splash: count down; clear the panel when it ends.
    std::uint16_t wait = static_cast<std::uint16_t>(InitialWait - 1);
    InitialWait = wait;
    if (wait == 0) {
      Display96x16x1Clear();
    }
  } else if (SleepWait != 0) {
    std::uint16_t wait = static_cast<std::uint16_t>(SleepWait - 1);
    SleepWait = wait;
    if (wait == 0) {
      Display96x16x1DisplayOff();
    } else if (Ready >= 1) {
      // One whole frame: the readout cannot run during the copy. The pair averages and the
      // level lookup work on the copy, after the mask.
      sr = StartCritical();
      FrameCopy(g_pusFrame, ADCbuffer);
      EndCritical(sr);

      // A row at a time: the same two transactions as one 64 x 2 image.
      for (std::uint32_t ulRow = 0; ulRow < 2; ++ulRow) {
        BarRowBuild(OLEDprintRow, ulRow);
        Display96x16x1ImageDraw(OLEDprintRow, BARS_X, ulRow, COLUMNS, 1);
      }

      // The text as it stands now, always terminated (bytes 0 .. 4 are the text).
      char pcText[TEXT_BYTES];
      for (std::size_t k = 0; k + 1 < TEXT_BYTES; ++k) {
        pcText[k] = static_cast<char>(ExposureString[k]);
      }
      pcText[TEXT_BYTES - 1] = 0;
      Display96x16x1StringDraw(pcText, TEXT_X, TEXT_ROW);
    }
  }

  GPIO_PORTC5 = 0;
}
