// The display tick (Timer 0B, 10 Hz): splash countdown, bar graph and exposure text, sleep.
// Observed through the rendered panel, the panel's transactions and the PC5 probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/camera.h"
#include "drivers/display96x16x1.h"
#include "sim/board/board.h"
#include "tests/firmware_fixture.h"
#include "tests/oled_fixtures.h"

namespace {

using oled_fixture::Bytes;
using oled_fixture::Stream;

constexpr sim::Time kTick = 100 * sim::kMillisecond;

// PC5's edges: one pulse per tick handled.
class Probe {
 public:
  struct Pulse {
    sim::Time rise, fall;
  };
  explicit Probe(sim::Board &b) : b_(b) {
    b.gpio('C').add_listener([this](int pin, bool level) {
      if (pin != 5) return;
      if (level) pulses_.push_back({b_.now(), sim::kNever});
      else if (!pulses_.empty()) pulses_.back().fall = b_.now();
    });
  }
  const std::vector<Pulse> &pulses() const { return pulses_; }

 private:
  sim::Board &b_;
  std::vector<Pulse> pulses_;
};

struct Options {
  bool readouts = true;        // Timer 0A running
  int initial_wait = -1;       // InitialWait before the first tick, -1: as at reset (100)
  int sleep_wait = -1;         // SleepWait likewise (3000)
  bool splash = false;         // draw the two splash lines after Init
};

// The camera without the console: clock, pins, ADC, button, Timer 0A (120 Hz) and the
// 7 % text, then the display driver, then Timer 0B. Returns the time Timer 0B started.
class RefreshRig {
 public:
  explicit RefreshRig(const oled_fixture::Variant &v = oled_fixture::kOsram) : variant(v), probe(b) {
    b.set_panel_variant(v.rit ? sim::SysCtl::Panel::kRit : sim::SysCtl::Panel::kOsram);
  }

  void start(const Options &o) {
    b.start([this, o] {
      fwtest::camera_core();
      if (!o.readouts) TIMER0_CTL_R &= ~TIMER_CTL_TAEN;
      Display96x16x1Init(false);
      if (o.splash) {
        Display96x16x1StringDraw("Brexovantur", 0, 0);
        Display96x16x1StringDraw("Test Program", 0, 1);
      }
      if (o.initial_wait >= 0) InitialWait = static_cast<std::uint16_t>(o.initial_wait);
      if (o.sleep_wait >= 0) SleepWait = static_cast<std::uint16_t>(o.sleep_wait);
      b.panel().clear_transactions();
      timer_started = b.now();
      Timer0B_Init(DIVIDER10HZ, CLOCKS10HZ, 3);
    });
    b.run_for(100 * sim::kMillisecond);  // set-up done, no tick yet
  }

  // Runs until just after tick n (counted from the start of Timer 0B) has been handled.
  void run_past_tick(int n) { b.run_until(timer_started + n * kTick + 40 * sim::kMillisecond); }
  // Runs until just before tick n.
  void run_before_tick(int n) { b.run_until(timer_started + n * kTick - sim::kMillisecond); }

  void expect_clean() {
    EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
    EXPECT_EQ(b.i2c().overruns(), 0u);
    EXPECT_FALSE(b.stop().stopped) << b.stop().handler << ": " << b.stop().reason;
  }

  const oled_fixture::Variant &variant;
  sim::Board b;
  Probe probe;
  sim::Time timer_started = 0;
};

void set_text(const char (&text)[6]) {
  for (int i = 0; i < 6; ++i) ExposureString[i] = static_cast<unsigned char>(text[i]);
}

// The bar graph's expected bytes for a column of `lit` pixels from the bottom edge.
std::pair<std::uint8_t, std::uint8_t> bar(int lit) {
  unsigned v = (0xFFFFu << (16 - lit)) & 0xFFFFu;  // bit r = pixel row r
  return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}

// ---- the three phases ----

TEST(DisplayRefresh, SplashThenClearThenBars) {
  RefreshRig rig;
  sim::LineSensor::Raw frame;
  frame.fill(1023);  // every column full height
  rig.b.sensor().set_raw(frame);
  rig.start({.splash = true});
  const std::string splash = rig.b.panel().ascii();
  const auto splash_gen = rig.b.panel().generation();

  rig.run_past_tick(99);
  EXPECT_EQ(InitialWait.peek(), 1);
  EXPECT_EQ(rig.b.panel().generation(), splash_gen);
  EXPECT_EQ(rig.b.panel().ascii(), splash);
  EXPECT_TRUE(rig.b.panel().transactions().empty());
  EXPECT_EQ(rig.probe.pulses().size(), 99u);

  rig.run_past_tick(100);  // cleared: two 103-byte transactions, nothing else, inside tick 100's pulse
  EXPECT_EQ(InitialWait.peek(), 0);
  EXPECT_EQ(SleepWait.peek(), 3000);
  ASSERT_EQ(rig.b.panel().transactions().size(), 2u);
  EXPECT_EQ(rig.b.panel().transactions()[0].size(), 103u);
  EXPECT_EQ(rig.b.panel().transactions()[1].size(), 103u);
  for (int page = 0; page < 2; ++page)
    for (int x = 0; x < 96; ++x) ASSERT_EQ(rig.b.panel().visible(page, x), 0) << page << "," << x;
  ASSERT_EQ(rig.probe.pulses().size(), 100u);
  for (const auto &span : rig.b.panel().spans()) {
    EXPECT_GT(span.start, rig.probe.pulses()[99].rise);
    EXPECT_LT(span.stop, rig.probe.pulses()[99].fall);
  }

  rig.b.panel().clear_transactions();
  rig.run_past_tick(101);  // the first bar graph and the text
  EXPECT_EQ(SleepWait.peek(), 2999);
  const auto &t = rig.b.panel().transactions();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].size(), 71u);
  EXPECT_EQ(t[1].size(), 71u);
  EXPECT_EQ(t[2].size(), 37u);
  for (int x = 0; x < 64; ++x) {
    ASSERT_EQ(rig.b.panel().visible(0, x), 0xFF) << x;
    ASSERT_EQ(rig.b.panel().visible(1, x), 0xFF) << x;
  }
  EXPECT_EQ(rig.probe.pulses().size(), 101u);

  // One PC5 pulse per tick, rising when the tick is taken (a readout in progress may delay
  // it), and every byte the tick sends is inside its pulse.
  const auto &pulses = rig.probe.pulses();
  for (std::size_t k = 0; k < pulses.size(); ++k) {
    sim::Time due = rig.timer_started + (k + 1) * kTick;
    ASSERT_GE(pulses[k].rise, due) << "tick " << k + 1;
    ASSERT_LT(pulses[k].rise, due + sim::kMillisecond) << "tick " << k + 1;
    ASSERT_NE(pulses[k].fall, sim::kNever) << "tick " << k + 1;
  }
  for (const auto &span : rig.b.panel().spans()) {
    EXPECT_GT(span.start, pulses[100].rise);
    EXPECT_LT(span.stop, pulses[100].fall);
  }
  rig.expect_clean();
}

TEST(DisplayRefresh, LevelBoundariesAndPairAveraging) {
  // Pixel pairs and the bar each must give: value i is the truncated mean of pixels 2i, 2i+1.
  struct Case {
    std::uint16_t a, b;
    int lit;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},        {60, 60, 0},     {61, 61, 1},      {120, 120, 1},   {121, 121, 2},
      {180, 180, 2},    {181, 181, 3},   {300, 300, 4},    {301, 301, 5},   {361, 361, 5},
      {362, 362, 6},    {421, 421, 6},   {422, 422, 7},    {481, 481, 7},   {482, 482, 8},
      {541, 541, 8},    {542, 542, 9},   {601, 601, 9},    {602, 602, 10},  {661, 661, 10},
      {662, 662, 11},   {722, 722, 11},  {723, 723, 12},   {782, 782, 12},  {783, 783, 13},
      {842, 842, 13},   {843, 843, 14},  {902, 902, 14},   {903, 903, 15},  {962, 962, 15},
      {963, 963, 16},   {1023, 1023, 16},
      {61, 60, 0},      // 60.5 -> 60: empty
      {62, 61, 1},      // 61.5 -> 61: one pixel
      {1023, 0, 8},     // 511
      {0, 1023, 8},
      {482, 481, 7},    // 481.5 -> 481
      {963, 962, 15},   // 962.5 -> 962
      {964, 963, 16},
      {542, 541, 8},    // 541.5 -> 541
  };
  ASSERT_LE(cases.size(), 64u);
  sim::LineSensor::Raw frame{};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    frame[2 * i] = cases[i].a;
    frame[2 * i + 1] = cases[i].b;
  }
  for (const auto *v : {&oled_fixture::kOsram, &oled_fixture::kRit}) {
    SCOPED_TRACE(v->name);
    RefreshRig rig(*v);
    rig.b.sensor().set_raw(frame);
    rig.start({.initial_wait = 0});
    rig.run_past_tick(1);
    ASSERT_EQ(Ready.peek(), 1);
    ASSERT_EQ(rig.b.panel().transactions().size(), 3u);
    for (std::size_t i = 0; i < 64; ++i) {
      int lit = i < cases.size() ? cases[i].lit : 0;
      auto [row0, row1] = bar(lit);
      ASSERT_EQ(rig.b.panel().visible(0, static_cast<int>(i)), row0) << "column " << i << " (" << lit << " lit)";
      ASSERT_EQ(rig.b.panel().visible(1, static_cast<int>(i)), row1) << "column " << i << " (" << lit << " lit)";
    }
    // The image's two runs, as sent: rows 0 and 1 from display column 0.
    const auto &t = rig.b.panel().transactions();
    EXPECT_EQ(Bytes(t[0].begin(), t[0].begin() + 7), oled_fixture::cursor(*v, 0, 0));
    EXPECT_EQ(Bytes(t[1].begin(), t[1].begin() + 7), oled_fixture::cursor(*v, 1, 0));
    // Column 64 and row 0 right of the bars stay blank.
    for (int x = 64; x < 96; ++x) EXPECT_EQ(rig.b.panel().visible(0, x), 0) << x;
    EXPECT_EQ(rig.b.panel().visible(1, 64), 0);
    EXPECT_EQ(rig.b.panel().visible(1, 95), 0);
    rig.expect_clean();
  }
}

// Only the pair averaging runs with interrupts masked: the readouts keep their 8.33 ms pace
// through the ~18 ms of I2C traffic of every refresh.
TEST(DisplayRefresh, ReadoutsKeepTheirPaceDuringRefresh) {
  RefreshRig rig;
  fwtest::StartPulses starts(rig.b);
  rig.start({.initial_wait = 0});
  rig.run_past_tick(5);
  ASSERT_EQ(rig.b.panel().transactions().size(), 5u * 3u);
  const auto &pulses = rig.probe.pulses();
  ASSERT_EQ(pulses.size(), 5u);
  for (const auto &p : pulses) {
    std::size_t inside = 0;
    for (sim::Time t : starts.times()) inside += (t > p.rise && t < p.fall) ? 1 : 0;
    EXPECT_GE(inside, 2u);
  }
  const sim::Time period = fwtest::cycles_at_50mhz(DIVIDER120HZ * CLOCKS120HZ);
  for (sim::Time interval : starts.intervals_after(rig.timer_started)) {
    EXPECT_GT(interval, period - 50 * sim::kMicrosecond);
    EXPECT_LT(interval, period + 50 * sim::kMicrosecond);
  }
  rig.expect_clean();
}

// A readout that falls due while the refresh copies the frame waits for the copy to end, so
// the bars always show one whole frame. Frames are uniform and alternate between dark and full
// scale; a readout is pended (STIR) once per tick, at moments that sweep the start of the
// tick in steps of 4 cycles, across the copy. A copy torn by the readout shows both levels.
TEST(DisplayRefresh, ReadoutDuringTheFrameCopyWaitsForIt) {
  RefreshRig rig;
  rig.b.sensor().set_raw([](int, std::uint64_t frame) -> std::uint16_t { return frame % 2 != 0 ? 1023 : 0; });
  rig.start({.readouts = false, .initial_wait = 0});
  auto pend_readout = [&rig] { rig.b.nvic().write(0xF00, 19); };
  for (int k = 0; k < 2; ++k) {  // two frames: Ready reaches 1
    pend_readout();
    rig.b.run_for(sim::kMillisecond);
  }
  ASSERT_EQ(Ready.peek(), 1);

  constexpr int kTicks = 100;
  int held = 0;  // pends that found the interrupts masked
  for (int k = 1; k <= kTicks; ++k) {
    rig.b.at(rig.timer_started + k * kTick + fwtest::cycles_at_50mhz(4 * (k - 1)), [&] {
      if (rig.b.cpu().primask() != 0) ++held;
      pend_readout();
    });
  }
  rig.run_past_tick(kTicks);
  const auto &tr = rig.b.panel().transactions();
  ASSERT_EQ(tr.size(), 3u * kTicks);
  int torn = 0;
  for (int k = 0; k < kTicks; ++k) {
    for (int row = 0; row < 2; ++row) {
      const auto &t = tr[3 * k + row];
      ASSERT_EQ(t.size(), 71u);
      bool uniform = true;
      for (std::size_t i = 8; i < t.size(); ++i) uniform = uniform && t[i] == t[7];
      if (!uniform) ++torn;
    }
  }
  EXPECT_EQ(torn, 0) << "bar images mixing two frames";
  EXPECT_GT(held, 0) << "no readout fell due inside the critical section";
  EXPECT_EQ(rig.b.sensor().frames(), 2u + kTicks);
  rig.expect_clean();
}

TEST(DisplayRefresh, NoReadyFrameDrawsNothingButCountsDown) {
  for (std::int16_t ready : {std::int16_t{-1}, std::int16_t{0}}) {
    SCOPED_TRACE(ready);
    RefreshRig rig;
    rig.start({.readouts = false, .initial_wait = 0});
    Ready.poke(ready);
    rig.run_past_tick(3);
    EXPECT_EQ(SleepWait.peek(), 2997);
    EXPECT_EQ(Ready.peek(), ready);
    EXPECT_TRUE(rig.b.panel().transactions().empty());
    EXPECT_EQ(rig.probe.pulses().size(), 3u);
    rig.expect_clean();
  }
}

TEST(DisplayRefresh, KeepsLastImageWhileNoFrameIsReady) {
  RefreshRig rig;
  rig.start({.readouts = false, .initial_wait = 0});
  for (int i = 0; i < PIXELS; ++i) ADCbuffer[i].poke(static_cast<std::uint16_t>(i * 8));
  Ready.poke(1);
  set_text(" 42% ");
  rig.run_past_tick(1);
  ASSERT_EQ(rig.b.panel().transactions().size(), 3u);
  const std::string drawn = rig.b.panel().ascii();
  rig.b.panel().clear_transactions();
  Ready.poke(0);  // as after a dump or a button press
  rig.run_past_tick(3);
  EXPECT_TRUE(rig.b.panel().transactions().empty());
  EXPECT_EQ(rig.b.panel().ascii(), drawn);
  EXPECT_EQ(SleepWait.peek(), 2997);
  rig.expect_clean();
}

TEST(DisplayRefresh, SleepTickOnlySwitchesOffThenAsleepTicksTouchNothing) {
  RefreshRig rig;
  sim::LineSensor::Raw frame;
  frame.fill(700);
  rig.b.sensor().set_raw(frame);
  rig.start({.initial_wait = 0, .sleep_wait = 2});

  rig.run_past_tick(1);  // SleepWait 2 -> 1: draws
  EXPECT_EQ(SleepWait.peek(), 1);
  EXPECT_EQ(rig.b.panel().transactions().size(), 3u);
  rig.b.panel().clear_transactions();

  rig.run_past_tick(2);  // 1 -> 0: the off command and nothing else, frame ready or not
  EXPECT_EQ(Ready.peek(), 1);
  EXPECT_EQ(SleepWait.peek(), 0);
  EXPECT_EQ(rig.b.panel().transactions(), Stream{oled_fixture::kDisplayOff});
  EXPECT_FALSE(rig.b.panel().on());
  ASSERT_EQ(rig.probe.pulses().size(), 2u);
  EXPECT_GT(rig.b.panel().spans()[0].start, rig.probe.pulses()[1].rise);
  EXPECT_LT(rig.b.panel().spans()[0].stop, rig.probe.pulses()[1].fall);
  rig.b.panel().clear_transactions();

  // Asleep: 20 ticks with frames arriving; only PC5 pulses.
  const std::string text(reinterpret_cast<const char *>(ExposureString), 6);
  rig.run_past_tick(22);
  EXPECT_EQ(rig.b.panel().transaction_count(), 19u + 2u + 3u + 1u);  // Init, the draw, the off
  EXPECT_TRUE(rig.b.panel().transactions().empty());
  EXPECT_EQ(SleepWait.peek(), 0);
  EXPECT_EQ(InitialWait.peek(), 0);
  EXPECT_EQ(Ready.peek(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ExposureString), 6), text);
  EXPECT_EQ(rig.probe.pulses().size(), 22u);
  rig.expect_clean();
}

TEST(DisplayRefresh, ExposureTextBesideTheBars) {
  struct Case {
    char text[6];
    Bytes glyphs;  // the five cells' 30 columns, as they must appear at 65..94 of row 1
  };
  const Bytes blank = {0, 0, 0, 0, 0, 0};
  const Bytes zero = {0x3E, 0x51, 0x49, 0x45, 0x3E, 0};
  const Bytes one = {0x00, 0x42, 0x7F, 0x40, 0x00, 0};
  const Bytes five = {0x27, 0x45, 0x45, 0x45, 0x39, 0};
  const Bytes percent = {0x23, 0x13, 0x08, 0x64, 0x62, 0};
  auto cells = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"  0% ", cells({blank, blank, zero, percent, blank})},
      {" 50% ", cells({blank, five, zero, percent, blank})},
      {"100% ", cells({one, zero, zero, percent, blank})},
  };
  for (const auto *v : {&oled_fixture::kOsram, &oled_fixture::kRit}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(v->name) + " \"" + c.text + "\"");
      RefreshRig rig(*v);
      rig.start({.readouts = false, .initial_wait = 0});
      Ready.poke(1);
      set_text(c.text);
      rig.run_past_tick(1);
      const auto &t = rig.b.panel().transactions();
      ASSERT_EQ(t.size(), 3u);
      Bytes expected = oled_fixture::cursor(*v, 1, 65);
      expected.insert(expected.end(), c.glyphs.begin(), c.glyphs.end());
      EXPECT_EQ(t[2], expected);
      for (int x = 65; x < 95; ++x)
        ASSERT_EQ(rig.b.panel().visible(1, x), c.glyphs[static_cast<std::size_t>(x - 65)]) << "column " << x;
      EXPECT_EQ(rig.b.panel().visible(1, 95), 0);
      rig.expect_clean();
    }
  }
}

}  // namespace
