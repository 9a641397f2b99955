// System control block (0x400FE000): device identification and capabilities, the clock tree
// (RCC, PLL lock), run-mode clock gating and the system-control interrupt status.
//
// The system clock derived from RCC drives every timing in the simulation (the scheduler's
// cycle). Model assumptions, where the data sheet facts are unconfirmed:
//   - RCGC0..2 reset to 0: every peripheral starts unclocked (the strictest reading). Only
//     the gating bits of peripherals the chip has can be set (RCGC0: WDT, MAXADCSPD, ADC,
//     PWM; RCGC1 and RCGC2: the bits present in DC2 and DC4); the others read 0. The same
//     holds for SCGC and DCGC, which are stored but have no effect (no sleep modes).
//   - The PLL locks 500 us after it is powered (PWRDN and OEN both 0) or after a new XTAL
//     value is written while it runs; PLLLRIS (RIS bit 6) then sets and stays set until 1
//     is written to MISC bit 6. set_pll_lock_time(0) makes it lock on the very RCC write
//     that powers it, as QEMU does: with that timing a lock flag cleared after that write is
//     lost, which is how the tests check the order of the firmware's clock set-up.
//   - Running from the PLL (BYPASS 0) before it has locked, or while it is powered down,
//     is a hardware-rule violation; the clock then follows the oscillator source. So is a
//     clock source that RCC disables (MOSCDIS / IOSCDIS) while it is selected.
//   - OSCSRC 3 (reserved) is treated as the internal oscillator, which runs at 15 MHz.
//   - MAXADCSPD 3 (reserved, above DC1's 500 ksps) is reported when written.
//   - DID0 reads 0 (class Sandstorm, revision A0, as QEMU); DID1 is QEMU's value, with
//     bit 12 set on a board with the RIT panel (set_panel).
//   - RIS & IMC drives the system-control interrupt, IRQ 28 (when an NVIC is attached).
//   - The software-reset registers SRCR0..2 read 0 and ignore writes (not modelled).
#pragma once

#include <cstdint>

#include "sim/kernel/bus.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class SysCtl : public Device {
 public:
  enum class Panel { kOsram, kRit };

  static constexpr int kIrq = 28;
  static constexpr Time kDefaultPllLockTime = 500 * kMicrosecond;

  SysCtl(Scheduler &sched, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  void attach_nvic(Nvic *nvic) { nvic_ = nvic; }

  bool clocked(int reg, std::uint32_t mask) const { return (rcgc_[reg] & mask) == mask; }
  std::uint32_t rcgc(int reg) const { return rcgc_[reg]; }
  // The bus whose clock gates RCGC0..2 are: it checks them, told of every change.
  void attach_bus(Bus *bus) {
    bus_ = bus;
    bus_->set_gates(rcgc_);
  }
  std::uint32_t rcc() const { return rcc_; }
  std::uint32_t ris() const { return ris_; }
  std::uint32_t system_clock_hz() const;
  bool pll_locked() const { return pll_locked_; }

  // Board option: DID1 bit 12 tells the firmware which OLED panel is fitted.
  void set_panel(Panel p) { panel_ = p; }
  Panel panel() const { return panel_; }
  // ADC conversion time for the RCGC0 MAXADCSPD field (125/250/500 ksps).
  Time adc_sample_time() const {
    switch ((rcgc_[0] >> 8) & 3u) {
      case 0: return 8 * kMicrosecond;   // 125 ksps
      case 1: return 4 * kMicrosecond;   // 250 ksps
      default: return 2 * kMicrosecond;  // 500 ksps (3 is reserved; treated as the maximum)
    }
  }
  // Time from PLL power-up to lock (kept across resets).
  void set_pll_lock_time(Time t) { pll_lock_time_ = t; }

  static constexpr std::uint32_t kDid1Osram = 0x0032000E;
  static constexpr std::uint32_t kDid1Rit = kDid1Osram | (1u << 12);
  static constexpr std::uint32_t kDc0 = 0x001F001F;
  static constexpr std::uint32_t kDc1 = 0x001132BF;
  static constexpr std::uint32_t kDc2 = 0x01071013;
  static constexpr std::uint32_t kDc3 = 0x3F0F01FF;
  static constexpr std::uint32_t kDc4 = 0x0000001F;

  // The state a board snapshot keeps (sim/kernel/snapshot.h); the PLL's event is the scheduler's.
  Saved save_state() {
    return save_fields(pll_lock_time_, panel_, rcc_, ris_, imc_, rcgc_, scgc_, dcgc_, pborctl_, ldopctl_, resc_,
                       pll_locked_);
  }

 private:
  void rcc_written(std::uint32_t old_rcc);
  void locked();
  void update_clock();
  void update_line();

  Scheduler &sched_;
  Violations &violations_;
  Nvic *nvic_ = nullptr;
  Event pll_lock_;
  Time pll_lock_time_ = kDefaultPllLockTime;
  Panel panel_ = Panel::kOsram;
  std::uint32_t rcc_ = 0;
  std::uint32_t ris_ = 0, imc_ = 0;
  std::uint32_t rcgc_[3] = {};
  Bus *bus_ = nullptr;
  std::uint32_t scgc_[3] = {}, dcgc_[3] = {};
  std::uint32_t pborctl_ = 0, ldopctl_ = 0, resc_ = 0;
  bool pll_locked_ = false;
};

}  // namespace sim
