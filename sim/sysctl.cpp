/*
 * Models the system control registers and derives the simulated system clock from them. A write to
 * RCC goes through rcc_written(), which starts, restarts or stops the PLL lock timer, and
 * update_clock() then passes the resulting cycle length to the scheduler. When the timer expires,
 * the lock event computes the clock again, so a PLL selected too early takes over at that point
 * without another write.
 */
#include "sim/sysctl.h"

#include <cstdio>

namespace sim {

namespace {
constexpr std::uint32_t kRccReset = 0x078E3AC0;
constexpr std::uint32_t kRccBypass = 1u << 11;
constexpr std::uint32_t kRccOen = 1u << 12;
constexpr std::uint32_t kRccPwrdn = 1u << 13;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;
constexpr std::uint32_t kPllLris = 1u << 6;
constexpr Time kPllLockTime = 500 * kMicrosecond;
constexpr std::uint32_t kPllHz = 200000000;
constexpr std::uint32_t kInternalOscHz = 15000000;

// Crystal frequencies by RCC.XTAL.
constexpr std::uint32_t kXtalHz[16] = {1000000, 1843200, 2000000, 2457600, 3579545, 3686400, 4000000, 4096000,
                                       4915200, 5000000, 5120000, 6000000, 6144000, 7372800, 8000000, 8192000};
constexpr std::uint32_t kPllCfg[16] = {0x31C0, 0x1AE0, 0x18C0, 0xD573, 0x37A6, 0x1AE2, 0x0C40, 0x98BC,
                                       0x935B, 0x09C0, 0x4DEE, 0x0C41, 0x75DB, 0x1AE6, 0x0600, 0x585B};
}  // namespace

SysCtl::SysCtl(Scheduler &sched, Violations &violations)
    : Device("SYSCTL"), sched_(sched), violations_(violations), pll_lock_(sched, "PLL lock", [this] {
        // The lock flag must be set before update_clock(), because system_clock_hz() refuses the
        // PLL without it.
        pll_locked_ = true;
        ris_ |= kPllLris;
        update_clock();
      }) {
  reset();
}

void SysCtl::reset() {
  // This value sets BYPASS, PWRDN and OEN, clears USESYSDIV and selects crystal entry 11, so the
  // clock after reset is 6 MHz undivided.
  rcc_ = kRccReset;
  ris_ = imc_ = 0;
  for (int i = 0; i < 3; ++i) rcgc_[i] = scgc_[i] = dcgc_[i] = 0;
  pborctl_ = 0x7FFD;
  ldopctl_ = 0;
  pll_locked_ = false;
  pll_lock_.disarm();
  update_clock();
}

std::uint32_t SysCtl::system_clock_hz() const {
  std::uint32_t sysdiv = ((rcc_ >> 23) & 0xFu) + 1;
  std::uint32_t osc = 0;
  switch ((rcc_ >> 4) & 3u) {
    case 0: osc = kXtalHz[(rcc_ >> 6) & 0xFu]; break;
    case 1: osc = kInternalOscHz; break;
    case 2: osc = kInternalOscHz / 4; break;
    default: osc = kInternalOscHz; break;
  }
  bool from_pll = (rcc_ & kRccBypass) == 0 && pll_locked_ && (rcc_ & (kRccPwrdn | kRccOen)) == 0;
  // The PLL output is divided whether or not USESYSDIV is set: a SYSDIV field of 3 gives 200 MHz /
  // 4 = 50 MHz. The oscillator path below divides only when that bit is set.
  if (from_pll) return kPllHz / sysdiv;
  return (rcc_ & kRccUseSysDiv) != 0 ? osc / sysdiv : osc;
}

void SysCtl::update_clock() {
  std::uint32_t hz = system_clock_hz();
  // Adding half of hz rounds the cycle to the nearest time unit instead of always down.
  sched_.set_cycle((kSecond + hz / 2) / hz);
}

Time SysCtl::adc_sample_time() const {
  switch ((rcgc_[0] >> 8) & 3u) {
    case 0: return 8 * kMicrosecond;   // 125 ksps
    case 1: return 4 * kMicrosecond;   // 250 ksps
    default: return 2 * kMicrosecond;  // 500 ksps (3 is reserved; treated as the maximum)
  }
}

void SysCtl::rcc_written(std::uint32_t old_rcc) {
  bool was_running = (old_rcc & (kRccPwrdn | kRccOen)) == 0;
  bool running = (rcc_ & (kRccPwrdn | kRccOen)) == 0;
  if (!running) {
    pll_locked_ = false;
    // An armed timer would otherwise mark a stopped PLL as locked.
    pll_lock_.disarm();
  } else if (!was_running || ((old_rcc ^ rcc_) & (0xFu << 6)) != 0) {
    pll_locked_ = false;  // powered up, or a new crystal value: relock
    // Writes that leave the power bits and crystal field alone do not come here, so a lock in
    // progress keeps its original deadline.
    pll_lock_.arm_in(kPllLockTime);
  }
  // This runs after the lock state is updated, so a single write that changes the crystal and
  // clears BYPASS is reported too. The clock stays on the oscillator meanwhile.
  if ((rcc_ & kRccBypass) == 0 && (!running || !pll_locked_)) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "system clock switched to the PLL while it is %s (RCC 0x%08X)",
                  running ? "not locked" : "powered down", rcc_);
    violations_.report(sched_.now(), name(), buf);
  }
  update_clock();
}

std::uint32_t SysCtl::read(std::uint32_t off) {
  switch (off) {
    case 0x000: return 0;  // DID0
    case 0x004: return panel_ == Panel::kRit ? kDid1Rit : kDid1Osram;
    case 0x008: return 0x001F001F;  // DC0: 64 KB flash, 8 KB SRAM
    case 0x010: return 0x001132BF;  // DC1
    case 0x014: return 0x01071013;  // DC2: UART0/1, SSI, I2C0, Timer0..2, COMP0
    case 0x018: return 0x3F0F01FF;  // DC3
    case 0x01C: return 0x0000001F;  // DC4: GPIO A..E
    case 0x030: return pborctl_;
    case 0x034: return ldopctl_;
    case 0x050: return ris_;
    case 0x054: return imc_;
    case 0x058: return ris_ & imc_;
    case 0x05C: return resc_;
    case 0x060: return rcc_;
    // Indexed by the same RCC crystal field as kXtalHz, so it follows each RCC write and needs no
    // storage.
    case 0x064: return kPllCfg[(rcc_ >> 6) & 0xFu];
    case 0x100: case 0x104: case 0x108: return rcgc_[(off - 0x100) / 4];
    case 0x110: case 0x114: case 0x118: return scgc_[(off - 0x110) / 4];
    case 0x120: case 0x124: case 0x128: return dcgc_[(off - 0x120) / 4];
    default: return 0;
  }
}

void SysCtl::write(std::uint32_t off, std::uint32_t v) {
  switch (off) {
    case 0x030: pborctl_ = v; break;
    case 0x034: ldopctl_ = v; break;
    case 0x054: imc_ = v & 0x7Fu; break;
    // Clearing the PLL interrupt leaves pll_locked_ alone, so acknowledging it does not affect the
    // clock.
    case 0x058: ris_ &= ~v; break;  // write 1 to clear
    case 0x05C: resc_ = v & 0x3Fu; break;
    case 0x060: {
      std::uint32_t old = rcc_;
      rcc_ = v & 0x0FDE3FFFu;  // reserved bits read 0
      // rcc_written() compares the old value with rcc_, so the new one has to be stored first.
      rcc_written(old);
      break;
    }
    case 0x100: case 0x104: case 0x108: rcgc_[(off - 0x100) / 4] = v; break;
    case 0x110: case 0x114: case 0x118: scgc_[(off - 0x110) / 4] = v; break;
    case 0x120: case 0x124: case 0x128: dcgc_[(off - 0x120) / 4] = v; break;
    default: break;
  }
}

}  // namespace sim
