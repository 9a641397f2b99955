// display96x16x1: transport, panel tables, panel control, text and image drawing.
//
// Transport. Each run of bytes is one I2C write transaction to 0x3D: the first byte starts
// the burst (START, address, byte), each further byte continues it, the last one finishes it
// with STOP. Before every byte but the first, and once more after the last, the driver waits
// for the master's raw interrupt status and then spins g_ulDelay delay-loop counts. It never
// clears that status, so after the first completed byte the wait ends at once and the delay
// alone spaces the bytes: (TPR + 1) x 68 counts = 204 x (TPR + 1) cycles = 10.2 SCL periods,
// longer than one byte and its acknowledge (9 SCL periods) at either bus speed. The first
// byte goes out behind the address byte (18 periods in all), so the opening of a transaction
// is followed by two delays before the next byte (20.4 periods).
//
// Stream. 0x80 announces one command byte, 0x40 announces display data up to the end of the
// transaction. A drawing transaction opens with 0x80 and the six-byte cursor command: page
// (0xB0 / 0xB1), 0x80, column low (0x00 | col & 0x0F), 0x80, column high
// (0x10 | (col >> 4) & 0x0F), 0x40; col is the controller column, the display column plus
// g_ucColumnAdjust.
#include "drivers/display96x16x1.h"

#include <cstddef>

#include "drivers/font.h"
#include "platform/gpio.h"
#include "platform/hw.h"
#include "platform/i2c.h"
#include "platform/sysctl.h"

std::uint8_t g_ucDisplayIsRIT;
std::uint8_t g_ucColumnAdjust;
std::uint32_t g_ulDelay;

namespace {

constexpr std::uint32_t I2C0_MASTER_BASE = 0x40020000;
constexpr std::uint32_t GPIO_PORTB_BASE = 0x40005000;
constexpr std::uint32_t GPIO_PORTD_BASE = 0x40007000;
constexpr std::uint8_t SSD_ADDR = 0x3D;
constexpr std::uint32_t SYSCTL_DID1 = 0x400FE004;      // device identification 1
constexpr std::uint32_t I2C0_MASTER_MTPR = 0x4002000C;  // timer period (TPR, bits 7..0)
constexpr std::uint32_t I2C_MTPR_TPR_M = 0x000000FF;
constexpr std::uint32_t DID1_PANEL_S = 12;  // bit 12: 1 = RIT panel, 0 = OSRAM panel
constexpr std::uint8_t GPIO_PIN_2_3 = 0x0C;  // PB2 SCL, PB3 SDA
constexpr std::uint8_t GPIO_PIN_7 = 0x80;    // PD7: the RIT panel's supply enable
constexpr std::uint32_t DELAY_PER_TPR = 68;  // delay-loop counts per (TPR + 1)
constexpr std::uint8_t COLUMN_ADJUST_OSRAM = 36;
constexpr std::uint8_t COLUMN_ADJUST_RIT = 4;

constexpr std::uint32_t DISPLAY_COLUMNS = 96;
constexpr std::uint32_t LAST_COLUMN = DISPLAY_COLUMNS - 1;
constexpr std::uint32_t CELL_COLUMNS = FONT_GLYPH_COLUMNS + 1;  // glyph and one dark column
constexpr std::uint32_t LAST_WHOLE_CELL = DISPLAY_COLUMNS - CELL_COLUMNS;  // 90
constexpr std::size_t SIZE_CURSOR_ROW_COMMAND = 6;

constexpr unsigned char CTRL_COMMAND = 0x80;  // one command byte follows
constexpr unsigned char CTRL_DATA = 0x40;     // display data to the end of the transaction
constexpr unsigned char CMD_PAGE0 = 0xB0;
constexpr unsigned char CMD_PAGE1 = 0xB1;
constexpr unsigned char CMD_COLUMN_LOW = 0x00;
constexpr unsigned char CMD_COLUMN_HIGH = 0x10;
constexpr unsigned char CMD_PANEL_OFF = 0xAE;
constexpr unsigned char CMD_PANEL_ON = 0xAF;
constexpr unsigned char CMD_NOP = 0xE3;
constexpr unsigned char CMD_DCDC = 0xAD;        // DC-DC converter set-up, one argument
constexpr unsigned char DCDC_OFF = 0x8A;

// Initialisation tables: entries of a length byte n and the n bytes of one transaction.
constexpr unsigned char g_pucOSRAMInit[] = {
    4, 0x80, 0xAE, 0x80, 0xE3,              // panel off
    4, 0x80, 0x04, 0x80, 0xE3,              // column low 4
    4, 0x80, 0x12, 0x80, 0xE3,              // column high 2: column 36
    6, 0x80, 0x81, 0x80, 0x2B, 0x80, 0xE3,  // contrast
    4, 0x80, 0xA1, 0x80, 0xE3,              // segment remap
    4, 0x80, 0x40, 0x80, 0xE3,              // display start line 0
    6, 0x80, 0xD3, 0x80, 0x00, 0x80, 0xE3,  // display offset 0
    6, 0x80, 0xA8, 0x80, 0x0F, 0x80, 0xE3,  // multiplex ratio: 16 lines
    4, 0x80, 0xA4, 0x80, 0xE3,              // show display memory
    4, 0x80, 0xA6, 0x80, 0xE3,              // normal (not inverted)
    4, 0x80, 0xB0, 0x80, 0xE3,              // page 0
    4, 0x80, 0xC8, 0x80, 0xE3,              // row scan direction
    6, 0x80, 0xD5, 0x80, 0x72, 0x80, 0xE3,  // display clock
    6, 0x80, 0xD8, 0x80, 0x00, 0x80, 0xE3,  // area colour / power mode
    6, 0x80, 0xD9, 0x80, 0x22, 0x80, 0xE3,  // pre-charge period
    6, 0x80, 0xDA, 0x80, 0x12, 0x80, 0xE3,  // COM pins
    6, 0x80, 0xDB, 0x80, 0x0F, 0x80, 0xE3,  // VCOM deselect level
    6, 0x80, 0xAD, 0x80, 0x8B, 0x80, 0xE3,  // DC-DC converter on
    4, 0x80, 0xAF, 0x80, 0xE3,              // panel on
};

constexpr unsigned char g_pucRITInit[] = {
    4, 0x80, 0xAE, 0x80, 0xE3,              // panel off
    6, 0x80, 0xAD, 0x80, 0x8A, 0x80, 0xE3,  // DC-DC converter
    6, 0x80, 0xA8, 0x80, 0x1F, 0x80, 0xE3,  // multiplex ratio
    4, 0x80, 0xC8, 0x80, 0xE3,              // row scan direction
    4, 0x80, 0xA0, 0x80, 0xE3,              // segment map
    4, 0x80, 0xD8, 0x80, 0xE3,              // area colour / power mode ...
    4, 0x80, 0x05, 0x80, 0xE3,              // ... sent as its own entry
    4, 0x80, 0x40, 0x80, 0xE3,              // display start line 0
    6, 0x80, 0x81, 0x80, 0x5D, 0x80, 0xE3,  // contrast
    6, 0x80, 0xD9, 0x80, 0x11, 0x80, 0xE3,  // pre-charge period
    6, 0x80, 0xD5, 0x80, 0x01, 0x80, 0xE3,  // display clock
    6, 0x80, 0xD3, 0x80, 0x00, 0x80, 0xE3,  // display offset 0
    4, 0x80, 0xAF, 0x80, 0xE3,              // panel on
};

// Row cursor commands for display column 0: page, column low, column high, data follows.
constexpr unsigned char g_pucOSRAMRow1[] = {0xB0, 0x80, 0x04, 0x80, 0x12, 0x40};
constexpr unsigned char g_pucOSRAMRow2[] = {0xB1, 0x80, 0x04, 0x80, 0x12, 0x40};
constexpr unsigned char g_pucRITRow1[] = {0xB0, 0x80, 0x04, 0x80, 0x10, 0x40};
constexpr unsigned char g_pucRITRow2[] = {0xB1, 0x80, 0x04, 0x80, 0x10, 0x40};

// ---- compile-time checks of the tables ----

// Entries fill the table exactly; each has n = 4 (0x80 X 0x80 0xE3) or n = 6
// (0x80 X 0x80 Y 0x80 0xE3); the first is panel off, the last panel on. Returns the number
// of entries, or 0 if the table breaks a rule.
template <std::size_t N>
constexpr std::size_t InitEntries(const unsigned char (&pucTable)[N]) {
  std::size_t ulEntries = 0;
  std::size_t i = 0;
  std::size_t ulLast = 0;
  while (i < N) {
    std::size_t n = pucTable[i];
    if (n != 4 && n != 6) return 0;
    if (i + n >= N) return 0;
    for (std::size_t k = 1; k < n; k += 2) {
      if (pucTable[i + k] != CTRL_COMMAND) return 0;
    }
    if (pucTable[i + n] != CMD_NOP) return 0;
    if (ulEntries == 0 && pucTable[i + 2] != CMD_PANEL_OFF) return 0;
    ulLast = i;
    ++ulEntries;
    i += n + 1;
  }
  if (i != N || ulEntries == 0 || pucTable[ulLast + 2] != CMD_PANEL_ON) return 0;
  return ulEntries;
}

template <std::size_t N>
constexpr std::size_t InitBytesSent(const unsigned char (&pucTable)[N]) {
  return N - InitEntries(pucTable);  // every byte but the length bytes
}

static_assert(sizeof(g_pucOSRAMInit) == 113, "OSRAM init table: 113 bytes");
static_assert(sizeof(g_pucRITInit) == 77, "RIT init table: 77 bytes");
static_assert(InitEntries(g_pucOSRAMInit) == 19, "OSRAM init table: 19 well-formed entries");
static_assert(InitEntries(g_pucRITInit) == 13, "RIT init table: 13 well-formed entries");
static_assert(InitBytesSent(g_pucOSRAMInit) == 94 && InitBytesSent(g_pucRITInit) == 64, "bytes on the bus");

constexpr bool RowCommandIs(const unsigned char (&pucRow)[SIZE_CURSOR_ROW_COMMAND], unsigned char ucPage,
                            unsigned ulColumn) {
  return pucRow[0] == ucPage && pucRow[1] == CTRL_COMMAND && pucRow[2] == (CMD_COLUMN_LOW | (ulColumn & 0x0F)) &&
         pucRow[3] == CTRL_COMMAND && pucRow[4] == (CMD_COLUMN_HIGH | ((ulColumn >> 4) & 0x0F)) &&
         pucRow[5] == CTRL_DATA;
}
static_assert(RowCommandIs(g_pucOSRAMRow1, CMD_PAGE0, COLUMN_ADJUST_OSRAM), "OSRAM row 1 at column 36");
static_assert(RowCommandIs(g_pucOSRAMRow2, CMD_PAGE1, COLUMN_ADJUST_OSRAM), "OSRAM row 2 at column 36");
static_assert(RowCommandIs(g_pucRITRow1, CMD_PAGE0, COLUMN_ADJUST_RIT), "RIT row 1 at column 4");
static_assert(RowCommandIs(g_pucRITRow2, CMD_PAGE1, COLUMN_ADJUST_RIT), "RIT row 2 at column 4");

// The variant's tables, chosen by g_ucDisplayIsRIT.
#define g_pucDisplayInit (g_ucDisplayIsRIT != 0 ? g_pucRITInit : g_pucOSRAMInit)
#define SIZE_INIT_CMDS (g_ucDisplayIsRIT != 0 ? sizeof(g_pucRITInit) : sizeof(g_pucOSRAMInit))
#define g_pucRow1 (g_ucDisplayIsRIT != 0 ? g_pucRITRow1 : g_pucOSRAMRow1)
#define g_pucRow2 (g_ucDisplayIsRIT != 0 ? g_pucRITRow2 : g_pucOSRAMRow2)

// ---- transport ----

void Display96x16x1WriteFirst(unsigned char ucChar) {
  I2CMasterSlaveAddrSet(I2C0_MASTER_BASE, SSD_ADDR, false);
  I2CMasterDataPut(I2C0_MASTER_BASE, ucChar);
  I2CMasterControl(I2C0_MASTER_BASE, I2C_MASTER_CMD_BURST_SEND_START);
  // The START command sends the address byte and then this one: 18 SCL periods, longer than
  // the one delay (10.2 periods) that precedes the next byte. A second delay here keeps the
  // next command from reaching the master while it is still busy with these two.
  SysCtlDelay(g_ulDelay);
}

void Display96x16x1WaitAndDelay(void) {
  while (I2CMasterIntStatus(I2C0_MASTER_BASE, false) == 0) {
  }
  SysCtlDelay(g_ulDelay);
}

void Display96x16x1WriteByte(unsigned char ucChar) {
  Display96x16x1WaitAndDelay();
  I2CMasterDataPut(I2C0_MASTER_BASE, ucChar);
  I2CMasterControl(I2C0_MASTER_BASE, I2C_MASTER_CMD_BURST_SEND_CONT);
}

void Display96x16x1WriteArray(const unsigned char *pucBuffer, std::uint32_t ulCount) {
  while (ulCount != 0) {
    Display96x16x1WriteByte(*pucBuffer);
    ++pucBuffer;
    --ulCount;
  }
}

void Display96x16x1WriteFinal(unsigned char ucChar) {
  Display96x16x1WaitAndDelay();
  I2CMasterDataPut(I2C0_MASTER_BASE, ucChar);
  I2CMasterControl(I2C0_MASTER_BASE, I2C_MASTER_CMD_BURST_SEND_FINISH);
  // The STOP must be out before the next transaction may start.
  Display96x16x1WaitAndDelay();
}

// ---- helpers ----

bool Display96x16x1Ready(void) { return g_ulDelay != 0; }  // Init has run

void Display96x16x1SendInit(void) {
  const unsigned char *pucTable = g_pucDisplayInit;
  std::size_t ulSize = SIZE_INIT_CMDS;
  std::size_t i = 0;
  while (i < ulSize) {
    std::size_t n = pucTable[i];
    Display96x16x1WriteFirst(pucTable[i + 1]);
    Display96x16x1WriteArray(pucTable + i + 2, static_cast<std::uint32_t>(n - 2));
    Display96x16x1WriteFinal(pucTable[i + n]);
    i = i + n + 1;
  }
}

// 0x80 and the cursor command for display column ulX of row ulRow (0: page 0, else page 1).
void Display96x16x1CursorHeader(std::uint32_t ulRow, std::uint32_t ulX) {
  std::uint32_t ulColumn = ulX + g_ucColumnAdjust;
  Display96x16x1WriteFirst(CTRL_COMMAND);
  Display96x16x1WriteByte(ulRow == 0 ? CMD_PAGE0 : CMD_PAGE1);
  Display96x16x1WriteByte(CTRL_COMMAND);
  Display96x16x1WriteByte(static_cast<unsigned char>(CMD_COLUMN_LOW | (ulColumn & 0x0F)));
  Display96x16x1WriteByte(CTRL_COMMAND);
  Display96x16x1WriteByte(static_cast<unsigned char>(CMD_COLUMN_HIGH | ((ulColumn >> 4) & 0x0F)));
  Display96x16x1WriteByte(CTRL_DATA);
}

// A character without a glyph is drawn as a space: never outside the table.
const unsigned char *Display96x16x1Glyph(char cChar) {
  unsigned int ulCode = static_cast<unsigned char>(cChar);
  if (ulCode < FONT_FIRST_CHAR || ulCode > FONT_LAST_CHAR) ulCode = ' ';
  return g_pucFont[ulCode - FONT_FIRST_CHAR];
}

}  // namespace

// ---- panel control ----

void Display96x16x1Init(tBoolean bFast) {
  SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C0);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);

  g_ucDisplayIsRIT = static_cast<std::uint8_t>((HWREG(SYSCTL_DID1) >> DID1_PANEL_S) & 1);
  g_ucColumnAdjust = g_ucDisplayIsRIT != 0 ? COLUMN_ADJUST_RIT : COLUMN_ADJUST_OSRAM;

  if (g_ucDisplayIsRIT != 0) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    GPIOPinTypeGPIOOutput(GPIO_PORTD_BASE, GPIO_PIN_7);
    GPIOPinWrite(GPIO_PORTD_BASE, GPIO_PIN_7, GPIO_PIN_7);
  }

  GPIOPinTypeI2C(GPIO_PORTB_BASE, GPIO_PIN_2_3);
  I2CMasterInitExpClk(I2C0_MASTER_BASE, SysCtlClockGet(), bFast);
  g_ulDelay = ((HWREG(I2C0_MASTER_MTPR) & I2C_MTPR_TPR_M) + 1) * DELAY_PER_TPR;

  Display96x16x1SendInit();
  Display96x16x1Clear();
}

void Display96x16x1Clear(void) {
  if (!Display96x16x1Ready()) return;
  const unsigned char *ppucRows[2] = {g_pucRow1, g_pucRow2};
  for (const unsigned char *pucRow : ppucRows) {
    Display96x16x1WriteFirst(CTRL_COMMAND);
    Display96x16x1WriteArray(pucRow, SIZE_CURSOR_ROW_COMMAND);
    for (std::uint32_t ulColumn = 0; ulColumn < LAST_COLUMN; ++ulColumn) {
      Display96x16x1WriteByte(0x00);
    }
    Display96x16x1WriteFinal(0x00);
  }
}

void Display96x16x1DisplayOn(void) {
  if (!Display96x16x1Ready()) return;
  Display96x16x1SendInit();
}

void Display96x16x1DisplayOff(void) {
  if (!Display96x16x1Ready()) return;
  Display96x16x1WriteFirst(CTRL_COMMAND);
  Display96x16x1WriteByte(CMD_PANEL_OFF);
  Display96x16x1WriteByte(CTRL_COMMAND);
  Display96x16x1WriteByte(CMD_DCDC);
  Display96x16x1WriteByte(CTRL_COMMAND);
  Display96x16x1WriteFinal(DCDC_OFF);
}

// ---- drawing ----

void Display96x16x1StringDraw(const char *pcStr, std::uint32_t ulX, std::uint32_t ulY) {
  if (!Display96x16x1Ready() || *pcStr == 0 || ulX > LAST_COLUMN) return;

  Display96x16x1CursorHeader(ulY, ulX);
  for (;;) {
    const unsigned char *pucGlyph = Display96x16x1Glyph(*pcStr);
    if (ulX <= LAST_WHOLE_CELL) {
      Display96x16x1WriteArray(pucGlyph, FONT_GLYPH_COLUMNS);
      if (ulX == LAST_WHOLE_CELL || pcStr[1] == 0) {
        Display96x16x1WriteFinal(0x00);  // the dark column ends the transaction
        return;
      }
      Display96x16x1WriteByte(0x00);
      ++pcStr;
      ulX += CELL_COLUMNS;
    } else {
      // 91..95: only the columns up to 95 fit; the last of them ends the transaction.
      std::uint32_t ulFit = DISPLAY_COLUMNS - ulX;
      Display96x16x1WriteArray(pucGlyph, ulFit - 1);
      Display96x16x1WriteFinal(pucGlyph[ulFit - 1]);
      return;
    }
  }
}

void Display96x16x1ImageDraw(const unsigned char *pucImage, std::uint32_t ulX, std::uint32_t ulY,
                             std::uint32_t ulWidth, std::uint32_t ulHeight) {
  if (!Display96x16x1Ready() || ulWidth == 0 || ulX > LAST_COLUMN) return;

  std::uint32_t ulSend = ulWidth <= DISPLAY_COLUMNS - ulX ? ulWidth : DISPLAY_COLUMNS - ulX;
  std::uint32_t ulRow = ulY;
  while (ulHeight != 0) {
    Display96x16x1CursorHeader(ulRow, ulX);
    Display96x16x1WriteArray(pucImage, ulSend - 1);
    Display96x16x1WriteFinal(pucImage[ulSend - 1]);
    pucImage += ulWidth;
    ++ulRow;
    --ulHeight;
  }
}
