// The sensor readout (Timer0A_Handler) on the simulated board, and the line-sensor model's
// protocol checks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/camera.h"
#include "core_fixture.h"
#include "firmware_fixture.h"
#include "sim/board/board.h"

namespace {

using sim::Time;

#define EXPECT_CLEAN(b) EXPECT_TRUE((b).violations().empty()) << (b).violations().summary()

TEST(Smoke, AdcSetupRuns) {
  sim::Board b;
  b.start([] {
    ADC_InitSWTriggerSeq3(1);
    ADC_InitSWTriggerSeq2(0);
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(b.adc().actss(), 0xCu);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

// Runs until the sensor has seen `frames` start pulses and the readout has returned.
void run_frames(sim::Board &b, std::uint64_t frames) {
  Time end = b.now() + 200 * sim::kMillisecond;
  while ((b.sensor().frames() < frames || b.cpu().nesting() != 0) && b.now() < end) b.run_for(50 * sim::kMicrosecond);
  ASSERT_GE(b.sensor().frames(), frames) << "readouts did not happen";
}

// What one readout did on the sensor's lines and the ADC, in order.
struct Frame {
  int clock_rises = 0;
  int start_rises = 0;
  std::vector<bool> start_at_clock_rise;  // PC6 at each rising edge of PC7
  std::vector<int> conversion_after;      // clock pulses completed (falling edges) at each conversion
  std::vector<int> conversion_channel;
  int conversions_with_start_high = 0;
  int clock_falls = 0;
};

// Records every readout's pin and conversion sequence; a frame begins with a rise of PC6.
class ReadoutTrace {
 public:
  explicit ReadoutTrace(sim::Board &b) : b_(b) {
    b.gpio('C').add_listener([this, &b](int pin, bool high) {
      if (pin == 6 && high) {
        frames_.emplace_back();
        ++frames_.back().start_rises;
      }
      if (frames_.empty()) return;
      Frame &f = frames_.back();
      if (pin == 7 && high) {
        ++f.clock_rises;
        f.start_at_clock_rise.push_back(b.gpio('C').level(6));
      }
      if (pin == 7 && !high) ++f.clock_falls;
      if (pin == 4 || pin == 5) ++other_pin_changes_;
    });
    b.adc().add_conversion_listener([this](int seq, int channel) {
      if (frames_.empty() || seq != 3) {
        ++stray_conversions_;
        return;
      }
      frames_.back().conversion_after.push_back(frames_.back().clock_falls);
      frames_.back().conversion_channel.push_back(channel);
      if (b_.gpio('C').level(6)) ++frames_.back().conversions_with_start_high;
    });
  }
  const std::vector<Frame> &frames() const { return frames_; }
  int other_pin_changes() const { return other_pin_changes_; }
  int stray_conversions() const { return stray_conversions_; }

 private:
  sim::Board &b_;
  std::vector<Frame> frames_;
  int other_pin_changes_ = 0;
  int stray_conversions_ = 0;
};

TEST(Readout, ReadyGoesFromMinusOneToOneAndStaysThere) {
  sim::Board b;
  fixture::numbered_frames(b);
  std::int16_t before_timer = 0;
  b.start([&] {
    fixture::readout_ready();
    before_timer = Ready;
    fixture::readout_timer(1, 50000);  // 1 ms
  });
  run_frames(b, 1);
  EXPECT_EQ(before_timer, -1);
  EXPECT_EQ(Ready.peek(), 0) << "the first readout after reset is discarded";
  run_frames(b, 2);
  EXPECT_EQ(Ready.peek(), 1);
  for (std::uint64_t n = 3; n <= 12; ++n) {
    run_frames(b, n);
    EXPECT_EQ(Ready.peek(), 1) << "after readout " << n;
  }
  // One readout per time-out: the handler acknowledges the time-out and is not re-entered.
  EXPECT_EQ(b.sensor().frames(), b.timer(0).timeouts(0));
  EXPECT_CLEAN(b);
}

TEST(Readout, EachFrameHasOneStartPulseAnd129ClockPulsesStartHighOnlyAtTheFirst) {
  sim::Board b;
  fixture::numbered_frames(b);
  ReadoutTrace trace(b);
  b.start([] { fixture::camera_core(1, 50000); });
  run_frames(b, 5);
  ASSERT_EQ(trace.frames().size(), 5u);
  for (const Frame &f : trace.frames()) {
    EXPECT_EQ(f.start_rises, 1);
    EXPECT_EQ(f.clock_rises, 129);
    EXPECT_EQ(f.clock_falls, 129);
    ASSERT_EQ(f.start_at_clock_rise.size(), 129u);
    EXPECT_TRUE(f.start_at_clock_rise[0]) << "start must be high at the first rising clock edge";
    for (std::size_t k = 1; k < f.start_at_clock_rise.size(); ++k) {
      EXPECT_FALSE(f.start_at_clock_rise[k]) << "start high at rising edge " << k + 1;
    }
  }
  // Between readouts both lines are low.
  EXPECT_FALSE(b.gpio('C').level(6));
  EXPECT_FALSE(b.gpio('C').level(7));
  EXPECT_CLEAN(b);
}

TEST(Readout, ConvertsOnSequencer3AfterEachOfTheFirst128PulsesAndNotAfterThe129th) {
  sim::Board b;
  fixture::numbered_frames(b);
  ReadoutTrace trace(b);
  b.start([] { fixture::camera_core(1, 50000); });
  run_frames(b, 4);
  EXPECT_EQ(trace.stray_conversions(), 0) << "conversions outside a readout or on another sequencer";
  ASSERT_EQ(trace.frames().size(), 4u);
  for (const Frame &f : trace.frames()) {
    ASSERT_EQ(f.conversion_after.size(), 128u);
    for (int k = 0; k < 128; ++k) {
      EXPECT_EQ(f.conversion_after[static_cast<std::size_t>(k)], k + 1) << "pixel " << k;
      EXPECT_EQ(f.conversion_channel[static_cast<std::size_t>(k)], 1);
    }
    EXPECT_EQ(f.conversions_with_start_high, 0) << "start falls before the first conversion";
  }
  EXPECT_EQ(b.adc().conversions(3), 4u * 128u);
  EXPECT_CLEAN(b);
}

// The readout changes PC6 and PC7 only, through their single-pin views.
class ReadoutOtherPins : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ReadoutOtherPins, Pc4AndPc5KeepTheirState) {
  auto [pc5_high, button_pressed] = GetParam();
  sim::Board b;
  fixture::numbered_frames(b);
  ReadoutTrace trace(b);
  b.set_button(button_pressed);
  b.start([pc5 = pc5_high] {
    fixture::readout_ready();
    GPIO_PORTC_DEN_R |= 0x10u;  // PC4 a digital input
    GPIO_PORTC5 = pc5 ? 0x20u : 0u;
    fixture::readout_timer(1, 50000);
  });
  run_frames(b, 1);  // the set-up is done; from here only readouts touch port C
  std::uint8_t dir = b.gpio('C').dir();
  std::uint8_t data = b.gpio('C').data();
  int changes = trace.other_pin_changes();
  run_frames(b, 4);
  EXPECT_EQ(b.gpio('C').level(5), pc5_high);
  EXPECT_EQ(b.gpio('C').level(4), !button_pressed);
  EXPECT_EQ(b.gpio('C').data() & 0x3Fu, data & 0x3Fu) << "PC0..PC5 data bits changed";
  EXPECT_EQ(b.gpio('C').dir(), dir);
  EXPECT_EQ(trace.other_pin_changes(), changes);
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadoutOtherPins, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Every entry is rewritten at every readout, in index order, and holds a 10-bit value even
// when the FIFO register sets bits above bit 9.
TEST(Readout, RewritesEveryEntryInOrderWithTenBitValues) {
  sim::Board b;
  // Frame f, pixel k: distinct per frame and per pixel, 1023 included.
  auto value = [](int k, std::uint64_t f) { return static_cast<std::uint16_t>((f * 131 + k * 8 + 1023) % 1024); };
  b.sensor().set_raw([value](int k, std::uint64_t f) { return value(k, f); });
  b.adc().set_fifo_reserved_bits(0xFFFFFC00u);
  int out_of_order = 0;
  std::uint64_t checked = 0;
  // At the conversion of pixel k of frame f, entries 0..k-1 already hold frame f, k..127 frame f-1.
  b.adc().add_conversion_listener([&](int seq, int) {
    if (seq != 3) return;
    std::uint64_t f = b.sensor().frames();
    int k = static_cast<int>((b.adc().conversions(3) - 1) % 128);
    for (int j = 0; j < 128; ++j) {
      std::uint16_t want = j < k ? value(j, f) : (f > 1 ? value(j, f - 1) : 0);
      if (ADCbuffer[j].peek() != want) ++out_of_order;
    }
    ++checked;
  });
  b.start([] { fixture::camera_core(1, 50000); });
  for (std::uint64_t n = 1; n <= 3; ++n) {
    run_frames(b, n);
    for (int k = 0; k < 128; ++k) {
      ASSERT_EQ(ADCbuffer[k].peek(), value(k, n)) << "frame " << n << " pixel " << k;
      ASSERT_LE(ADCbuffer[k].peek(), 1023);
    }
  }
  EXPECT_EQ(checked, 3u * 128u);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_CLEAN(b);
}

// ---- the sensor model: each broken rule of its protocol is reported ----

void start_pin(bool high) { GPIO_PORTC6 = high ? 0x40u : 0u; }
void clock_pulse() {
  GPIO_PORTC7 = 0x80u;
  GPIO_PORTC7 = 0u;
}
void begin_frame() {
  start_pin(true);
  clock_pulse();
  start_pin(false);
}

// 40 ns per pass (one SRAM store, two cycles), for the timing cases, which run with pin
// writes that take no time at all.
void pad(int passes) {
  Volatile<std::uint32_t> v;
  for (int k = 0; k < passes; ++k) v = 0;
}

struct ProtocolCase {
  const char *name;
  void (*drive)();
  const char *report;       // nullptr: nothing to report
  bool instant_pins = false;  // pin writes cost no time, so only pad() separates edges
};
void PrintTo(const ProtocolCase &c, std::ostream *os) { *os << c.name; }

class SensorProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(SensorProtocol, ReportsTheBrokenRuleOnce) {
  const ProtocolCase c = GetParam();
  sim::Board b;
  fixture::numbered_frames(b);
  bool done = false;
  b.start([&] {
    fixture::readout_ready();
    if (c.instant_pins) {
      sim::CpuCosts costs = b.cpu().costs();
      costs.bus_access = 0;
      b.cpu().set_costs(costs);
    }
    c.drive();
    done = true;
  });
  b.run_for(5 * sim::kMillisecond);
  ASSERT_TRUE(done);
  if (c.report == nullptr) {
    EXPECT_CLEAN(b);
    return;
  }
  EXPECT_TRUE(fwtest::one_violation(b, "line sensor", c.report));
}

const ProtocolCase kProtocolCases[] = {
    {"WholeFrame",
     [] {
       begin_frame();
       ADC_InSeq3();
       for (int k = 1; k < 129; ++k) {
         clock_pulse();
         if (k < 128) ADC_InSeq3();
       }
     },
     nullptr},
    {"ClockWithoutStart", [] { clock_pulse(); }, "no frame begun"},
    {"StartHeldAcrossTwoEdges",
     [] {
       start_pin(true);
       clock_pulse();
       clock_pulse();
       start_pin(false);
     },
     "start input high at rising clock edge 2"},
    {"NewFrameTooEarly",
     [] {
       begin_frame();
       for (int k = 0; k < 10; ++k) clock_pulse();
       begin_frame();
     },
     "after only 11 of 129"},
    {"OneHundredThirtyPulses",
     [] {
       begin_frame();
       for (int k = 1; k < 130; ++k) clock_pulse();
     },
     "more than 129 clock pulses"},
    {"StartPulseWithoutClock",
     [] {
       start_pin(true);
       start_pin(false);
     },
     "start pulse ended with no rising clock edge"},
    {"StartFallsWhileClockHigh",
     [] {
       start_pin(true);
       GPIO_PORTC7 = 0x80u;
       start_pin(false);
       GPIO_PORTC7 = 0u;
     },
     "start input fell while the clock was high"},
    {"ConversionWhileClockHigh",
     [] {
       start_pin(true);
       GPIO_PORTC7 = 0x80u;
       ADC_InSeq3();
     },
     "conversion while the clock is high"},
    {"ConversionAfterThe129thPulse",
     [] {
       begin_frame();
       for (int k = 1; k < 129; ++k) clock_pulse();
       ADC_InSeq3();
     },
     "conversion after the 129th clock pulse"},
    {"ConversionBeforeAnyPulse", [] { ADC_InSeq3(); }, "conversion with no pixel on the output"},
    // The sensor's minimum timing: start set-up 20 ns, clock high and low 50 ns each.
    {"TimingAtTheMinimumsHolds",
     [] {
       start_pin(true);
       pad(1);
       GPIO_PORTC7 = 0x80u;
       pad(2);
       GPIO_PORTC7 = 0u;
       start_pin(false);
       pad(2);
       GPIO_PORTC7 = 0x80u;
       pad(2);
       GPIO_PORTC7 = 0u;
     },
     nullptr, true},
    {"StartSetUpTooShort",
     [] {
       start_pin(true);
       GPIO_PORTC7 = 0x80u;
       pad(2);
       GPIO_PORTC7 = 0u;
       start_pin(false);
     },
     "start input high for 0.0 ns, shorter than the sensor's minimum of 20.0 ns", true},
    {"ClockHighTooShort",
     [] {
       start_pin(true);
       pad(2);
       GPIO_PORTC7 = 0x80u;
       pad(1);
       GPIO_PORTC7 = 0u;
       start_pin(false);
     },
     "clock high for 40.0 ns, shorter than the sensor's minimum of 50.0 ns", true},
    {"ClockLowTooShort",
     [] {
       start_pin(true);
       pad(2);
       GPIO_PORTC7 = 0x80u;
       pad(2);
       GPIO_PORTC7 = 0u;
       start_pin(false);
       pad(1);
       GPIO_PORTC7 = 0x80u;
       pad(2);
       GPIO_PORTC7 = 0u;
     },
     "clock low for 40.0 ns, shorter than the sensor's minimum of 50.0 ns", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SensorProtocol, ::testing::ValuesIn(kProtocolCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A reset in the middle of a readout drops the lines without it being the firmware's doing.
TEST(SensorModel, ResetMidFrameIsNotAProtocolViolation) {
  sim::Board b;
  fixture::numbered_frames(b);
  b.start([] {
    fixture::readout_ready();
    start_pin(true);
    GPIO_PORTC7 = 0x80u;  // a frame begins; reset while start and clock are high
    for (;;) {
      std::uint32_t ris = ADC0_RIS_R;  // the processor waits here
      (void)ris;
    }
  });
  b.run_for(sim::kMillisecond);
  ASSERT_TRUE(b.gpio('C').level(6));
  b.reset();
  b.run_for(sim::kMillisecond);
  EXPECT_CLEAN(b);
}

}  // namespace
