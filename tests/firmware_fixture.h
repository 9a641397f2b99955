// Helpers for the tests of the timers, the button, the exposure control, the dump loop and the
// whole firmware: scripted button presses (with contact bounce), a recorder of the sensor's
// start pulses, and the parts of the power-up sequence that single-routine tests need.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/camera.h"
#include "app/lm3s811.h"
#include "platform/sysctl.h"
#include "sim/board/board.h"

namespace fwtest {

// A press at `at`: the contact closes `falling_edges` times, opening again `gap` after each
// closing but the last (a bouncing switch), and ends closed. The press is released `hold`
// after its last closing.
inline void press(sim::Board &b, sim::Time at, int falling_edges = 1, sim::Time gap = 50 * sim::kMicrosecond,
                  sim::Time hold = 20 * sim::kMillisecond) {
  sim::Time t = at;
  for (int i = 0; i < falling_edges; ++i) {
    b.at(t, [&b] { b.set_button(true); });
    if (i + 1 < falling_edges) b.at(t + gap / 2, [&b] { b.set_button(false); });
    t += gap;
  }
  b.at(t - gap + hold, [&b] { b.set_button(false); });
}

// Times of the rising edges of the sensor's start line (PC6): one per readout.
class StartPulses {
 public:
  explicit StartPulses(sim::Board &b) : b_(b) {
    b.gpio('C').add_listener([this](int pin, bool level) {
      if (pin == 6 && level) times_.push_back(b_.now());
    });
  }
  const std::vector<sim::Time> &times() const { return times_; }
  std::size_t count() const { return times_.size(); }
  std::size_t count_after(sim::Time t) const {
    std::size_t n = 0;
    for (sim::Time x : times_) n += x > t ? 1 : 0;
    return n;
  }
  // Intervals between consecutive start pulses that both came after `t`.
  std::vector<sim::Time> intervals_after(sim::Time t) const {
    std::vector<sim::Time> out;
    for (std::size_t i = 1; i < times_.size(); ++i) {
      if (times_[i - 1] > t) out.push_back(times_[i] - times_[i - 1]);
    }
    return out;
  }

 private:
  sim::Board &b_;
  std::vector<sim::Time> times_;
};

// The part of the power-up sequence that the readout and the button need, without the console
// and the display: 50 MHz clock, GPIO ports A and C clocked, PC5..PC7 low outputs, both ADC
// sequencers, Timer 0's clock, the button armed, Timer 0A at 120 Hz and the 7 % text.
inline void camera_core() {
  SysCtlClockSet(0x01C002C0);
  SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOA | SYSCTL_RCGC2_GPIOC;
  GPIO_PORTC_DIR_R |= 0xE0;
  GPIO_PORTC_DEN_R |= 0xE0;
  GPIO_PORTC5 = 0;
  GPIO_PORTC6 = 0;
  GPIO_PORTC7 = 0;
  ADC_InitSWTriggerSeq3(1);
  ADC_InitSWTriggerSeq2(0);
  SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
  GPIO_UserbuttonInit(3);
  Timer0A_Init(DIVIDER120HZ, CLOCKS120HZ, 2);
  const char text[6] = {' ', ' ', '7', '%', ' ', '\0'};
  for (int i = 0; i < 6; ++i) ExposureString[i] = static_cast<unsigned char>(text[i]);
}

// Starts the board with `entry` at thread level and runs it until `entry` has returned (the
// processor then idles and takes interrupts). Fails the test if it takes longer than `limit`.
inline void run_entry(sim::Board &b, std::function<void()> entry, sim::Time limit = sim::kSecond) {
  bool done = false;
  b.start([&done, entry = std::move(entry)] {
    entry();
    done = true;
  });
  sim::Time end = b.now() + limit;
  while (!done && b.now() < end) b.run_for(50 * sim::kMicrosecond);
  ASSERT_TRUE(done) << "the routine under test did not return";
}

inline std::string exposure_text() {
  return std::string(reinterpret_cast<const char *>(ExposureString), 5);
}

inline sim::Time cycles_at_50mhz(std::uint64_t n) { return n * 20 * sim::kNanosecond; }

// The run reported exactly one hardware-rule violation, from `source`, whose text holds `what`.
inline ::testing::AssertionResult one_violation(sim::Board &b, const std::string &source, const std::string &what) {
  const sim::Violations &v = b.violations();
  if (v.count() != 1) return ::testing::AssertionFailure() << v.count() << " violations:\n" << v.summary();
  if (v.all()[0].source != source || v.all()[0].what.find(what) == std::string::npos) {
    return ::testing::AssertionFailure() << "not a violation from " << source << " saying \"" << what << "\":\n" << v.summary();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace fwtest

#define EXPECT_NO_VIOLATIONS(b) EXPECT_TRUE((b).violations().empty()) << (b).violations().summary()
