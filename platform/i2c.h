// I2C master operations of the peripheral library, written at register level.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Bit 0 runs the master, bit 1 adds a START, bit 2 a STOP.
constexpr std::uint32_t I2C_MASTER_CMD_BURST_SEND_START = 0x00000003;
constexpr std::uint32_t I2C_MASTER_CMD_BURST_SEND_CONT = 0x00000001;
constexpr std::uint32_t I2C_MASTER_CMD_BURST_SEND_FINISH = 0x00000005;
constexpr std::uint32_t I2C_MASTER_CMD_SINGLE_SEND = 0x00000007;

// Only bFast 1 asks for 400 kHz; the divider rounds up, so 50 MHz gives about 357 kHz.
void I2CMasterInitExpClk(std::uint32_t ulBase, std::uint32_t ulI2CClk, tBoolean bFast);
// Takes the address unshifted: 0x3D for sending is written as 0x7A.
void I2CMasterSlaveAddrSet(std::uint32_t ulBase, std::uint8_t ucSlaveAddr, tBoolean bReceive);
void I2CMasterDataPut(std::uint32_t ulBase, std::uint8_t ucData);
// Starts the step, so set address and data first.
void I2CMasterControl(std::uint32_t ulBase, std::uint32_t ulCmd);
tBoolean I2CMasterIntStatus(std::uint32_t ulBase, tBoolean bMasked);
