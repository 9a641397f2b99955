#include "sim/periph/gpio.h"

namespace sim {

GpioPort::GpioPort(char letter, int irq, Scheduler &sched, Nvic &nvic)
    : Device(std::string("GPIO port ") + letter), letter_(letter), irq_(irq), sched_(sched), nvic_(nvic) {
  hooks_.fill(no_hook);
  GpioPort::reset();
}

void GpioPort::reset() {
  data_ = dir_ = is_ = ibe_ = iev_ = im_ = ris_ = afsel_ = 0;
  dr2r_ = 0xFF;
  dr4r_ = dr8r_ = odr_ = pur_ = pdr_ = slr_ = den_ = 0;
  sensed_den_ = 0;  // no digital input before the reset's
  floating_reported_ = 0;
  update();
}

void GpioPort::set_input(int pin, bool level) {
  ext_driven_ |= 1u << pin;
  if (level) ext_level_ |= 1u << pin;
  else ext_level_ &= ~(1u << pin);
  update();
}

void GpioPort::release_input(int pin) {
  ext_driven_ &= ~(1u << pin);
  update();
}

void GpioPort::update() {
  outputs_ = outputs();
  push_pull_ = outputs_ & ~odr_;
  open_drain_ = outputs_ & odr_;
  // Undriven: the board's drive, else the weak pull-up, else low (pull-down or nothing).
  floating_ = (ext_level_ & ext_driven_) | (pur_ & ~ext_driven_);
  drives_ = push_pull_ | (open_drain_ & floating_);
  rise_sense_ = ~is_ & (ibe_ | iev_) & 0xFFu;
  fall_sense_ = ~is_ & (ibe_ | ~iev_) & 0xFFu;
  const std::uint32_t driven = push_pull_ | (open_drain_ & ~data_);
  const std::uint32_t lv = ((data_ & driven) | (floating_ & ~driven)) & 0xFFu;
  const std::uint32_t changed = lv ^ levels_;
  const std::uint32_t last_input = levels_ & sensed_den_;
  levels_ = lv;
  sensed_den_ = den_;
  // The read-back first: a hook or listener may read the port.
  read_ = ((data_ & outputs_) | (lv & den_ & ~outputs_)) & 0xFFu;
  detect(digital_input() ^ last_input);
  for (std::uint32_t rest = changed; rest != 0; rest &= rest - 1) notify(__builtin_ctz(rest), sched_.now());
  const std::uint32_t floating_armed = im_ & den_ & ~outputs_ & ~afsel_ & ~ext_driven_ & ~pur_ & ~pdr_ & 0xFFu;
  if ((floating_armed & ~floating_reported_) != 0 && violations_ != nullptr) [[unlikely]] {
    report_floating(floating_armed & ~floating_reported_);
  }
  // Level-sensitive pins, masks and clears act on RIS and the line without any pin change.
  ris_ = ((ris_ & ~is_) | (is_ & ~(digital_input() ^ iev_))) & 0xFFu;
  refresh_watch();
  line_ = (ris_ & im_) != 0;
  nvic_.set_line(irq_, line_);
}

void GpioPort::report_floating(std::uint32_t pins) {
  floating_reported_ |= pins;
  for (int pin = 0; pin < 8; ++pin) {
    if (((pins >> pin) & 1u) == 0) continue;
    violations_->report(sched_.now(), name(),
                        std::string("P") + letter_ + std::to_string(pin) +
                            ": interrupt armed on an input that nothing holds at a level (no pull-up or pull-down, "
                            "nothing on the board drives it): its level is undefined");
  }
}

// Interrupt detection on the digital input's pins `diff` that changed: an edge-sensitive pin
// latches its RIS bit on the edge IEV names (rising for 1), or on either edge with IBE; a
// level-sensitive pin's RIS bit is its level compared with IEV. An edge whose RIS bit is
// latched already (a pin nobody clears) changes nothing; otherwise RIS, and with it the line
// (always RIS & IM), stay as they are.
void GpioPort::detect(std::uint32_t diff) {
  const std::uint32_t in = digital_input();
  const std::uint32_t hit = diff & ((in & rise_sense_) | (~in & fall_sense_));
  if ((hit & ~ris_) == 0 && (diff & is_) == 0) return;
  ris_ |= hit;
  ris_ = ((ris_ & ~is_) | (is_ & ~(in ^ iev_))) & 0xFFu;
  refresh_watch();
  const bool line = (ris_ & im_) != 0;
  if (line != line_) {
    line_ = line;
    nvic_.set_line(irq_, line);
  }
}

// A pin's hook, then the listeners.
void GpioPort::notify(int pin, Time now) {
  const bool high = ((levels_ >> pin) & 1u) != 0;
  hooks_[static_cast<unsigned>(pin)](hook_contexts_[static_cast<unsigned>(pin)], pin, high, now);
  for (auto &l : listeners_) l(pin, high);
}

void GpioPort::pins_changed(std::uint32_t moved, Time now) {
  detect(moved & den_);  // DEN is as the last detection saw it
  for (std::uint32_t rest = moved; rest != 0; rest &= rest - 1) notify(__builtin_ctz(rest), now);
}

std::uint32_t GpioPort::read_slow(std::uint32_t off) const {
  if (off < 0x400) return read_ & (off >> 2);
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

void GpioPort::write_register(std::uint32_t off, std::uint32_t v) {
  switch (off) {
    case 0x400: dir_ = v; break;
    case 0x404: is_ = v; break;
    case 0x408: ibe_ = v; break;
    case 0x40C: iev_ = v; break;
    case 0x410: im_ = v; break;
    case 0x41C: ris_ &= ~(v & ~is_); break;  // edges only; a level follows its pin
    case 0x420: afsel_ = v; break;
    // Selecting one drive strength deselects the other two.
    case 0x500: dr2r_ = v; dr4r_ &= ~v; dr8r_ &= ~v; break;
    case 0x504: dr4r_ = v; dr2r_ &= ~v; dr8r_ &= ~v; break;
    case 0x508: dr8r_ = v; dr2r_ &= ~v; dr4r_ &= ~v; break;
    case 0x50C: odr_ = v; break;
    // Pull-up and pull-down exclude each other.
    case 0x510: pur_ = v; pdr_ &= ~v; break;
    case 0x514: pdr_ = v; pur_ &= ~v; break;
    case 0x518: slr_ = v; break;
    case 0x51C: den_ = v; break;
    default: return;
  }
  update();
}

}  // namespace sim
