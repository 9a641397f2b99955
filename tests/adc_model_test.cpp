// The ADC model at register level, where a conversion's end kept as a deadline (done at the
// first look after it, no event) could part from the general path (an event per conversion): a full or empty FIFO around a
// conversion, SSCTL or IM written during one, a second start, a reset, several steps,
// averaging, the sample rate changing, the rules the model reports. Each script runs on a
// model with its shortcuts and on one without (every deadline an event:
// Scheduler::set_deadlines_as_events); both must give the
// values the script expects and the same trace: every read, the interrupt lines, the time a
// waiting processor would stop at, the conversion counts and the reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/periph/adc.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/periph/sysctl.h"

namespace {

using sim::kMicrosecond;
using sim::kNanosecond;
using sim::Time;

// Register offsets.
constexpr std::uint32_t kActss = 0x00, kRis = 0x04, kIm = 0x08, kIsc = 0x0C, kOstat = 0x10, kEmux = 0x14,
                        kUstat = 0x18, kSspri = 0x20, kPssi = 0x28, kSac = 0x30;
constexpr std::uint32_t kSsmux0 = 0x40, kSsctl0 = 0x44, kFifo0 = 0x48, kFstat0 = 0x4C;
constexpr std::uint32_t kSsmux2 = 0x80, kSsctl2 = 0x84, kFifo2 = 0x88;
constexpr std::uint32_t kSsmux3 = 0xA0, kSsctl3 = 0xA4, kFifo3 = 0xA8, kFstat3 = 0xAC;
constexpr std::uint32_t kRcgc0 = 0x100;  // system control
constexpr std::uint32_t kEnd = 0x2, kIe = 0x4;
constexpr std::uint32_t kEmpty = 0x100, kFull = 0x1000;  // SSFSTATn

// The input of channel ch sampled at time t: t in microseconds plus 100 * ch, so that a
// result tells when and from which channel it was sampled.
std::uint16_t input(void *context, int ch) {
  const auto &sched = *static_cast<const sim::Scheduler *>(context);
  return static_cast<std::uint16_t>((sched.now() / kMicrosecond + 100u * static_cast<unsigned>(ch)) & 0x3FFu);
}

constexpr std::int64_t kAny = -1;

struct Op {
  enum Kind { kWrite, kRead, kLines, kReset, kSysWrite } kind;
  Time at;
  std::uint32_t off = 0;
  std::uint32_t value = 0;
  std::int64_t expect = kAny;  // kRead: the value; kLines: IRQ 14..17 as bits 0..3
};

Op W(double us, std::uint32_t off, std::uint32_t v) { return {Op::kWrite, static_cast<Time>(us * 1000) * kNanosecond, off, v}; }
Op R(double us, std::uint32_t off, std::int64_t expect = kAny) {
  return {Op::kRead, static_cast<Time>(us * 1000) * kNanosecond, off, 0, expect};
}
Op Lines(double us, std::uint32_t mask) { return {Op::kLines, static_cast<Time>(us * 1000) * kNanosecond, 0, 0, mask}; }
Op Reset(double us) { return {Op::kReset, static_cast<Time>(us * 1000) * kNanosecond}; }
Op Sys(double us, std::uint32_t off, std::uint32_t v) { return {Op::kSysWrite, static_cast<Time>(us * 1000) * kNanosecond, off, v}; }

// A conversion takes 8 us at the reset sample rate (125 ksps). Sequencer 3 polled on channel 1,
// as the readout does it.
const std::vector<Op> kSeq3 = {W(0, kActss, 0x8), W(0, kSsmux3, 1), W(0, kSsctl3, kEnd | kIe)};

struct Case {
  const char *name;
  std::vector<Op> ops;
  const char *report = nullptr;  // a part of the one report expected, or none
  bool listener = false;         // a conversion listener attached (general path for every start)
  friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

std::vector<Op> with_seq3(std::vector<Op> ops) {
  ops.insert(ops.begin(), kSeq3.begin(), kSeq3.end());
  return ops;
}

struct Rig {
  sim::Scheduler sched;
  sim::Violations violations;
  sim::Nvic nvic;
  sim::SysCtl sysctl{sched, violations};
  sim::Adc adc{sched, nvic, sysctl, violations};
  std::vector<int> heard;  // the listener's sequencers
};

// Runs the script; returns the trace, and fails the test where a read or line differs from
// what the script expects.
std::string run(const Case &c, bool fast) {
  Rig rig;
  rig.adc.set_input(input, &rig.sched);
  rig.sched.set_deadlines_as_events(!fast);
  if (c.listener) rig.adc.add_conversion_listener([&rig](int seq, int) { rig.heard.push_back(seq); });
  std::ostringstream trace;
  for (const Op &op : c.ops) {
    rig.sched.advance_to(op.at);
    trace << sim::format_time(op.at) << ' ';
    switch (op.kind) {
      case Op::kWrite:
        rig.adc.write(op.off, op.value);
        trace << "w " << op.off << '=' << op.value << " stop " << rig.sched.next_stop();
        break;
      case Op::kSysWrite: rig.sysctl.write(op.off, op.value); break;
      case Op::kRead: {
        std::uint32_t v = rig.adc.read(op.off);
        trace << "r " << op.off << '=' << v;
        if (op.expect != kAny) {
          EXPECT_EQ(v, static_cast<std::uint32_t>(op.expect))
              << "read of 0x" << std::hex << op.off << std::dec << " at " << sim::format_time(op.at) << (fast ? "" : " (general path)");
        }
        break;
      }
      case Op::kLines: {
        std::uint32_t lines = 0;
        for (int n = 0; n < 4; ++n) lines |= static_cast<std::uint32_t>(rig.nvic.line(sim::Adc::kFirstIrq + n)) << n;
        trace << "lines " << lines;
        EXPECT_EQ(lines, static_cast<std::uint32_t>(op.expect)) << "at " << sim::format_time(op.at) << (fast ? "" : " (general path)");
        break;
      }
      case Op::kReset: rig.adc.reset(); break;
    }
    trace << '\n';
  }
  for (int n = 0; n < 4; ++n) trace << "conversions " << n << ' ' << rig.adc.conversions(n) << '\n';
  for (int seq : rig.heard) trace << "heard " << seq << '\n';
  trace << rig.violations.summary();
  if (c.report == nullptr) {
    EXPECT_TRUE(rig.violations.empty()) << rig.violations.summary();
  } else {
    EXPECT_EQ(rig.violations.count(), 1u) << rig.violations.summary();
    EXPECT_NE(rig.violations.summary().find(c.report), std::string::npos) << rig.violations.summary();
  }
  return trace.str();
}

class AdcModel : public ::testing::TestWithParam<Case> {};

TEST_P(AdcModel, ShortcutAndGeneralPathShowWhatTheChipShows) {
  const Case &c = GetParam();
  std::string fast = run(c, true);
  std::string general = run(c, false);
  EXPECT_EQ(fast, general);
}

const Case kCases[] = {
    {"PolledConversion",
     with_seq3({W(10, kPssi, 0x8), R(11, kRis, 0), R(17.999, kRis, 0), R(18, kRis, 0x8), R(18, kFifo3, 110),
                W(18, kIsc, 0x8), R(19, kRis, 0), R(20, kFifo3, 110), R(20, kUstat, 0x8),
                // the next one starts on an idle converter again
                W(30, kPssi, 0x8), R(38, kFifo3, 130), R(38, kRis, 0x8)})},
    {"StartBitsOfDisabledSequencersAndAboveAreIgnored",
     with_seq3({W(10, kPssi, 0xFFFFFFF9u), R(18, kRis, 0x8), R(18, kFifo3, 110), W(20, kActss, 0),
                W(20, kIsc, 0x8), W(20, kPssi, 0x8), R(40, kRis, 0), R(40, kFstat3, kEmpty)})},
    {"ResultIntoAFullFifoIsLost",
     with_seq3({W(10, kPssi, 0x8), W(20, kIsc, 0x8), W(20, kPssi, 0x8), R(27.999, kOstat, 0), R(28, kOstat, 0x8),
                R(28, kRis, 0x8), R(28, kFifo3, 110), R(28, kFstat3, kEmpty)})},
    {"PopDuringAConversionMakesRoomForIt",
     with_seq3({W(10, kPssi, 0x8), W(20, kIsc, 0x8), W(20, kPssi, 0x8), R(22, kFifo3, 110), R(28, kFifo3, 120),
                R(28, kOstat, 0)})},
    {"EmptyReadDuringAConversionRepeatsTheLastValue",
     with_seq3({W(10, kPssi, 0x8), R(18, kFifo3, 110), W(18, kIsc, 0x8), W(20, kPssi, 0x8),
                R(22, kFifo3, 110), R(22, kUstat, 0x8), R(22, kFstat3, kEmpty), R(28, kFstat3, kFull),
                R(28, kFifo3, 120)})},
    {"IeClearedDuringTheConversionSetsNoFlag",
     with_seq3({W(10, kPssi, 0x8), W(12, kSsctl3, kEnd), R(18, kRis, 0), R(18, kFstat3, kFull), R(18, kFifo3, 110)})},
    {"IeSetDuringTheConversionSetsTheFlag",
     {W(0, kActss, 0x8), W(0, kSsmux3, 1), W(0, kSsctl3, kEnd), W(10, kPssi, 0x8), W(12, kSsctl3, kEnd | kIe),
      R(18, kRis, 0x8)}},
    {"UnmaskedFlagRaisesItsLine",
     with_seq3({W(0, kIm, 0x8), W(10, kPssi, 0x8), Lines(17.999, 0), Lines(18, 0x8), R(18, 0x0C, 0x8),
                W(19, kIsc, 0x8), Lines(19, 0)})},
    {"MaskOpenedDuringTheConversion",
     with_seq3({W(10, kPssi, 0x8), W(12, kIm, 0x8), Lines(17.999, 0), Lines(18, 0x8), W(20, kIm, 0), Lines(20, 0)})},
    {"MaskOpenedAfterTheEnd",
     with_seq3({W(10, kPssi, 0x8), W(30, kIm, 0x8), Lines(30, 0x8), W(31, kIsc, 0x8), Lines(31, 0)})},
    {"ClearAtTheEndClearsTheFlag", with_seq3({W(10, kPssi, 0x8), W(18, kIsc, 0x8), R(18, kRis, 0), R(18, kFifo3, 110)})},
    {"StartDuringAConversionWaitsForIt",
     with_seq3({W(0, kActss, 0xC), W(0, kSsctl2, kEnd | kIe), W(10, kPssi, 0x8), W(12, kPssi, 0x4), R(18, kRis, 0x8),
                R(25.999, kRis, 0x8), R(26, kRis, 0xC), R(26, kFifo2, 18), R(26, kFifo3, 110)})},
    {"TwoStartsAtOnceInPriorityOrder",
     with_seq3({W(0, kActss, 0xC), W(0, kSsmux2, 1), W(0, kSsctl2, kEnd | kIe), W(10, kPssi, 0xC), R(18, kRis, 0x4),
                R(26, kRis, 0xC), R(26, kFifo2, 110), R(26, kFifo3, 118)})},
    {"ResetDuringAConversion",
     with_seq3({W(10, kPssi, 0x8), Reset(12), R(20, kRis, 0), R(20, kFstat3, kEmpty), R(20, kActss, 0)})},
    {"ThreeStepSequence",
     {W(0, kActss, 0x1), W(0, kSsmux0, 0x321), W(0, kSsctl0, (kEnd | kIe) << 8), W(10, kPssi, 0x1), R(33.999, kRis, 0),
      R(34, kRis, 0x1), R(34, kFstat0, 3u << 0), R(34, kFifo0, 110), R(34, kFifo0, 218), R(34, kFifo0, 326),
      R(34, kFstat0, kEmpty | (3u << 4) | 3u)}},
    {"FlagOfAnEarlierStep",
     {W(0, kActss, 0x1), W(0, kSsmux0, 0x21), W(0, kSsctl0, kIe | (kEnd << 4)), W(10, kPssi, 0x1), R(17.999, kRis, 0),
      R(18, kRis, 0x1), W(18, kIsc, 0x1), R(26, kRis, 0), R(26, kFifo0, 110), R(26, kFifo0, 218)}},
    {"HardwareAveragingLengthensTheConversion",
     with_seq3({W(10, kPssi, 0x8), R(18, kFifo3, 110), W(18, kIsc, 0x8), W(20, kSac, 2), W(20, kPssi, 0x8),
                R(51.999, kRis, 0), R(52, kRis, 0x8), R(52, kFifo3, 120)})},
    {"SampleRateFollowsRcgc0",
     with_seq3({Sys(0, kRcgc0, 0x10200), W(10, kPssi, 0x8), R(11.999, kRis, 0), R(12, kRis, 0x8), R(12, kFifo3, 110),
                W(12, kIsc, 0x8), Sys(20, kRcgc0, 0x10100), W(20, kPssi, 0x8), R(23.999, kRis, 0), R(24, kRis, 0x8)})},
    {"ListenerHearsEveryConversion",
     with_seq3({W(10, kPssi, 0x8), R(18, kRis, 0x8), R(18, kFifo3, 110), W(18, kIsc, 0x8), W(20, kPssi, 0x8),
                R(28, kFifo3, 120)}),
     nullptr, true},
    // The rules the model reports.
    {"StartOfAnotherTrigger", with_seq3({W(0, kEmux, 0x5000), W(10, kPssi, 0x8), R(30, kRis, 0)}),
     "its trigger (EMUX) is 0x5"},
    {"SequenceWithoutEnd",
     {W(0, kActss, 0x8), W(0, kSsmux3, 1), W(0, kSsctl3, kIe), W(10, kPssi, 0x8), R(18, kRis, 0x8), R(18, kFifo3, 110)},
     "no END bit"},
    {"DifferentialStep",
     {W(0, kActss, 0x8), W(0, kSsctl3, kEnd | kIe | 0x1), W(10, kPssi, 0x8), R(18, kRis, 0x8)},
     "differential sample"},
    {"TemperatureSensorStep",
     {W(0, kActss, 0x8), W(0, kSsctl3, kEnd | kIe | 0x8), W(10, kPssi, 0x8), R(18, kRis, 0x8)},
     "temperature-sensor sample"},
    {"TwoStartsOfTheSamePriority",
     with_seq3({W(0, kActss, 0xC), W(0, kSsctl2, kEnd | kIe), W(0, kSspri, 0x3310), W(10, kPssi, 0xC), R(26, kRis, 0xC)}),
     "share priority 3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdcModel, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

// The trigger-to-flag cycles of the worst reading (cycles::adc_trigger_cycles) delay a
// sequence's first conversion by that many system-clock cycles, with the deadline and with an
// event alike; a sequence's later steps follow at the conversion time.
TEST(AdcModelTrigger, CyclesDelayTheFirstConversionOnly) {
  for (bool fast : {true, false}) {
    Rig rig;
    rig.adc.set_input(input, &rig.sched);
    rig.sched.set_deadlines_as_events(!fast);
    rig.adc.set_trigger_cycles(2);
    const Time cycle = rig.sched.cycle();
    ASSERT_GT(cycle, 0);
    for (const Op &op : kSeq3) rig.adc.write(op.off, op.value);
    rig.sched.advance_to(10 * kMicrosecond);
    rig.adc.write(kPssi, 0x8);
    const Time end = 18 * kMicrosecond + 2 * cycle;
    rig.sched.advance_to(end - 1);
    EXPECT_EQ(rig.adc.read(kRis), 0u) << (fast ? "" : "general path");
    rig.sched.advance_to(end);
    EXPECT_EQ(rig.adc.read(kRis), 0x8u) << (fast ? "" : "general path");
    EXPECT_EQ(rig.adc.read(kFifo3), 110u);
    // Sequencer 0 with two steps: the first ends 8 us + 2 cycles after the start, the second
    // 8 us after that.
    rig.adc.write(kActss, 0x1);
    rig.adc.write(kSsmux0, 0x10);
    rig.adc.write(kSsctl0, kEnd << 4 | kIe << 4);
    const Time start = 30 * kMicrosecond;
    rig.sched.advance_to(start);
    rig.adc.write(kPssi, 0x1);
    rig.sched.advance_to(start + 16 * kMicrosecond + 2 * cycle - 1);
    EXPECT_EQ(rig.adc.read(kRis) & 0x1u, 0u);
    rig.sched.advance_to(start + 16 * kMicrosecond + 2 * cycle);
    EXPECT_EQ(rig.adc.read(kRis) & 0x1u, 0x1u);
    EXPECT_TRUE(rig.violations.empty()) << rig.violations.summary();
  }
}

}  // namespace
