// The recorders of tools/lib/observe on the Cortex-M3 core running the real image: the
// profile accounts for every cycle executed, the trace is JSON whose handler slices nest and
// add up to the cycles executed, the coverage marks the readout handler's lines, the timing
// report counts the handlers the board saw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "tests/temp_dir.h"
#include "tools/lib/observe/arm_watch.h"
#include "tools/lib/observe/logic.h"
#include "tools/lib/observe/trace.h"

namespace {

constexpr std::uint8_t kPanelAddress = 0x3D;

std::shared_ptr<const observe::ImageInfo> image() {
  static auto info = std::make_shared<const observe::ImageInfo>(observe::ImageInfo::load(LINECAM_TARGET_ELF));
  return info;
}

struct ArmRun {
  std::unique_ptr<sim::Board> board = std::make_unique<sim::Board>(sim::BoardConfig{sim::CoreKind::kArm, LINECAM_TARGET_ELF, nullptr});
  sim::ArmCore &core() { return static_cast<sim::ArmCore &>(board->core()); }
};

TEST(ObserveImage, FunctionsLinesAndHandlersFromTheElf) {
  const observe::ImageInfo &img = *image();
  ArmRun run;
  const int t0a = img.handler(16 + 19);  // Timer0A: IRQ 19
  ASSERT_GE(t0a, 0);
  EXPECT_EQ(img.functions()[static_cast<std::size_t>(t0a)].name, "Timer0A_Handler");
  EXPECT_EQ(img.functions()[static_cast<std::size_t>(img.handler(1))].name, "Reset_Handler");
  EXPECT_EQ(img.initial_sp(), run.core().peek(0, 4));
  ASSERT_FALSE(img.lines().empty());
  // Every line range lies in a function, and ranges do not overlap.
  for (std::size_t i = 0; i < img.lines().size(); ++i) {
    const observe::LineRange &r = img.lines()[i];
    EXPECT_GE(img.function_at(r.start), 0);
    if (i > 0) {
      EXPECT_LE(img.lines()[i - 1].end, r.start);
    }
  }
  EXPECT_EQ(observe::short_name("_Z10ADC_InSeq3v"), "ADC_InSeq3");
  EXPECT_EQ(observe::short_name("Timer0A_Handler"), "Timer0A_Handler");
}

TEST(ObserveProfile, CyclesByStackAddUpToTheCyclesExecuted) {
  ArmRun r;
  observe::ArmWatch w(r.core(), r.board->scheduler(), r.board->nvic(), image(), {.profile = true});
  r.board->power_on();
  r.board->run_for(300 * sim::kMillisecond);
  w.finish();
  EXPECT_EQ(w.profiled_cycles(), r.core().cycles_executed());
  const std::string text = w.collapsed_stacks();
  std::istringstream in(text);
  std::string line;
  std::uint64_t sum = 0;
  while (std::getline(in, line)) {
    const auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    sum += std::stoull(line.substr(space + 1));
  }
  EXPECT_EQ(sum, r.core().cycles_executed());
  EXPECT_NE(text.find("\nTimer0A_Handler;ADC_InSeq3 "), std::string::npos) << text;
  EXPECT_NE(text.find("Reset_Handler;main;"), std::string::npos) << text;
}

// Trace events by track, parsed back.
struct Slice {
  std::string name;
  double ts, dur;
  std::uint64_t cycles;
};
std::map<int, std::vector<Slice>> slices_by_track(const nlohmann::json &j) {
  std::map<int, std::vector<Slice>> out;
  for (const auto &e : j.at("traceEvents")) {
    if (e.at("ph") != "X") continue;
    Slice s{e.at("name"), e.at("ts").get<double>(), e.at("dur").get<double>(), 0};
    if (e.contains("args") && e["args"].contains("cycles")) s.cycles = e["args"]["cycles"].get<std::uint64_t>();
    out[e.at("tid").get<int>()].push_back(s);
  }
  return out;
}

TEST(ObserveTrace, HandlerSlicesNestAndAccountForEveryCycle) {
  linecam::test::TempDir dir;
  const std::string path = dir.file("run.json");
  ArmRun r;
  {
    observe::TraceWriter trace(path);
    observe::BoardTrace board_trace(*r.board, trace, kPanelAddress);
    observe::ArmWatch w(r.core(), r.board->scheduler(), r.board->nvic(), image(), {.trace = &trace});
    r.board->power_on();
    // The splash (ten seconds of ticks that draw nothing) cut short: the bars are drawn from
    // the second tick on, and readouts preempt those ticks.
    r.board->run_for(50 * sim::kMillisecond);
    r.core().poke(r.core().address_of("InitialWait"), 1, 2);
    for (int i = 0; i < 10; ++i) {
      r.board->run_for(100 * sim::kMillisecond);
      board_trace.flush(r.board->now());
      trace.flush();
    }
    w.finish();
    board_trace.finish(r.board->now());
    trace.finish();
  }
  const nlohmann::json j = nlohmann::json::parse(linecam::test::slurp(path));
  auto tracks = slices_by_track(j);
  // Slices on the nested track either lie apart or one inside the other (to the nanosecond).
  auto &nested = tracks[observe::kTrackExceptions];
  ASSERT_GT(nested.size(), 100u);
  std::sort(nested.begin(), nested.end(), [](const Slice &a, const Slice &b) { return a.ts < b.ts || (a.ts == b.ts && a.dur > b.dur); });
  std::vector<double> open_ends;
  bool readout_inside_tick = false;
  std::vector<std::string> open_names;
  for (const Slice &s : nested) {
    while (!open_ends.empty() && open_ends.back() <= s.ts + 1e-3) {
      open_ends.pop_back();
      open_names.pop_back();
    }
    if (!open_ends.empty()) {
      EXPECT_LE(s.ts + s.dur, open_ends.back() + 1e-3) << s.name << " at " << s.ts << " overlaps " << open_names.back();
      if (s.name == "Timer0A_Handler" && open_names.back() == "Timer0B_Handler") readout_inside_tick = true;
    }
    open_ends.push_back(s.ts + s.dur);
    open_names.push_back(s.name);
  }
  EXPECT_TRUE(readout_inside_tick) << "no readout preempted a display tick";
  // The cycles of the thread level and of every handler make the cycles executed.
  std::uint64_t cycles = 0;
  for (const Slice &s : nested) cycles += s.cycles;
  for (const Slice &s : tracks[observe::kTrackThread]) cycles += s.cycles;
  EXPECT_EQ(cycles, r.core().cycles_executed());
  // The board's events are there: a readout per start pulse, the panel's transactions.
  EXPECT_EQ(tracks[observe::kTrackReadout].size(), r.board->sensor().frames());
  EXPECT_FALSE(tracks[observe::kTrackI2c].empty());
  EXPECT_FALSE(tracks[observe::kTrackMasked].empty());
}

}  // namespace

namespace {

TEST(ObserveCoverageAndTiming, ReadoutHandlerLinesHitAsOftenAsItRan) {
  ArmRun r;
  observe::ArmWatch w(r.core(), r.board->scheduler(), r.board->nvic(), image(), {.coverage = true, .timing = true});
  r.board->power_on();
  r.board->run_for(500 * sim::kMillisecond);
  w.finish();
  const observe::ImageInfo &img = *image();
  const int t0a = img.handler(16 + 19);
  const observe::Function &fn = img.functions()[static_cast<std::size_t>(t0a)];

  // Timing: one entry per readout, each longer than its own executed cycles.
  const auto handlers = w.handlers();
  auto it = std::find_if(handlers.begin(), handlers.end(), [](const auto &h) { return h.name == "Timer0A_Handler"; });
  ASSERT_NE(it, handlers.end());
  const std::uint64_t readouts = r.board->sensor().frames();
  EXPECT_EQ(it->duration.values.size(), readouts);
  for (std::size_t i = 0; i < it->duration.values.size(); ++i) {
    EXPECT_GE(it->duration.values[i], it->executed.values[i]);
  }
  EXPECT_GT(it->executed.min(), 1000u);
  EXPECT_LE(it->latency.max(), 300u) << "pending to entry beyond the longest masked window allowed";
  EXPECT_GT(it->own_stack, 32u);
  EXPECT_GE(r.core().stats().max_masked_cycles, w.masked().max());
  EXPECT_EQ(w.deepest_stack(), r.core().stats().stack_high_water);

  // Coverage: the handler's function entered once per readout, every line of its entry hit.
  const std::string lcov = observe::lcov_tracefile(img, w.counts(), "unit");
  const std::string fnda = "FNDA:" + std::to_string(readouts) + ",Timer0A_Handler\n";
  EXPECT_NE(lcov.find(fnda), std::string::npos) << lcov.substr(0, 2000);
  int checked = 0;
  for (const observe::LineRange &lr : img.lines()) {
    if (lr.start < fn.start || lr.start >= fn.end) continue;
    const std::string file = img.files()[static_cast<std::size_t>(lr.file)];
    const auto sf = lcov.find("SF:" + file + "\n");
    ASSERT_NE(sf, std::string::npos) << file;
    const auto da = lcov.find("\nDA:" + std::to_string(lr.line) + ",", sf);
    ASSERT_NE(da, std::string::npos) << file << ":" << lr.line;
    const std::string never = "\nDA:" + std::to_string(lr.line) + ",0\n";
    EXPECT_NE(lcov.compare(da, never.size(), never), 0) << file << ":" << lr.line << " never ran";
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // A function that never runs on a plain power-up: its count is 0.
  EXPECT_NE(lcov.find("FNDA:0,GPIOPortC_Handler\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(ObserveLogic, RepliesFollowTheWidthAskedForAndFreezeHoldsTheView) {
  ArmRun r;
  observe::LogicRecorder logic(*r.board, kPanelAddress);
  observe::ArmWatch w(r.core(), r.board->scheduler(), r.board->nvic(), image(), {.trace = &logic});
  r.board->power_on();
  // Nobody looks: nothing is kept.
  r.board->run_for(100 * sim::kMillisecond);
  logic.advance(r.board->now());
  r.board->run_for(100 * sim::kMillisecond);
  logic.advance(r.board->now());
  nlohmann::json idle = nlohmann::json::parse(logic.json_last(sim::kSecond, 100));  // a page looks from now on
  EXPECT_TRUE(idle["pins"][3]["edges"].empty());
  EXPECT_TRUE(idle["handlers"].empty());
  logic.advance(r.board->now());
  r.board->uart(0).type("\r");  // a frame dump
  for (int i = 0; i < 5; ++i) {
    r.board->run_for(100 * sim::kMillisecond);
    logic.advance(r.board->now());
  }
  constexpr int kColumns = 200;
  nlohmann::json j = nlohmann::json::parse(logic.json_last(500 * sim::kMillisecond, kColumns));
  EXPECT_EQ(j["now"].get<std::uint64_t>(), r.board->now() / sim::kNanosecond);
  ASSERT_EQ(j["pins"].size(), 5u);
  const auto &pc7 = j["pins"][3];
  EXPECT_EQ(pc7["name"], "PC7");
  // 60 readouts of 129 clocks: far more edges than columns, so busy columns stand for them.
  EXPECT_LE(pc7["edges"].size(), 2u * kColumns);
  EXPECT_FALSE(pc7["busy"].empty());
  std::uint64_t last = 0;
  for (const auto &e : pc7["edges"]) {
    EXPECT_GE(e[0].get<std::uint64_t>(), last);
    last = e[0].get<std::uint64_t>();
  }
  // Zoomed in on one readout, every edge is there.
  const auto &first_busy = pc7["busy"][0];
  const std::uint64_t t0 = first_busy[0].get<std::uint64_t>();
  nlohmann::json zoom = nlohmann::json::parse(
      logic.json(t0 * sim::kNanosecond, t0 * sim::kNanosecond + 400 * sim::kMicrosecond, 4000));
  EXPECT_TRUE(zoom["pins"][3]["busy"].empty());
  EXPECT_GE(zoom["pins"][3]["edges"].size(), 2u * 128);
  EXPECT_FALSE(j["handlers"].empty());
  EXPECT_GT(j["uart"].size(), 20u);  // the dump, at most one byte per column
  // Frozen: the simulation goes on, the view does not.
  logic.set_frozen(true);
  r.board->run_for(100 * sim::kMillisecond);
  logic.advance(r.board->now());
  nlohmann::json held = nlohmann::json::parse(logic.json_last(500 * sim::kMillisecond, kColumns));
  EXPECT_EQ(held["now"], j["now"]);
  EXPECT_EQ(held["pins"][3]["edges"], pc7["edges"]);
  EXPECT_TRUE(held["frozen"].get<bool>());
}

}  // namespace
