// The exposure potentiometer: a reading of 0..1023 on an ADC channel (ADC0 on this board).
#pragma once

#include <cstdint>

namespace sim {

class Knob {
 public:
  void set(std::uint16_t reading) { reading_ = reading > 1023 ? 1023 : reading; }
  std::uint16_t reading() const { return reading_; }

 private:
  std::uint16_t reading_ = 0;
};

}  // namespace sim
