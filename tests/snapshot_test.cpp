// Board snapshots (Board::save / restore) on the Cortex-M3 core running the flashed image: saved
// at T1 in the middle of the camera's work, run to T2, run on somewhere else (other inputs, a
// reset, another scene) so that every model holds other values, put back, run to T2 again: the
// board does exactly what it did the first time. A field a model forgets to save shows here as
// a difference in what the board does.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "sim/parts/light.h"

namespace {

// What a stretch of the run shows from outside: the serial bytes with their times, the pin
// edges of ports C and D, the panel, the violations, the figures and the registers.
struct Record {
  std::vector<std::pair<sim::Time, std::uint8_t>> serial;
  std::vector<std::tuple<sim::Time, char, int, bool>> edges;
  sim::OledPanel::Image panel{};
  std::vector<std::string> violations;
  sim::CoreStats stats{};
  std::uint64_t frames = 0, conversions = 0, ticks = 0;
  std::vector<std::uint32_t> registers;
  sim::Time end = 0;
  bool operator==(const Record &o) const {
    return serial == o.serial && edges == o.edges && panel == o.panel && violations == o.violations &&
           stats.instructions == o.stats.instructions && stats.accesses == o.stats.accesses &&
           stats.busy_cycles == o.stats.busy_cycles && stats.busy_time == o.stats.busy_time &&
           stats.max_masked_cycles == o.stats.max_masked_cycles && stats.stack_high_water == o.stats.stack_high_water &&
           frames == o.frames && conversions == o.conversions && ticks == o.ticks && registers == o.registers &&
           end == o.end;
  }
};

class Recorder {
 public:
  explicit Recorder(sim::Board &b) : b_(b) {
    b.uart(0).add_tx_listener([this](std::uint8_t byte, sim::Time at) {
      if (on_) r_.serial.emplace_back(at, byte);
    });
    for (char port : {'C', 'D'}) {
      b.gpio(port).add_listener([this, port](int pin, bool level) {
        if (on_) r_.edges.emplace_back(b_.now(), port, pin, level);
      });
    }
  }
  Record run_to(sim::Time t) {
    r_ = Record{};
    on_ = true;
    b_.run_until(t);
    on_ = false;
    r_.panel = b_.panel().image();
    for (const sim::Violation &v : b_.violations().all()) r_.violations.push_back(sim::format_time(v.at) + v.what);
    r_.stats = b_.core().stats();
    r_.frames = b_.sensor().frames();
    r_.conversions = b_.sensor().conversions();
    r_.ticks = b_.timer(0).timeouts(1);
    auto &core = static_cast<sim::ArmCore &>(b_.core());
    for (int i = 0; i < 16; ++i) r_.registers.push_back(core.reg(i));
    r_.registers.push_back(core.xpsr_value());
    r_.registers.push_back(core.primask());
    r_.end = b_.now();
    return r_;
  }

 private:
  sim::Board &b_;
  Record r_;
  bool on_ = false;
};

sim::BoardConfig arm() {
  sim::BoardConfig c;
  c.core = sim::CoreKind::kArm;
  c.image = LINECAM_TARGET_ELF;
  return c;
}

constexpr sim::Time kMs = sim::kMillisecond;

}  // namespace

// T1 at several points of the camera's cycle (a readout's conversions, a panel transfer, the
// dump on the serial line, idle), each 600 ms before T2, with a dump asked for, a press and a
// knob turn inside the stretch.
TEST(BoardSnapshot, RunsAgainExactlyFromASavedState) {
  const sim::Time base = 10 * sim::kSecond;
  for (sim::Time offset : {sim::Time{0}, 123457 * sim::kNanosecond, 8 * kMs + 333 * sim::kNanosecond, 41 * kMs + 7}) {
    SCOPED_TRACE("T1 = 10 s + " + sim::format_time(offset));
    sim::Board b(arm());
    Recorder rec(b);
    b.set_knob(300);
    b.power_on();
    const sim::Time t1 = base + offset;
    const sim::Time t2 = t1 + 600 * kMs;
    b.at(t1 + 20 * kMs, [&] { b.uart(0).type("\r"); });
    b.at(t1 + 150 * kMs, [&] { b.set_button(true); });
    b.at(t1 + 200 * kMs, [&] { b.set_button(false); });
    b.at(t1 + 250 * kMs, [&] { b.set_knob(10); });
    b.run_until(t1);
    const sim::Board::Snapshot s = b.save();
    EXPECT_EQ(s.at, b.now());
    EXPECT_GT(s.bytes(), sim::ArmCore::kSramSize);
    const Record first = rec.run_to(t2);
    ASSERT_GT(first.serial.size(), 100u) << "the dump was sent in the stretch";
    ASSERT_GT(first.edges.size(), 1000u) << "readouts ran in the stretch";

    // Somewhere else: other inputs, a reset, another light; every model changes.
    b.set_knob(1000);
    b.uart(0).type("\r\r");
    b.sensor().set_light(std::make_shared<sim::StaticLight>(sim::PixelLight{}));
    b.set_button(true);
    b.run_for(300 * kMs);
    b.set_button(false);
    b.set_button_pullup(false);  // the firmware's arming of a floating PC4 is a violation
    b.reset();
    b.run_for(70 * kMs);
    ASSERT_GT(b.violations().count(), first.violations.size());
    b.set_button_pullup(true);

    b.restore(s);
    EXPECT_EQ(b.now(), s.at);
    const Record again = rec.run_to(t2);
    EXPECT_EQ(again.serial, first.serial);
    EXPECT_EQ(again.edges.size(), first.edges.size());
    EXPECT_EQ(again.edges, first.edges);
    EXPECT_EQ(again.panel, first.panel);
    EXPECT_EQ(again.violations, first.violations);
    EXPECT_EQ(again.stats.instructions, first.stats.instructions);
    EXPECT_EQ(again.registers, first.registers);
    EXPECT_TRUE(again == first);

    // A snapshot serves more than once, and the stretch may run in slices of another size: what
    // the board does is the same. (The processor's figures are not: a wait loop cut by a
    // slice's end is recognised again, a few instructions, in the next slice.)
    b.restore(s);
    Record pieces;
    for (sim::Time t = s.at; t < t2;) {
      t = std::min(t2, t + 7 * kMs);
      Record part = rec.run_to(t);
      part.serial.insert(part.serial.begin(), pieces.serial.begin(), pieces.serial.end());
      part.edges.insert(part.edges.begin(), pieces.edges.begin(), pieces.edges.end());
      pieces = part;
    }
    EXPECT_EQ(pieces.serial, first.serial);
    EXPECT_EQ(pieces.edges, first.edges);
    EXPECT_EQ(pieces.panel, first.panel);
    EXPECT_EQ(pieces.violations, first.violations);
    EXPECT_EQ(pieces.frames, first.frames);
    EXPECT_EQ(pieces.ticks, first.ticks);
  }
}

// Many T1s along one run under a moving spot (the light integrates differently at every
// moment), each stretch 45 ms, each restored after the board ran elsewhere with a reset and
// a floating button pin: wherever the snapshot falls (a conversion, a panel byte on the I2C
// bus, an interrupt pending, the processor asleep), the stretch runs again the same.
TEST(BoardSnapshot, AnyMomentRunsAgainTheSame) {
  sim::Board b(arm());
  Recorder rec(b);
  sim::MovingLight::Params spot;
  spot.speed = 300;
  spot.level = 40;
  spot.background = 2;
  b.sensor().set_light(std::make_shared<sim::MovingLight>(spot));
  b.set_knob(200);
  b.power_on();
  b.run_until(2 * sim::kSecond);
  b.uart(0).type("\r");
  sim::Time t1 = b.now();
  for (int i = 0; i < 40; ++i) {
    t1 += 3 * kMs + static_cast<sim::Time>(i) * 977 * sim::kMicrosecond + 13 * sim::kNanosecond;
    SCOPED_TRACE("T1 = " + sim::format_time(t1));
    b.run_until(t1);
    if (i % 10 == 3) b.uart(0).type("\r");
    const sim::Board::Snapshot s = b.save();
    const Record first = rec.run_to(t1 + 45 * kMs);
    b.set_knob(static_cast<std::uint16_t>(900 - 20 * i));
    b.set_button_pullup(i % 2 == 0);
    b.set_button(true);
    b.run_for(static_cast<sim::Time>(i + 1) * 1731 * sim::kMicrosecond);
    if (i % 3 == 0) b.reset();
    b.run_for(5 * kMs + static_cast<sim::Time>(i) * 101 * sim::kMicrosecond);
    b.set_button(false);
    b.set_button_pullup(true);
    b.set_knob(200);
    b.restore(s);
    const Record again = rec.run_to(t1 + 45 * kMs);
    ASSERT_TRUE(again == first);
    t1 = b.now();
  }
}

// A scripted action pending at T1 is state, and comes back; the serial record (sent()) keeps
// only what was sent by the time restored.
TEST(BoardSnapshot, PendingActionsComeBackAndTheSerialRecordFollows) {
  sim::Board b(arm());
  b.power_on();
  b.run_until(sim::kSecond);
  int fired = 0;
  b.at(sim::kSecond + 50 * kMs, [&] { ++fired; });
  const sim::Board::Snapshot s = b.save();
  const std::size_t sent = b.uart(0).sent().size();
  b.uart(0).type("\r");  // a dump
  b.run_until(sim::kSecond + 400 * kMs);
  ASSERT_EQ(fired, 1);
  ASSERT_GT(b.uart(0).sent().size(), sent + 100);
  b.restore(s);
  EXPECT_EQ(b.uart(0).sent().size(), sent);
  b.run_until(sim::kSecond + 400 * kMs);
  EXPECT_EQ(fired, 2) << "the action pending at the snapshot ran again";
  EXPECT_EQ(b.uart(0).sent().size(), sent) << "no dump was asked for this time";
}

// The host core runs the firmware natively on a thread of its own: its state is that thread's
// stack and the process's variables, which a snapshot cannot hold.
TEST(BoardSnapshot, OnlyOnTheArmCore) {
  sim::Board b;
  b.power_on();
  b.run_for(10 * kMs);
  EXPECT_THROW(b.save(), std::logic_error);
}
