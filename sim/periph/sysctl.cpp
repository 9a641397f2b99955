/*
 * Turns register writes into the clock rate that paces the whole simulation, and keeps the gating
 * masks the bus consults. A write to RCC is stored first and then compared with its old value,
 * which may drop the PLL lock, start a new one or report a bad clock choice; the scheduler's cycle
 * is then recomputed from the stored state. The lock arrives later as an event, or within the
 * write itself when the lock time is 0, and it too recomputes the cycle and the interrupt line.
 */
#include "sim/periph/sysctl.h"

#include <cstdio>

namespace sim {

namespace {
// By the fields decoded below, this leaves the PLL powered down and bypassed, selects the main
// oscillator with XTAL 11 (6 MHz) and keeps USESYSDIV clear, so the chip starts at an undivided 6
// MHz.
constexpr std::uint32_t kRccReset = 0x078E3AC0;
constexpr std::uint32_t kRccWritable = 0x0FDE3FFFu;  // reserved bits 31:28, 21, 16:14 read 0
constexpr std::uint32_t kRccMoscDis = 1u << 0;
constexpr std::uint32_t kRccIoscDis = 1u << 1;
constexpr std::uint32_t kRccBypass = 1u << 11;
constexpr std::uint32_t kRccOen = 1u << 12;
constexpr std::uint32_t kRccPwrdn = 1u << 13;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;
constexpr std::uint32_t kRccXtalMask = 0xFu << 6;
constexpr std::uint32_t kPllLris = 1u << 6;
constexpr std::uint32_t kPllHz = 200000000;
constexpr std::uint32_t kInternalOscHz = 15000000;

// Gating bits that exist, per RCGC register.
constexpr std::uint32_t kRcgcMask[3] = {0x00110308u, SysCtl::kDc2, SysCtl::kDc4};

// Crystal frequencies by RCC.XTAL.
constexpr std::uint32_t kXtalHz[16] = {1000000, 1843200, 2000000, 2457600, 3579545, 3686400, 4000000, 4096000,
                                       4915200, 5000000, 5120000, 6000000, 6144000, 7372800, 8000000, 8192000};
// Indexed by RCC.XTAL like kXtalHz, but used just for register reads: the modelled PLL gives
// kPllHz whatever the entry.
constexpr std::uint32_t kPllCfg[16] = {0x31C0, 0x1AE0, 0x18C0, 0xD573, 0x37A6, 0x1AE2, 0x0C40, 0x98BC,
                                       0x935B, 0x09C0, 0x4DEE, 0x0C41, 0x75DB, 0x1AE6, 0x0600, 0x585B};
}  // namespace

SysCtl::SysCtl(Scheduler &sched, Violations &violations)
    : Device("SYSCTL"), sched_(sched), violations_(violations), pll_lock_(sched, "PLL lock", [this] { locked(); }) {
  // The reset runs before a bus or NVIC can be attached, hence the null checks on its path. It
  // also gives the scheduler its first cycle.
  SysCtl::reset();
}

// The fault-status register resc_, the panel choice and the PLL lock time keep their values across
// a reset.
void SysCtl::reset() {
  rcc_ = kRccReset;
  ris_ = imc_ = 0;
  for (int i = 0; i < 3; ++i) rcgc_[i] = scgc_[i] = dcgc_[i] = 0;
  // The bus holds a pointer to rcgc_, so it is told after the masks have been cleared.
  if (bus_ != nullptr) bus_->refresh_gates();
  pborctl_ = 0x7FFD;
  ldopctl_ = 0;
  pll_locked_ = false;
  // A lock still pending from before the reset would otherwise set PLLLRIS and mark a powered-down
  // PLL as locked.
  pll_lock_.disarm();
  update_clock();
  update_line();
}

// The clock is recomputed because firmware may have cleared BYPASS before the lock, in which case
// the switch to the PLL happens here.
void SysCtl::locked() {
  pll_locked_ = true;
  ris_ |= kPllLris;
  update_clock();
  update_line();
}

void SysCtl::update_line() {
  if (nvic_ != nullptr) nvic_->set_line(kIrq, (ris_ & imc_) != 0);
}

// With SYSDIV 3 the divisor is 4: a locked PLL gives 200 MHz / 4 = 50 MHz. Before the lock, a 6
// MHz crystal gives 1.5 MHz with USESYSDIV set and 6 MHz with it clear.
std::uint32_t SysCtl::system_clock_hz() const {
  std::uint32_t sysdiv = ((rcc_ >> 23) & 0xFu) + 1;
  std::uint32_t osc = 0;
  switch ((rcc_ >> 4) & 3u) {
    case 0: osc = kXtalHz[(rcc_ >> 6) & 0xFu]; break;
    case 2: osc = kInternalOscHz / 4; break;
    default: osc = kInternalOscHz; break;  // 1, and the reserved 3
  }
  bool from_pll = (rcc_ & kRccBypass) == 0 && pll_locked_ && (rcc_ & (kRccPwrdn | kRccOen)) == 0;
  if (from_pll) return kPllHz / sysdiv;
  return (rcc_ & kRccUseSysDiv) != 0 ? osc / sysdiv : osc;
}

void SysCtl::update_clock() {
  std::uint32_t hz = system_clock_hz();
  // Adding hz / 2 rounds the period to the nearest time unit. The divisor cannot be 0: the lowest
  // rate is 1 MHz / 16 = 62500 Hz.
  sched_.set_cycle((kSecond + hz / 2) / hz);
}

// Expects rcc_ to hold the new value already. A write that leaves the PLL running with the same
// XTAL, such as one that just clears BYPASS, neither restarts a pending lock nor loses a finished
// one.
void SysCtl::rcc_written(std::uint32_t old_rcc) {
  bool was_running = (old_rcc & (kRccPwrdn | kRccOen)) == 0;
  bool running = (rcc_ & (kRccPwrdn | kRccOen)) == 0;
  if (!running) {
    pll_locked_ = false;
    pll_lock_.disarm();
  } else if (!was_running || ((old_rcc ^ rcc_) & kRccXtalMask) != 0) {
    pll_locked_ = false;  // powered up, or a new crystal value: relock
    if (pll_lock_time_ == 0) {
      pll_lock_.disarm();
      // Locking here, ahead of the check below, means a single write that powers the PLL and
      // clears BYPASS is not reported when the lock time is 0.
      locked();
    } else {
      pll_lock_.arm_in(pll_lock_time_);
    }
  }
  char buf[120];
  if ((rcc_ & kRccBypass) == 0 && (!running || !pll_locked_)) {
    std::snprintf(buf, sizeof buf, "system clock switched to the PLL while it is %s (RCC 0x%08X)",
                  running ? "not locked" : "powered down", rcc_);
    violations_.report(sched_.now(), name(), buf);
  }
  std::uint32_t src = (rcc_ >> 4) & 3u;
  bool osc_off = (src == 0 && (rcc_ & kRccMoscDis) != 0) || (src != 0 && (rcc_ & kRccIoscDis) != 0);
  // With BYPASS clear and the PLL down, the write has already been reported above, so the
  // oscillator is not reported as well.
  bool osc_needed = (rcc_ & kRccBypass) != 0 || running;
  if (osc_off && osc_needed) {
    std::snprintf(buf, sizeof buf, "the selected oscillator is disabled (RCC 0x%08X)", rcc_);
    violations_.report(sched_.now(), name(), buf);
  }
  update_clock();
}

std::uint32_t SysCtl::read(std::uint32_t off) {
  switch (off) {
    case 0x000: return 0;  // DID0
    case 0x004: return panel_ == Panel::kRit ? kDid1Rit : kDid1Osram;
    case 0x008: return kDc0;  // 64 KB flash, 8 KB SRAM
    case 0x010: return kDc1;
    case 0x014: return kDc2;  // UART0/1, SSI, I2C0, Timer0..2, COMP0
    case 0x018: return kDc3;
    case 0x01C: return kDc4;  // GPIO A..E
    case 0x030: return pborctl_;
    case 0x034: return ldopctl_;
    case 0x050: return ris_;
    case 0x054: return imc_;
    case 0x058: return ris_ & imc_;
    case 0x05C: return resc_;
    case 0x060: return rcc_;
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
    case 0x054:
      imc_ = v & 0x7Fu;
      update_line();
      break;
    case 0x058:  // write 1 to clear
      // The same offset reads as the masked status, but a write clears raw bits whether or not
      // they are enabled in IMC.
      ris_ &= ~v;
      update_line();
      break;
    case 0x05C: resc_ = v & 0x3Fu; break;
    case 0x060: {
      std::uint32_t old = rcc_;
      rcc_ = v & kRccWritable;
      rcc_written(old);
      break;
    }
    case 0x100: case 0x104: case 0x108: {
      std::size_t r = (off - 0x100) / 4;
      rcgc_[r] = v & kRcgcMask[r];
      if (bus_ != nullptr) bus_->refresh_gates();
      // Tests the written value, and the reserved 3 is still stored; adc_sample_time() then treats
      // it as the fastest rate.
      if (r == 0 && ((v >> 8) & 3u) == 3u) {
        violations_.report(sched_.now(), name(), "RCGC0.MAXADCSPD set to the reserved value 3 (above DC1's 500 ksps)");
      }
      break;
    }
    case 0x110: case 0x114: case 0x118: scgc_[(off - 0x110) / 4] = v & kRcgcMask[(off - 0x110) / 4]; break;
    case 0x120: case 0x124: case 0x128: dcgc_[(off - 0x120) / 4] = v & kRcgcMask[(off - 0x120) / 4]; break;
    default: break;
  }
}

}  // namespace sim
