// The button on the simulated board, pressed the way a worn contact and an impatient user
// press it: dozens of bouncing edges within a few milliseconds, during the splash, while the
// panel is awake, while it sleeps, in the middle of a panel transfer, and at every
// millisecond of the power-up. Each time: no fault, no broken hardware rule, the last edge
// decides the exposure, and the panel shows what it should afterwards.
#include <gtest/gtest.h>

#include "cores_fixture.h"
#include "drivers/font.h"
#include "firmware_fixture.h"
#include "oled_fixtures.h"

namespace {

using sim::Time;

struct Setting {
  std::uint16_t reading;
  std::uint32_t tapr, tailr;
  const char *text;
};
// Worked examples of the exposure control.
constexpr Setting k0 = {0, 0, 49999, "  0% "};
constexpr Setting k103 = {103, 8, 60832, " 10% "};
constexpr Setting k512 = {512, 38, 64781, " 50% "};
constexpr Setting k1023 = {1023, 76, 64934, "100% "};

// A bouncing press: `edges` falling edges spread over `span`, the knob moved before each one
// (any reading but the final one), the last edge with the knob at `final_reading`; released
// 20 ms after the last edge.
void bounce(sim::Board &b, Time at, int edges, Time span, std::uint16_t final_reading) {
  Time gap = span / static_cast<Time>(edges);
  for (int i = 0; i < edges; ++i) {
    Time t = at + static_cast<Time>(i) * gap;
    std::uint16_t reading = i + 1 == edges ? final_reading : static_cast<std::uint16_t>((i * 397 + 211) % 1024);
    b.at(t, [&b, reading] {
      b.set_knob(reading);
      b.set_button(true);
    });
    if (i + 1 < edges) b.at(t + gap / 2, [&b] { b.set_button(false); });
  }
  b.at(at + static_cast<Time>(edges - 1) * gap + 20 * sim::kMillisecond, [&b] { b.set_button(false); });
}

void expect_setting(sim::Board &b, const Setting &s, const std::string &where) {
  EXPECT_EQ(b.timer(0).pr(0), s.tapr) << where;
  EXPECT_EQ(b.timer(0).ilr(0), s.tailr) << where;
  EXPECT_EQ(cores::exposure_text(b), s.text) << where;
}

// The five character cells of the exposure text on the panel (row 1 from column 65), read
// back through the font; '?' for a cell that shows no glyph.
std::string panel_text(const sim::OledPanel &p) {
  std::string s;
  for (int c = 0; c < 5; ++c) {
    int col = 65 + 6 * c;
    char found = '?';
    for (int g = 0; g < FONT_GLYPHS && found == '?'; ++g) {
      bool match = p.visible(1, col + 5) == 0;
      for (int k = 0; k < 5 && match; ++k) match = p.visible(1, col + k) == g_pucFont[g][k];
      if (match) found = static_cast<char>(FONT_FIRST_CHAR + g);
    }
    s += found;
  }
  return s;
}

// Full-scale frame: all 64 bars full, and the text of `s` beside them.
void expect_panel(sim::Board &b, const Setting &s, const std::string &where) {
  for (int x = 0; x < 64; ++x) {
    ASSERT_EQ(b.panel().visible(0, x), 0xFF) << where << ", column " << x;
    ASSERT_EQ(b.panel().visible(1, x), 0xFF) << where << ", column " << x;
  }
  EXPECT_EQ(panel_text(b.panel()), s.text) << where;
  EXPECT_TRUE(b.panel().on()) << where;
}

// Transactions that began in [from, to).
std::vector<std::vector<std::uint8_t>> transactions_between(const sim::OledPanel &p, Time from, Time to) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < p.spans().size(); ++i) {
    if (p.spans()[i].start >= from && p.spans()[i].start < to) out.push_back(p.transactions()[i]);
  }
  return out;
}

Time next_tick(sim::Board &b) { return b.timer(0).next_timeout(1); }

class ScenarioButton : public cores::CoreTest {};

TEST_P(ScenarioButton, BouncingPressesInEveryPanelPhase) {
  sim::Board &b = board();
  sim::LineSensor::Raw full;
  full.fill(1023);
  b.sensor().set_raw(full);
  b.power_on();
  b.run_until(1500 * sim::kMillisecond);
  const std::string splash = b.panel().ascii();

  // Splash: 36 edges in 3 ms. The exposure follows the last edge; the splash stays.
  bounce(b, 2 * sim::kSecond, 36, 3 * sim::kMillisecond, k512.reading);
  b.run_until(2100 * sim::kMillisecond);
  expect_setting(b, k512, "splash");
  EXPECT_EQ(b.panel().ascii(), splash) << "a press touched the splash";
  EXPECT_EQ(cores::variable(b, "SleepWait"), 3000);
  EXPECT_GT(cores::variable(b, "InitialWait"), 0);

  // Awake: 40 edges in 4 ms between two ticks; the handler sends nothing to the panel, the
  // next refresh shows the new text.
  b.run_until(20 * sim::kSecond);
  Time at = next_tick(b) + 40 * sim::kMillisecond;
  bounce(b, at, 40, 4 * sim::kMillisecond, k1023.reading);
  b.run_until(at + 30 * sim::kMillisecond);
  EXPECT_TRUE(transactions_between(b.panel(), at, b.now()).empty()) << "a press while awake drew on the panel";
  expect_setting(b, k1023, "awake");
  b.run_until(at + 300 * sim::kMillisecond);  // a 100 ms readout, then a refresh
  expect_panel(b, k1023, "awake");

  // Asleep (3000 ticks after the last press): 48 edges in 4 ms. The first run wakes the
  // panel with the init table; the edges during that transfer run the handler again, which
  // finds the panel awake: the table goes out once.
  Time off_due = at + 300 * sim::kSecond;
  b.run_until(off_due + 2 * sim::kSecond);
  ASSERT_FALSE(b.panel().on()) << "not asleep 5 minutes after the last press";
  EXPECT_EQ(cores::variable(b, "SleepWait"), 0);
  at = b.now() + 10 * sim::kMillisecond;
  bounce(b, at, 48, 4 * sim::kMillisecond, k0.reading);
  b.run_until(at + 50 * sim::kMillisecond);
  EXPECT_EQ(transactions_between(b.panel(), at, b.now()), *oled_fixture::kOsram.init);
  EXPECT_TRUE(b.panel().on());
  expect_setting(b, k0, "asleep");
  b.run_until(at + 250 * sim::kMillisecond);
  expect_panel(b, k0, "after the wake-up");

  // In the middle of a refresh's transfer: the tick handler finishes its stream first, and
  // the next refresh shows the new text.
  Time tick = next_tick(b);
  b.run_until(tick);
  while (!b.panel().in_transaction()) b.run_for(10 * sim::kMicrosecond);
  at = b.now();
  bounce(b, at, 30, 2 * sim::kMillisecond, k103.reading);
  b.run_until(tick + 60 * sim::kMillisecond);
  std::vector<std::size_t> sizes;
  for (const auto &t : transactions_between(b.panel(), tick, b.now())) sizes.push_back(t.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{71, 71, 37})) << "the refresh under way is not sent whole";
  expect_setting(b, k103, "during a transfer");
  b.run_until(at + 250 * sim::kMillisecond);
  expect_panel(b, k103, "after a press during a transfer");
  EXPECT_EQ(b.i2c().overruns(), 0u);

  EXPECT_FALSE(b.stop().stopped) << b.stop().handler << ": " << b.stop().reason;
  EXPECT_NO_VIOLATIONS(b);
}

// A bouncing press at every millisecond from power-on until the power-up has drawn the
// splash, and a little beyond: no fault, the serial start and the splash exactly as without a
// press, and the exposure either the power-up one or the last edge's, as the power-up order
// allows (a press before Timer 0A is started keeps 120 Hz; one before the text is written
// shows 7 %).
TEST_P(ScenarioButton, BouncingPressAtEveryMillisecondOfThePowerUp) {
  std::string serial, splash;
  Time power_up_end = 0;
  {
    auto board = cores::make_board(core());
    sim::Board &b = *board;
    b.set_knob(k512.reading);
    b.power_on();
    b.run_until(sim::kSecond);
    serial = b.uart(0).sent_text();
    splash = b.panel().ascii();
    power_up_end = b.panel().spans().back().stop;
  }
  ASSERT_GT(power_up_end, 10 * sim::kMillisecond);
  ASSERT_LT(power_up_end, 200 * sim::kMillisecond);
  int kept_120hz = 0, took_press = 0;
  for (Time t = 0; t <= power_up_end + 2 * sim::kMillisecond; t += sim::kMillisecond) {
    const std::string where = "press at " + sim::format_time(t);
    auto board = cores::make_board(core());
    sim::Board &b = *board;
    bounce(b, t, 24, 2 * sim::kMillisecond, k512.reading);
    b.power_on();
    b.run_until(sim::kSecond);
    ASSERT_FALSE(b.stop().stopped) << where << ": " << b.stop().handler << ", " << b.stop().reason;
    ASSERT_TRUE(b.violations().empty()) << where << "\n" << b.violations().summary();
    EXPECT_EQ(b.uart(0).sent_text(), serial) << where;
    EXPECT_EQ(b.panel().ascii(), splash) << where;
    EXPECT_EQ(cores::variable(b, "SleepWait"), 3000) << where;
    std::string text = cores::exposure_text(b);
    if (b.timer(0).pr(0) == DIVIDER120HZ - 1 && b.timer(0).ilr(0) == CLOCKS120HZ - 1) {
      EXPECT_EQ(text, "  7% ") << where;
      ++kept_120hz;
    } else {
      EXPECT_EQ(b.timer(0).pr(0), k512.tapr) << where;
      EXPECT_EQ(b.timer(0).ilr(0), k512.tailr) << where;
      EXPECT_TRUE(text == "  7% " || text == k512.text) << where << ": '" << text << "'";
      ++took_press;
    }
  }
  EXPECT_GT(kept_120hz, 0);
  EXPECT_GT(took_press, 0);
}

INSTANTIATE_FOR_BOTH_CORES(ScenarioButton);

}  // namespace
