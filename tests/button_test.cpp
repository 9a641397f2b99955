// The user button on PC4: GPIO_UserbuttonInit, and the port's edge and level detection
// (IS, IBE, IEV, IM, RIS, MIS, ICR, IRQ 2) as the button exercises it.
#include <gtest/gtest.h>

#include "firmware_fixture.h"

namespace {

using sim::Time;

TEST(ButtonInit, ArmsPC4ForTheFallingEdgeAndKeepsTheOtherPins) {
  sim::Board b;
  fwtest::run_entry(b, [] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    // Every other pin's bit set where that raises no interrupt; PC4's bits the wrong way.
    GPIO_PORTC_DIR_R = 0xF0;  // PC5..PC7 outputs (driven low), PC4 an output too
    GPIO_PORTC_DEN_R = 0xE0;
    GPIO_PORTC_IS_R = 0xFF;
    GPIO_PORTC_IBE_R = 0xFF;
    GPIO_PORTC_IEV_R = 0xFF;  // level-high on pins that are low: no hit
    GPIO_PORTC_IM_R = 0xE0;
    GPIO_UserbuttonInit(3);
  });
  sim::GpioPort &c = b.gpio('C');
  EXPECT_EQ(c.dir(), 0xE0);
  EXPECT_EQ(c.den(), 0xF0);
  EXPECT_EQ(c.is(), 0xEF);
  EXPECT_EQ(c.ibe(), 0xEF);
  EXPECT_EQ(c.iev(), 0xEF);
  EXPECT_EQ(c.im(), 0xF0);
  EXPECT_EQ(c.pur() & 0x10, 0) << "the board's circuit holds PC4 high; no pad pull-up";
  EXPECT_EQ(b.sysctl().rcgc(2), SYSCTL_RCGC2_GPIOC);
  EXPECT_TRUE(b.nvic().enabled(2));
  EXPECT_EQ(b.nvic().priority(2), 3);
  EXPECT_NO_VIOLATIONS(b);
}

// PC4's idle level comes from the board's pull-up; on a board without one, nothing holds the
// released pin high unless the pad's own pull-up is on, and arming it is reported.
struct PullUpCase {
  const char *name;
  bool board_pullup;
  bool pad_pullup;  // GPIOPUR bit 4 set before the set-up
  bool reported;
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const PullUpCase &c, std::ostream *os) { *os << c.name; }

class ButtonPullUp : public ::testing::TestWithParam<PullUpCase> {};

TEST_P(ButtonPullUp, ArmingAFloatingInputIsReported) {
  const PullUpCase c = GetParam();
  sim::Board b;
  b.set_button_pullup(c.board_pullup);
  fwtest::run_entry(b, [&] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    if (c.pad_pullup) HWREG(0x40006510) |= 0x10;  // GPIOPUR, PC4
    GPIO_UserbuttonInit(3);
  });
  if (!c.reported) {
    EXPECT_NO_VIOLATIONS(b);
    EXPECT_TRUE(b.gpio('C').level(4)) << "released button reads low";
    return;
  }
  EXPECT_TRUE(fwtest::one_violation(b, "GPIO port C", "PC4: interrupt armed on an input that nothing holds"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ButtonPullUp,
                         ::testing::Values(PullUpCase{"BoardPullUp", true, false, false},
                                           PullUpCase{"PadPullUpOnly", false, true, false},
                                           PullUpCase{"NoPullUp", false, false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ButtonInit, DiscardsAnEdgeLatchedBeforeIt) {
  sim::Board b;
  std::uint8_t ris_before = 0;
  fwtest::run_entry(b, [&] {
    SysCtlClockSet(0x01C002C0);
    ADC_InitSWTriggerSeq2(0);
    SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    GPIO_PORTC_DEN_R |= 0x10;  // the port sees PC4: a press latches its falling edge
    b.set_button(true);
    b.set_button(false);
    ris_before = b.gpio('C').ris();
    GPIO_UserbuttonInit(3);
  });
  b.run_for(10 * sim::kMillisecond);
  EXPECT_EQ(ris_before & 0x10, 0x10) << "fixture: the early press was not latched";
  EXPECT_EQ(b.gpio('C').ris() & 0x10, 0);
  EXPECT_EQ(b.adc().conversions(2), 0u) << "the button handler ran for an edge from before the set-up";
  EXPECT_NO_VIOLATIONS(b);
}

struct BounceCase {
  int falling_edges;
  Time gap;
};
void PrintTo(const BounceCase &c, std::ostream *os) {
  *os << c.falling_edges << " falling edges " << sim::format_time(c.gap) << " apart";
}

class ButtonBounce : public ::testing::TestWithParam<BounceCase> {};

// No debouncing: every closing of the contact runs the handler once (one knob conversion on
// sequencer 2); the openings, and the release, run nothing.
TEST_P(ButtonBounce, EveryFallingEdgeRunsTheHandlerOnce) {
  const BounceCase c = GetParam();
  sim::Board b;
  fwtest::run_entry(b, fwtest::camera_core);
  Time t = b.now() + sim::kMillisecond;
  fwtest::press(b, t, c.falling_edges, c.gap);
  b.run_until(t + static_cast<Time>(c.falling_edges) * c.gap + 50 * sim::kMillisecond);
  EXPECT_FALSE(b.button_pressed());
  EXPECT_EQ(b.adc().conversions(2), static_cast<std::uint64_t>(c.falling_edges));
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, ButtonBounce,
                         ::testing::Values(BounceCase{1, 0}, BounceCase{3, 200 * sim::kMicrosecond},
                                           BounceCase{6, 1 * sim::kMillisecond}));

// The port's detection modes, seen through the button (press = PC4 falls, release = it
// rises), with PC4 unmasked but IRQ 2 not enabled in the NVIC.
struct DetectCase {
  const char *name;
  std::uint8_t is, ibe, iev;
  bool released, after_press, after_clear, after_release;  // PC4's RIS bit at each step
};
void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.name; }

class GpioDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(GpioDetect, RawFlagMaskedFlagAndLineFollowTheMode) {
  const DetectCase c = GetParam();
  sim::Board b;
  fwtest::run_entry(b, [&] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    GPIO_PORTC_DEN_R |= 0x10;
    GPIO_PORTC_IS_R = c.is;
    GPIO_PORTC_IBE_R = c.ibe;
    GPIO_PORTC_IEV_R = c.iev;
    GPIO_PORTC_ICR_R = 0x10;
    GPIO_PORTC_IM_R = 0x10;
  });
  sim::GpioPort &port = b.gpio('C');
  auto flag = [&] {
    bool raw = (port.ris() & 0x10) != 0;
    EXPECT_EQ(port.read(0x418), raw ? 0x10u : 0u) << "MIS";
    EXPECT_EQ(b.nvic().line(2), raw) << "IRQ 2 line";
    return raw;
  };
  EXPECT_EQ(flag(), c.released) << "before the press";
  b.set_button(true);
  EXPECT_EQ(flag(), c.after_press) << "after press";
  port.write(0x41C, 0x10);
  EXPECT_EQ(flag(), c.after_clear) << "after ICR";
  b.set_button(false);
  EXPECT_EQ(flag(), c.after_release) << "after release";

  port.write(0x410, 0);  // masked: the raw flag stays, MIS and the line drop
  b.set_button(true);
  b.set_button(false);
  EXPECT_EQ(port.read(0x418), 0u);
  EXPECT_FALSE(b.nvic().line(2));
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_TEST_SUITE_P(Modes, GpioDetect,
                         ::testing::Values(DetectCase{"FallingEdge", 0, 0, 0, false, true, false, false},
                                           DetectCase{"RisingEdge", 0, 0, 0x10, false, false, false, true},
                                           DetectCase{"BothEdges", 0, 0x10, 0, false, true, false, true},
                                           DetectCase{"BothEdgesIgnoresIev", 0, 0x10, 0x10, false, true, false, true},
                                           DetectCase{"LowLevel", 0x10, 0, 0, false, true, true, false},
                                           DetectCase{"HighLevel", 0x10, 0, 0x10, true, false, false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(GpioDetect, PinWithoutDigitalEnableSeesNoEdge) {
  sim::Board b;
  fwtest::run_entry(b, [] {
    SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
    GPIO_PORTC_IM_R = 0x10;  // falling edge (reset values), but DEN left clear
  });
  b.set_button(true);
  EXPECT_EQ(b.gpio('C').ris() & 0x10, 0);
  EXPECT_NO_VIOLATIONS(b);
}

}  // namespace
