// GPIO pad and pin operations of the peripheral library, written at register level.
#pragma once

#include <cstdint>

void GPIOPinTypeGPIOOutput(std::uint32_t ulPort, std::uint8_t ucPins);
void GPIOPinWrite(std::uint32_t ulPort, std::uint8_t ucPins, std::uint8_t ucVal);
void GPIOPinTypeI2C(std::uint32_t ulPort, std::uint8_t ucPins);
