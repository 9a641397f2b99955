// The OLED panel model on its own, driven through its I2C slave interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/parts/panel.h"
#include "tests/oled_fixtures.h"

namespace {

using oled_fixture::Bytes;
using oled_fixture::Stream;

class PanelTest : public ::testing::Test {
 protected:
  sim::Scheduler sched;
  sim::Violations violations;
  sim::OledPanel panel{sched, violations};

  void send(const Bytes &bytes) {
    panel.i2c_start(false);
    for (auto b : bytes) panel.i2c_write(b);
    panel.i2c_stop();
  }
  void send(const Stream &stream) {
    for (const auto &t : stream) send(t);
  }
  // Cursor at a controller page and column, then display data.
  void draw(int page, int column, const Bytes &data) {
    Bytes t = {0x80, static_cast<std::uint8_t>(0xB0 + page), 0x80, static_cast<std::uint8_t>(column & 0x0F), 0x80,
               static_cast<std::uint8_t>(0x10 | (column >> 4)), 0x40};
    t.insert(t.end(), data.begin(), data.end());
    send(t);
  }
  int lit_pixels() const {
    int n = 0;
    for (const auto &row : panel.image())
      for (bool p : row) n += p ? 1 : 0;
    return n;
  }
};

TEST_F(PanelTest, DataLandsAtCursorAndRendersAsSeen) {
  for (const auto *v : {&oled_fixture::kOsram, &oled_fixture::kRit}) {
    SCOPED_TRACE(v->name);
    panel.power_on();
    panel.set_first_column(v->first_column);
    send(Bytes{0x80, 0xAF});
    // Display column 10 of page 1: top pixel; column 11: bottom pixel; column 12: all eight.
    draw(1, v->first_column + 10, {0x01, 0x80, 0xFF});
    auto img = panel.image();
    EXPECT_TRUE(img[8][10]);
    EXPECT_TRUE(img[15][11]);
    for (int y = 8; y < 16; ++y) EXPECT_TRUE(img[y][12]) << y;
    EXPECT_EQ(lit_pixels(), 10) << panel.ascii();
    EXPECT_EQ(panel.column(), v->first_column + 13);  // moved one right per data byte
    EXPECT_EQ(panel.page(), 1);
    // Page 0 at display column 0 and 95, the two visible edges.
    draw(0, v->first_column, {0x02});
    draw(0, v->first_column + 95, {0x40});
    img = panel.image();
    EXPECT_TRUE(img[1][0]);
    EXPECT_TRUE(img[6][95]);
    EXPECT_EQ(lit_pixels(), 12) << panel.ascii();
    // Memory outside the visible window is kept but not shown.
    draw(0, v->first_column - 1, {0xFF});
    EXPECT_EQ(panel.memory(0, v->first_column - 1), 0xFF);
    EXPECT_EQ(lit_pixels(), 12) << panel.ascii();
  }
  EXPECT_TRUE(violations.empty()) << violations.summary();
}

TEST_F(PanelTest, DarkWhileOffMemoryKept) {
  draw(0, 36, {0xFF, 0xFF});
  EXPECT_FALSE(panel.on());
  EXPECT_EQ(lit_pixels(), 0);  // written while off: nothing to see
  send(Bytes{0x80, 0xAF});
  EXPECT_EQ(lit_pixels(), 16);
  send(oled_fixture::kDisplayOff);
  EXPECT_FALSE(panel.on());
  EXPECT_EQ(lit_pixels(), 0);
  EXPECT_EQ(panel.memory(0, 37), 0xFF);
  send(Bytes{0x80, 0xAF});
  EXPECT_EQ(lit_pixels(), 16);
  EXPECT_TRUE(violations.empty()) << violations.summary();
}

TEST_F(PanelTest, BothInitStreamsAcceptedAndEndOn) {
  for (const auto *v : {&oled_fixture::kOsram, &oled_fixture::kRit}) {
    SCOPED_TRACE(v->name);
    panel.power_on();
    send(*v->init);
    EXPECT_TRUE(panel.on());
    EXPECT_EQ(panel.transaction_count(), v->init->size());
    EXPECT_EQ(panel.transactions(), *v->init);
    // The 0x40 in command position is the start-line command: no display data was written.
    for (int page = 0; page < 2; ++page)
      for (int c = 0; c < sim::OledPanel::kColumns; ++c) ASSERT_EQ(panel.memory(page, c), 0) << page << "," << c;
  }
  EXPECT_TRUE(violations.empty()) << violations.summary();
}

TEST_F(PanelTest, ArgumentIsNextCommandByteOfSameTransaction) {
  send(Bytes{0x80, 0x03});  // column low 3
  // 0x05 as 0xD8's argument inside one transaction: not a column command.
  send(Bytes{0x80, 0xD8, 0x80, 0x05});
  EXPECT_EQ(panel.column(), 3);
  // As the RIT stream sends them: 0xD8 takes the closing 0xE3, then 0x05 is column low 5.
  send(Bytes{0x80, 0xD8, 0x80, 0xE3});
  send(Bytes{0x80, 0x05, 0x80, 0xE3});
  EXPECT_EQ(panel.column(), 5);
  // An argument byte is never an unknown command, whatever its value; an owed argument
  // does not carry over into the next transaction.
  send(Bytes{0x80, 0x81, 0x80, 0xFF});
  send(Bytes{0x80, 0xA8});
  send(Bytes{0x80, 0x07});
  EXPECT_EQ(panel.column(), 7);
  EXPECT_TRUE(violations.empty()) << violations.summary();
}

TEST_F(PanelTest, MalformedStreamsReported) {
  struct Case {
    const char *name;
    Stream stream;
    const char *report;  // part of the one report expected
  };
  const std::vector<Case> cases = {
      {"first byte data", {{0x40, 0x00}}, "starts with 0x40"},
      {"first byte other", {{0x00, 0xAF}}, "starts with 0x00"},
      {"bad control byte", {{0x80, 0xAF, 0xC0, 0x00, 0x12, 0x34}}, "control byte 0xC0"},
      {"unknown command", {{0x80, 0xFF}}, "unknown command 0xFF"},
      {"command missing", {{0x80, 0xAF, 0x80}}, "ends after control byte"},
      {"past column 131", {{0x80, 0xB0, 0x80, 0x02, 0x80, 0x18, 0x40, 1, 2, 3, 4}}, "column 132"},
      {"column high beyond memory", {{0x80, 0xB0, 0x80, 0x00, 0x80, 0x19, 0x40, 1}}, "column 144"},
      {"page 2", {{0x80, 0xB2, 0x80, 0x00, 0x80, 0x10, 0x40, 1}}, "page 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    violations.clear();
    panel.power_on();
    send(c.stream);
    ASSERT_EQ(violations.count(), 1u) << violations.summary();
    EXPECT_NE(violations.all()[0].what.find(c.report), std::string::npos) << violations.all()[0].what;
    EXPECT_EQ(violations.all()[0].source, "OLED panel");
  }
  // The bytes up to column 131 are still written.
  panel.power_on();
  violations.clear();
  draw(0, 130, {7, 8, 9});
  EXPECT_EQ(panel.memory(0, 130), 7);
  EXPECT_EQ(panel.memory(0, 131), 8);
  EXPECT_EQ(violations.count(), 1u);
}

TEST_F(PanelTest, ReadTransactionReported) {
  panel.i2c_start(true);
  panel.i2c_stop();
  ASSERT_EQ(violations.count(), 1u);
  EXPECT_NE(violations.all()[0].what.find("read"), std::string::npos);
}

TEST_F(PanelTest, TransactionLogCountsAndBounds) {
  send(Bytes{0x80, 0xAF});
  // A repeated START ends the transaction before it.
  panel.i2c_start(false);
  panel.i2c_write(0x80);
  panel.i2c_write(0xE3);
  EXPECT_TRUE(panel.in_transaction());
  panel.i2c_start(false);
  panel.i2c_write(0x80);
  panel.i2c_write(0xA6);
  panel.i2c_stop();
  EXPECT_EQ(panel.transactions(), (Stream{{0x80, 0xAF}, {0x80, 0xE3}, {0x80, 0xA6}}));
  EXPECT_EQ(panel.spans().size(), 3u);
  EXPECT_EQ(panel.byte_count(), 6u);

  panel.clear_transactions();
  EXPECT_TRUE(panel.transactions().empty());
  EXPECT_EQ(panel.transaction_count(), 3u);  // totals survive a clear

  // Beyond the bound the oldest are dropped; a long transaction keeps its first bytes.
  for (std::size_t i = 0; i < sim::OledPanel::kMaxTransactions; ++i) send(Bytes{0x80, 0xE3});
  Bytes longest = {0x80, 0xB0, 0x40};
  longest.resize(3 + 2000, 0);
  panel.set_first_column(0);
  send(Bytes{0x80, 0x00, 0x80, 0x10});
  EXPECT_EQ(panel.transactions().size(), sim::OledPanel::kMaxTransactions);
  EXPECT_EQ(panel.transactions().back(), (Bytes{0x80, 0x00, 0x80, 0x10}));
  EXPECT_EQ(panel.transaction_count(), 3u + sim::OledPanel::kMaxTransactions + 1);
  violations.clear();
  send(longest);  // runs past column 131 too
  EXPECT_EQ(panel.transactions().back().size(), sim::OledPanel::kMaxTransactionBytes);
  EXPECT_EQ(violations.count(), 1u);
}

TEST_F(PanelTest, GenerationMarksVisibleChangesOnly) {
  auto gen = panel.generation();
  draw(0, 40, {0xFF});  // while off: nothing seen changes
  EXPECT_EQ(panel.generation(), gen);
  send(Bytes{0x80, 0xAF});
  EXPECT_GT(panel.generation(), gen);
  gen = panel.generation();
  draw(0, 40, {0xFF});  // same value
  draw(0, 10, {0x55});  // column 10 is not visible from first column 36
  EXPECT_EQ(panel.generation(), gen);
  draw(1, 36 + 95, {0x01});
  EXPECT_GT(panel.generation(), gen);
  gen = panel.generation();
  send(Bytes{0x80, 0xAE});
  EXPECT_GT(panel.generation(), gen);
  gen = panel.generation();
  panel.set_first_column(4);
  EXPECT_GT(panel.generation(), gen);
  EXPECT_TRUE(violations.empty()) << violations.summary();
}

}  // namespace
