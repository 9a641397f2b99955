// UART operations of the peripheral library, written at register level.
#pragma once

#include <cstdint>

constexpr std::uint32_t UART_CONFIG_WLEN_8 = 0x00000060;
constexpr std::uint32_t UART_CONFIG_STOP_ONE = 0x00000000;
constexpr std::uint32_t UART_CONFIG_PAR_NONE = 0x00000000;

void UARTConfigSetExpClk(std::uint32_t ulBase, std::uint32_t ulUARTClk, std::uint32_t ulBaud, std::uint32_t ulConfig);
void UARTEnable(std::uint32_t ulBase);
void UARTCharPut(std::uint32_t ulBase, std::uint8_t ucData);
std::int32_t UARTCharGet(std::uint32_t ulBase);
