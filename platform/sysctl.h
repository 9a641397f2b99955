// System control operations of the peripheral library, written at register level.
//
// Peripheral identifiers: register selector in bits 31..28 (0: RCGC0/DC1, 1: RCGC1/DC2,
// 2: RCGC2/DC4), the peripheral's bit mask below.
#pragma once

#include <cstdint>

#include "platform/types.h"

constexpr std::uint32_t SYSCTL_PERIPH_ADC = 0x00010000;
constexpr std::uint32_t SYSCTL_PERIPH_UART0 = 0x10000001;
constexpr std::uint32_t SYSCTL_PERIPH_UART1 = 0x10000002;
constexpr std::uint32_t SYSCTL_PERIPH_UART2 = 0x10000004;
constexpr std::uint32_t SYSCTL_PERIPH_I2C0 = 0x10001000;
constexpr std::uint32_t SYSCTL_PERIPH_TIMER0 = 0x10010000;
constexpr std::uint32_t SYSCTL_PERIPH_GPIOA = 0x20000001;
constexpr std::uint32_t SYSCTL_PERIPH_GPIOB = 0x20000002;
constexpr std::uint32_t SYSCTL_PERIPH_GPIOC = 0x20000004;
constexpr std::uint32_t SYSCTL_PERIPH_GPIOD = 0x20000008;
constexpr std::uint32_t SYSCTL_PERIPH_GPIOE = 0x20000010;

void SysCtlClockSet(std::uint32_t ulConfig);
std::uint32_t SysCtlClockGet(void);
extern "C" void SysCtlDelay(std::uint32_t ulCount);
tBoolean SysCtlPeripheralPresent(std::uint32_t ulPeripheral);
void SysCtlPeripheralEnable(std::uint32_t ulPeripheral);
