// The exposure potentiometer: a reading of 0..1023 on an ADC channel (ADC0 on this board).
#pragma once

#include <cstdint>
#include "sim/kernel/snapshot.h"

namespace sim {

class Knob {
 public:
  void set(std::uint16_t reading) { reading_ = reading > 1023 ? 1023 : reading; }
  std::uint16_t reading() const { return reading_; }

  Saved save_state() { return save_fields(reading_); }  // sim/kernel/snapshot.h

 private:
  std::uint16_t reading_ = 0;
};

}  // namespace sim
