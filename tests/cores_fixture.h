// One fixture for the system tests that run unchanged on both processors behind the board's
// seam: the host core (the firmware compiled for this machine) and the Cortex-M3 core (the
// flashed ARM image, LINECAM_TARGET_ELF, with its own start-up, vector table and stack). Tests
// observe the board's signals (serial bytes, panel, pins); the few firmware variables they read
// go through variable(), which reads the host build's variable or the image's by symbol. After
// every test on the Cortex-M3 core, the fixture checks what that run measured on the image's
// instruction stream: no interrupt-masked window longer than 300 cycles, and a stack high-water
// mark within the static worst case that linecam-stack-usage computes for the same image.
//
//   class SystemThing : public cores::CoreTest {};            // the core is the parameter
//   TEST_P(SystemThing, Works) { sim::Board &b = board(); ... }
//   INSTANTIATE_FOR_BOTH_CORES(SystemThing);
//
//   class SystemCase : public cores::CoreTestWith<Case> {};   // the core and a case
//   TEST_P(SystemCase, Works) { const Case &c = param(); ... }
//   INSTANTIATE_FOR_BOTH_CORES_WITH(Cases, SystemCase, ::testing::Values(...), case_name);
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/camera.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "sim/board/board.h"
#include "tools/lib/observe/arm_watch.h"
#include "tools/stack-usage/stack_usage.h"

#ifndef LINECAM_TARGET_ELF
#error "the build passes the ARM image's path as LINECAM_TARGET_ELF"
#endif

namespace sim {
inline void PrintTo(CoreKind k, std::ostream *os) { *os << core_name(k); }
}  // namespace sim

namespace cores {

// make coverage: with LINECAM_COVERAGE naming a directory, every Cortex-M3 board made here
// counts the instructions it runs (until a test sets its own instruction hook), and the test
// program writes what all of them ran as one lcov tracefile there when it ends
// (arm-<pid>.info; make coverage merges them).
class CoverageSink {
 public:
  static CoverageSink *get() {
    static CoverageSink sink;
    return sink.dir_.empty() ? nullptr : &sink;
  }
  void count(std::uint32_t pc) { ++counts_[pc >> 1]; }
  ~CoverageSink() {
    if (dir_.empty()) return;
    try {
      const auto image = observe::ImageInfo::load(LINECAM_TARGET_ELF);
      std::ofstream(dir_ + "/arm-" + std::to_string(::getpid()) + ".info")
          << observe::lcov_tracefile(image, counts_, "arm_system_tests");
    } catch (const std::exception &e) {
      std::cerr << "coverage not written: " << e.what() << "\n";
    }
  }

 private:
  CoverageSink() {
    const char *dir = std::getenv("LINECAM_COVERAGE");
    if (dir != nullptr && *dir != '\0') {
      dir_ = dir;
      counts_.assign(sim::ArmCore::kFlashSize / 2, 0);
    }
  }
  std::string dir_;
  std::vector<std::uint64_t> counts_;
};

// A powered-off board with that processor. (Only one host-core board may exist at a time.)
inline std::unique_ptr<sim::Board> make_board(sim::CoreKind kind) {
  if (kind == sim::CoreKind::kArm) {
    auto b = std::make_unique<sim::Board>(sim::BoardConfig{kind, LINECAM_TARGET_ELF, nullptr});
    if (CoverageSink *sink = CoverageSink::get()) {
      static_cast<sim::ArmCore &>(b->core()).set_instruction_hook(
          [sink](const sim::ArmCore &, std::uint32_t pc) { sink->count(pc); });
    }
    return b;
  }
  return std::make_unique<sim::Board>();
}

// A shared firmware variable (or one element of ADCbuffer / ExposureString) as the processor
// left it.
inline std::int64_t variable(sim::Board &b, const std::string &name, int index = 0) {
  if (b.core_kind() == sim::CoreKind::kArm) {
    auto &core = static_cast<sim::ArmCore &>(b.core());
    std::uint32_t addr = core.address_of(name);
    if (name == "Ready") return static_cast<std::int16_t>(core.peek(addr, 2));
    if (name == "ExposureString") return core.peek(addr + static_cast<std::uint32_t>(index), 1);
    if (name == "ADCbuffer") return core.peek(addr + 2u * static_cast<std::uint32_t>(index), 2);
    return core.peek(addr, 2);  // the 16-bit counters
  }
  if (name == "Ready") return Ready.peek();
  if (name == "InitialWait") return InitialWait.peek();
  if (name == "SleepWait") return SleepWait.peek();
  if (name == "ExposureString") return ExposureString[index];
  if (name == "ADCbuffer") return ADCbuffer[index].peek();
  throw std::out_of_range("no firmware variable " + name + " in the fixture");
}

// The five characters of the exposure text.
inline std::string exposure_text(sim::Board &b) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += static_cast<char>(variable(b, "ExposureString", i));
  return s;
}

inline std::string core_param_name(sim::CoreKind k) { return k == sim::CoreKind::kArm ? "Arm" : "Host"; }

// The image's static worst-case stack, from the analysis linecam-stack-usage makes (once per
// test program); 0, with a failure, if it cannot be made.
inline std::uint32_t static_stack_bytes() {
  static const std::optional<std::uint32_t> bytes = []() -> std::optional<std::uint32_t> {
    std::string error;
    auto r = stack_usage::image_report(LINECAM_TARGET_ELF, "arm-none-eabi-objdump", error);
    if (!r) return std::nullopt;
    return r->total;
  }();
  if (!bytes) ADD_FAILURE() << "no static stack figure for " << LINECAM_TARGET_ELF;
  return bytes.value_or(0);
}

// What a run on the Cortex-M3 core measured, against the goals.
inline void expect_within_budgets(sim::Board &b) {
  if (b.core_kind() != sim::CoreKind::kArm) return;
  const sim::CoreStats s = b.core().stats();
  EXPECT_LE(s.max_masked_cycles, 300u) << "an interrupt-masked window";
  EXPECT_LE(s.stack_high_water, static_stack_bytes()) << "the stack went deeper than its static worst case";
}

// The board is made on first use, so that a test that makes its own boards (one after the
// other, for sweeps) never has two host-core boards at once; a board that was made is checked
// against the budgets when the test ends. `core_of` picks the core out of the parameter.
template <class Param, sim::CoreKind (*core_of)(const Param &)>
class LazyBoardTest : public ::testing::TestWithParam<Param> {
 protected:
  sim::CoreKind core() const { return core_of(this->GetParam()); }
  sim::Board &board() {
    if (!board_) board_ = make_board(core());
    return *board_;
  }
  void TearDown() override {
    if (board_) expect_within_budgets(*board_);
  }

 private:
  std::unique_ptr<sim::Board> board_;
};

inline sim::CoreKind core_itself(const sim::CoreKind &k) { return k; }
template <class P>
sim::CoreKind core_first(const std::tuple<sim::CoreKind, P> &t) {
  return std::get<0>(t);
}

class CoreTest : public LazyBoardTest<sim::CoreKind, core_itself> {};

template <class P>
class CoreTestWith : public LazyBoardTest<std::tuple<sim::CoreKind, P>, core_first<P>> {
 protected:
  const P &param() const { return std::get<1>(this->GetParam()); }
};

}  // namespace cores

#define INSTANTIATE_FOR_BOTH_CORES(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Cores, suite, ::testing::Values(sim::CoreKind::kHost, sim::CoreKind::kArm), \
                           [](const auto &core_info) { return cores::core_param_name(core_info.param); })

// `name(case)` names a case; the test's name is the core's, then the case's.
#define INSTANTIATE_FOR_BOTH_CORES_WITH(prefix, suite, values, name)                                       \
  INSTANTIATE_TEST_SUITE_P(prefix, suite,                                                                  \
                           ::testing::Combine(::testing::Values(sim::CoreKind::kHost, sim::CoreKind::kArm), \
                                              values),                                                     \
                           [](const auto &core_info) {                                                     \
                             return cores::core_param_name(std::get<0>(core_info.param)) + "_" +                \
                                    std::string(name(std::get<1>(core_info.param)));                            \
                           })
