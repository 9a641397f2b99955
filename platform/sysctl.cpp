// System control operations: clock set-up and query, the calibrated delay, peripheral
// presence and clock gating.
//
// The clock configuration word uses the RCC register's own layout: SYSDIV (26:23),
// USESYSDIV (22), PWRDN (13), BYPASS (11), XTAL (9:6), OSCSRC (5:4), IOSCDIS (1) and
// MOSCDIS (0). BYPASS clear selects the PLL (200 MHz, divided by SYSDIV + 1). So 0x01C002C0
// is SYSDIV 3 + USESYSDIV, 6 MHz crystal, main oscillator, PLL: 50 MHz.
#include "platform/sysctl.h"

#include "platform/hw.h"

namespace {

constexpr std::uint32_t SYSCTL_BASE = 0x400FE000;
constexpr std::uint32_t SYSCTL_O_DC1 = 0x010;
constexpr std::uint32_t SYSCTL_O_DC2 = 0x014;
constexpr std::uint32_t SYSCTL_O_DC4 = 0x01C;
constexpr std::uint32_t SYSCTL_O_RIS = 0x050;
constexpr std::uint32_t SYSCTL_O_MISC = 0x058;
constexpr std::uint32_t SYSCTL_O_RCC = 0x060;
constexpr std::uint32_t SYSCTL_O_RCGC0 = 0x100;

constexpr std::uint32_t RCC_SYSDIV_M = 0x07800000;
constexpr std::uint32_t RCC_SYSDIV_S = 23;
constexpr std::uint32_t RCC_USESYSDIV = 0x00400000;
constexpr std::uint32_t RCC_PWRDN = 0x00002000;
constexpr std::uint32_t RCC_OEN = 0x00001000;
constexpr std::uint32_t RCC_BYPASS = 0x00000800;
constexpr std::uint32_t RCC_XTAL_M = 0x000003C0;
constexpr std::uint32_t RCC_XTAL_S = 6;
constexpr std::uint32_t RCC_OSCSRC_M = 0x00000030;
constexpr std::uint32_t RCC_OSCSRC_S = 4;
constexpr std::uint32_t RCC_IOSCDIS = 0x00000002;
constexpr std::uint32_t RCC_MOSCDIS = 0x00000001;
constexpr std::uint32_t SYSCTL_INT_PLL_LOCK = 0x00000040;  // RIS / MISC bit 6, PLLLRIS

constexpr std::uint32_t PLL_HZ = 200000000;
// Internal oscillator, nominal (the part specifies a wide tolerance).
constexpr std::uint32_t INTERNAL_OSC_HZ = 15000000;

// Crystal frequency for each RCC.XTAL value.
constexpr std::uint32_t g_pulXtals[] = {1000000, 1843200, 2000000, 2457600, 3579545, 3686400, 4000000, 4096000,
                                        4915200, 5000000, 5120000, 6000000, 6144000, 7372800, 8000000, 8192000};
static_assert(sizeof(g_pulXtals) / sizeof(g_pulXtals[0]) == (RCC_XTAL_M >> RCC_XTAL_S) + 1);
static_assert(0x01C002C0 == ((3u << RCC_SYSDIV_S) | RCC_USESYSDIV | (0xBu << RCC_XTAL_S)));

// Presence register for each identifier selector (bits 31..28): DC1, DC2, DC4.
constexpr std::uint32_t g_pulDCRegs[] = {SYSCTL_O_DC1, SYSCTL_O_DC2, SYSCTL_O_DC4};
constexpr std::uint32_t PERIPH_SEL_S = 28;
constexpr std::uint32_t PERIPH_MASK_M = 0x0FFFFFFF;

}  // namespace

void SysCtlClockSet(std::uint32_t ulConfig) {
  constexpr std::uint32_t ulSource = RCC_XTAL_M | RCC_OSCSRC_M | RCC_IOSCDIS | RCC_MOSCDIS;
  bool bUsePll = (ulConfig & RCC_BYPASS) == 0;

  // 1. Run from the raw oscillator, undivided, while the PLL is reprogrammed. A PLL in use
  //    is powered down here too, so that the power-up below always starts a fresh lock.
  std::uint32_t ulRCC = HWREG(SYSCTL_BASE + SYSCTL_O_RCC);
  ulRCC |= RCC_BYPASS;
  ulRCC &= ~RCC_USESYSDIV;
  if (bUsePll) ulRCC |= RCC_PWRDN | RCC_OEN;
  HWREG(SYSCTL_BASE + SYSCTL_O_RCC) = ulRCC;

  // 2. Crystal value and oscillator source.
  ulRCC = (ulRCC & ~ulSource) | (ulConfig & ulSource);
  HWREG(SYSCTL_BASE + SYSCTL_O_RCC) = ulRCC;

  // 3. Power the PLL up (or leave it down when it is not wanted). A lock flag left from
  //    an earlier lock is cleared first: some implementations raise the flag on the very
  //    write that clears PWRDN, so clearing it afterwards could lose the new lock.
  if (bUsePll) {
    HWREG(SYSCTL_BASE + SYSCTL_O_MISC) = SYSCTL_INT_PLL_LOCK;
    ulRCC &= ~(RCC_PWRDN | RCC_OEN);
  } else {
    ulRCC = (ulRCC & ~(RCC_PWRDN | RCC_OEN)) | (ulConfig & RCC_PWRDN);
    if ((ulConfig & RCC_PWRDN) != 0) ulRCC |= RCC_OEN;
  }
  HWREG(SYSCTL_BASE + SYSCTL_O_RCC) = ulRCC;

  // 4. System divider.
  ulRCC = (ulRCC & ~(RCC_SYSDIV_M | RCC_USESYSDIV)) | (ulConfig & (RCC_SYSDIV_M | RCC_USESYSDIV));
  HWREG(SYSCTL_BASE + SYSCTL_O_RCC) = ulRCC;

  // 5. Wait for the lock, then leave the bypass: the core now runs from the PLL.
  if (bUsePll) {
    while ((HWREG(SYSCTL_BASE + SYSCTL_O_RIS) & SYSCTL_INT_PLL_LOCK) == 0) {
    }
    ulRCC &= ~RCC_BYPASS;
    HWREG(SYSCTL_BASE + SYSCTL_O_RCC) = ulRCC;
  }
}

std::uint32_t SysCtlClockGet(void) {
  std::uint32_t ulRCC = HWREG(SYSCTL_BASE + SYSCTL_O_RCC);
  std::uint32_t ulDiv = ((ulRCC & RCC_SYSDIV_M) >> RCC_SYSDIV_S) + 1;

  if ((ulRCC & RCC_BYPASS) == 0) return PLL_HZ / ulDiv;  // the divider always applies to the PLL

  std::uint32_t ulClk;
  switch ((ulRCC & RCC_OSCSRC_M) >> RCC_OSCSRC_S) {
    case 0: ulClk = g_pulXtals[(ulRCC & RCC_XTAL_M) >> RCC_XTAL_S]; break;
    case 2: ulClk = INTERNAL_OSC_HZ / 4; break;
    default: ulClk = INTERNAL_OSC_HZ; break;  // 1: internal oscillator (3 is reserved)
  }
  if ((ulRCC & RCC_USESYSDIV) != 0) ulClk /= ulDiv;
  return ulClk;
}

#if defined(LINECAM_HOST)
extern "C" void SysCtlDelay(std::uint32_t ulCount) {
  // Three cycles per count, as the two-instruction loop on the target; in pieces so that
  // the cycle count never overflows 32 bits.
  constexpr std::uint32_t ulChunk = 0x40000000;
  while (ulCount > ulChunk) {
    hostport::spin_cycles(3 * ulChunk);
    ulCount -= ulChunk;
  }
  hostport::spin_cycles(3 * ulCount);
}
#else
// subs (1 cycle) + taken bne (2 cycles): 3 cycles per count. A count of 0 wraps and waits
// 2^32 counts; callers pass at least 1.
extern "C" __attribute__((naked, noinline)) void SysCtlDelay(std::uint32_t ulCount) {
  __asm volatile(
      "1:  subs r0, #1\n"
      "    bne 1b\n"
      "    bx lr\n");
  (void)ulCount;
}
#endif

tBoolean SysCtlPeripheralPresent(std::uint32_t ulPeripheral) {
  std::uint32_t ulSel = ulPeripheral >> PERIPH_SEL_S;
  std::uint32_t ulMask = ulPeripheral & PERIPH_MASK_M;
  if (ulSel >= sizeof(g_pulDCRegs) / sizeof(g_pulDCRegs[0]) || ulMask == 0) return 0;
  return (HWREG(SYSCTL_BASE + g_pulDCRegs[ulSel]) & ulMask) == ulMask ? 1 : 0;
}

void SysCtlPeripheralEnable(std::uint32_t ulPeripheral) {
  std::uint32_t ulSel = ulPeripheral >> PERIPH_SEL_S;
  if (ulSel > 2) return;
  std::uint32_t ulReg = SYSCTL_BASE + SYSCTL_O_RCGC0 + 4 * ulSel;
  HWREG(ulReg) |= ulPeripheral & PERIPH_MASK_M;
  // Read back: a few clocks pass before the caller's first access to the block.
  std::uint32_t ulDelay = HWREG(ulReg);
  (void)ulDelay;
}
