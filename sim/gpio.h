// A GPIO port (PL061 with the Stellaris pad registers): masked data addresses, direction,
// pad configuration, edge/level interrupt detection, and the level of every pin.
//
// A pin's level: driven by the port when it is a digital output (DEN, DIR set, AFSEL clear);
// otherwise whatever the board drives onto it (set_input), or the pad's weak pull-up or
// pull-down, or low when nothing drives it. Reads of the data register see the level of
// digitally enabled pins only (a pin with DEN clear reads 0), and interrupt detection works
// on that same digital input, so an edge on a pin that is not digitally enabled is not seen.
// Model choice: DEN resets to 0 (the LM3S811's own reset value is unconfirmed).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core.h"
#include "sim/nvic.h"

namespace sim {

class GpioPort : public Device {
 public:
  // A pin changed level: (pin 0..7, new level).
  using Listener = std::function<void(int, bool)>;

  GpioPort(char letter, int irq, Scheduler &sched, Nvic &nvic);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  // Board side.
  bool level(int pin) const { return (levels_ >> pin) & 1u; }
  std::uint8_t levels() const { return levels_; }
  // Drive a pin from outside (the board's circuit); release to let it float.
  void set_input(int pin, bool level);
  void release_input(int pin);
  void add_listener(Listener l) { listeners_.push_back(std::move(l)); }

  // Register views for tests.
  std::uint8_t data() const { return data_; }
  std::uint8_t dir() const { return dir_; }
  std::uint8_t den() const { return den_; }
  std::uint8_t afsel() const { return afsel_; }
  std::uint8_t odr() const { return odr_; }
  std::uint8_t pur() const { return pur_; }
  std::uint8_t pdr() const { return pdr_; }
  std::uint8_t dr2r() const { return dr2r_; }
  std::uint8_t dr4r() const { return dr4r_; }
  std::uint8_t dr8r() const { return dr8r_; }
  std::uint8_t is() const { return is_; }
  std::uint8_t ibe() const { return ibe_; }
  std::uint8_t iev() const { return iev_; }
  std::uint8_t im() const { return im_; }
  std::uint8_t ris() const { return ris_; }
  char letter() const { return letter_; }

 private:
  void update();  // recompute pin levels, detect edges, drive the interrupt line
  std::uint8_t digital_input() const { return levels_ & den_; }

  char letter_;
  int irq_;
  Scheduler &sched_;
  Nvic &nvic_;
  std::vector<Listener> listeners_;

  std::uint8_t data_ = 0, dir_ = 0, is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0, ris_ = 0, afsel_ = 0;
  std::uint8_t dr2r_ = 0xFF, dr4r_ = 0, dr8r_ = 0, odr_ = 0, pur_ = 0, pdr_ = 0, slr_ = 0, den_ = 0;
  std::uint8_t ext_driven_ = 0, ext_level_ = 0;  // the board's drive (kept across chip resets)
  std::uint8_t levels_ = 0;
  std::uint8_t last_input_ = 0;
};

}  // namespace sim
