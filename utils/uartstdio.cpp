// The serial console: 8-N-1 on one UART, every line feed sent as CR LF, polled byte input,
// and UARTprintf with %c %d %u %x %X %p %s %%, field widths and '0' fill.
//
// Choices made here:
//   - Console not started (no start-up call yet, the UART absent, or a port number above 2,
//     which is treated like an absent UART): output sends nothing (UARTwrite returns 0, as no
//     character was taken) and UARTgetc returns 0 at once. Nothing touches a UART that was
//     never set up, and no caller waits for a byte that can never come.
//   - A numeric field is at most 25 characters (sign, a fill of up to 14, 10 digits), so
//     widths 17 to 25 print as wide as asked. It is sent a character at a time as it is
//     worked out, with no conversion buffer (the thread's stack is the deepest).
//   - A format text that ends inside a directive ('%' or '%' and digits, then the end) prints
//     "ERROR" for that directive, like any other directive without a valid letter, takes no
//     argument and stops at the terminating NUL.
//   - %s with a null pointer prints as the empty text (padded to the width).
//   - %p takes a 32-bit value, like %x (an address on the target).
//   - Widths are accumulated modulo 2^32; an absurd width behaves as its remainder.
#include "utils/uartstdio.h"

#include <cstdarg>

#include "platform/sysctl.h"
#include "platform/uart.h"

namespace {

constexpr std::uint32_t g_ulUARTBase[] = {0x4000C000, 0x4000D000, 0x4000E000};
constexpr std::uint32_t g_ulUARTPeriph[] = {SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_UART1, SYSCTL_PERIPH_UART2};
constexpr std::uint32_t UART_PORTS = sizeof(g_ulUARTBase) / sizeof(g_ulUARTBase[0]);
static_assert(sizeof(g_ulUARTPeriph) / sizeof(g_ulUARTPeriph[0]) == UART_PORTS);

constexpr std::uint32_t CONSOLE_CONFIG = UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE;
static_assert(CONSOLE_CONFIG == 0x60);
constexpr std::uint32_t CONSOLE_BAUD = 115200;
// Every argument is one 32-bit word (promoted int or unsigned on the calling side).
static_assert(sizeof(unsigned int) == 4);

const char *const g_pcHex = "0123456789abcdef";

// Fill counts from 1 to 14 are honoured; a larger one means the width is ignored.
constexpr std::uint32_t MAX_FILL = 14;
constexpr std::uint32_t MAX_DIGITS = 10;  // 4294967295
static_assert(1 + MAX_FILL + MAX_DIGITS == 25, "the widest field");

// The console's UART, 0 until started.
std::uint32_t g_ulBase = 0;

// Writes ulValue in base ulRadix as one field: the sign, up to 14 fill characters to make
// the field ulWidth wide, and the digits, most significant first. Each character goes
// straight to the UART (a field holds no line feed), with no buffer on the stack.
void WriteNumber(std::uint32_t ulValue, std::uint32_t ulRadix, bool bNeg, std::uint32_t ulWidth, char cFill) {
  // Digits: the largest power of the radix not above the value, without overflowing.
  std::uint32_t ulPower = 1;
  std::uint32_t ulDigits = 1;
  while (ulPower * ulRadix <= ulValue && (ulPower * ulRadix) / ulRadix == ulPower) {
    ulPower *= ulRadix;
    ++ulDigits;
  }

  std::uint32_t ulUsed = ulDigits + (bNeg ? 1 : 0);
  std::uint32_t ulFill = ulWidth > ulUsed ? ulWidth - ulUsed : 0;
  if (ulFill > MAX_FILL) ulFill = 0;

  if (bNeg && cFill == '0') UARTCharPut(g_ulBase, '-');
  for (std::uint32_t i = 0; i < ulFill; ++i) UARTCharPut(g_ulBase, static_cast<std::uint8_t>(cFill));
  if (bNeg && cFill != '0') UARTCharPut(g_ulBase, '-');
  for (; ulPower != 0; ulPower /= ulRadix) {
    UARTCharPut(g_ulBase, static_cast<std::uint8_t>(g_pcHex[(ulValue / ulPower) % ulRadix]));
  }
}

}  // namespace

void UARTStdioInit(std::uint32_t ulPortNum) { UARTStdioInitExpClk(ulPortNum, CONSOLE_BAUD); }

void UARTStdioInitExpClk(std::uint32_t ulPortNum, std::uint32_t ulBaud) {
  if (ulPortNum >= UART_PORTS) return;
  if (!SysCtlPeripheralPresent(g_ulUARTPeriph[ulPortNum])) return;
  g_ulBase = g_ulUARTBase[ulPortNum];
  SysCtlPeripheralEnable(g_ulUARTPeriph[ulPortNum]);
  UARTConfigSetExpClk(g_ulBase, SysCtlClockGet(), ulBaud, CONSOLE_CONFIG);
  UARTEnable(g_ulBase);
}

std::int32_t UARTwrite(const char *pcBuf, std::uint32_t ulLen) {
  if (g_ulBase == 0) return 0;
  for (std::uint32_t i = 0; i < ulLen; ++i) {
    if (pcBuf[i] == '\n') UARTCharPut(g_ulBase, '\r');
    UARTCharPut(g_ulBase, static_cast<std::uint8_t>(pcBuf[i]));
  }
  return static_cast<std::int32_t>(ulLen);
}

std::uint8_t UARTgetc(void) {
  if (g_ulBase == 0) return 0;
  return static_cast<std::uint8_t>(UARTCharGet(g_ulBase) & 0xFF);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the console's printf-style interface, called with 32-bit arguments only
void UARTprintf(const char *pcString, ...) {
  if (g_ulBase == 0) return;
  va_list vaArgP;
  va_start(vaArgP, pcString);

  while (*pcString != '\0') {
    // The text up to the next directive.
    std::uint32_t ulIdx = 0;
    while (pcString[ulIdx] != '%' && pcString[ulIdx] != '\0') ++ulIdx;
    UARTwrite(pcString, ulIdx);
    pcString += ulIdx;
    if (*pcString != '%') break;
    ++pcString;

    std::uint32_t ulWidth = 0;
    char cFill = ' ';
    for (;;) {
      char c = *pcString;
      if (c == '\0') {
        UARTwrite("ERROR", 5);  // the text ended inside the directive
        break;
      }
      ++pcString;
      if (c >= '0' && c <= '9') {
        if (c == '0' && ulWidth == 0) cFill = '0';
        ulWidth = ulWidth * 10 + static_cast<std::uint32_t>(c - '0');
        continue;
      }
      switch (c) {
        case '%': UARTwrite("%", 1); break;
        case 'c': {
          char cChar = static_cast<char>(va_arg(vaArgP, unsigned int));
          UARTwrite(&cChar, 1);
          break;
        }
        case 's': {
          const char *pcStr = va_arg(vaArgP, const char *);
          if (pcStr == nullptr) pcStr = "";
          std::uint32_t ulLen = 0;
          while (pcStr[ulLen] != '\0') ++ulLen;
          UARTwrite(pcStr, ulLen);
          for (; ulWidth > ulLen; --ulWidth) UARTwrite(" ", 1);
          break;
        }
        case 'd': {
          std::uint32_t ulValue = va_arg(vaArgP, unsigned int);
          bool bNeg = static_cast<std::int32_t>(ulValue) < 0;
          if (bNeg) ulValue = 0u - ulValue;
          WriteNumber(ulValue, 10, bNeg, ulWidth, cFill);
          break;
        }
        case 'u': WriteNumber(va_arg(vaArgP, unsigned int), 10, false, ulWidth, cFill); break;
        case 'x':
        case 'X':
        case 'p': WriteNumber(va_arg(vaArgP, unsigned int), 16, false, ulWidth, cFill); break;
        default: UARTwrite("ERROR", 5); break;
      }
      break;
    }
  }
  va_end(vaArgP);
}
