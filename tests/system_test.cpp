// The whole firmware from reset on the simulated board: banner and first prompt, splash,
// bar graph, sleep and wake-up, the exposure knob and button as the panel and the sensor's
// start pulses show them, and button presses at any moment of the power-up. Each runs on both
// processors: the host build and the ARM image on the Cortex-M3 core.
#include <gtest/gtest.h>

#include <algorithm>

#include "cores_fixture.h"
#include "drivers/font.h"
#include "firmware_fixture.h"
#include "oled_fixtures.h"

namespace {

using sim::Time;

const std::string kBanner = "\r\n\r\nBrexovantur Test Program";
const std::string kPrompt = "\r\nPress ENTER to display most recent data from the buffer.\r\n";
const Time kTick = 100 * sim::kMillisecond;
const Time k120Hz = fwtest::cycles_at_50mhz(416664);

// A readout interval on time: the timer's period, to the picosecond on the host core; on the
// Cortex-M3 core within one cycle of it, as the timer's interrupt waits for the instruction
// under way in the main loop (its entry lands on an instruction boundary, which moves with the
// loop's phase against the timer: the same with the idle shortcuts off).
bool on_time(sim::CoreKind core, Time gap, Time period) {
  const Time slack = core == sim::CoreKind::kArm ? fwtest::cycles_at_50mhz(1) : 0;
  return gap + slack >= period && gap <= period + slack;
}

// Display ticks as PC5, the timing probe, shows them: one high pulse per tick handled.
class Ticks {
 public:
  explicit Ticks(sim::Board &b) : b_(b) {
    b.gpio('C').add_listener([this](int pin, bool level) {
      if (pin == 5 && level) starts_.push_back(b_.now());
      if (pin == 5 && !level) ++done_;
    });
  }
  std::uint64_t done() const { return done_; }
  Time start(std::size_t k) const { return starts_.at(k - 1); }  // tick k, 1-based
  // Runs until tick k has been handled.
  void run_to(std::uint64_t k) {
    while (done_ < k) {
      Time next = b_.timer(0).next_timeout(1);
      if (done_ + 1 < k && next > b_.now() && next != sim::kNever) {
        b_.run_until(next);  // a tick at a time while far off
      } else {
        b_.run_for(sim::kMillisecond);
      }
    }
  }

 private:
  sim::Board &b_;
  std::vector<Time> starts_;
  std::uint64_t done_ = 0;
};

// The text the panel shows in `cells` character cells from display column x of a page, read
// back through the font ('?' for a cell that is no glyph followed by a dark column).
std::string panel_text(const sim::OledPanel &p, int page, int x, int cells) {
  std::string s;
  for (int c = 0; c < cells; ++c) {
    int col = x + 6 * c;
    char found = '?';
    for (int g = 0; g < FONT_GLYPHS && found == '?'; ++g) {
      bool match = p.visible(page, col + 5) == 0;
      for (int k = 0; k < 5 && match; ++k) match = p.visible(page, col + k) == g_pucFont[g][k];
      if (match) found = static_cast<char>(FONT_FIRST_CHAR + g);
    }
    s += found;
  }
  return s;
}

bool panel_dark(const sim::OledPanel &p) {
  for (int page = 0; page < 2; ++page) {
    for (int x = 0; x < 96; ++x) {
      if (p.visible(page, x) != 0) return false;
    }
  }
  return true;
}

// Every pixel 1023: all 64 bars full, column 64 and the rest of row 0 dark, the text in row 1.
void expect_full_bars_and_text(const sim::OledPanel &p, const std::string &text) {
  for (int x = 0; x < 64; ++x) {
    ASSERT_EQ(p.visible(0, x), 0xFF) << "column " << x;
    ASSERT_EQ(p.visible(1, x), 0xFF) << "column " << x;
  }
  EXPECT_EQ(p.visible(0, 64), 0);
  EXPECT_EQ(p.visible(1, 64), 0);
  for (int x = 65; x < 96; ++x) EXPECT_EQ(p.visible(0, x), 0) << "row 0 column " << x;
  EXPECT_EQ(panel_text(p, 1, 65, 5), text);
  EXPECT_EQ(p.visible(1, 95), 0);
}

sim::LineSensor::Raw full_scale() {
  sim::LineSensor::Raw raw;
  raw.fill(1023);
  return raw;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- serial start ----

class System : public cores::CoreTest {};

// From the reset vector (on the ARM core: the image's start-up, data copy and zero fill, then
// main): banner, the first prompt between the second and the third readout, 120 Hz readouts,
// the splash, the initialised counters counting from their linked values.
TEST_P(System, BannerThenTheFirstPromptOnceTheSecondReadoutIsDone) {
  sim::Board &b = board();
  fwtest::StartPulses pulses(b);
  b.power_on();
  b.run_for(2 * sim::kSecond);
  std::string text = b.uart(0).sent_text();
  ASSERT_EQ(text.substr(0, kBanner.size() + kPrompt.size()), kBanner + kPrompt);
  EXPECT_EQ(occurrences(text, "Brexovantur"), 1u);
  EXPECT_EQ(text.size(), kBanner.size() + kPrompt.size()) << "nothing else without a terminal";
  Time prompt_on_wire = b.uart(0).sent().at(kBanner.size()).at;
  ASSERT_GE(pulses.count(), 3u);
  EXPECT_GT(prompt_on_wire, pulses.times()[1]) << "prompt before the second readout";
  EXPECT_LT(prompt_on_wire, pulses.times()[2]) << "prompt waited for a third readout";
  for (Time dt : pulses.intervals_after(500 * sim::kMillisecond)) {
    EXPECT_NEAR(static_cast<double>(dt), static_cast<double>(k120Hz), 2.0 * sim::kMicrosecond);
  }
  EXPECT_FALSE(panel_dark(b.panel())) << "splash";
  EXPECT_EQ(cores::variable(b, "Ready"), 1);
  EXPECT_EQ(cores::variable(b, "InitialWait"), 100 - 19);
  EXPECT_FALSE(b.stop().stopped) << b.stop().reason;
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(System);

// ---- the splash ----

struct SplashCase {
  const char *name;
  std::vector<Time> presses;  // each a bouncing press of 3 closings
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const SplashCase &c, std::ostream *os) { *os << c.name; }

class SystemSplash : public cores::CoreTestWith<SplashCase> {};

// Exactly 100 ticks of splash whatever the button does; tick 100 clears the panel, tick 101
// draws the first bar graph with the text of the last press (or the power-up 7 %).
TEST_P(SystemSplash, HundredTicksOfSplashThenTheBarGraph) {
  const SplashCase &c = param();
  sim::Board &b = board();
  Ticks ticks(b);
  b.sensor().set_raw(full_scale());
  b.set_knob(512);
  for (Time t : c.presses) fwtest::press(b, t, 3, 200 * sim::kMicrosecond);
  b.power_on();

  ticks.run_to(99);
  EXPECT_EQ(panel_text(b.panel(), 0, 0, 11), "Brexovantur");
  EXPECT_EQ(panel_text(b.panel(), 1, 0, 12), "Test Program");
  for (int x = 72; x < 96; ++x) EXPECT_EQ(b.panel().visible(1, x), 0) << x;
  EXPECT_TRUE(b.panel().on());
  EXPECT_EQ(cores::variable(b, "InitialWait"), 1);

  ticks.run_to(100);
  EXPECT_TRUE(panel_dark(b.panel()));
  // (A tick's handling starts late by up to one readout, which runs first.)
  EXPECT_NEAR(static_cast<double>(ticks.start(100) - ticks.start(1)), 99.0 * kTick, 500.0 * sim::kMicrosecond);

  ticks.run_to(101);
  expect_full_bars_and_text(b.panel(), c.presses.empty() ? "  7% " : " 50% ");
  EXPECT_EQ(cores::variable(b, "SleepWait"), 2999);
  EXPECT_FALSE(b.stop().stopped) << b.stop().handler;
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES_WITH(
    Button, SystemSplash,
    ::testing::Values(SplashCase{"NoPress", {}}, SplashCase{"PressAt2s", {2 * sim::kSecond}},
                      SplashCase{"PressesEarlyMiddleAndLast",
                                 {60 * sim::kMillisecond, 5 * sim::kSecond, 9 * sim::kSecond + 950 * sim::kMillisecond}}),
    [](const SplashCase &c) { return c.name; });

// ---- sleep and wake-up ----

// Without a press the panel goes off at tick 3100 (310 s from the start of Timer 0B): that tick
// sends only the off command. Asleep, ticks touch nothing. A press wakes it with the init table
// alone (no clear); the bar graph returns, and it sleeps again 3000 ticks after the press.
class SystemSleep : public cores::CoreTest {};

TEST_P(SystemSleep, OffAtTick3100ThenAPressWakesItFor3000Ticks) {
  sim::Board &b = board();
  Ticks ticks(b);
  b.sensor().set_raw(full_scale());
  b.set_knob(512);  // the press sets 50 ms readouts: 300 s of them stay quick to simulate
  b.power_on();
  ticks.run_to(3099);
  EXPECT_TRUE(b.panel().on());
  b.panel().clear_transactions();
  ticks.run_to(3100);
  EXPECT_NEAR(static_cast<double>(ticks.start(3100) - ticks.start(1)), 3099.0 * kTick, 500.0 * sim::kMicrosecond);
  EXPECT_FALSE(b.panel().on());
  EXPECT_EQ(b.panel().transactions(), oled_fixture::Stream{oled_fixture::kDisplayOff});

  b.panel().clear_transactions();
  ticks.run_to(3105);
  EXPECT_TRUE(b.panel().transactions().empty()) << "an asleep tick touched the panel";
  EXPECT_EQ(cores::variable(b, "SleepWait"), 0);

  Time press_at = ticks.start(3105) + 50 * sim::kMillisecond;
  fwtest::press(b, press_at);
  b.run_until(press_at + 40 * sim::kMillisecond);  // the init table takes about 10 ms
  ASSERT_EQ(ticks.done(), 3105u);
  EXPECT_EQ(b.panel().transactions(), *oled_fixture::kOsram.init) << "wake-up sends the init table and nothing else";
  EXPECT_TRUE(b.panel().on());
  EXPECT_EQ(cores::variable(b, "SleepWait"), 3000);

  ticks.run_to(3107);
  expect_full_bars_and_text(b.panel(), " 50% ");
  ticks.run_to(6104);
  EXPECT_TRUE(b.panel().on());
  ticks.run_to(6105);
  EXPECT_FALSE(b.panel().on()) << "asleep again at the 3000th tick after the press";
  EXPECT_NO_VIOLATIONS(b);
}

TEST_P(SystemSleep, PressWhileAwakeOnlyRestartsTheCountdown) {
  sim::Board &b = board();
  Ticks ticks(b);
  b.sensor().set_raw(full_scale());
  b.set_knob(512);  // the press sets 50 ms readouts: 300 s of them stay quick to simulate
  b.power_on();
  ticks.run_to(200);
  b.panel().clear_transactions();
  Time press_at = ticks.start(200) + 50 * sim::kMillisecond;
  fwtest::press(b, press_at);
  b.run_until(press_at + 10 * sim::kMillisecond);
  ASSERT_EQ(ticks.done(), 200u);
  EXPECT_TRUE(b.panel().transactions().empty()) << "a press while awake touched the panel";
  EXPECT_EQ(cores::variable(b, "SleepWait"), 3000);
  ticks.run_to(3199);
  EXPECT_TRUE(b.panel().on()) << "off at tick 3100 although a press restarted the countdown";
  ticks.run_to(3200);
  EXPECT_FALSE(b.panel().on());
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(SystemSleep);

// ---- exposure ----

class SystemPowerUpExposure : public cores::CoreTestWith<std::uint16_t> {};

// Until the first press: 7 % on the panel and 120.0 readouts a second, wherever the knob is.
TEST_P(SystemPowerUpExposure, SevenPercentAnd120HzUntilTheFirstPress) {
  sim::Board &b = board();
  Ticks ticks(b);
  fwtest::StartPulses pulses(b);
  b.sensor().set_raw(full_scale());
  b.set_knob(param());
  b.power_on();
  ticks.run_to(101);
  expect_full_bars_and_text(b.panel(), "  7% ");
  std::vector<Time> gaps = pulses.intervals_after(0);
  ASSERT_GE(gaps.size(), 1200u);
  std::size_t exact = 0;
  for (Time g : gaps) {
    EXPECT_NEAR(static_cast<double>(g), static_cast<double>(k120Hz), 20.0 * sim::kMicrosecond);
    exact += on_time(core(), g, k120Hz) ? 1 : 0;
  }
  EXPECT_GT(exact, gaps.size() * 9 / 10) << "readouts are only late while a tick masks them briefly";
  EXPECT_NEAR(static_cast<double>(pulses.times()[1200] - pulses.times()[0]), 1200.0 * static_cast<double>(k120Hz),
              20.0 * sim::kMicrosecond)
      << "1200 readouts take 10 s less 64 us";
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES_WITH(Knob, SystemPowerUpExposure, ::testing::Values(0, 512, 1023),
                                [](std::uint16_t k) { return std::to_string(k); });

struct PressCase {
  std::uint16_t reading;
  std::uint64_t period_cycles;
  const char *text;
};

// The worked examples (and 1022, the highest reading short of 100 %), pressed one after the
// other on a running camera: the interval between start pulses and the text on the panel.
class SystemExposure : public cores::CoreTest {};

TEST_P(SystemExposure, WorkedExamplesOnThePanelAndTheSensor) {
  const PressCase cases[] = {{0, 50000, "  0% "},        {11, 102500, "  1% "},    {76, 416997, "  7% "},
                             {103, 547497, " 10% "},     {512, 2526498, " 50% "},  {1022, 4994990, " 99% "},
                             {1023, 4999995, "100% "}};
  sim::Board &b = board();
  Ticks ticks(b);
  fwtest::StartPulses pulses(b);
  b.sensor().set_raw(full_scale());
  b.power_on();
  ticks.run_to(105);
  for (const PressCase &c : cases) {
    b.set_knob(c.reading);
    Time press_at = ticks.start(ticks.done()) + 30 * sim::kMillisecond;
    fwtest::press(b, press_at);
    // The handler runs at once, or after the readout under way (370 us at most): it clears
    // Ready, and the readouts take the new period from its load of the timer.
    Time handled = press_at;
    while (cores::variable(b, "Ready") != 0 && handled < press_at + sim::kMillisecond) {
      handled += 10 * sim::kMicrosecond;
      b.run_until(handled);
    }
    EXPECT_EQ(cores::variable(b, "Ready"), 0) << "reading " << c.reading << ": the press did not clear Ready";
    const Time period = fwtest::cycles_at_50mhz(c.period_cycles);
    b.run_until(press_at + std::max<Time>(6 * period, 3 * kTick));
    ticks.run_to(ticks.done() + 1);
    std::vector<Time> gaps = pulses.intervals_after(handled);
    ASSERT_GE(gaps.size(), 4u) << c.reading;
    std::size_t exact = 0;
    for (Time g : gaps) {
      EXPECT_NEAR(static_cast<double>(g), static_cast<double>(period), 20.0 * sim::kMicrosecond) << c.reading;
      exact += on_time(core(), g, period) ? 1 : 0;
    }
    EXPECT_GE(exact * 2, gaps.size()) << c.reading;
    EXPECT_EQ(panel_text(b.panel(), 1, 65, 5), c.text) << c.reading;
  }
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(SystemExposure);

// ---- presses during the power-up ----

struct Outcome {
  bool ok;
  std::string why;
  std::string text = {};  // the exposure text at the end
};

// One press at `t` after power-on (knob at 50 %), then 400 ms of running: no fault, the camera
// running (prompt sent, readouts on), and the readout period and the text belonging together
// as the power-up order allows: a press before Timer 0A is started keeps 120 Hz, one before
// the text is written shows 7 %. The text is whole: the power-up writes it a byte at a time
// after arming the button, and a press taken between those stores would leave " 57% ".

Outcome press_during_power_up(sim::CoreKind core, Time t, Time run = 400 * sim::kMillisecond) {
  auto board = cores::make_board(core);
  sim::Board &b = *board;
  fwtest::StartPulses pulses(b);
  b.sensor().set_raw(full_scale());
  b.set_knob(512);
  fwtest::press(b, t, 1, 0, 5 * sim::kMillisecond);
  b.power_on();
  b.run_for(run);
  std::string at = " (press at " + sim::format_time(t) + ")";
  if (!b.violations().empty()) return {false, b.violations().summary() + at};
  if (b.stop().stopped) return {false, "stopped in " + b.stop().handler + ": " + b.stop().reason + at};
  if (b.uart(0).sent_text() != kBanner + kPrompt) return {false, "serial output: " + b.uart(0).sent_text() + at};
  std::vector<Time> gaps = pulses.intervals_after(run / 2);
  if (gaps.size() < 2) return {false, "readouts stopped" + at};
  Time gap = gaps.back();
  std::string text = cores::exposure_text(b);
  bool slow = std::abs(static_cast<double>(gap) - static_cast<double>(fwtest::cycles_at_50mhz(2526498))) <
              20.0 * sim::kMicrosecond;
  bool fast = std::abs(static_cast<double>(gap) - static_cast<double>(k120Hz)) < 20.0 * sim::kMicrosecond;
  if (!slow && !fast) return {false, "readout interval " + sim::format_time(gap) + at};
  if (text != "  7% " && text != " 50% ") return {false, "text '" + text + "'" + at};
  if (text != "  7% " && !slow) return {false, "text '" + text + "' at 120 Hz" + at};
  return {true, "", text};
}

// When the power-up arms the button: the first moment PC4's interrupt is unmasked.
Time button_armed_at(sim::CoreKind core) {
  auto board = cores::make_board(core);
  sim::Board &b = *board;
  b.power_on();
  while ((b.gpio('C').im() & 0x10) == 0 && b.now() < 100 * sim::kMillisecond) b.run_for(sim::kMicrosecond / 4);
  return b.now();
}

class SystemPowerUp : public cores::CoreTest {};

TEST_P(SystemPowerUp, PressAtAnyMomentCausesNoFault) {
  for (Time t = 0; t <= 60 * sim::kMillisecond; t += 500 * sim::kMicrosecond) {
    Outcome o = press_during_power_up(core(), t);
    ASSERT_TRUE(o.ok) << o.why;
  }
}

// Around the arming of the button, cycle by cycle: a press latched between the button's
// set-up and Timer0A_Init runs the handler at once, which writes Timer 0A's registers; Timer 0
// must already be clocked then.
TEST_P(SystemPowerUp, PressJustAroundTheButtonSetUpCausesNoFault) {
  Time armed = button_armed_at(core());
  ASSERT_LT(armed, 100 * sim::kMillisecond);
  int fast = 0, slow = 0;
  for (Time t = armed - 3 * sim::kMicrosecond; t <= armed + 6 * sim::kMicrosecond; t += 20 * sim::kNanosecond) {
    Outcome o = press_during_power_up(core(), t, 250 * sim::kMillisecond);
    ASSERT_TRUE(o.ok) << o.why;
    (o.text == "  7% " ? fast : slow)++;
  }
  EXPECT_GT(fast, 0);
  EXPECT_GT(slow, 0) << "no press in the sweep came after the power-up text";
}

INSTANTIATE_FOR_BOTH_CORES(SystemPowerUp);

}  // namespace
