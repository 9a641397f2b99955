// Serial input flood on the simulated board: random bytes at full line rate during dumps and
// between them. Only a carriage return acts, every dump is whole and well-formed, and the
// receive FIFO keeps 16 unread bytes and drops the rest exactly as the chip does.
// (linecam-soak flood runs the same scenario with a million bytes.)
#include <gtest/gtest.h>

#include "cores_fixture.h"
#include "firmware_fixture.h"
#include "tools/soak/scenarios.h"

namespace {

using sim::Time;

const std::string kPrompt = "\r\nPress ENTER to display most recent data from the buffer.\r\n";

TEST(ScenarioFlood, RandomBytesDuringAndBetweenDumps) {
  linecam::soak::FloodOptions o;
  o.bytes = 24000;  // about 2 s of line time, four segments: no CR, random, no CR, random
  o.segment = 6000;
  o.seed = 7;
  linecam::soak::Report r = linecam::soak::run_flood(o);
  EXPECT_TRUE(r.ok()) << r.summary();
  EXPECT_GT(r.dumps, 2u) << r.summary();
  EXPECT_GT(r.bytes_lost, 1000u) << "the flood never overflowed the FIFO: " << r.summary();
  EXPECT_EQ(r.ready_min, -1);
  EXPECT_EQ(r.ready_max, 1);
}

TEST(ScenarioFlood, NoCarriageReturnNoDump) {
  linecam::soak::FloodOptions o;
  o.bytes = 6000;
  o.segment = 6000;  // one segment: the CR-free one
  linecam::soak::Report r = linecam::soak::run_flood(o);
  EXPECT_TRUE(r.ok()) << r.summary();
  EXPECT_EQ(r.dumps, 0u);
  EXPECT_EQ(r.bytes_read, 6000u) << "a device waiting for ENTER reads every byte in time";
  EXPECT_EQ(r.bytes_lost, 0u);
}

// A burst typed while a dump is being sent: the firmware does not read then, so the FIFO
// keeps the first 16 bytes of the burst and loses the others. A CR among the first 16 starts
// the next dump right after the next prompt; a CR beyond them is lost.
struct BurstCase {
  int cr_at;  // 1-based position of the one CR in a burst of 40 bytes
  std::size_t dumps;
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const BurstCase &c, std::ostream *os) { *os << "CR at " << c.cr_at << ", " << c.dumps << " dumps"; }

class ScenarioFloodBurst : public cores::CoreTestWith<BurstCase> {};

TEST_P(ScenarioFloodBurst, FifoKeepsTheFirstSixteenOfABurstDuringADump) {
  sim::Board &b = board();
  b.power_on();
  b.run_for(50 * sim::kMillisecond);
  b.uart(0).type("\r");
  while (b.uart(0).sent_text().size() < 300) b.run_for(sim::kMillisecond);  // the dump is under way
  std::string burst(40, 'x');
  burst[static_cast<std::size_t>(param().cr_at - 1)] = '\r';
  std::uint64_t lost0 = b.uart(0).lost();
  b.uart(0).type(burst);
  b.run_for(sim::kSecond);
  std::string text = b.uart(0).sent_text();
  std::size_t prompts = 0;
  for (std::size_t at = text.find(kPrompt); at != std::string::npos; at = text.find(kPrompt, at + 1)) ++prompts;
  EXPECT_EQ(prompts, param().dumps + 1);
  EXPECT_EQ(b.uart(0).lost() - lost0, 24u);
  EXPECT_EQ(b.uart(0).rx_level(), 0u) << "the kept bytes were read after the dump";
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES_WITH(Positions, ScenarioFloodBurst,
                                ::testing::Values(BurstCase{1, 2}, BurstCase{16, 2}, BurstCase{17, 1}, BurstCase{40, 1}),
                                [](const BurstCase &c) { return "CrAt" + std::to_string(c.cr_at); });

// The byte that enters the FIFO after an overrun carries the overrun flag; the console drops
// the flags, so a CR marked that way still starts a dump.
class ScenarioFloodOverrun : public cores::CoreTest {};

TEST_P(ScenarioFloodOverrun, CarriageReturnCarryingTheOverrunFlagStillActs) {
  sim::Board &b = board();
  b.power_on();
  b.run_for(50 * sim::kMillisecond);
  b.uart(0).type("\r");
  while (b.uart(0).sent_text().size() < 300) b.run_for(sim::kMillisecond);
  b.uart(0).type(std::string(20, 'x'));  // 16 kept, 4 lost: the next byte that enters is marked
  b.run_for(400 * sim::kMillisecond);    // dump done, the 16 read and ignored
  ASSERT_EQ(b.uart(0).lost(), 4u);
  std::size_t before = b.uart(0).sent_text().size();
  b.uart(0).type("\r");
  b.run_for(300 * sim::kMillisecond);
  std::string after = b.uart(0).sent_text().substr(before);
  EXPECT_GT(after.size(), 1000u) << "the marked CR did not start a dump";
  EXPECT_NE(after.find(kPrompt), std::string::npos);
  EXPECT_NO_VIOLATIONS(b);
}

INSTANTIATE_FOR_BOTH_CORES(ScenarioFloodOverrun);

}  // namespace
