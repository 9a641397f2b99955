// A GPIO port (PL061 with the Stellaris pad registers): masked data addresses, direction,
// pad configuration, edge/level interrupt detection, and the level of every pin.
//
// A pin's level: driven by the port when it is a digital output (DEN, DIR set, AFSEL clear);
// otherwise whatever the board drives onto it (set_input), or the pad's weak pull-up or
// pull-down, or low when nothing drives it. Reads of the data register see the level of
// digitally enabled pins only (a pin with DEN clear reads 0), and interrupt detection works
// on that same digital input, so an edge on a pin that is not digitally enabled is not seen.
// An open-drain output (ODR set) drives low only: writing 1 lets the pin float like an input.
// Edge detection latches RIS on the edge IEV names (or both with IBE) and ICR clears it; a
// level-sensitive pin's RIS follows its level; the port's interrupt line is RIS & IM.
// Model assumptions where the LM3S811's own values are unconfirmed: DEN resets to 0; AFSEL
// resets to 0 on every pin (the JTAG pins PB7 and PC0..3 are recalled to reset to 1: not
// modelled, the firmware never changes them); one drive-strength bit excludes the other two
// and PUR excludes PDR; there are no LOCK, CR or AMSEL registers.
// Reported (with set_violations): an interrupt armed on a digital input that nothing holds at
// a level (no board drive, no pull-up, no pull-down), whose level and edges are undefined on
// the chip; once per pin until the port is reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class GpioPort final : public Device {
 public:
  // A pin changed level: (pin 0..7, new level).
  using Listener = std::function<void(int, bool)>;

  GpioPort(char letter, int irq, Scheduler &sched, Nvic &nvic);

  // The data register's accesses are inline (a readout makes three per pixel); the other
  // registers have functions of their own.
  std::uint32_t read(std::uint32_t offset) override {
    if (offset < 0x400) [[likely]] return read_ & (offset >> 2);
    return read_slow(offset);
  }
  void write(std::uint32_t offset, std::uint32_t value) override { write_at(offset, value, sched_.now()); }
  // The same at the time `now` (the host core's page handlers pass it), which the pin's hook
  // hears. Address bits 9..2 mask the pins the write reaches; only output pins take the value.
  // An output reads back its data bit; its level follows when it drives both levels, or when
  // it is open-drain and floats high once released (drives_).
  void write_at(std::uint32_t offset, std::uint32_t value, Time now) {
    if (offset >= 0x400) [[unlikely]] return write_register(offset, value & 0xFFu);
    const std::uint32_t changed = (data_ ^ value) & (offset >> 2) & dir_;
    data_ ^= changed;
    read_ ^= changed & outputs_;
    const std::uint32_t moved = changed & drives_;
    if (moved == 0) return;
    levels_ ^= moved;
    pins_moved(moved, now);
  }
  void reset() override;

  // Board side.
  bool level(int pin) const { return (levels_ >> pin) & 1u; }
  std::uint8_t levels() const { return u8(levels_); }
  // Drive a pin from outside (the board's circuit); release to let it float.
  void set_input(int pin, bool level);
  void release_input(int pin);
  void add_listener(Listener l) {
    listeners_.push_back(std::move(l));
    refresh_watch();
  }
  void set_violations(Violations *v) { violations_ = v; }
  // The board's own wiring of a pin (the sensor on PC6/PC7): a plain function called when the
  // pin changes level, before the listeners. A readout toggles PC7 some 260 times, so each pin
  // keeps its own target (one hook per pin needs no dispatch on the pin number) and avoids the
  // std::function dispatch of the listeners. Sets the hook of every pin in `pins`; nullptr
  // removes it.
  using PinHook = void (*)(void *context, int pin, bool level, Time now);
  void set_pin_hook(std::uint32_t pins, PinHook hook, void *context) {
    for (unsigned pin = 0; pin < 8; ++pin) {
      if (((pins >> pin) & 1u) == 0) continue;
      hooks_[pin] = hook != nullptr ? hook : no_hook;
      hook_contexts_[pin] = context;
    }
  }

  // Register views for tests.
  std::uint8_t data() const { return u8(data_); }
  std::uint8_t dir() const { return u8(dir_); }
  std::uint8_t den() const { return u8(den_); }
  std::uint8_t afsel() const { return u8(afsel_); }
  std::uint8_t odr() const { return u8(odr_); }
  std::uint8_t pur() const { return u8(pur_); }
  std::uint8_t pdr() const { return u8(pdr_); }
  std::uint8_t dr2r() const { return u8(dr2r_); }
  std::uint8_t dr4r() const { return u8(dr4r_); }
  std::uint8_t dr8r() const { return u8(dr8r_); }
  std::uint8_t is() const { return u8(is_); }
  std::uint8_t ibe() const { return u8(ibe_); }
  std::uint8_t iev() const { return u8(iev_); }
  std::uint8_t im() const { return u8(im_); }
  std::uint8_t ris() const { return u8(ris_); }
  char letter() const { return letter_; }

  // The state a board snapshot keeps (sim/kernel/snapshot.h); the listeners and pin hooks are
  // structure.
  Saved save_state() {
    return save_fields(data_, dir_, is_, ibe_, iev_, im_, ris_, afsel_, dr2r_, dr4r_, dr8r_, odr_, pur_, pdr_, slr_, den_,
                       ext_driven_, ext_level_, outputs_, push_pull_, open_drain_, floating_, drives_, rise_sense_,
                       fall_sense_, watched_, levels_, read_, sensed_den_, line_, floating_reported_);
  }

 private:
  static void no_hook(void * /*context*/, int /*pin*/, bool /*level*/, Time /*now*/) {}
  static std::uint8_t u8(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
  // After a write to a configuration or interrupt register, or a change of the board's drive:
  // the derived masks, the pin levels, detection, the interrupt line, then the pins' hooks.
  void update();
  // The pins `moved` changed level by a data write. Detection looks only at the pins it could
  // act on (watched_); one pin that nothing else watches goes straight to its hook.
  void pins_moved(std::uint32_t moved, Time now) {
    if (((moved & watched_) | (moved & (moved - 1))) != 0) [[unlikely]] return pins_changed(moved, now);
    const auto pin = static_cast<unsigned>(__builtin_ctz(moved));
    hooks_[pin](hook_contexts_[pin], static_cast<int>(pin), ((levels_ >> pin) & 1u) != 0, now);
  }
  // Detection for the pins `moved`, then each one's hook and the listeners.
  [[gnu::noinline]] void pins_changed(std::uint32_t moved, Time now);
  void detect(std::uint32_t diff);
  void notify(int pin, Time now);  // a pin's hook, then the listeners
  [[gnu::noinline]] std::uint32_t read_slow(std::uint32_t offset) const;  // not the data
  [[gnu::noinline]] void write_register(std::uint32_t offset, std::uint32_t value);  // not the data
  std::uint32_t digital_input() const { return levels_ & den_; }
  // The pins whose change detection could act on (a digital input on an edge that latches a
  // clear RIS bit, any level-sensitive one) or that listeners hear: kept whenever RIS, the
  // sense, DEN or the listeners change.
  void refresh_watch() {
    watched_ = (den_ & (((rise_sense_ | fall_sense_) & ~ris_) | is_)) | (listeners_.empty() ? 0u : 0xFFu);
  }
  std::uint32_t outputs() const { return dir_ & den_ & ~afsel_ & 0xFFu; }

  char letter_;
  int irq_;
  Scheduler &sched_;
  Nvic &nvic_;
  std::vector<Listener> listeners_;
  std::array<PinHook, 8> hooks_;  // per pin, no_hook when none
  std::array<void *, 8> hook_contexts_{};

  // Registers, 8 bits used.
  std::uint32_t data_ = 0, dir_ = 0, is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0, ris_ = 0, afsel_ = 0;
  std::uint32_t dr2r_ = 0xFF, dr4r_ = 0, dr8r_ = 0, odr_ = 0, pur_ = 0, pdr_ = 0, slr_ = 0, den_ = 0;
  std::uint32_t ext_driven_ = 0, ext_level_ = 0;  // the board's drive (kept across chip resets)
  // Derived from the configuration (update refreshes them).
  std::uint32_t outputs_ = 0;     // outputs()
  std::uint32_t push_pull_ = 0;   // outputs that drive both levels
  std::uint32_t open_drain_ = 0;  // outputs that drive low only
  std::uint32_t floating_ = 0;    // the level of each pin when the port does not drive it
  std::uint32_t drives_ = 0;      // outputs whose level follows their data bit
  std::uint32_t rise_sense_ = 0;  // edge-sensitive pins that latch on a rising edge
  std::uint32_t fall_sense_ = 0;  // ... on a falling edge
  std::uint32_t watched_ = 0;     // refresh_watch
  std::uint32_t levels_ = 0;
  // What the data register reads on every pin: outputs read back what they are told to drive,
  // inputs their digital input. Kept by every change of data, levels or configuration.
  std::uint32_t read_ = 0;
  // DEN as the last detection saw it: the digital input it compared with was levels_ & this.
  // (A data write changes levels_ and with them that input.)
  std::uint32_t sensed_den_ = 0;
  bool line_ = false;  // the interrupt line as last driven
  Violations *violations_ = nullptr;
  std::uint32_t floating_reported_ = 0;  // pins reported as armed while floating
  [[gnu::cold]] void report_floating(std::uint32_t pins);
};

}  // namespace sim
