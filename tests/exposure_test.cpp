// The exposure button handler, GPIOPortC_Handler: knob reading to readout period and text,
// Ready, the sleep countdown and the panel's wake-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/display96x16x1.h"
#include "firmware_fixture.h"
#include "oled_fixtures.h"

namespace {

using sim::Time;

struct KnobCase {
  std::uint16_t reading;
  std::uint32_t tapr, tailr;
  std::uint64_t period_cycles;
  const char *text;
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const KnobCase &c, std::ostream *os) { *os << "reading " << c.reading << ": '" << c.text << "'"; }

// The worked examples: knob reading, registers, the period between two readouts, the text.
const KnobCase kWorkedExamples[] = {
    {0, 0, 49999, 50000, "  0% "},         {11, 1, 51249, 102500, "  1% "},
    {76, 6, 59570, 416997, "  7% "},       {103, 8, 60832, 547497, " 10% "},
    {512, 38, 64781, 2526498, " 50% "},    {1023, 76, 64934, 4999995, "100% "},
};

class ExposureKnob : public ::testing::TestWithParam<KnobCase> {};

TEST_P(ExposureKnob, PressSetsPeriodTextAndCountdownAndClearsReady) {
  const KnobCase c = GetParam();
  sim::Board b;
  fwtest::StartPulses pulses(b);
  fwtest::run_entry(b, fwtest::camera_core);
  b.run_for(30 * sim::kMillisecond);  // a few readouts at 120 Hz
  ASSERT_EQ(Ready.peek(), 1);
  SleepWait.poke(1234);
  b.set_knob(c.reading);
  Time t = b.now();
  fwtest::press(b, t);
  b.run_until(t + 200 * sim::kMicrosecond);  // the handler has run; no readout can be due yet
  EXPECT_EQ(b.adc().conversions(2), 1u);
  EXPECT_EQ(b.timer(0).pr(0), c.tapr);
  EXPECT_EQ(b.timer(0).ilr(0), c.tailr);
  EXPECT_EQ(Ready.peek(), 0);
  EXPECT_EQ(SleepWait.peek(), 3000);
  EXPECT_EQ(fwtest::exposure_text(), c.text);
  EXPECT_EQ(ExposureString[5], 0);

  b.run_until(t + 5 * fwtest::cycles_at_50mhz(c.period_cycles));
  std::vector<Time> gaps = pulses.intervals_after(t);
  ASSERT_GE(gaps.size(), 3u);
  for (Time g : gaps) EXPECT_EQ(g, fwtest::cycles_at_50mhz(c.period_cycles));
  EXPECT_EQ(Ready.peek(), 1) << "the next readout makes a frame ready again";
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, ExposureKnob, ::testing::ValuesIn(kWorkedExamples),
                         [](const auto &p) { return "Reading" + std::to_string(p.param.reading); });

struct TextCase {
  std::uint16_t reading;
  const char *text;
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << "reading " << c.reading << ": '" << c.text << "'"; }

class ExposureText : public ::testing::TestWithParam<TextCase> {};

// Each case follows a press at full scale ("100% "), so a digit left over from it shows.
TEST_P(ExposureText, PercentIsRightAlignedWithBlankLeadingZeros) {
  const TextCase c = GetParam();
  sim::Board b;
  fwtest::run_entry(b, fwtest::camera_core);
  b.set_knob(1023);
  fwtest::press(b, b.now() + sim::kMillisecond);
  b.run_for(30 * sim::kMillisecond);
  ASSERT_EQ(fwtest::exposure_text(), "100% ");
  b.set_knob(c.reading);
  fwtest::press(b, b.now() + sim::kMillisecond);
  b.run_for(30 * sim::kMillisecond);
  EXPECT_EQ(fwtest::exposure_text(), c.text);
  EXPECT_EQ(ExposureString[5], 0);
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(Readings, ExposureText,
                         ::testing::Values(TextCase{0, "  0% "}, TextCase{10, "  0% "}, TextCase{102, "  9% "},
                                           TextCase{103, " 10% "}, TextCase{205, " 20% "}, TextCase{1012, " 98% "},
                                           TextCase{1013, " 99% "}, TextCase{1022, " 99% "},
                                           TextCase{1023, "100% "}),
                         [](const auto &p) { return "Reading" + std::to_string(p.param.reading); });

// A bouncing press runs the handler once per closing, each from a fresh reading: the knob
// moving during the bounce leaves the settings of the last reading.
TEST(Exposure, LastRunOfABouncingPressDecides) {
  sim::Board b;
  fwtest::run_entry(b, fwtest::camera_core);
  Time t = b.now() + sim::kMillisecond;
  const std::uint16_t readings[] = {100, 300, 700, 512};
  for (int i = 0; i < 4; ++i) {
    b.at(t + static_cast<Time>(i) * sim::kMillisecond - 100 * sim::kMicrosecond,
         [&b, r = readings[i]] { b.set_knob(r); });
  }
  fwtest::press(b, t, 4, sim::kMillisecond);
  b.run_until(t + 30 * sim::kMillisecond);
  EXPECT_EQ(b.adc().conversions(2), 4u);
  EXPECT_EQ(b.timer(0).pr(0), 38u);
  EXPECT_EQ(b.timer(0).ilr(0), 64781u);
  EXPECT_EQ(fwtest::exposure_text(), " 50% ");
  EXPECT_NO_VIOLATIONS(b);
}

// The readout (priority 2) preempts the button handler wherever a time-out falls: presses
// placed at every microsecond before a time-out catch it inside the handler, and neither the
// knob reading nor the frame is mixed up with the other's conversions.
TEST(Exposure, ReadoutPreemptingTheHandlerKeepsBothConversionsApart) {
  sim::Board b;
  sim::LineSensor::Raw raw;
  raw.fill(333);
  b.sensor().set_raw(raw);
  b.set_knob(512);
  int preempted = 0;
  b.gpio('C').add_listener([&](int pin, bool level) {
    if (pin == 6 && level && b.nvic().active(2)) ++preempted;
  });
  fwtest::run_entry(b, fwtest::camera_core);
  b.run_for(20 * sim::kMillisecond);
  for (int d = 1; d <= 20; ++d) {
    Time due = b.timer(0).next_timeout(0);
    Time press_at = due - static_cast<Time>(d) * sim::kMicrosecond;
    ASSERT_GT(press_at, b.now());
    fwtest::press(b, press_at, 1, 0, 10 * sim::kMicrosecond);
    b.run_until(due + sim::kMillisecond);
    ASSERT_EQ(b.timer(0).pr(0), 38u) << d;
    ASSERT_EQ(b.timer(0).ilr(0), 64781u) << d;
    ASSERT_EQ(fwtest::exposure_text(), " 50% ") << d;
    for (int i = 0; i < PIXELS; ++i) ASSERT_EQ(ADCbuffer[i].peek(), 333) << "pixel " << i << ", offset " << d;
  }
  EXPECT_GT(preempted, 0) << "no press was caught by a readout: the sweep missed the handler";
  EXPECT_NO_VIOLATIONS(b);
}

// ---- sleep and wake-up ----

struct WakeCase {
  const oled_fixture::Variant *variant;
  std::uint16_t sleep_wait;
};
void PrintTo(const WakeCase &c, std::ostream *os) { *os << c.variant->name << ", sleep wait " << c.sleep_wait; }

class ExposureWake : public ::testing::TestWithParam<WakeCase> {};

// Asleep (SleepWait 0): the press sends the variant's whole init table and nothing else (no
// clear, no drawing), and the panel is on. Awake: no panel traffic. Both restart 3000 ticks.
TEST_P(ExposureWake, PressWakesOnlyASleepingPanel) {
  const WakeCase c = GetParam();
  sim::Board b;
  b.set_panel_variant(c.variant->rit ? sim::SysCtl::Panel::kRit : sim::SysCtl::Panel::kOsram);
  fwtest::run_entry(b, [] {
    fwtest::camera_core();
    Display96x16x1Init(false);
    Display96x16x1DisplayOff();
  });
  ASSERT_FALSE(b.panel().on());
  b.panel().clear_transactions();
  SleepWait.poke(c.sleep_wait);
  fwtest::press(b, b.now() + sim::kMillisecond);
  b.run_for(50 * sim::kMillisecond);
  EXPECT_EQ(SleepWait.peek(), 3000);
  if (c.sleep_wait == 0) {
    EXPECT_EQ(b.panel().transactions(), *c.variant->init);
    EXPECT_TRUE(b.panel().on());
  } else {
    EXPECT_TRUE(b.panel().transactions().empty());
    EXPECT_FALSE(b.panel().on());
  }
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExposureWake,
                         ::testing::Values(WakeCase{&oled_fixture::kOsram, 0}, WakeCase{&oled_fixture::kRit, 0},
                                           WakeCase{&oled_fixture::kOsram, 1}, WakeCase{&oled_fixture::kOsram, 2999}),
                         [](const auto &p) {
                           return std::string(p.param.variant->name) + "_SleepWait" +
                                  std::to_string(p.param.sleep_wait);
                         });

}  // namespace
