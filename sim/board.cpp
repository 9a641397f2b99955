/*
 * Assembles the simulated board: the constructor maps each register block onto the bus, then ties
 * the sensor to two pins of port C and to the ADC input. Running code enters through start, which
 * stores an entry function, or power_on, which clears it. Both end in reset, where the peripherals
 * return to their initial state before the processor is given the entry.
 */
#include "sim/board.h"

namespace sim {

Board::Board()
    : sysctl_(sched_, violations_), adc_(sched_, nvic_, sysctl_, violations_), sensor_(sched_, violations_),
      cpu_(sched_, bus_, nvic_, violations_) {
  bus_.set_sysctl(&sysctl_);
  bus_.map(0x400FE000, 0x1000, &sysctl_);
  bus_.map(0xE000E000, 0x1000, &nvic_);

  const std::array<std::uint32_t, 5> gpio_base = {0x40004000, 0x40005000, 0x40006000, 0x40007000, 0x40024000};
  for (std::size_t i = 0; i < gpio_.size(); ++i) {
    gpio_[i] = std::make_unique<GpioPort>(static_cast<char>('A' + i), static_cast<int>(i), sched_, nvic_);
    // The last argument names the clock-gate register and bit, the same split as the SYSCTL_PERIPH
    // values: port E has i = 4, giving {2, 0x10}, which matches 0x20000010.
    bus_.map(gpio_base[i], 0x1000, gpio_[i].get(), {2, 1u << i});
  }
  bus_.map(0x40038000, 0x1000, &adc_, {0, 1u << 16});
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    timers_[i] = std::make_unique<Gptm>(static_cast<int>(i), sched_, nvic_, violations_);
    bus_.map(0x40030000 + 0x1000 * static_cast<std::uint32_t>(i), 0x1000, timers_[i].get(),
             {1, 1u << (16 + i)});
  }

  // The sensor: start on PC6, clock on PC7, analog output on ADC channel 1; knob on channel 0.
  gpio('C').add_listener([this](int pin, bool level) {
    if (pin == 6) sensor_.start_changed(level);
    if (pin == 7) sensor_.clock_changed(level);
  });
  adc_.set_input([this](int channel) -> std::uint16_t {
    switch (channel) {
      case 0: return knob_;
      case 1: return sensor_.convert();
      default: return 0;
    }
  });
}

Board::~Board() = default;

void Board::reset_peripherals() {
  sysctl_.reset();
  for (auto &g : gpio_) g->reset();
  adc_.reset();
  for (auto &t : timers_) t->reset();
  nvic_.reset();  // after the peripherals have lowered their lines
  sensor_.power_on();
}

void Board::power_on() {
  entry_ = nullptr;
  reset();
}

void Board::start(std::function<void()> entry) {
  entry_ = std::move(entry);
  reset();
}

void Board::reset() {
  reset_peripherals();
  // entry_ is kept, so a plain reset hands the processor the same function again.
  cpu_.reset(entry_);
}

}  // namespace sim
