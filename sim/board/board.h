// The simulated EK-LM3S811 board: the chip's peripheral models on their bus (laid out as
// sim/board/memory_map.h says), the processor that runs the firmware, and the parts around the
// chip wired to them (line sensor on PC6/PC7/ADC1, exposure knob on ADC0, button on PC4, OLED
// panel on I2C).
//
// The processor behind the seam (sim/cpu/processor.h) is chosen at construction: the host core
// (default; one such Board per process at a time, since the firmware's variables are the
// process's own) or the Cortex-M3 core running an ARM image.
// Typical use from a test:
//   sim::Board b;              // powered off; or sim::Board b({sim::CoreKind::kArm, elf_path})
//   b.power_on();              // reset vector -> Reset_Handler -> main
//   b.run_for(50 * sim::kMillisecond);
//   ... look at b.gpio('C'), b.sensor(), firmware variables ...
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/periph/adc.h"
#include "sim/kernel/bus.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/cpu/host/host_core.h"
#include "sim/cpu/armv7m/cycle_model.h"
#include "sim/cpu/armv7m/elf_image.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/intc/nvic.h"
#include "sim/parts/button.h"
#include "sim/parts/knob.h"
#include "sim/parts/panel.h"
#include "sim/cpu/processor.h"
#include "sim/parts/sensor.h"
#include "sim/periph/sysctl.h"
#include "sim/periph/timer.h"
#include "sim/periph/uart.h"

namespace sim {

struct BoardConfig {
  CoreKind core = CoreKind::kHost;
  std::string image;  // the ARM image (ELF) the Cortex-M3 core runs
  // The same image already read (from standard input, say): used instead of `image`.
  std::shared_ptr<const ElfImage> loaded_image;
  // The Cortex-M3 core's reading of the cycle rules (sim/cpu/armv7m/cycle_model.h).
  cycles::Reading timing = cycles::Reading::kTypical;
};

class Board {
 public:
  Board() : Board(BoardConfig{}) {}
  explicit Board(const BoardConfig &config);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Power on (or reset) and run the firmware from its reset vector.
  void power_on();
  // Power on, but run `entry` at thread level after the start-up's data copy, instead of
  // main (for tests of single routines). When `entry` returns the processor idles and still
  // takes interrupts. Host core only.
  void start(std::function<void()> entry);
  // A system reset: every peripheral back to its reset state, the processor restarts from the
  // reset vector (or the test entry given to start), the firmware's variables restored.
  void reset();

  // A system reset the firmware requests (AIRCR.SYSRESETREQ) ends the processor's run where
  // it is made; the board resets as by the reset button, and the run goes on. Every model is
  // up to date when it returns (Scheduler::catch_up): the controller may look at any of them.
  void run_until(Time t) {
    for (;;) {
      core_->run_until(t);
      if (!nvic_.reset_requested()) break;
      reset();
    }
    sched_.catch_up();
  }
  void run_for(Time d) { run_until(sched_.now() + d); }
  Time now() const { return sched_.now(); }

  Scheduler &scheduler() { return sched_; }
  Violations &violations() { return violations_; }
  Processor &core() { return *core_; }
  const Processor &core() const { return *core_; }
  CoreKind core_kind() const { return core_->kind(); }
  // The host core, for tests of its own mechanics (throws on a board with another core).
  Cpu &cpu();
  const Stop &stop() const { return core_->stop(); }
  Nvic &nvic() { return nvic_; }
  SysCtl &sysctl() { return sysctl_; }
  GpioPort &gpio(char port) { return *gpio_.at(static_cast<std::size_t>(port - 'A')); }
  Adc &adc() { return adc_; }
  Gptm &timer(int n) { return *timers_.at(static_cast<std::size_t>(n)); }
  LineSensor &sensor() { return sensor_; }
  Uart &uart(int n) { return *uarts_.at(static_cast<std::size_t>(n)); }
  I2cMaster &i2c() { return i2c_; }
  // The panel hears of each byte at its end, which may be a deadline (sim/kernel/deadline.h):
  // a look at it, from inside a run too, brings every deadline up to date first.
  OledPanel &panel() {
    sched_.catch_up();
    return panel_;
  }
  Bus &bus() { return bus_; }

  // The shortcuts of the host core's access path and of the models (on by default), or the
  // general path everywhere: the reference configuration that tests compare runs against.
  // (The Cortex-M3 core's idle-loop shortcuts are its own: ArmCore::set_shortcuts.)
  void set_fast_paths(bool on);

  // The panel variant fitted (DID1 bit 12 and the panel's first visible column).
  void set_panel_variant(SysCtl::Panel p);

  // The exposure potentiometer on ADC channel 0: 0..1023.
  void set_knob(std::uint16_t reading) { knob_.set(reading); }
  std::uint16_t knob() const { return knob_.reading(); }

  // The user button on PC4 (sim/parts/button.h): a press is a falling edge.
  void set_button(bool pressed) { button_->set_pressed(pressed); }
  // Whether the board's pull-up resistor holds PC4 high while the button is released (fitted
  // by default). Without it the firmware's arming of the pin is reported.
  void set_button_pullup(bool fitted) { button_->set_pullup(fitted); }
  bool button_pressed() const { return button_->pressed(); }

  // Run `action` on the controlling side at simulated time t (>= now): for scripts and tests
  // (press at 1.5 s, type a CR at 2 s, ...). Actions at the same time run in the order given.
  // An action runs inside the simulation (possibly on the processor thread): it may poke models
  // but must not call reset() or run_*(); split the run at that time instead.
  void at(Time t, std::function<void()> action);

  // ---- snapshots (Cortex-M3 core only) ----
  // The whole board in memory: the scheduler with every event's and deadline's time, every
  // model, the parts around the chip, the scripted actions and the processor. What is outside
  // the board (terminals, the pty, the tools' outputs and listeners) is not in it. save() is
  // taken between runs; restore() puts that state back into this same board, which then runs
  // on from it exactly as it did the first time, given the same inputs. Both throw
  // std::logic_error on the host core, whose state is the firmware's own thread and stack.
  struct Snapshot {
    Time at = 0;
    std::uint64_t instructions = 0;  // the processor's count when it was taken
    Saved state;
    std::size_t bytes() const { return sizeof *this + state.bytes(); }
  };
  Snapshot save();
  void restore(const Snapshot &s);

 private:
  void reset_peripherals();
  void power_on_panel();

  Scheduler sched_;
  Violations violations_;
  Bus bus_;
  Nvic nvic_;
  SysCtl sysctl_;
  std::array<std::unique_ptr<GpioPort>, 5> gpio_;
  Adc adc_;
  std::array<std::unique_ptr<Gptm>, 3> timers_;
  LineSensor sensor_;
  std::array<std::unique_ptr<Uart>, 2> uarts_;
  I2cMaster i2c_;
  OledPanel panel_;
  Knob knob_;
  std::optional<Button> button_;  // on port C, made with it
  std::multimap<Time, std::function<void()>> actions_;
  Event action_event_;
  void run_actions();
  std::function<void()> entry_;
  // Last: the host core's thread may run firmware that reaches every model above.
  std::unique_ptr<Processor> core_;
  Cpu *host_ = nullptr;  // core_ when it is the host core
};

}  // namespace sim
