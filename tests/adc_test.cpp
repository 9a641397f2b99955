// ADC sample sequencers 2 and 3: set-up, polled conversions, and a readout preempting the
// knob's conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/camera.h"
#include "core_fixture.h"
#include "sim/board/board.h"

namespace {

using sim::Time;

#define EXPECT_CLEAN(b) EXPECT_TRUE((b).violations().empty()) << (b).violations().summary()

struct RejectCase {
  const char *name;
  void (*setup)(std::uint8_t);
  std::uint8_t channel;
};
void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

class AdcSetupRejects : public ::testing::TestWithParam<RejectCase> {};

// A channel above 3 returns at once: not one bus access, and the ADC stays unclocked.
TEST_P(AdcSetupRejects, ChannelAboveThreeTouchesNoRegister) {
  const RejectCase c = GetParam();
  sim::Board b;
  std::uint64_t accesses = 1;
  b.start([&] {
    std::uint64_t before = b.cpu().accesses();
    c.setup(c.channel);
    accesses = b.cpu().accesses() - before;
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(accesses, 0u);
  EXPECT_EQ(b.sysctl().rcgc(0), 0u);
  EXPECT_EQ(b.adc().actss(), 0u);
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdcSetupRejects,
                         ::testing::Values(RejectCase{"Seq3Channel4", ADC_InitSWTriggerSeq3, 4},
                                           RejectCase{"Seq2Channel4", ADC_InitSWTriggerSeq2, 4},
                                           RejectCase{"Seq3Channel255", ADC_InitSWTriggerSeq3, 255},
                                           RejectCase{"Seq2Channel255", ADC_InitSWTriggerSeq2, 255}),
                         [](const auto &p) { return std::string(p.param.name); });

// Registers before the two set-up calls (with the ADC clocked at 250 ksps), and after.
struct SetupCase {
  const char *name;
  bool dirty;  // other sequencers already configured, stale bits in the fields the set-up owns
  std::uint8_t ch3, ch2;
};
void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }

class AdcSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(AdcSetup, BothSetupsLeaveTheListedValuesAndKeepOtherSequencersBits) {
  const SetupCase c = GetParam();
  sim::Board b;
  b.start([c] {
    if (c.dirty) {
      SYSCTL_RCGC0_R = SYSCTL_RCGC0_ADC | 0x100u;  // 250 ksps
      ADC_ACTSS_R = 0x3u;                           // sequencers 0 and 1 running
      ADC0_EMUX_R = 0x5555u;                        // every trigger field non-zero
      ADC0_IM_R = 0xFu;
      ADC0_SSMUX3_R = 0x2u;
      ADC0_SSMUX2_R = 0x3331u;
      ADC0_SSPRI_R = 0x0123u;
    }
    ADC_InitSWTriggerSeq3(c.ch3);
    ADC_InitSWTriggerSeq2(c.ch2);
  });
  b.run_for(sim::kMillisecond);
  const sim::Adc &adc = b.adc();
  std::uint32_t rcgc0 = b.sysctl().rcgc(0);
  EXPECT_EQ(rcgc0 & SYSCTL_RCGC0_ADC, SYSCTL_RCGC0_ADC);
  EXPECT_EQ(rcgc0 & SYSCTL_RCGC0_ADCSPD_M, SYSCTL_RCGC0_ADCSPD500K);
  EXPECT_EQ(adc.sspri(), 0x3210u);
  EXPECT_EQ(adc.actss(), c.dirty ? 0xFu : 0xCu);
  EXPECT_EQ(adc.im(), c.dirty ? 0x3u : 0x0u);
  EXPECT_EQ(adc.emux(), c.dirty ? 0x0055u : 0x0000u);
  EXPECT_EQ(adc.ssmux(3) & 0x3u, c.ch3);
  EXPECT_EQ(adc.ssmux(2) & 0x3u, c.ch2);
  EXPECT_EQ(adc.ssmux(2) & ~0x3u, c.dirty ? 0x3330u : 0u) << "only the first sample's field is set";
  EXPECT_EQ(adc.ssctl(3), 0x6u);
  EXPECT_EQ(adc.ssctl(2), 0x6u);
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdcSetup,
                         ::testing::Values(SetupCase{"FromResetAsAtPowerUp", false, 1, 0},
                                           SetupCase{"OverOtherSettingsChannel3", true, 3, 0},
                                           SetupCase{"OverOtherSettingsChannel0And2", true, 0, 2}),
                         [](const auto &p) { return std::string(p.param.name); });

// Each conversion routine starts one sequence, waits for it, returns the low 10 bits of the
// FIFO word whatever the reserved bits above hold, and leaves the flag clear.
struct ConvertCase {
  const char *name;
  std::uint16_t knob;
  std::uint32_t reserved;
};
void PrintTo(const ConvertCase &c, std::ostream *os) { *os << c.name; }

class AdcConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(AdcConvert, EachRoutineReturnsItsChannelsTenBitValue) {
  const ConvertCase c = GetParam();
  sim::Board b;
  b.set_knob(c.knob);
  b.adc().set_fifo_reserved_bits(c.reserved);
  std::uint16_t r3 = 0xFFFF, r2 = 0xFFFF;
  Time t3 = 0, t2 = 0;
  b.start([&] {
    ADC_InitSWTriggerSeq3(0);  // both on the knob's channel here
    ADC_InitSWTriggerSeq2(0);
    Time t = b.now();
    r3 = ADC_InSeq3();
    t3 = b.now() - t;
    t = b.now();
    r2 = ADC_InSeq2();
    t2 = b.now() - t;
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(r3, c.knob);
  EXPECT_EQ(r2, c.knob);
  EXPECT_EQ(b.adc().conversions(3), 1u);
  EXPECT_EQ(b.adc().conversions(2), 1u);
  EXPECT_EQ(b.adc().ris(), 0u) << "flags left set";
  EXPECT_EQ(b.adc().fifo_level(3), 0u);
  EXPECT_EQ(b.adc().fifo_level(2), 0u);
  // The routines wait for the 2 us conversion at 500 ksps (6 MHz clock here), and not much more.
  for (Time t : {t3, t2}) {
    EXPECT_GE(t, 2 * sim::kMicrosecond);
    EXPECT_LT(t, 6 * sim::kMicrosecond);
  }
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdcConvert,
                         ::testing::Values(ConvertCase{"Zero", 0, 0}, ConvertCase{"FullScale", 1023, 0},
                                           ConvertCase{"ReservedBitsAllSet", 1023, 0xFFFFFC00u},
                                           ConvertCase{"Bit10Set", 0, 0x400u},
                                           ConvertCase{"Bit31Set", 512, 0x80000000u}),
                         [](const auto &p) { return std::string(p.param.name); });

// Started together, the sequencer with the lower SSPRI value converts first.
TEST(AdcSequencer, SimultaneousStartsConvertInPriorityOrder) {
  for (std::uint32_t sspri : {0x3210u, 0x2310u}) {
    sim::Board b;
    std::vector<int> order;
    b.adc().add_conversion_listener([&](int seq, int) { order.push_back(seq); });
    b.start([sspri] {
      ADC_InitSWTriggerSeq3(0);
      ADC_InitSWTriggerSeq2(0);
      ADC0_SSPRI_R = sspri;
      ADC0_PSSI_R = ADC_PSSI_SS3 | ADC_PSSI_SS2;
      while ((ADC0_RIS_R & 0xCu) != 0xCu) {
      }
    });
    b.run_for(sim::kMillisecond);
    EXPECT_EQ(order, (sspri == 0x3210u ? std::vector<int>{2, 3} : std::vector<int>{3, 2})) << std::hex << sspri;
    EXPECT_CLEAN(b);
  }
}

// A readout (priority 2) preempting the knob's conversion on sequencer 2 at thread level: the
// readout's first conversion waits for the knob's, and each caller reads its own channel.
TEST(AdcSequencer, ReadoutPreemptingTheKnobConversionLeavesEachItsOwnValue) {
  sim::Board b;
  b.set_knob(777);
  // Sensor pixel k of frame f: never 777.
  auto pixel = [](int k, std::uint64_t f) { return static_cast<std::uint16_t>((f * 3 + static_cast<unsigned>(k)) % 700); };
  b.sensor().set_raw([pixel](int k, std::uint64_t f) { return pixel(k, f); });
  int preempted = 0;
  b.gpio('C').add_listener([&](int pin, bool high) {
    // A readout starts while the knob's conversion is in flight or its result is unread.
    if (pin == 6 && high && (b.adc().busy(2) || b.adc().triggered(2) || (b.adc().ris() & 0x4u) != 0)) ++preempted;
  });
  std::uint64_t knob_reads = 0, wrong = 0;
  b.start([&] {
    fixture::camera_core(1, 50000);
    for (;;) {
      std::uint16_t v = ADC_InSeq2();
      ++knob_reads;
      if (v != 777) ++wrong;
    }
  });
  std::uint64_t bad_pixels = 0;
  for (std::uint64_t f = 1; f <= 20; ++f) {
    while (b.sensor().frames() < f || b.cpu().nesting() != 0) b.run_for(20 * sim::kMicrosecond);
    for (int k = 0; k < PIXELS; ++k) bad_pixels += ADCbuffer[k].peek() != pixel(k, f) ? 1 : 0;
  }
  EXPECT_GT(knob_reads, 1000u);
  EXPECT_EQ(wrong, 0u) << "the knob's routine read another channel's result";
  EXPECT_EQ(bad_pixels, 0u) << "the readout read the knob's result";
  EXPECT_GE(preempted, 15) << "readouts must have fallen inside the knob's conversion";
  EXPECT_CLEAN(b);
}

}  // namespace
