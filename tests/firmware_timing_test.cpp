// The firmware's timing as the pins and the processor show it, on both cores: the start
// pulse's set-up delay, the display refresh's frame copy against a readout that falls due in
// it, and, on the Cortex-M3 core running the flashed image, the longest interrupt-masked
// window, the stack's high-water mark and the spread of the readout intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cores_fixture.h"
#include "firmware_fixture.h"

namespace {

using sim::Time;

class FirmwareTiming : public cores::CoreTest {};

// The 10-pass delay loop between the start input's rise and the first rising clock edge really
// runs: each pass reads, tests and writes the volatile counter, at least 6 cycles on either core
// (3 memory accesses of 2 cycles on the host core; 7 instructions, 14 cycles, on the Cortex-M3).
// Without the loop the edge follows the start input by one store, 2 or 3 cycles.
TEST_P(FirmwareTiming, StartInputIsHighForTheDelayLoopBeforeTheFirstClockEdge) {
  sim::Board &b = board();
  std::vector<Time> setups;
  Time start_rose = 0;
  bool first_edge = false;
  b.gpio('C').add_listener([&](int pin, bool high) {
    if (pin == 6 && high) {
      start_rose = b.now();
      first_edge = true;
    } else if (pin == 7 && high && first_edge) {
      setups.push_back(b.now() - start_rose);
      first_edge = false;
    }
  });
  b.power_on();
  b.run_for(200 * sim::kMillisecond);
  ASSERT_GE(setups.size(), 10u);
  const Time loop = fwtest::cycles_at_50mhz(10 * 6);
  for (Time t : setups) EXPECT_GE(t, loop) << "start high for only " << t / sim::kNanosecond << " ns";
  EXPECT_NO_VIOLATIONS(b);
}

// Bar rows of the refreshes drawn since transaction `from`: each is 7 bytes of cursor command
// and 64 bytes of image (the text's transactions are shorter). Counts the rows whose 64 bytes
// are not all alike.
int torn_rows(const sim::OledPanel &panel, std::size_t from, int *rows) {
  int torn = 0;
  const auto &tr = panel.transactions();
  for (std::size_t k = from; k < tr.size(); ++k) {
    if (tr[k].size() != 71) continue;
    ++*rows;
    if (!std::all_of(tr[k].begin() + 7, tr[k].end(), [&](std::uint8_t v) { return v == tr[k][7]; })) ++torn;
  }
  return torn;
}

// A readout that falls due while the display refresh copies the frame waits for the copy to
// end, so the bars show one whole frame. Frames are uniform and alternate between dark and
// full scale. Once the splash is over, Timer 0A is stopped and the test pends the readouts
// itself (STIR): one per tick, at a moment that sweeps the start of the tick in 4-cycle steps,
// across the copy. A copy that a readout tore shows both levels.
TEST_P(FirmwareTiming, ReadoutDuringTheRefreshsFrameCopyWaitsForIt) {
  sim::Board &b = board();
  b.sensor().set_raw([](int, std::uint64_t frame) -> std::uint16_t { return frame % 2 != 0 ? 1023 : 0; });
  b.power_on();
  b.run_for(10050 * sim::kMillisecond);  // the splash is over; the refreshes draw
  ASSERT_EQ(cores::variable(b, "InitialWait"), 0);
  ASSERT_EQ(cores::variable(b, "Ready"), 1);
  sim::Gptm &timer = b.timer(0);
  timer.write(0x0C, timer.ctl() & ~TIMER_CTL_TAEN);
  const std::size_t from = b.panel().transactions().size();

  constexpr int kTicks = 100;
  int held = 0;  // pends that found the interrupts masked
  const Time tick = timer.next_timeout(1);
  const Time period = fwtest::cycles_at_50mhz(5000000);
  for (int k = 0; k < kTicks; ++k) {
    b.at(tick + k * period + fwtest::cycles_at_50mhz(4 * static_cast<std::uint64_t>(k)), [&] {
      if (b.core().primask() != 0) ++held;
      b.nvic().write(0xF00, 19);
    });
  }
  b.run_until(tick + kTicks * period);
  int rows = 0;
  EXPECT_EQ(torn_rows(b.panel(), from, &rows), 0) << "bar images mixing two frames";
  EXPECT_EQ(rows, 2 * kTicks);
  EXPECT_GT(held, 0) << "no readout fell due inside the critical section";
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(FirmwareTiming);

// ---- the Cortex-M3 core's figures ----

struct BudgetRun {
  const char *name;
  int knob;   // -1: no press, the power-up's 120 Hz readouts; else one press at this reading
  bool dumps;  // a dump asked for every 100 ms
  Time length;
};
void PrintTo(const BudgetRun &r, std::ostream *os) { *os << r.name; }

class ArmBudgets : public ::testing::TestWithParam<BudgetRun> {};

// The goals on the flashed image: no interrupt-masked window longer than 300 cycles, so no
// readout starts later than that (and the exception entry) after its time-out; the deepest
// stack within the static worst case and within 700 bytes; and at a fixed exposure, start
// pulses at most 8 us from their schedule while dumps and refreshes run.
TEST_P(ArmBudgets, MaskedWindowsStackAndReadoutPace) {
  const BudgetRun run = GetParam();
  auto board = cores::make_board(sim::CoreKind::kArm);
  sim::Board &b = *board;
  auto &core = static_cast<sim::ArmCore &>(b.core());
  fwtest::StartPulses pulses(b);
  // Latency of each readout: from Timer 0A's time-out (re-armed by then, one period ahead) to
  // the handler's first instruction.
  const std::uint32_t readout = core.address_of("Timer0A_Handler") & ~1u;
  Time steady = sim::kSecond;  // the power-up's own readouts and the press are done
  std::uint64_t worst_latency = 0;
  core.set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
    if (pc != readout || b.now() < steady) return;
    sim::Gptm &t = b.timer(0);
    Time due = t.next_timeout(0) - t.period_cycles(0) * b.scheduler().cycle();
    worst_latency = std::max<std::uint64_t>(worst_latency, (b.now() - due) / b.scheduler().cycle());
  });
  b.power_on();
  if (run.knob >= 0) {
    b.set_knob(static_cast<std::uint16_t>(run.knob));
    b.run_for(500 * sim::kMillisecond);
    b.set_button(true);
    b.run_for(20 * sim::kMillisecond);
    b.set_button(false);
  }
  while (b.now() < run.length) {
    b.run_for(100 * sim::kMillisecond);
    if (run.dumps) b.uart(0).type("\r");
  }
  const sim::CoreStats s = b.core().stats();
  std::vector<Time> iv = pulses.intervals_after(steady);
  ASSERT_FALSE(iv.empty());
  auto [lo, hi] = std::minmax_element(iv.begin(), iv.end());
  const double spread_us = static_cast<double>(*hi - *lo) / static_cast<double>(sim::kMicrosecond);
  RecordProperty("max_masked_cycles", std::to_string(s.max_masked_cycles));
  RecordProperty("worst_readout_latency_cycles", std::to_string(worst_latency));
  RecordProperty("stack_high_water_bytes", std::to_string(s.stack_high_water));
  RecordProperty("start_interval_spread_us", std::to_string(spread_us));
  EXPECT_LE(s.max_masked_cycles, 300u);
  // 300 masked cycles, the 12 of the exception entry and the instruction under way.
  EXPECT_LE(worst_latency, 300u + 12u + 12u);
  EXPECT_LE(s.stack_high_water, cores::static_stack_bytes());
  EXPECT_LE(cores::static_stack_bytes(), 700u);
  EXPECT_LE(spread_us, 8.0);
  EXPECT_NO_VIOLATIONS(b);
  EXPECT_FALSE(b.stop().stopped) << b.stop().reason;
}

// The two runs of the goals, and one whose dumps keep the processor in the console's wait for
// room in the UART FIFO when readouts fall due (knob 11: 1.9 ms readouts).
INSTANTIATE_TEST_SUITE_P(Runs, ArmBudgets,
                         ::testing::Values(BudgetRun{"PowerUp310s", -1, false, 311 * sim::kSecond},
                                           BudgetRun{"Readouts1msDumpEvery100ms60s", 0, true, 61 * sim::kSecond},
                                           BudgetRun{"Readouts1900usDumpEvery100ms11s", 11, true, 11 * sim::kSecond}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
