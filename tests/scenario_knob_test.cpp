// Every one of the 1024 knob readings through the real button handler on one simulated board:
// a press with the knob set before it, then Timer 0A's prescale and interval load and the
// exposure text, against the exposure rule written out here and against the properties it
// must have (interval load below 65535, period 1 ms .. 100 ms, never longer than wanted and
// shorter by less than one prescale step, growing with the knob).
#include <gtest/gtest.h>

#include <cctype>

#include "cores_fixture.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;

struct Expected {
  std::uint32_t tapr, tailr;
  std::uint64_t wanted_cycles;  // the period asked for, in system clocks
  std::uint32_t percent;
};

// The exposure rule: reading -> period in 10 us units (100 .. 10000) -> prescale divider
// and reload count; the percentage from the same reading.
Expected rule(std::uint32_t r) {
  std::uint32_t desired = r * 10000 / 1023;
  desired = desired * 9900 / 10000 + 100;
  std::uint32_t divider = desired * 500 / 65535 + 1;
  std::uint32_t clocks = desired * 500 / divider;
  return {divider - 1, clocks - 1, std::uint64_t{desired} * 500, r * 100 / 1023};
}

// The three characters as a person reads them: right-aligned digits, blanks in front, no
// leading zero; -1 if the field is not such a number.
int read_percent(const std::string &field) {
  std::size_t first = field.find_first_not_of(' ');
  if (first > 2) return -1;  // all blank (npos) or too few digits
  if (first < 2 && field[first] == '0') return -1;  // a leading zero
  int v = 0;
  for (std::size_t i = first; i < 3; ++i) {
    if (std::isdigit(static_cast<unsigned char>(field[i])) == 0) return -1;
    v = v * 10 + (field[i] - '0');
  }
  return v;
}

class ScenarioKnob : public cores::CoreTest {};

TEST_P(ScenarioKnob, AllReadingsThroughTheHandler) {
  sim::Board &b = board();
  b.power_on();
  b.run_until(100 * sim::kMillisecond);  // powered up; the splash runs for 10 s, no panel work
  std::uint64_t last_period = 0;
  int bad = 0;
  for (std::uint32_t r = 0; r <= 1023 && bad < 5; ++r) {
    const std::string where = "reading " + std::to_string(r);
    b.set_knob(static_cast<std::uint16_t>(r));
    std::uint64_t runs = b.adc().conversions(2);
    b.set_button(true);
    b.run_for(sim::kMillisecond);  // the handler has run, even behind a readout
    ASSERT_EQ(b.adc().conversions(2), runs + 1) << where << ": the press ran the handler " << b.adc().conversions(2) - runs << " times";

    const Expected e = rule(r);
    const std::uint32_t tapr = b.timer(0).pr(0), tailr = b.timer(0).ilr(0);
    const std::uint64_t period = std::uint64_t{tapr + 1} * (tailr + 1);
    const std::string text = cores::exposure_text(b);
    bool ok = true;
    ok &= tapr == e.tapr && tailr == e.tailr;
    ok &= tailr + 1 < 65535 && tapr <= 255;
    ok &= period >= 50000 && period <= 5000000;  // 1 ms .. 100 ms at 50 MHz
    ok &= period <= e.wanted_cycles && e.wanted_cycles - period < tapr + 1;
    ok &= period >= last_period;
    ok &= read_percent(text.substr(0, 3)) == static_cast<int>(e.percent);
    ok &= text.substr(3) == "% " && cores::variable(b, "ExposureString", 5) == 0;
    ok &= cores::variable(b, "Ready") == 0 || period < 2 * 50000;  // cleared; a 1 ms period may have refilled it
    EXPECT_TRUE(ok) << where << ": TAPR " << tapr << " (want " << e.tapr << "), TAILR " << tailr << " (want "
                    << e.tailr << "), period " << period << " cycles, text '" << text << "' (want "
                    << e.percent << " %), Ready " << cores::variable(b, "Ready");
    bad += ok ? 0 : 1;
    last_period = period;
    b.set_button(false);
    b.run_for(200 * sim::kMicrosecond);
  }
  EXPECT_EQ(b.timer(0).pr(0), 76u);
  EXPECT_EQ(b.timer(0).ilr(0), 64934u);
  EXPECT_EQ(cores::exposure_text(b), "100% ");
  EXPECT_GT(cores::variable(b, "InitialWait"), 0) << "the table ran past the splash";
  EXPECT_FALSE(b.stop().stopped) << b.stop().handler;
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(ScenarioKnob);

}  // namespace
