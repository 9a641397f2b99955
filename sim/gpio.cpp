/*
 * Works out a port's pin levels and interrupt state from its registers and the board's drive.
 * Register writes, board inputs and reset change the stored bits and then call update(), which
 * derives the levels, then the raw interrupt status, then the interrupt line, and last tells the
 * listeners. Code that changes a pin's configuration must end in update() too, or levels_ and ris_
 * go stale.
 */
#include "sim/gpio.h"

namespace sim {

GpioPort::GpioPort(char letter, int irq, Scheduler &sched, Nvic &nvic)
    : Device(std::string("GPIO port ") + letter), letter_(letter), irq_(irq), sched_(sched), nvic_(nvic) {
  reset();
}

void GpioPort::reset() {
  data_ = dir_ = is_ = ibe_ = iev_ = im_ = ris_ = afsel_ = 0;
  dr2r_ = 0xFF;
  dr4r_ = dr8r_ = odr_ = pur_ = pdr_ = slr_ = den_ = 0;
  // Cleared together with den_, so update() compares 0 with 0. A bit left high here would look
  // like a falling edge, which the zeroed is_, ibe_ and iev_ select, and would latch in ris_.
  last_input_ = 0;
  update();
}

void GpioPort::set_input(int pin, bool level) {
  ext_driven_ |= static_cast<std::uint8_t>(1u << pin);
  if (level) ext_level_ |= static_cast<std::uint8_t>(1u << pin);
  else ext_level_ &= static_cast<std::uint8_t>(~(1u << pin));
  update();
}

void GpioPort::release_input(int pin) {
  // The old bit stays in ext_level_ but no longer counts, as update() masks it with ext_driven_.
  ext_driven_ &= static_cast<std::uint8_t>(~(1u << pin));
  update();
}

void GpioPort::update() {
  std::uint8_t out = static_cast<std::uint8_t>(dir_ & den_ & ~afsel_);
  // The three terms cover separate pins: outputs, driven pins and floating ones. A pull-down needs
  // no term, as a floating pin is 0 without one. With pur_ 0x08, input pin 3 is 1 while floating
  // and 0 after set_input(3, false).
  std::uint8_t lv = static_cast<std::uint8_t>((data_ & out) | (ext_level_ & ext_driven_ & ~out) |
                                              (pur_ & ~ext_driven_ & ~out));
  std::uint8_t changed = static_cast<std::uint8_t>(lv ^ levels_);
  // Must be stored before digital_input() is called, which reads levels_.
  levels_ = lv;

  // Interrupt detection on the digital input.
  std::uint8_t in = digital_input();
  std::uint8_t rising = static_cast<std::uint8_t>(in & ~last_input_);
  std::uint8_t falling = static_cast<std::uint8_t>(~in & last_input_);
  last_input_ = in;
  std::uint8_t edge = static_cast<std::uint8_t>(~is_);
  std::uint8_t both = static_cast<std::uint8_t>(edge & ibe_);
  std::uint8_t single = static_cast<std::uint8_t>(edge & ~ibe_);
  ris_ |= static_cast<std::uint8_t>((both & (rising | falling)) | (single & iev_ & rising) | (single & ~iev_ & falling));
  // Level-sensitive pins follow the level.
  std::uint8_t level_hit = static_cast<std::uint8_t>(is_ & ((iev_ & in) | (~iev_ & ~in)));
  // Replaces the level-sensitive bits instead of adding to them, so they drop with the level; edge
  // bits stay latched until a write to 0x41C.
  ris_ = static_cast<std::uint8_t>((ris_ & ~is_) | level_hit);
  nvic_.set_line(irq_, (ris_ & im_) != 0);

  if (changed != 0) {
    for (int pin = 0; pin < 8; ++pin) {
      if ((changed >> pin) & 1u) {
        for (auto &l : listeners_) l(pin, (lv >> pin) & 1u);
      }
    }
  }
}

std::uint32_t GpioPort::read(std::uint32_t off) {
  if (off < 0x400) {
    // Address bits 9:2 select the pins: offset 0x00C gives mask 0x03, offset 0x3FC all eight.
    std::uint8_t mask = static_cast<std::uint8_t>(off >> 2);
    std::uint8_t out = static_cast<std::uint8_t>(dir_ & den_ & ~afsel_);
    // Output pins read back what is driven; inputs read the digital input.
    std::uint8_t v = static_cast<std::uint8_t>((data_ & out) | (digital_input() & ~out));
    return v & mask;
  }
  switch (off) {
    case 0x400: return dir_;
    case 0x404: return is_;
    case 0x408: return ibe_;
    case 0x40C: return iev_;
    case 0x410: return im_;
    case 0x414: return ris_;
    case 0x418: return ris_ & im_;
    case 0x420: return afsel_;
    case 0x500: return dr2r_;
    case 0x504: return dr4r_;
    case 0x508: return dr8r_;
    case 0x50C: return odr_;
    case 0x510: return pur_;
    case 0x514: return pdr_;
    case 0x518: return slr_;
    case 0x51C: return den_;
    case 0xFE0: return 0x61;  // PeriphID0..3, PCellID0..3 (PL061)
    case 0xFE4: return 0x00;
    case 0xFE8: return 0x18;
    case 0xFEC: return 0x01;
    case 0xFF0: return 0x0D;
    case 0xFF4: return 0xF0;
    case 0xFF8: return 0x05;
    case 0xFFC: return 0xB1;
    default: return 0;
  }
}

void GpioPort::write(std::uint32_t off, std::uint32_t value) {
  auto v = static_cast<std::uint8_t>(value);
  if (off < 0x400) {
    std::uint8_t mask = static_cast<std::uint8_t>((off >> 2) & dir_);  // only masked output pins
    data_ = static_cast<std::uint8_t>((data_ & ~mask) | (v & mask));
    update();
    return;
  }
  switch (off) {
    case 0x400: dir_ = v; break;
    case 0x404: is_ = v; break;
    case 0x408: ibe_ = v; break;
    case 0x40C: iev_ = v; break;
    case 0x410: im_ = v; break;
    case 0x41C: ris_ = static_cast<std::uint8_t>(ris_ & ~(v & ~is_)); break;  // edges only
    case 0x420: afsel_ = v; break;
    // Selecting one drive strength deselects the other two.
    case 0x500: dr2r_ = v; dr4r_ &= static_cast<std::uint8_t>(~v); dr8r_ &= static_cast<std::uint8_t>(~v); break;
    // After reset, writing 0x0F here leaves dr4r_ at 0x0F and dr2r_ at 0xF0.
    case 0x504: dr4r_ = v; dr2r_ &= static_cast<std::uint8_t>(~v); dr8r_ &= static_cast<std::uint8_t>(~v); break;
    case 0x508: dr8r_ = v; dr2r_ &= static_cast<std::uint8_t>(~v); dr4r_ &= static_cast<std::uint8_t>(~v); break;
    case 0x50C: odr_ = v; break;
    // Pull-up and pull-down exclude each other.
    case 0x510: pur_ = v; pdr_ &= static_cast<std::uint8_t>(~v); break;
    case 0x514: pdr_ = v; pur_ &= static_cast<std::uint8_t>(~v); break;
    case 0x518: slr_ = v; break;
    case 0x51C: den_ = v; break;
    default: return;
  }
  // Needed for the interrupt registers as well: setting is_ on a low pin whose iev_ bit is 0
  // raises its status at once.
  update();
}

}  // namespace sim
