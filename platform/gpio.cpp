// GPIO pin operations: push-pull output, I2C pads and masked pin writes. Each set-up
// routine changes only the pins given (read-modify-write of every pad register).
#include "platform/gpio.h"

#include "platform/hw.h"

namespace {

constexpr std::uint32_t GPIO_O_DIR = 0x400;
constexpr std::uint32_t GPIO_O_AFSEL = 0x420;
constexpr std::uint32_t GPIO_O_DR2R = 0x500;
constexpr std::uint32_t GPIO_O_DR4R = 0x504;
constexpr std::uint32_t GPIO_O_DR8R = 0x508;
constexpr std::uint32_t GPIO_O_ODR = 0x50C;
constexpr std::uint32_t GPIO_O_PUR = 0x510;
constexpr std::uint32_t GPIO_O_PDR = 0x514;
constexpr std::uint32_t GPIO_O_SLR = 0x518;
constexpr std::uint32_t GPIO_O_DEN = 0x51C;

void SetBits(std::uint32_t ulPort, std::uint32_t ulOffset, std::uint8_t ucPins) {
  HWREG(ulPort + ulOffset) |= ucPins;
}

void ClearBits(std::uint32_t ulPort, std::uint32_t ulOffset, std::uint8_t ucPins) {
  HWREG(ulPort + ulOffset) &= ~static_cast<std::uint32_t>(ucPins);
}

// 2 mA drive, no slew-rate control.
void PadDrive2mA(std::uint32_t ulPort, std::uint8_t ucPins) {
  SetBits(ulPort, GPIO_O_DR2R, ucPins);
  ClearBits(ulPort, GPIO_O_DR4R, ucPins);
  ClearBits(ulPort, GPIO_O_DR8R, ucPins);
  ClearBits(ulPort, GPIO_O_SLR, ucPins);
}

}  // namespace

void GPIOPinTypeGPIOOutput(std::uint32_t ulPort, std::uint8_t ucPins) {
  // The pad first (push-pull, no pulls, digital), then the direction, then the pin is
  // taken from any peripheral.
  PadDrive2mA(ulPort, ucPins);
  ClearBits(ulPort, GPIO_O_ODR, ucPins);
  ClearBits(ulPort, GPIO_O_PUR, ucPins);
  ClearBits(ulPort, GPIO_O_PDR, ucPins);
  SetBits(ulPort, GPIO_O_DEN, ucPins);
  SetBits(ulPort, GPIO_O_DIR, ucPins);
  ClearBits(ulPort, GPIO_O_AFSEL, ucPins);
}

void GPIOPinWrite(std::uint32_t ulPort, std::uint8_t ucPins, std::uint8_t ucVal) {
  // Address bits 9..2 mask the data register: only the pins in ucPins change.
  HWREG(ulPort + (static_cast<std::uint32_t>(ucPins) << 2)) = ucVal;
}

void GPIOPinTypeI2C(std::uint32_t ulPort, std::uint8_t ucPins) {
  // Open drain with the weak pull-up, 2 mA, digital; then handed to the I2C block.
  PadDrive2mA(ulPort, ucPins);
  SetBits(ulPort, GPIO_O_ODR, ucPins);
  ClearBits(ulPort, GPIO_O_PDR, ucPins);
  SetBits(ulPort, GPIO_O_PUR, ucPins);
  SetBits(ulPort, GPIO_O_DEN, ucPins);
  SetBits(ulPort, GPIO_O_AFSEL, ucPins);
}
