// The simulator's shortcuts (the processor's quiet access path, the ADC's lazy end of a
// conversion, deadlines that are no events, the sensor's frames of a steady light)
// change nothing a user of the board can see: a
// scripted session gives the same serial bytes, panel traffic and images, pin edges, access
// count and stop as the same session on the reference configuration, which takes the general
// path everywhere (Board::set_fast_paths(false)). The session goes through power-up, the
// splash, bar graphs, presses, the 1 ms exposure, dumps, sleep, wake-up and a reset, on the
// host core and, for the models' shortcuts, on the Cortex-M3 core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "app/camera.h"
#include "cores_fixture.h"
#include "sim/board/board.h"

namespace {

using sim::kMillisecond;
using sim::Time;

struct Edge {
  Time at;
  char port;
  int pin;
  bool level;
  bool operator==(const Edge &) const = default;
};

struct Record {
  std::vector<std::pair<Time, std::uint8_t>> serial;
  std::vector<Edge> edges;
  std::vector<std::vector<std::uint8_t>> panel_bytes;
  std::vector<std::pair<Time, Time>> panel_spans;
  std::vector<std::string> images;  // the panel at each sampling time
  std::vector<sim::LineSensor::Raw> frames;  // the sensor's last frame at each sampling time
  std::uint64_t accesses = 0;
  std::uint64_t readouts = 0;
  std::string violations;
  bool stopped = false;
};

struct Session {
  const char *name;
  sim::CoreKind core;
  sim::SysCtl::Panel variant;
  std::uint16_t knob;
  friend void PrintTo(const Session &s, std::ostream *os) { *os << s.name; }
};

// Port C's edges reach the recorder through the pin hook (as the board's own sensor wiring
// does) so that the port calls it directly; they are passed on to the sensor. The other
// ports have listeners, which take the general path.
struct HookContext {
  sim::Board *board;
  Record *record;
};

void on_port_c(void *context, int pin, bool level, sim::Time /*now*/) {
  auto *c = static_cast<HookContext *>(context);
  c->record->edges.push_back({c->board->now(), 'C', pin, level});
  if (pin == 6) c->board->sensor().start_changed(level);
  if (pin == 7) c->board->sensor().clock_changed(level);
}

// One of the firmware's 16-bit counters set between two accesses, on either core.
void set_counter(sim::Board &b, const char *name, std::uint16_t value) {
  if (b.core_kind() == sim::CoreKind::kArm) {
    auto &core = static_cast<sim::ArmCore &>(b.core());
    core.poke(core.address_of(name), value, 2);
  } else if (std::string(name) == "InitialWait") {
    InitialWait.poke(value);
  } else {
    SleepWait.poke(value);
  }
}

Record run(const Session &s, bool fast) {
  Record r;
  std::unique_ptr<sim::Board> board = cores::make_board(s.core);
  sim::Board &b = *board;
  b.set_fast_paths(fast);
  b.set_panel_variant(s.variant);
  b.set_knob(s.knob);
  // A scene of many values (some saturated at the longer exposure), and another one switched
  // in later in the middle of an exposure: the frames the firmware dumps and draws are the
  // sensor's shortcut's on one side, integrated light on the other.
  sim::LineSensor::Scene scene{}, later{};
  for (std::size_t k = 0; k < scene.size(); ++k) {
    scene[k] = 0.5 + 4.1 * static_cast<double>(k % 32);
    later[k] = 200.3 - 1.5 * static_cast<double>(k);
  }
  b.sensor().set_scene(scene);
  HookContext context{&b, &r};
  b.gpio('C').set_pin_hook(0xFFu, on_port_c, &context);
  for (char port : {'A', 'B', 'D', 'E'}) {
    b.gpio(port).add_listener([&b, &r, port](int pin, bool level) { r.edges.push_back({b.now(), port, pin, level}); });
  }
  b.uart(0).add_tx_listener([&r](std::uint8_t byte, Time at) { r.serial.emplace_back(at, byte); });

  // Presses at several phases of the readout (the knob's conversion then meets a readout's),
  // a knob change to the 1 ms exposure, dumps, the panel's sleep and wake, and a reset in the
  // middle of it all. The splash and the sleep countdown are shortened (the firmware's own
  // variables, set between two accesses) so that bar graphs, the switch-off and the wake-up's
  // initialisation fall within a few simulated seconds.
  auto press = [&b](Time at) {
    b.at(at, [&b] { b.set_button(true); });
    b.at(at + 30 * kMillisecond, [&b] { b.set_button(false); });
  };
  std::vector<bool> panel_on;
  auto sample = [&b, &r, &panel_on] {
    r.images.push_back(b.panel().ascii());
    r.frames.push_back(b.sensor().last_frame());
    panel_on.push_back(b.panel().on());
  };
  b.power_on();
  b.run_until(kMillisecond);
  set_counter(b, "InitialWait", 3);
  for (int i = 0; i < 6; ++i) press(600 * kMillisecond + static_cast<Time>(i) * 61'300 * sim::kMicrosecond);
  b.at(1000 * kMillisecond, [&b] { b.set_knob(0); });
  press(1100 * kMillisecond);
  b.at(1200 * kMillisecond, [&b] { set_counter(b, "SleepWait", 4); });
  b.at(1250 * kMillisecond + 1234 * sim::kMicrosecond, [&b, later] { b.sensor().set_scene(later); });
  b.at(1300 * kMillisecond, [&b] { b.uart(0).type("\r"); });
  b.at(1350 * kMillisecond, [&b] { b.uart(0).type("x\r\r"); });
  press(1850 * kMillisecond);  // asleep by then: the press wakes the panel
  for (Time t = 100 * kMillisecond; t <= 2200 * kMillisecond; t += 100 * kMillisecond) {
    b.run_until(t);
    sample();
  }
  b.reset();
  b.run_until(2201 * kMillisecond);
  set_counter(b, "InitialWait", 2);
  press(2500 * kMillisecond);
  b.at(2700 * kMillisecond, [&b] { b.uart(0).type("\r"); });
  for (Time t = 2300 * kMillisecond; t <= 3200 * kMillisecond; t += 100 * kMillisecond) {
    b.run_until(t);
    sample();
  }
  // The session went through every display phase: bar graphs, asleep, awake again.
  EXPECT_NE(std::count(panel_on.begin(), panel_on.end(), false), 0) << "the panel never slept";
  EXPECT_TRUE(panel_on[20]) << "the press at 1.85 s woke the panel";
  EXPECT_NE(r.images[6], r.images[0]) << "no bar graph after the splash";
  EXPECT_EQ(r.frames[5][31], 1023) << "the first scene saturates at the longer exposure";
  EXPECT_GT(r.frames[15][0], r.frames[15][127]) << "the second scene never reached a frame";

  EXPECT_LT(b.panel().transaction_count(), b.panel().transactions().capacity()) << "history dropped entries";
  for (std::size_t i = 0; i < b.panel().transactions().size(); ++i) {
    r.panel_bytes.push_back(b.panel().transactions()[i]);
    r.panel_spans.emplace_back(b.panel().spans()[i].start, b.panel().spans()[i].stop);
  }
  r.accesses = b.core().accesses();
  r.readouts = b.sensor().frames();
  r.violations = b.violations().summary();
  r.stopped = b.stop().stopped;
  return r;
}

class FastPath : public ::testing::TestWithParam<Session> {};

TEST_P(FastPath, SessionMatchesTheGeneralPath) {
  const Record fast = run(GetParam(), true);
  const Record slow = run(GetParam(), false);

  // The session did what it is meant to exercise.
  EXPECT_GT(fast.readouts, 300u);
  EXPECT_GT(fast.serial.size(), 1000u) << "the dumps";
  EXPECT_GT(fast.edges.size(), 100'000u);
  EXPECT_EQ(fast.violations, "");
  EXPECT_FALSE(fast.stopped);

  EXPECT_EQ(fast.serial, slow.serial);
  ASSERT_EQ(fast.edges.size(), slow.edges.size());
  for (std::size_t i = 0; i < fast.edges.size(); ++i) {
    ASSERT_EQ(fast.edges[i], slow.edges[i]) << "edge " << i << " at " << sim::format_time(fast.edges[i].at)
                                            << " vs " << sim::format_time(slow.edges[i].at);
  }
  EXPECT_EQ(fast.panel_bytes, slow.panel_bytes);
  EXPECT_EQ(fast.panel_spans, slow.panel_spans);
  EXPECT_EQ(fast.images, slow.images);
  EXPECT_EQ(fast.frames, slow.frames);
  EXPECT_EQ(fast.accesses, slow.accesses);
  EXPECT_EQ(fast.readouts, slow.readouts);
  EXPECT_EQ(fast.violations, slow.violations);
  EXPECT_EQ(fast.stopped, slow.stopped);
}

INSTANTIATE_TEST_SUITE_P(Variants, FastPath,
                         ::testing::Values(Session{"host_osram_knob300", sim::CoreKind::kHost, sim::SysCtl::Panel::kOsram, 300},
                                           Session{"host_rit_knob900", sim::CoreKind::kHost, sim::SysCtl::Panel::kRit, 900},
                                           Session{"arm_osram_knob300", sim::CoreKind::kArm, sim::SysCtl::Panel::kOsram, 300}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
