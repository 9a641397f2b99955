// One fixture for the system tests that run unchanged on both processors behind the board's
// seam: the host core (the firmware compiled for this machine) and the Cortex-M3 core (the
// flashed ARM image, LINECAM_TARGET_ELF, with its own start-up). Tests observe the board's
// signals (serial bytes, panel, pins); the few firmware variables they read go through
// variable(), which reads the host build's variable or the image's by symbol. After every test
// on the Cortex-M3 core, the fixture checks what that run measured on the image's instruction
// stream: no interrupt-masked window longer than 300 cycles, and a stack high-water mark
// within the static worst case that linecam-stack-usage computes for the same image.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/camera.h"
#include "sim/arm_core.h"
#include "sim/board.h"
#include "tools/stack-usage/stack_usage.h"

#ifndef LINECAM_TARGET_ELF
#error "the build passes the ARM image's path as LINECAM_TARGET_ELF"
#endif

namespace cores {

inline std::unique_ptr<sim::Board> make_board(sim::CoreKind kind) {
  if (kind == sim::CoreKind::kArm) return std::make_unique<sim::Board>(sim::BoardConfig{kind, LINECAM_TARGET_ELF});
  return std::make_unique<sim::Board>();
}

// A shared firmware variable (or one element of ADCbuffer) as the processor left it.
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

class CoreTest : public ::testing::TestWithParam<sim::CoreKind> {
 protected:
  void SetUp() override { board_ = make_board(GetParam()); }
  void TearDown() override { expect_within_budgets(*board_); }
  sim::Board &board() { return *board_; }

 private:
  std::unique_ptr<sim::Board> board_;
};

inline std::string core_param_name(const ::testing::TestParamInfo<sim::CoreKind> &info) {
  return info.param == sim::CoreKind::kArm ? "Arm" : "Host";
}

}  // namespace cores

#define INSTANTIATE_FOR_BOTH_CORES(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Cores, suite, ::testing::Values(sim::CoreKind::kHost, sim::CoreKind::kArm), \
                           cores::core_param_name)
