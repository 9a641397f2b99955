// Board set-up steps for tests of the readout, the ADC routines and the simulator core, done
// from a test entry with plain register writes (the firmware's own set-up routines are not
// needed for these tests). All of them run on the simulated processor, at thread level.
#pragma once

#include <cstdint>

#include "app/camera.h"
#include "app/lm3s811.h"
#include "platform/hw.h"
#include "sim/board/board.h"

namespace fixture {

constexpr std::uint32_t kRcc = 0x400FE060;
constexpr std::uint32_t kRis = 0x400FE050;

// 50 MHz from the 6 MHz crystal through the PLL: bypass, program, wait for lock, switch.
inline void clock_50mhz() {
  std::uint32_t rcc = HWREG(kRcc);
  rcc = (rcc | (1u << 11)) & ~(1u << 22);  // BYPASS on, USESYSDIV off
  HWREG(kRcc) = rcc;
  rcc &= ~((0xFu << 6) | (3u << 4) | (1u << 13) | (1u << 12));  // XTAL, OSCSRC, PWRDN, OEN
  rcc |= 0xBu << 6;                                             // 6 MHz crystal
  HWREG(kRcc) = rcc;
  rcc = (rcc & ~(0xFu << 23)) | (3u << 23) | (1u << 22);  // divide by 4
  HWREG(kRcc) = rcc;
  while ((HWREG(kRis) & 0x40u) == 0) {
  }
  HWREG(kRcc) = rcc & ~(1u << 11);  // run from the PLL
}

// PC5..PC7 low digital outputs; PC0..PC3 (debug port) and PC4 (button) left alone.
inline void sensor_pins() {
  SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
  GPIO_PORTC_DIR_R |= 0xE0u;
  GPIO_PORTC_DEN_R |= 0xE0u;
  GPIO_PORTC5 = 0;
  GPIO_PORTC6 = 0;
  GPIO_PORTC7 = 0;
}

// Timer 0A periodic, every divider x clocks system clocks, its IRQ 19 at `priority`: the
// firmware's own set-up routine (which ends with interrupts unmasked).
inline void readout_timer(std::uint32_t divider, std::uint32_t clocks, std::uint32_t priority = 2) {
  Timer0A_Init(divider, clocks, static_cast<std::uint16_t>(priority));
}

// Everything a readout needs except its timer: clock, pins and both sequencers.
inline void readout_ready() {
  clock_50mhz();
  sensor_pins();
  ADC_InitSWTriggerSeq3(1);
  ADC_InitSWTriggerSeq2(0);
}

// Readouts every `clocks` system clocks (prescaler 1) at 50 MHz: 50000 = 1 ms.
inline void camera_core(std::uint32_t divider, std::uint32_t clocks) {
  readout_ready();
  readout_timer(divider, clocks);
}

// Raw sensor frames that carry their own number: every pixel of frame f reads f (mod 1024)
// plus `offset` (kept within 10 bits).
inline void numbered_frames(sim::Board &b, std::uint16_t offset = 0) {
  b.sensor().set_raw([offset](int, std::uint64_t frame) {
    return static_cast<std::uint16_t>((frame + offset) & 0x3FFu);
  });
}

}  // namespace fixture
