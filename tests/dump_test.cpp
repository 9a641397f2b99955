// The frame dump loop, from reset on the simulated board: prompt, ENTER, the 128 numbers and
// the 8-row chart, and how it meets the terminal and the readout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "cores_fixture.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;
using Frame = sim::LineSensor::Raw;

const std::string kPrompt = "\r\nPress ENTER to display most recent data from the buffer.\r\n";
// One character on the wire: 10 bits at 50 MHz / (16 x (27 + 8/64)).
const Time kCharTime = fwtest::cycles_at_50mhz(10 * 16 * 27) + fwtest::cycles_at_50mhz(10 * 16 * 8) / 64;

// The terminal's view of the serial line.
class Terminal {
 public:
  explicit Terminal(sim::Board &b) : b_(b) {}

  std::string text() const { return b_.uart(0).sent_text(); }
  std::size_t prompts() const {
    std::string t = text();
    std::size_t n = 0;
    for (std::size_t at = t.find(kPrompt); at != std::string::npos; at = t.find(kPrompt, at + 1)) ++n;
    return n;
  }
  // Runs until the device has sent `n` prompts in all; false if that takes longer than `limit`.
  bool run_until_prompts(std::size_t n, Time limit = 2 * sim::kSecond) {
    Time end = b_.now() + limit;
    while (prompts() < n && b_.now() < end) b_.run_for(sim::kMillisecond);
    return prompts() >= n;
  }
  // Offset of the first byte after prompt k (1-based).
  std::size_t after_prompt(std::size_t k) const {
    std::string t = text();
    std::size_t at = 0;
    for (std::size_t i = 0; i < k; ++i) {
      at = t.find(kPrompt, i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return at;
    }
    return at + kPrompt.size();
  }
  // What the device sent between prompt k and prompt k + 1 (or the end of the text so far).
  std::string after(std::size_t k) const {
    std::string t = text();
    std::size_t from = after_prompt(k);
    if (from == std::string::npos) return {};
    std::size_t to = t.find(kPrompt, from);
    return t.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }
  Time byte_time(std::size_t offset) const { return b_.uart(0).sent().at(offset).at; }

 private:
  sim::Board &b_;
};

// The chart's row thresholds, top row first: a sample above the threshold is marked.
constexpr std::array<int, 8> kRowThresholds = {909, 795, 682, 568, 454, 341, 227, 113};

// A dump as the terminal receives it: the numbers, an empty line, the chart.
std::string expected_dump(const Frame &f) {
  std::string s = std::to_string(f[0]);
  for (int i = 1; i < PIXELS; ++i) s += "\t" + std::to_string(f[static_cast<std::size_t>(i)]);
  s += "\r\n\r\n";
  for (int t : kRowThresholds) {
    for (std::uint16_t v : f) s += v > t ? '*' : ' ';
    s += "\r\n";
  }
  return s;
}

Frame frame_of(std::initializer_list<std::uint16_t> first, std::uint16_t rest) {
  Frame f;
  f.fill(rest);
  std::copy(first.begin(), first.end(), f.begin());
  return f;
}

// The board from reset, the sensor presenting `frame` at every readout.
struct Camera {
  Camera(const Frame &frame, sim::CoreKind core = sim::CoreKind::kHost)
      : board(cores::make_board(core)), b(*board), term(b) {
    b.sensor().set_raw(frame);
    b.power_on();
  }
  std::unique_ptr<sim::Board> board;
  sim::Board &b;
  Terminal term;
};

class Dump : public cores::CoreTest {};

TEST_P(Dump, WorkedExampleIs1306BytesAsListed) {
  Camera cam(frame_of({1000, 600, 120}, 0), core());
  ASSERT_TRUE(cam.term.run_until_prompts(1));
  cam.b.uart(0).type("\r");
  ASSERT_TRUE(cam.term.run_until_prompts(2));
  std::string numbers = "1000\t600\t120";
  for (int i = 0; i < 125; ++i) numbers += "\t0";
  const std::string one = "*" + std::string(127, ' '), two = "**" + std::string(126, ' '),
                    three = "***" + std::string(125, ' ');
  std::string want = numbers + "\r\n\r\n";
  for (const std::string &row : {one, one, one, two, two, two, two, three}) want += row + "\r\n";
  EXPECT_EQ(want.size(), 1306u);
  EXPECT_EQ(cam.term.after(1), want);
  EXPECT_NO_VIOLATIONS(cam.b);
}

struct FormatCase {
  const char *name;
  Frame frame;
  std::size_t bytes;  // 0: not checked
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

Frame every_threshold_and_one_above() {
  Frame f{};
  for (std::size_t r = 0; r < kRowThresholds.size(); ++r) {
    f[2 * r] = static_cast<std::uint16_t>(kRowThresholds[r]);
    f[2 * r + 1] = static_cast<std::uint16_t>(kRowThresholds[r] + 1);
  }
  return f;
}

class DumpFormat : public cores::CoreTestWith<FormatCase> {};

TEST_P(DumpFormat, NumbersThenChart) {
  const FormatCase &c = param();
  Camera cam(c.frame, core());
  ASSERT_TRUE(cam.term.run_until_prompts(1));
  cam.b.uart(0).type("\r");
  ASSERT_TRUE(cam.term.run_until_prompts(2));
  std::string got = cam.term.after(1);
  EXPECT_EQ(got, expected_dump(c.frame));
  if (c.bytes != 0) {
    EXPECT_EQ(got.size(), c.bytes);
  }
  EXPECT_NO_VIOLATIONS(cam.b);
}

INSTANTIATE_FOR_BOTH_CORES_WITH(
    Frames, DumpFormat,
    ::testing::Values(FormatCase{"AllZeros", frame_of({}, 0), 128 + 127 + 4 + 8 * 130},
                      FormatCase{"AllFullScale", frame_of({}, 1023), 1683},
                      // 909 is marked in rows 2..8 only, 910 in all; 113 nowhere, 114 in row 8 only.
                      FormatCase{"TopAndBottomThresholds", frame_of({909, 910, 113, 114}, 0), 0},
                      FormatCase{"EveryRowThreshold", every_threshold_and_one_above(), 0}),
    [](const FormatCase &c) { return c.name; });

// The thresholds' columns spelled out, so the expectation above is not only its own formula.
TEST_P(Dump, ThresholdColumnsMarkAsTheTableSays) {
  Camera cam(frame_of({909, 910, 113, 114}, 0), core());
  ASSERT_TRUE(cam.term.run_until_prompts(1));
  cam.b.uart(0).type("\r");
  ASSERT_TRUE(cam.term.run_until_prompts(2));
  std::string d = cam.term.after(1);
  std::size_t chart = d.find("\r\n\r\n") + 4;
  const char *rows[8] = {" *  ", "**  ", "**  ", "**  ", "**  ", "**  ", "**  ", "** *"};
  for (int r = 0; r < 8; ++r) EXPECT_EQ(d.substr(chart + static_cast<std::size_t>(r) * 130, 4), rows[r]) << r + 1;
  EXPECT_NO_VIOLATIONS(cam.b);
}

INSTANTIATE_FOR_BOTH_CORES(Dump);

// ---- the terminal ----

class DumpTerminal : public cores::CoreTest {};

TEST_P(DumpTerminal, CrLfGivesOneDumpPerPressAndLfIsDiscarded) {
  Camera cam(frame_of({500}, 7), core());
  Terminal &t = cam.term;
  ASSERT_TRUE(t.run_until_prompts(1));
  cam.b.uart(0).type("\r\n");
  ASSERT_TRUE(t.run_until_prompts(2));
  cam.b.uart(0).type("\r\n");
  ASSERT_TRUE(t.run_until_prompts(3));
  cam.b.run_for(500 * sim::kMillisecond);
  EXPECT_EQ(t.prompts(), 3u) << "a line feed started a dump";
  EXPECT_EQ(t.after(1), expected_dump(frame_of({500}, 7)));
  EXPECT_EQ(t.after(2), expected_dump(frame_of({500}, 7)));
  EXPECT_EQ(t.after(3), "");
  EXPECT_NO_VIOLATIONS(cam.b);
}

TEST_P(DumpTerminal, OnlyCarriageReturnStartsADump) {
  Camera cam(frame_of({500}, 7), core());
  ASSERT_TRUE(cam.term.run_until_prompts(1));
  cam.b.uart(0).type("\n\n\n");
  cam.b.run_for(300 * sim::kMillisecond);
  cam.b.uart(0).type("x\n \t\x8D");  // 0x8D is 13 with bit 7 set
  cam.b.run_for(300 * sim::kMillisecond);
  EXPECT_EQ(cam.term.prompts(), 1u);
  EXPECT_EQ(cam.term.after(1), "");
  EXPECT_NO_VIOLATIONS(cam.b);
}

TEST_P(DumpTerminal, CarriageReturnTypedDuringPowerUpIsHonouredAfterTheFirstPrompt) {
  Camera cam(frame_of({42}, 1), core());
  cam.b.at(10 * sim::kMillisecond, [&] { cam.b.uart(0).type("\r"); });
  cam.b.run_for(12 * sim::kMillisecond);
  ASSERT_EQ(cam.term.prompts(), 0u) << "fixture: the CR must come before the prompt";
  ASSERT_TRUE(cam.term.run_until_prompts(2));
  std::string t = cam.term.text();
  EXPECT_EQ(t.substr(0, 28), "\r\n\r\nBrexovantur Test Program");
  EXPECT_EQ(t.find(kPrompt), 28u) << "the prompt follows the banner";
  EXPECT_EQ(cam.term.after(1), expected_dump(frame_of({42}, 1)));
  EXPECT_NO_VIOLATIONS(cam.b);
}

// Two CRs at once: two dumps with a prompt between, and the second shows a frame whose
// readout began after the first dump had set Ready to 0, i.e. once its last byte had been
// queued: at most 17 character times (a full transmit FIFO and the shift register) before
// that byte left the wire. Every frame differs from the others (value = readout number).
TEST_P(DumpTerminal, TwoQuickCarriageReturnsGiveTwoDumpsOfSuccessiveFrames) {
  sim::Board &b = board();
  Terminal t(b);
  fwtest::StartPulses pulses(b);
  b.sensor().set_raw([](int, std::uint64_t frame) { return static_cast<std::uint16_t>(frame % 1000); });
  b.power_on();
  ASSERT_TRUE(t.run_until_prompts(1));
  b.uart(0).type("\r\r");
  ASSERT_TRUE(t.run_until_prompts(3));
  auto frame_shown = [&](std::size_t k) { return std::stoul(t.after(k).substr(0, t.after(k).find('\t'))); };
  std::size_t first = frame_shown(1), second = frame_shown(2);
  ASSERT_GE(pulses.count(), second);
  EXPECT_EQ(t.after(1), expected_dump(frame_of({}, static_cast<std::uint16_t>(first))));
  EXPECT_EQ(t.after(2), expected_dump(frame_of({}, static_cast<std::uint16_t>(second))));
  Time last_byte_of_first = t.byte_time(t.after_prompt(1) + t.after(1).size() - 1);
  EXPECT_GT(pulses.times()[second - 1], last_byte_of_first - 17 * kCharTime)
      << "the second dump shows frame " << second << ", read out before the first dump ended";
  EXPECT_NO_VIOLATIONS(b);
}

TEST_P(DumpTerminal, ButtonPressWhileWaitingForEnterDoesNotStopTheDump) {
  Camera cam(frame_of({300}, 2), core());
  ASSERT_TRUE(cam.term.run_until_prompts(1));
  cam.b.set_knob(512);  // 50 ms: no readout makes a frame ready again before the CR
  fwtest::press(cam.b, cam.b.now() + sim::kMillisecond);
  cam.b.run_for(2 * sim::kMillisecond);
  ASSERT_EQ(cores::variable(cam.b, "Ready"), 0);
  cam.b.uart(0).type("\r");
  cam.b.run_for(200 * sim::kMillisecond);
  EXPECT_EQ(cam.term.after(1).substr(0, 4), "300\t");
  EXPECT_EQ(cam.term.after(1).size(), expected_dump(frame_of({300}, 2)).size());
  EXPECT_NO_VIOLATIONS(cam.b);
}

INSTANTIATE_FOR_BOTH_CORES(DumpTerminal);

// ---- the copy's critical section ----

// CRs timed so that a readout falls due while the loop copies the frame (every frame has all
// pixels equal to its readout number, at 1000 readouts a second): the readout waits until the
// copy is done, so each dump shows one frame only; and the readouts keep their schedule while
// the dump is printed, so the printing runs with interrupts enabled.
class DumpCritical : public cores::CoreTest {};

TEST_P(DumpCritical, CopyHoldsOneWholeFrameAndPrintingLetsReadoutsRun) {
  sim::Board &b = board();
  Terminal t(b);
  fwtest::StartPulses pulses(b);
  b.sensor().set_raw([](int, std::uint64_t frame) { return static_cast<std::uint16_t>(frame % 1000); });
  b.set_knob(0);  // 1 ms between readouts once the button has been pressed
  fwtest::press(b, 60 * sim::kMillisecond);
  b.power_on();
  ASSERT_TRUE(t.run_until_prompts(1));
  b.run_for(100 * sim::kMillisecond);

  // At every time-out: was the processor inside a critical section at thread level?
  // (A scripted action due at the same time as the time-out runs just before it.)
  int due_in_copy = 0;
  std::function<void()> watch = [&] {
    if (b.core().primask() != 0 && b.core().execution_priority() == sim::Nvic::kThreadPriority) ++due_in_copy;
    Time next = b.timer(0).next_timeout(0);
    b.at(next > b.now() ? next : next + fwtest::cycles_at_50mhz(50000), watch);
  };
  b.at(b.timer(0).next_timeout(0), watch);

  const Time period = fwtest::cycles_at_50mhz(50000);
  std::size_t k = t.prompts();
  for (int d = -10; d <= 30; d += 2) {
    Time due = b.timer(0).next_timeout(0);
    if (due - kCharTime < b.now() + 100 * sim::kMicrosecond) due += period;
    b.at(due - kCharTime - static_cast<Time>(d) * sim::kMicrosecond, [&] { b.uart(0).type("\r"); });
    ASSERT_TRUE(t.run_until_prompts(k + 1));
    std::string dump = t.after(k);
    std::size_t tab = dump.find('\t');
    ASSERT_NE(tab, std::string::npos);
    auto shown = static_cast<std::uint16_t>(std::stoul(dump.substr(0, tab)));
    EXPECT_EQ(dump, expected_dump(frame_of({}, shown))) << "offset " << d << " us: the copy mixes two frames";

    Time from = t.byte_time(t.after_prompt(k)), to = t.byte_time(t.after_prompt(k) + dump.size() - 1);
    std::size_t during = pulses.count_after(from) - pulses.count_after(to);
    EXPECT_GE(during + 2, (to - from) / period) << "readouts were held off while the dump printed";
    for (std::size_t i = 1; i < pulses.count(); ++i) {
      Time a = pulses.times()[i - 1], z = pulses.times()[i];
      if (a > from && z < to) {
        ASSERT_LE(z - a, period + 20 * sim::kMicrosecond) << "a readout was held off while the dump printed";
      }
    }
    ++k;
  }
  EXPECT_GT(due_in_copy, 0) << "no readout fell due during a copy: the sweep missed the critical section";
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(DumpCritical);

}  // namespace
