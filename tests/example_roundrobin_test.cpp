// The example image examples/roundrobin (two threads in round robin on SysTick, SVC, PendSV and
// the process stack) on the Cortex-M3 core: both threads run, each one's lines whole and in
// order, SysTick counting, both OLED rows drawn, nothing broken.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"

namespace {

#ifdef LINECAM_ROUNDROBIN_ELF
constexpr const char *kImage = LINECAM_ROUNDROBIN_ELF;
#else
constexpr const char *kImage = nullptr;
#endif

// "thread A N\r" (A's lines) or "thread B N ticks M\r" (B's), the line's counts in count and ticks.
bool thread_line(const std::string &line, char thread, long &count, long &ticks) {
  const std::string head = std::string("thread ") + thread + " ";
  if (!line.starts_with(head) || line.back() != '\r') return false;
  std::istringstream in(line.substr(head.size(), line.size() - head.size() - 1));
  if (!(in >> count)) return false;
  std::string word;
  if (thread == 'B' && !(in >> word >> ticks && word == "ticks")) return false;
  return (in >> std::ws).eof();
}

TEST(ExampleRoundRobin, BothThreadsRunInTurnOnTheProcessStack) {
  if (kImage == nullptr) GTEST_SKIP() << "the example image is not part of this build";
  sim::Board b(sim::BoardConfig{sim::CoreKind::kArm, kImage, nullptr});
  auto &core = static_cast<sim::ArmCore &>(b.core());
  bool thread_on_psp = false, unprivileged = false;
  core.set_instruction_hook([&](const sim::ArmCore &c, std::uint32_t) {
    if (c.active_exception() == 0 && (c.control() & 2u) != 0) thread_on_psp = true;
    if (c.active_exception() == 0 && (c.control() & 1u) != 0) unprivileged = true;
  });
  b.power_on();
  b.run_for(300 * sim::kMillisecond);

  std::string out;
  for (const auto &byte : b.uart(0).sent()) out += static_cast<char>(byte.value);
  ASSERT_NE(out.find("round robin: two threads on SysTick, SVC and PendSV\r\n"), std::string::npos) << out;
  std::istringstream lines(out.substr(out.find("PendSV\r\n") + 8));
  std::string line;
  long next_a = 0, next_b = 0, last_ticks = -1;
  while (std::getline(lines, line)) {
    long count = 0, ticks = 0;
    if (thread_line(line, 'A', count, ticks)) {
      EXPECT_EQ(count, next_a) << "thread A's count";
      ++next_a;
    } else if (thread_line(line, 'B', count, ticks)) {
      EXPECT_EQ(count, next_b) << "thread B's count";
      ++next_b;
      EXPECT_GT(ticks, last_ticks) << "SysTick's count";
      last_ticks = ticks;
    } else {
      EXPECT_TRUE(lines.eof()) << "a broken line: " << line;  // only the last may be cut off
    }
  }
  EXPECT_GE(next_a, 20);
  EXPECT_GE(next_b, 20);
  EXPECT_GE(last_ticks, 200) << "SysTick at 1 ms, from about 50 ms on";
  EXPECT_TRUE(thread_on_psp);
  EXPECT_TRUE(unprivileged);
  // Both rows of the OLED lit: "A n" on the first, "B n" on the second.
  const std::string oled = b.panel().ascii();
  std::istringstream rows(oled);
  std::string r;
  int lit_top = 0, lit_bottom = 0;
  for (int i = 0; std::getline(rows, r); ++i) (i < 8 ? lit_top : lit_bottom) += r.find('#') != std::string::npos;
  EXPECT_GT(lit_top, 0) << oled;
  EXPECT_GT(lit_bottom, 0) << oled;
  EXPECT_FALSE(b.stop().stopped) << b.stop().reason;
  EXPECT_NO_VIOLATIONS(b);
}

}  // namespace
