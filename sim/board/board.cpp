/*
 * Builds the board around one of two cores, an ArmCore running an ELF image or a host Cpu running
 * a C++ entry function, with the same peripherals and bus map for both. Pins, analog inputs and
 * the panel are connected once in the constructor; afterwards power_on and start power up the
 * panel and go through reset, while at queues scripted actions on simulated time. Snapshots
 * capture the whole state but need the Arm core, and entry functions need the host core.
 */
#include "sim/board/board.h"

#include <stdexcept>

#include "sim/board/memory_map.h"
#include "sim/cpu/armv7m/arm_core.h"

namespace sim {

const char *core_name(CoreKind k) { return k == CoreKind::kArm ? "arm" : "host"; }

Board::Board(const BoardConfig &config)
    : sysctl_(sched_, violations_), adc_(sched_, nvic_, sysctl_, violations_), sensor_(sched_, violations_),
      i2c_(sched_, nvic_, violations_), panel_(sched_, violations_),
      action_event_(sched_, "scripted action", [this] { run_actions(); }) {
  if (config.core == CoreKind::kArm) {
    core_ = std::make_unique<ArmCore>(sched_, bus_, nvic_, violations_,
                                      config.loaded_image ? *config.loaded_image : ElfImage::load(config.image));
    // The cast holds because this branch has just created an ArmCore. The core and the ADC trigger
    // delay take their figures from the same timing setting, so they must be changed together.
    static_cast<ArmCore &>(*core_).set_timing(config.timing);
    adc_.set_trigger_cycles(cycles::adc_trigger_cycles(config.timing));
  } else {
    auto host = std::make_unique<Cpu>(sched_, bus_, nvic_, violations_);
    // Taken before the move below leaves host empty. core_ owns the object and host_ only points
    // at it; cpu, start and set_fast_paths test host_ for null to tell which core is fitted.
    host_ = host.get();
    core_ = std::move(host);
  }
  namespace mm = memory_map;
  sysctl_.attach_bus(&bus_);
  sysctl_.attach_nvic(&nvic_);
  nvic_.attach(&sched_);
  bus_.map(mm::kSysCtl.base, mm::kBlockSize, &sysctl_, mm::kSysCtl.gate);
  bus_.map(mm::kNvic.base, mm::kBlockSize, &nvic_, mm::kNvic.gate);
  // Index i gives both the port letter and its memory-map entry: i = 2 is port C. The ports have
  // to exist before the button and the pin hooks below look up port C.
  for (std::size_t i = 0; i < gpio_.size(); ++i) {
    gpio_[i] = std::make_unique<GpioPort>(static_cast<char>('A' + i), static_cast<int>(i), sched_, nvic_);
    gpio_[i]->set_violations(&violations_);
    bus_.map(mm::kGpio[i].base, mm::kBlockSize, gpio_[i].get(), mm::kGpio[i].gate);
  }
  bus_.map(mm::kAdc.base, mm::kBlockSize, &adc_, mm::kAdc.gate);
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    timers_[i] = std::make_unique<Gptm>(static_cast<int>(i), sched_, nvic_, violations_);
    bus_.map(mm::kTimer[i].base, mm::kBlockSize, timers_[i].get(), mm::kTimer[i].gate);
  }
  for (std::size_t i = 0; i < uarts_.size(); ++i) {
    uarts_[i] = std::make_unique<Uart>(static_cast<int>(i), sched_, nvic_, violations_);
    bus_.map(mm::kUart[i].base, mm::kBlockSize, uarts_[i].get(), mm::kUart[i].gate);
  }
  bus_.map(mm::kI2c0.base, mm::kBlockSize, &i2c_, mm::kI2c0.gate);
  i2c_.attach(0x3D, &panel_);

  button_.emplace(gpio('C'), 4);  // its circuit keeps PC4 high until it is pressed

  // The sensor: start on PC6, clock on PC7, analog output on ADC channel 1; knob on channel 0.
  // A hook per pin rather than a listener: these pins change twice per clock pulse, and the
  // clock's edge handler is inline in its hook.
  gpio('C').set_pin_hook(
      1u << 6, [](void *sensor, int, bool level, Time) { static_cast<LineSensor *>(sensor)->start_changed(level); },
      &sensor_);
  gpio('C').set_pin_hook(
      1u << 7,
      [](void *sensor, int, bool level, Time now) { static_cast<LineSensor *>(sensor)->clock_changed(level, now); },
      &sensor_);
  // The lambda captures nothing, so it converts to the plain function pointer the ADC expects, and
  // the board returns through context. That stores the board's address, so the board must not move
  // while the ADC can sample. The ADC calls this as each conversion starts and keeps the low 10
  // bits.
  adc_.set_input(
      [](void *context, int channel) -> std::uint16_t {
        auto *board = static_cast<Board *>(context);
        if (channel == 1) [[likely]] return board->sensor_.convert();
        return channel == 0 ? board->knob_.reading() : 0;
      },
      this);
}

Board::~Board() = default;

Cpu &Board::cpu() {
  if (host_ == nullptr) throw std::logic_error("this board runs the Cortex-M3 core, not the host core");
  return *host_;
}

void Board::set_panel_variant(SysCtl::Panel p) {
  sysctl_.set_panel(p);
  panel_.set_first_column(p == SysCtl::Panel::kRit ? 4 : 36);
}

void Board::set_fast_paths(bool on) {
  if (host_ != nullptr) host_->set_fast_paths(on);
  // The flag is inverted here: switching the fast paths off makes the scheduler treat deadlines as
  // events.
  sched_.set_deadlines_as_events(!on);
  sensor_.set_fast_paths(on);
}

void Board::at(Time t, std::function<void()> action) {
  // A time already past becomes the present. At time 100, at(50) is queued under 100.
  if (t < sched_.now()) t = sched_.now();
  actions_.emplace(t, std::move(action));
  // Armed for the earliest entry, not for t, since the new action may lie behind others: with one
  // waiting at 200, adding one at 500 leaves the event at 200.
  action_event_.arm(actions_.begin()->first);
}

void Board::run_actions() {
  while (!actions_.empty() && actions_.begin()->first <= sched_.now()) {
    // Moved out and erased before the call, so the action may itself call at without disturbing
    // the entry being run. If it queues something for the present time, this same loop runs that
    // too.
    auto action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    action();
  }
  if (!actions_.empty()) action_event_.arm(actions_.begin()->first);
}

void Board::reset_peripherals() {
  // The sensor first: the pins falling as port C resets are the reset's doing, not a frame.
  sensor_.power_on();
  sysctl_.reset();
  for (auto &g : gpio_) g->reset();
  adc_.reset();
  for (auto &t : timers_) t->reset();
  for (auto &u : uarts_) u->reset();
  i2c_.reset();
  nvic_.reset();  // after the peripherals have lowered their lines
}

// The panel's own power-up, after whatever reached it before.
void Board::power_on_panel() {
  sched_.catch_up();
  panel_.power_on();
}

void Board::power_on() {
  power_on_panel();
  entry_ = nullptr;
  // With entry_ cleared, the core is reset with an empty function. A plain reset keeps entry_ and
  // leaves out the panel's power-up.
  reset();
}

void Board::start(std::function<void()> entry) {
  // Tested before anything is touched, so a refused call leaves the panel and the stored entry as
  // they were.
  if (host_ == nullptr) throw std::logic_error("a test entry needs the host core");
  power_on_panel();
  entry_ = std::move(entry);
  reset();
}

Board::Snapshot Board::save() {
  auto *arm = dynamic_cast<ArmCore *>(core_.get());
  if (arm == nullptr || !sched_.owns_clock()) throw std::logic_error("board snapshots need the Cortex-M3 core");
  Snapshot s;
  // The time and instruction count are recorded beside the state; restore reads only the state.
  s.at = sched_.now();
  s.instructions = arm->instructions();
  std::vector<Saved> p;
  p.push_back(sched_.save_state());
  p.push_back(violations_.save_state());
  p.push_back(nvic_.save_state());
  p.push_back(sysctl_.save_state());
  for (auto &g : gpio_) p.push_back(g->save_state());
  p.push_back(adc_.save_state());
  for (auto &t : timers_) p.push_back(t->save_state());
  p.push_back(sensor_.save_state());
  for (auto &u : uarts_) p.push_back(u->save_state());
  p.push_back(i2c_.save_state());
  p.push_back(panel_.save_state());
  p.push_back(knob_.save_state());
  if (button_) p.push_back(button_->save_state());
  // Scripted actions still waiting belong to the snapshot, so restoring also brings back those
  // that have run since.
  p.push_back(save_fields(actions_));
  p.push_back(arm->save_state());
  s.state = Saved::all(std::move(p));
  return s;
}

void Board::restore(const Snapshot &s) {
  if (core_->kind() != CoreKind::kArm) throw std::logic_error("board snapshots need the Cortex-M3 core");
  s.state.restore();
  bus_.refresh_gates();  // the open pages follow the RCGC registers restored
}

void Board::reset() {
  core_->reset(entry_);  // unwinds a running processor first; it restarts at the next run
  reset_peripherals();
}

}  // namespace sim
