// System control block (0x400FE000): device identification and capabilities, the clock tree
// (RCC, PLL lock), run-mode clock gating and the system-control interrupt status.
//
// The system clock derived from RCC drives every timing in the simulation (the scheduler's
// cycle). Model assumptions, where the data sheet facts are unconfirmed:
//   - RCGC0..2 reset to 0: every peripheral starts unclocked (the strictest reading).
//   - The PLL locks 500 us after it is powered (PWRDN and OEN both 0); PLLLRIS then sets.
//   - Running from the PLL (BYPASS 0) before it has locked, or while it is powered down,
//     is a hardware-rule violation; the clock then follows the oscillator source.
//   - The internal oscillator runs at 15 MHz.
#pragma once

#include <cstdint>

#include "sim/core.h"

namespace sim {

class SysCtl : public Device {
 public:
  enum class Panel { kOsram, kRit };

  SysCtl(Scheduler &sched, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  bool clocked(int reg, std::uint32_t mask) const { return (rcgc_[reg] & mask) == mask; }
  std::uint32_t rcgc(int reg) const { return rcgc_[reg]; }
  std::uint32_t rcc() const { return rcc_; }
  std::uint32_t system_clock_hz() const;
  bool pll_locked() const { return pll_locked_; }

  // Board option: DID1 bit 12 tells the firmware which OLED panel is fitted.
  void set_panel(Panel p) { panel_ = p; }
  Panel panel() const { return panel_; }
  // ADC conversion time for the RCGC0 MAXADCSPD field (125/250/500 ksps).
  Time adc_sample_time() const;

  static constexpr std::uint32_t kDid1Osram = 0x0032000E;
  static constexpr std::uint32_t kDid1Rit = kDid1Osram | (1u << 12);

 private:
  void rcc_written(std::uint32_t old_rcc);
  void update_clock();

  Scheduler &sched_;
  Violations &violations_;
  Event pll_lock_;
  Panel panel_ = Panel::kOsram;
  std::uint32_t rcc_ = 0;
  std::uint32_t ris_ = 0, imc_ = 0;
  std::uint32_t rcgc_[3] = {};
  std::uint32_t scgc_[3] = {}, dcgc_[3] = {};
  std::uint32_t pborctl_ = 0, ldopctl_ = 0, resc_ = 0;
  bool pll_locked_ = false;
};

}  // namespace sim
