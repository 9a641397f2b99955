// One scripted session on both processors, compared: the host build of the firmware and the
// ARM image on the Cortex-M3 core must send the same serial bytes, show the same panel at the
// same moments and drive the sensor's pins in the same order. Only the pin edges' times may
// differ, by the difference in CPU time between the two (stated below). The power-up starts
// Timer 0A after a different amount of CPU time on each (about 0.8 ms apart), so the readouts
// of one run are shifted against the other's: edges are compared within their readout, and
// the frames the sensor presents change at moments far from any dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cores_fixture.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;

struct Edge {
  int pin;  // 6: start, 7: clock
  bool level;
  Time at;
};

struct Session {
  std::string serial;
  std::vector<sim::OledPanel::Image> panels;
  std::vector<Edge> edges;
  std::uint32_t tapr = 0, tailr = 0;
  bool stopped = false;
  std::string violations;
};

// Panel pictures are taken between display ticks, clear of a refresh (ticks at about x.x45 s,
// each refresh about 20 ms).
const std::vector<Time> kPanelAt = {5 * sim::kSecond, 10100 * sim::kMillisecond, 11300 * sim::kMillisecond,
                                    12 * sim::kSecond};

const std::vector<Time> kPresses = {2 * sim::kSecond, 10500 * sim::kMillisecond};

sim::LineSensor::Raw pattern(int k) {
  sim::LineSensor::Raw raw;
  for (int p = 0; p < 128; ++p) raw[static_cast<std::size_t>(p)] = static_cast<std::uint16_t>((k * 300 + p * 37) % 1024);
  return raw;
}

Session run_session(sim::CoreKind core) {
  auto board = cores::make_board(core);
  sim::Board &b = *board;
  Session s;
  b.sensor().set_raw(pattern(0));
  b.at(6 * sim::kSecond, [&b] { b.sensor().set_raw(pattern(1)); });
  b.set_knob(300);
  b.gpio('C').add_listener([&](int pin, bool level) {
    if (pin == 6 || pin == 7) s.edges.push_back({pin, level, b.now()});
  });
  b.at(1 * sim::kSecond, [&b] { b.uart(0).type("\r"); });      // a dump during the splash
  fwtest::press(b, kPresses[0]);                                // knob 300: 29 %, 14.8 ms readouts
  b.at(10400 * sim::kMillisecond, [&b] { b.set_knob(900); });
  fwtest::press(b, kPresses[1], 5);                             // bouncing, on the bar graph: 87 %
  b.at(11 * sim::kSecond, [&b] { b.uart(0).type("\r\n\r"); });  // two dumps; the LF is ignored
  b.power_on();
  for (Time t : kPanelAt) {
    b.run_until(t);
    s.panels.push_back(b.panel().image());
  }
  b.run_until(12500 * sim::kMillisecond);
  s.serial = b.uart(0).sent_text();
  s.tapr = b.timer(0).pr(0);
  s.tailr = b.timer(0).ilr(0);
  s.stopped = b.stop().stopped;
  s.violations = b.violations().summary();
  EXPECT_TRUE(b.violations().empty()) << cores::core_param_name(core) << ": " << s.violations;
  return s;
}

// The pins' edges on the two cores may differ in time by what the CPU time of the code between
// them differs: the instructions of a pixel (the ARM core counts cycles per instruction, the
// host core a few cycles per access), and above all a readout that falls due while the dump
// copies the frame with interrupts masked: that copy is about 1,100 cycles (22 us) on the
// chip and a few microseconds on the host core. Measured worst difference: 24.4 us, at a
// readout held off by a copy; 30 us leaves room for one more pixel's code.
const Time kEdgeTolerance = 30 * sim::kMicrosecond;

TEST(CoresDifferential, SameBytesPanelsAndPinSequenceOnBothCores) {
  const Session host = run_session(sim::CoreKind::kHost);
  const Session arm = run_session(sim::CoreKind::kArm);

  EXPECT_FALSE(host.stopped);
  EXPECT_FALSE(arm.stopped);
  ASSERT_GT(host.serial.size(), 3 * 1000u) << "three dumps expected";
  EXPECT_EQ(arm.serial, host.serial);
  ASSERT_EQ(arm.panels.size(), host.panels.size());
  for (std::size_t i = 0; i < host.panels.size(); ++i) {
    EXPECT_TRUE(arm.panels[i] == host.panels[i]) << "panel at " << sim::format_time(kPanelAt[i]);
  }
  EXPECT_EQ(arm.tapr, host.tapr);
  EXPECT_EQ(arm.tailr, host.tailr);

  ASSERT_EQ(arm.edges.size(), host.edges.size()) << "a different number of pin edges";
  ASSERT_FALSE(host.edges.empty());
  // Each edge against the start pulse of its readout, and each start pulse against the one
  // before: the readouts' phase (set by when the power-up, or a press's handler, starts the
  // timer's period) may differ by CPU time, the timing within a readout and the periods only
  // by the tolerance.
  Time worst = 0;
  std::size_t worst_at = 0;
  Time host_start = 0, arm_start = 0;
  bool started = false;
  for (std::size_t i = 0; i < host.edges.size(); ++i) {
    ASSERT_EQ(arm.edges[i].pin, host.edges[i].pin) << "edge " << i;
    ASSERT_EQ(arm.edges[i].level, host.edges[i].level) << "edge " << i;
    std::int64_t diff = 0;
    if (arm.edges[i].pin == 6 && arm.edges[i].level) {
      // A press's handler sets the timer's new period: the readout after it starts a new phase.
      bool rephased = std::any_of(kPresses.begin(), kPresses.end(),
                                  [&](Time p) { return host_start < p && host.edges[i].at > p; });
      if (started && !rephased) {
        diff = static_cast<std::int64_t>(arm.edges[i].at - arm_start) - static_cast<std::int64_t>(host.edges[i].at - host_start);
      }
      host_start = host.edges[i].at;
      arm_start = arm.edges[i].at;
      started = true;
    } else if (started) {
      diff = static_cast<std::int64_t>(arm.edges[i].at - arm_start) - static_cast<std::int64_t>(host.edges[i].at - host_start);
    }
    const auto d = static_cast<Time>(std::abs(diff));
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
  }
  EXPECT_LE(worst, kEdgeTolerance) << "edge " << worst_at << " of " << host.edges.size() << " at "
                                   << sim::format_time(host.edges[worst_at].at) << " (host) differs by "
                                   << sim::format_time(worst);
  RecordProperty("worst_edge_difference_ns", static_cast<int>(worst / sim::kNanosecond));

}

}  // namespace
