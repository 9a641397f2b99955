// UART operations: configuration from the clock and baud rate, enable, and polled byte
// output and input.
#include "platform/uart.h"

#include "platform/hw.h"

namespace {

constexpr std::uint32_t UART_O_DR = 0x000;
constexpr std::uint32_t UART_O_FR = 0x018;
constexpr std::uint32_t UART_O_IBRD = 0x024;
constexpr std::uint32_t UART_O_FBRD = 0x028;
constexpr std::uint32_t UART_O_LCRH = 0x02C;
constexpr std::uint32_t UART_O_CTL = 0x030;

constexpr std::uint32_t UART_FR_BUSY = 0x008;
constexpr std::uint32_t UART_FR_RXFE = 0x010;
constexpr std::uint32_t UART_FR_TXFF = 0x020;
constexpr std::uint32_t UART_LCRH_FEN = 0x010;
constexpr std::uint32_t UART_CTL_UARTEN = 0x001;
constexpr std::uint32_t UART_CTL_TXE = 0x100;
constexpr std::uint32_t UART_CTL_RXE = 0x200;
constexpr std::uint32_t UART_IBRD_MAX = 0xFFFF;
constexpr std::uint32_t UART_FBRD_ONE = 64;  // FBRD counts 1/64ths

// Stops the UART for reprogramming. A running UART first sends what it has queued, so no
// byte already handed to it is lost.
void StopWhenIdle(std::uint32_t ulBase) {
  constexpr std::uint32_t ulSending = UART_CTL_UARTEN | UART_CTL_TXE;
  if ((HWREG(ulBase + UART_O_CTL) & ulSending) == ulSending) {
    while ((HWREG(ulBase + UART_O_FR) & UART_FR_BUSY) != 0) {
    }
  }
  HWREG(ulBase + UART_O_CTL) &= ~UART_CTL_UARTEN;
}

}  // namespace

void UARTConfigSetExpClk(std::uint32_t ulBase, std::uint32_t ulUARTClk, std::uint32_t ulBaud, std::uint32_t ulConfig) {
  // Divisor = clock / (16 x baud), to the nearest 1/64. The fraction is taken from the
  // remainder so that nothing overflows 32 bits: remainder x 64 / (16 x baud) =
  // remainder x 4 / baud, rounded as (remainder x 8 / baud + 1) / 2.
  if (ulBaud == 0 || ulBaud > 0x0FFFFFFF) return;
  std::uint32_t ulDiv16 = 16 * ulBaud;
  std::uint32_t ulIBRD = ulUARTClk / ulDiv16;
  std::uint32_t ulRem = ulUARTClk % ulDiv16;
  std::uint32_t ulFBRD = (ulRem / ulBaud * 8 + (ulRem % ulBaud) * 8 / ulBaud + 1) / 2;
  if (ulFBRD == UART_FBRD_ONE) {
    ++ulIBRD;
    ulFBRD = 0;
  }
  if (ulIBRD == 0 || ulIBRD > UART_IBRD_MAX) return;  // the rate cannot be generated

  StopWhenIdle(ulBase);

  // The divisors take effect with the next line-control write.
  HWREG(ulBase + UART_O_IBRD) = ulIBRD;
  HWREG(ulBase + UART_O_FBRD) = ulFBRD;
  HWREG(ulBase + UART_O_LCRH) = (ulConfig & 0xEE) | UART_LCRH_FEN;

  HWREG(ulBase + UART_O_CTL) |= UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE;
}

void UARTEnable(std::uint32_t ulBase) {
  // Line control may change only while the UART is stopped and idle, so the FIFOs are
  // switched on that way when they are off; when they are on already (the usual case,
  // right after UARTConfigSetExpClk) the UART is not interrupted.
  if ((HWREG(ulBase + UART_O_LCRH) & UART_LCRH_FEN) == 0) {
    StopWhenIdle(ulBase);
    HWREG(ulBase + UART_O_LCRH) |= UART_LCRH_FEN;
  }
  HWREG(ulBase + UART_O_CTL) |= UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE;
}

void UARTCharPut(std::uint32_t ulBase, std::uint8_t ucData) {
  while ((HWREG(ulBase + UART_O_FR) & UART_FR_TXFF) != 0) {
  }
  HWREG(ulBase + UART_O_DR) = ucData;
}

std::int32_t UARTCharGet(std::uint32_t ulBase) {
  while ((HWREG(ulBase + UART_O_FR) & UART_FR_RXFE) != 0) {
  }
  return static_cast<std::int32_t>(HWREG(ulBase + UART_O_DR));
}
