#include <gtest/gtest.h>

#include "app/camera.h"
#include "sim/board.h"

namespace {

TEST(Smoke, AdcSetupRuns) {
  sim::Board b;
  b.start([] {
    ADC_InitSWTriggerSeq3(1);
    ADC_InitSWTriggerSeq2(0);
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(b.adc().actss(), 0xCu);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

}  // namespace
