// Exposure control: the button interrupt on PC4 (falling edge, priority 3). Every press reads
// the exposure knob, sets the interval between sensor readouts (the exposure time) to 1 ms ..
// 100 ms, writes the knob position in percent into the exposure text, and keeps the panel
// awake for another 3000 display ticks, switching it on first if it was asleep.
//
// There is no debouncing: a bouncing contact runs the handler several times in a row, each run
// recomputing everything from a fresh reading, so the last one decides.
#include "app/camera.h"
#include "app/lm3s811.h"
#include "drivers/display96x16x1.h"

namespace {

constexpr std::uint32_t kButtonPin = 0x10;     // PC4
constexpr std::uint32_t kFullScale = 1023;     // largest 10-bit knob reading
constexpr std::uint32_t kCyclesPer10us = 500;  // system clocks per 10 us at 50 MHz
constexpr std::uint32_t kMaxCount = 65535;
constexpr std::uint16_t kAwakeTicks = 3000;    // 5 minutes of display ticks

// The knob reading as the readout period in units of 10 us: 100 .. 10000 (1 ms .. 100 ms).
constexpr std::uint32_t DesiredPeriod(std::uint32_t reading) {
  std::uint32_t desiredPd = reading * 10000 / kFullScale;
  return desiredPd * 9900 / 10000 + 100;
}
// The smallest prescale divider that keeps the reload count for that period below 65535.
constexpr std::uint32_t Divider(std::uint32_t desiredPd) { return desiredPd * kCyclesPer10us / kMaxCount + 1; }
constexpr std::uint32_t Clocks(std::uint32_t desiredPd) {
  return desiredPd * kCyclesPer10us / Divider(desiredPd);
}

// Over every possible reading: prescale - 1 fits 8 bits, interval load - 1 fits 16 bits, and
// the period set is the wanted one, shortened by less than one divider's worth of cycles.
constexpr bool EveryReadingFitsTimer0A() {
  for (std::uint32_t reading = 0; reading <= kFullScale; ++reading) {
    std::uint32_t pd = DesiredPeriod(reading);
    std::uint32_t wanted = pd * kCyclesPer10us;
    std::uint32_t set = Divider(pd) * Clocks(pd);
    if (pd < 100 || pd > 10000 || Divider(pd) < 1 || Divider(pd) > 77 || Clocks(pd) >= kMaxCount ||
        set > wanted || wanted - set >= Divider(pd)) {
      return false;
    }
  }
  return true;
}
static_assert(EveryReadingFitsTimer0A());
static_assert(DesiredPeriod(0) == 100 && Divider(100) == 1 && Clocks(100) == 50000);
static_assert(DesiredPeriod(1023) == 10000 && Divider(10000) == 77 && Clocks(10000) == 64935);
static_assert(1022 * 100 / kFullScale == 99 && 1023 * 100 / kFullScale == 100);

}  // namespace

extern "C" void GPIOPortC_Handler(void) {
  std::uint32_t exposureValue;
  std::uint32_t desiredPd;
  std::uint32_t newDivider;
  std::uint32_t newClocks;

  GPIO_PORTC_ICR_R = kButtonPin;
  exposureValue = ADC_InSeq2();
  desiredPd = DesiredPeriod(exposureValue);
  newDivider = Divider(desiredPd);
  newClocks = Clocks(desiredPd);
  // Prescale first, then interval load; the timer keeps running and restarts its count from
  // the new values (a readout may fall between the two writes).
  TIMER0_TAPR_R = newDivider - 1;
  TIMER0_TAILR_R = newClocks - 1;
  Ready = 0;

  // The knob position in percent, right-aligned in three characters, blanks for leading zeros.
  exposureValue = exposureValue * 100 / kFullScale;
  if (exposureValue / 100 != 0) {
    ExposureString[0] = static_cast<unsigned char>('0' + exposureValue / 100);
    ExposureString[1] = static_cast<unsigned char>('0' + (exposureValue / 10) % 10);
  } else {
    ExposureString[0] = ' ';
    std::uint32_t tens = (exposureValue / 10) % 10;
    ExposureString[1] = tens != 0 ? static_cast<unsigned char>('0' + tens) : ' ';
  }
  ExposureString[2] = static_cast<unsigned char>('0' + exposureValue % 10);

  if (SleepWait == 0) {
    Display96x16x1DisplayOn();  // asleep: initialise and switch on again, without a clear
  }
  SleepWait = kAwakeTicks;
}
