// I2C master operations: set-up, address, data and command steps, and the raw/masked
// completion flag.
#include "platform/i2c.h"

#include "platform/hw.h"

namespace {

constexpr std::uint32_t I2C_O_MSA = 0x000;
constexpr std::uint32_t I2C_O_MCS = 0x004;
constexpr std::uint32_t I2C_O_MDR = 0x008;
constexpr std::uint32_t I2C_O_MTPR = 0x00C;
constexpr std::uint32_t I2C_O_MRIS = 0x014;
constexpr std::uint32_t I2C_O_MMIS = 0x018;
constexpr std::uint32_t I2C_O_MCR = 0x020;

constexpr std::uint32_t I2C_MCR_MFE = 0x00000010;
constexpr std::uint32_t I2C_MRIS_RIS = 0x00000001;
constexpr std::uint32_t I2C_MMIS_MIS = 0x00000001;
constexpr std::uint32_t I2C_MTPR_MAX = 0xFF;

constexpr std::uint32_t SCL_STANDARD_HZ = 100000;
constexpr std::uint32_t SCL_FAST_HZ = 400000;
// One SCL period is 20 x (TPR + 1) system clocks (6 low + 4 high, twice).
constexpr std::uint32_t CLOCKS_PER_SCL_UNIT = 20;

}  // namespace

void I2CMasterInitExpClk(std::uint32_t ulBase, std::uint32_t ulI2CClk, tBoolean bFast) {
  // Only an explicit 1 asks for 400 kHz; any other value keeps 100 kHz, which every
  // slave supports.
  std::uint32_t ulScl = bFast == 1 ? SCL_FAST_HZ : SCL_STANDARD_HZ;
  std::uint32_t ulStep = CLOCKS_PER_SCL_UNIT * ulScl;
  // TPR = ceiling(clock / (20 x SCL)) - 1: the bus never runs faster than asked.
  std::uint32_t ulTPR = ulI2CClk / ulStep + (ulI2CClk % ulStep != 0 ? 1 : 0);
  ulTPR = ulTPR == 0 ? 0 : ulTPR - 1;
  if (ulTPR > I2C_MTPR_MAX) ulTPR = I2C_MTPR_MAX;  // as slow as the master goes

  HWREG(ulBase + I2C_O_MCR) |= I2C_MCR_MFE;
  HWREG(ulBase + I2C_O_MTPR) = ulTPR;
}

void I2CMasterSlaveAddrSet(std::uint32_t ulBase, std::uint8_t ucSlaveAddr, tBoolean bReceive) {
  HWREG(ulBase + I2C_O_MSA) = (static_cast<std::uint32_t>(ucSlaveAddr & 0x7F) << 1) | (bReceive != 0 ? 1u : 0u);
}

void I2CMasterDataPut(std::uint32_t ulBase, std::uint8_t ucData) { HWREG(ulBase + I2C_O_MDR) = ucData; }

void I2CMasterControl(std::uint32_t ulBase, std::uint32_t ulCmd) { HWREG(ulBase + I2C_O_MCS) = ulCmd; }

tBoolean I2CMasterIntStatus(std::uint32_t ulBase, tBoolean bMasked) {
  if (bMasked != 0) return (HWREG(ulBase + I2C_O_MMIS) & I2C_MMIS_MIS) != 0 ? 1 : 0;
  return (HWREG(ulBase + I2C_O_MRIS) & I2C_MRIS_RIS) != 0 ? 1 : 0;
}
