// The serial console: unbuffered, polled text output and byte input on one UART, with a
// small printf-style formatter.
#pragma once

#include <cstdint>

void UARTStdioInit(std::uint32_t ulPortNum);
void UARTStdioInitExpClk(std::uint32_t ulPortNum, std::uint32_t ulBaud);
std::int32_t UARTwrite(const char *pcBuf, std::uint32_t ulLen);
std::uint8_t UARTgetc(void);
void UARTprintf(const char *pcString, ...);
