// Sensor readout on every Timer 0A time-out: one start pulse on PC6, 129 clock pulses on PC7
// and 128 conversions on sequencer 3, pixel k converted after the falling edge of pulse k+1.
#include "app/camera.h"
#include "app/lm3s811.h"

namespace {

// A clock pulse's rising edge. The sensor needs the clock high for at least 50 ns; a store
// that follows a store to the same pin on the next cycles leaves it high for 40 ns at 50 MHz.
// Reading the pin back cannot complete before the store has reached it, and holds off the
// falling edge for the read's own cycles.
inline void ClockHigh(void) {
  GPIO_PORTC7 = 0x80;
  [[maybe_unused]] std::uint32_t ulPin = GPIO_PORTC7;
}

}  // namespace

extern "C" void Timer0A_Handler(void) {
  // The loop counter is volatile so that the start-pulse set-up delay really takes place.
  VolatileLocal<std::int32_t> i;

  TIMER0_ICR_R = TIMER_ICR_TATOCINT;
  GPIO_PORTC6 = 0;
  GPIO_PORTC7 = 0;
  GPIO_PORTC6 = 0x40;
  i = 0;
  while (i < 10) {
    i = i + 1;
  }
  ClockHigh();
  GPIO_PORTC7 = 0;
  GPIO_PORTC6 = 0;
  ADCbuffer[0] = ADC_InSeq3();
  i = 1;
  while (i < PIXELS) {
    ClockHigh();
    GPIO_PORTC7 = 0;
    ADCbuffer[i] = ADC_InSeq3();
    i = i + 1;
  }
  ClockHigh();
  GPIO_PORTC7 = 0;
  if (Ready < 1) {
    Ready = static_cast<std::int16_t>(Ready + 1);
  }
}
