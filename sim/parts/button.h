// The user button on a GPIO pin (PC4 on this board): the board's circuit holds the pin high
// while the button is released (its pull-up resistor, fitted by default) and pulls it low while
// it is pressed, so a press is a falling edge. Without the resistor a released button leaves
// the pin to the pad's own pull-up. The button is the board's: a chip reset keeps its drive.
#pragma once

#include "sim/periph/gpio.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class Button {
 public:
  Button(GpioPort &port, int pin) : port_(port), pin_(pin) { drive(); }

  void set_pressed(bool pressed) {
    pressed_ = pressed;
    drive();
  }
  void set_pullup(bool fitted) {
    pullup_ = fitted;
    drive();
  }
  bool pressed() const { return pressed_; }

  Saved save_state() { return save_fields(pressed_, pullup_); }  // sim/kernel/snapshot.h

 private:
  void drive() {
    if (pressed_ || pullup_) port_.set_input(pin_, !pressed_);
    else port_.release_input(pin_);
  }

  GpioPort &port_;
  int pin_;
  bool pressed_ = false;
  bool pullup_ = true;
};

}  // namespace sim
