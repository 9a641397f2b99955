// The camera's shared state and the interrupt-mask primitives: what a reader of the frame
// buffer sees with and without a critical section, and how StartCritical / EndCritical hold
// off and release a readout.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "app/camera.h"
#include "core_fixture.h"
#include "platform/cpu.h"
#include "sim/board/board.h"

namespace {

using sim::Time;

#define EXPECT_CLEAN(b) EXPECT_TRUE((b).violations().empty()) << (b).violations().summary()

// Waits (at thread level, interrupts masked or not) until Timer 0A has timed out.
void wait_for_timeout() {
  while ((HWREG(0x4003001C) & TIMER_ICR_TATOCINT) == 0) {  // TIMER0_RIS
  }
}

bool one_frame(const std::array<std::uint16_t, PIXELS> &copy) {
  for (std::uint16_t v : copy) {
    if (v != copy[0]) return false;
  }
  return true;
}

TEST(SharedState, ResetValues) {
  sim::Board b;
  std::int16_t ready = 0;
  std::uint16_t initial = 0, sleep = 0;
  std::array<unsigned char, 6> text{};
  bool buffer_zero = false;
  b.start([&] {
    ready = Ready;
    initial = InitialWait;
    sleep = SleepWait;
    for (int i = 0; i < 6; ++i) text[static_cast<std::size_t>(i)] = ExposureString[i];
    buffer_zero = true;
    for (int i = 0; i < PIXELS; ++i) buffer_zero = buffer_zero && ADCbuffer[i] == 0;
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(ready, -1);
  EXPECT_EQ(initial, 100);
  EXPECT_EQ(sleep, 3000);
  EXPECT_EQ(text, (std::array<unsigned char, 6>{}));
  EXPECT_TRUE(buffer_zero);
  EXPECT_CLEAN(b);
}

// A readout that falls due while the reader holds the mask waits for EndCritical, runs right
// after it, and the copy made inside holds one frame.
TEST(SharedState, ReadoutDueInsideCriticalSectionRunsRightAfterEndCritical) {
  sim::Board b;
  fixture::numbered_frames(b);
  std::vector<Time> starts;
  b.gpio('C').add_listener([&](int pin, bool high) {
    if (pin == 6 && high) starts.push_back(b.now());
  });
  std::array<std::uint16_t, PIXELS> copy{};
  std::int32_t sr = -1;
  std::uint64_t frames_in_section = 0, frames_before = 0;
  Time end_critical = 0;
  b.start([&] {
    fixture::camera_core(1, 50000);
    while (Ready < 1) {
    }
    sr = StartCritical();
    frames_before = b.sensor().frames();
    wait_for_timeout();  // the next readout falls due now, inside the section
    for (int i = 0; i < PIXELS; ++i) copy[static_cast<std::size_t>(i)] = ADCbuffer[i];
    frames_in_section = b.sensor().frames() - frames_before;
    end_critical = b.now();
    EndCritical(sr);
  });
  b.run_for(5 * sim::kMillisecond);
  ASSERT_GT(end_critical, 0u);
  EXPECT_EQ(sr, 0);
  EXPECT_EQ(frames_in_section, 0u) << "a readout ran inside the critical section";
  EXPECT_TRUE(one_frame(copy));
  EXPECT_EQ(copy[0], frames_before);  // the frame read out last before the section
  Time first_after = 0;
  for (Time t : starts) {
    if (t > end_critical) {
      first_after = t;
      break;
    }
  }
  ASSERT_GT(first_after, 0u);
  // Exception entry and the handler's first three stores: well under a microsecond at 50 MHz.
  EXPECT_LT(first_after - end_critical, sim::kMicrosecond);
  EXPECT_CLEAN(b);
}

// EndCritical given the status of a StartCritical that found the mask set keeps it set; only
// the outer EndCritical releases the readout.
TEST(SharedState, EndCriticalWithMaskedStatusStaysMasked) {
  sim::Board b;
  fixture::numbered_frames(b);
  std::int32_t outer = -1, inner = -1;
  std::uint32_t mask_after_inner = 0, mask_after_outer = 1;
  std::uint64_t frames_masked = 0, frames_released = 0;
  b.start([&] {
    fixture::camera_core(1, 50000);
    outer = StartCritical();
    inner = StartCritical();
    std::uint64_t f0 = b.sensor().frames();
    wait_for_timeout();
    EndCritical(inner);
    mask_after_inner = hostport::get_primask();
    for (int i = 0; i < 3; ++i) GPIO_PORTC5 = 0;  // a few more instruction boundaries, masked
    frames_masked = b.sensor().frames() - f0;
    EndCritical(outer);
    mask_after_outer = hostport::get_primask();
    frames_released = b.sensor().frames() - f0;
  });
  b.run_for(5 * sim::kMillisecond);
  EXPECT_EQ(outer, 0);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(mask_after_inner, 1u);
  EXPECT_EQ(frames_masked, 0u);
  EXPECT_EQ(mask_after_outer, 0u);
  EXPECT_EQ(frames_released, 1u) << "the held-off readout runs when the outer section ends";
  EXPECT_CLEAN(b);
}

// A reader copying the frame buffer while readouts keep coming: without the critical section
// a readout that falls due mid-copy leaves the copy with the start of one frame and the end
// of the next; with it, every copy is one frame.
class ReaderCopy : public ::testing::TestWithParam<bool> {};

TEST_P(ReaderCopy, TornOnlyWithoutTheCriticalSection) {
  const bool critical = GetParam();
  sim::Board b;
  fixture::numbered_frames(b);
  std::uint64_t copies = 0, torn = 0;
  b.start([&] {
    fixture::camera_core(1, 50000);
    std::array<std::uint16_t, PIXELS> copy{};
    for (;;) {
      std::int32_t sr = 0;
      if (critical) sr = StartCritical();
      for (int i = 0; i < PIXELS; ++i) copy[static_cast<std::size_t>(i)] = ADCbuffer[i];
      if (critical) EndCritical(sr);
      ++copies;
      if (!one_frame(copy)) ++torn;
    }
  });
  b.run_for(30 * sim::kMillisecond);
  ASSERT_GE(b.sensor().frames(), 29u);
  EXPECT_GT(copies, 1000u);
  if (critical) {
    EXPECT_EQ(torn, 0u) << "of " << copies << " copies";
  } else {
    EXPECT_GT(torn, 10u) << "of " << copies << " copies: readouts falling due mid-copy must show";
  }
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderCopy, ::testing::Bool(),
                         [](const auto &p) { return p.param ? std::string("WithCriticalSection") : "WithoutCriticalSection"; });

// The unconditional pair of the set-up routines: DisableInterrupts holds a pending readout,
// EnableInterrupts takes it at once, whatever the mask was before.
TEST(SharedState, EnableInterruptsUnmasksEvenAfterStartCritical) {
  sim::Board b;
  fixture::numbered_frames(b);
  std::uint64_t held = 0, after = 0;
  std::uint32_t mask = 1;
  b.start([&] {
    fixture::camera_core(1, 50000);
    std::int32_t sr = StartCritical();
    (void)sr;
    DisableInterrupts();
    std::uint64_t f0 = b.sensor().frames();
    wait_for_timeout();
    held = b.sensor().frames() - f0;
    EnableInterrupts();
    mask = hostport::get_primask();
    after = b.sensor().frames() - f0;
  });
  b.run_for(5 * sim::kMillisecond);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(after, 1u);
  EXPECT_CLEAN(b);
}

}  // namespace
