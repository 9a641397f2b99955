// The OLED driver on the simulated board: variant detection, the bytes of every transaction,
// the pacing on the I2C master, and what the panel shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drivers/display96x16x1.h"
#include "drivers/font.h"
#include "platform/i2c.h"
#include "platform/sysctl.h"
#include "sim/board/board.h"
#include "tests/oled_fixtures.h"

namespace {

using oled_fixture::Bytes;
using oled_fixture::Stream;
using oled_fixture::Variant;

constexpr std::uint32_t kClock50MHz = 0x01C002C0;
constexpr sim::Time kCycle = 20 * sim::kNanosecond;  // at 50 MHz

// The system-control block with DID1 replaced: detection must look at bit 12 only.
class Did1Override : public sim::Device {
 public:
  Did1Override(sim::SysCtl &sysctl, std::uint32_t did1) : Device("System control"), sysctl_(sysctl), did1_(did1) {}
  std::uint32_t read(std::uint32_t offset) override { return offset == 0x004 ? did1_ : sysctl_.read(offset); }
  void write(std::uint32_t offset, std::uint32_t value) override { sysctl_.write(offset, value); }
  void reset() override {}  // the board resets the block itself
  bool stable(std::uint32_t offset) const override { return sysctl_.stable(offset); }

 private:
  sim::SysCtl &sysctl_;
  std::uint32_t did1_;
};

// A board whose firmware entry sets the 50 MHz clock, initialises the driver and then runs
// `then`; the panel's log is cleared between the two unless asked to keep Init's traffic.
class OledRig {
 public:
  explicit OledRig(const Variant &v) : variant(v) { b.set_panel_variant(v.rit ? sim::SysCtl::Panel::kRit : sim::SysCtl::Panel::kOsram); }

  void run(std::function<void()> then = {}, bool fast = false, bool keep_init = false) {
    done = false;
    b.start([this, then = std::move(then), fast, keep_init] {
      SysCtlClockSet(kClock50MHz);
      Display96x16x1Init(fast ? 1 : 0);
      if (!keep_init) b.panel().clear_transactions();
      if (then) then();
      done = true;
    });
    b.run_for(200 * sim::kMillisecond);
    ASSERT_TRUE(done) << "the firmware entry did not return";
  }

  // Runs `op` on the processor and returns how long it took.
  sim::Time timed(const std::function<void()> &op) {
    sim::Time t0 = b.now();
    op();
    return b.now() - t0;
  }

  void expect_clean() {
    EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
    EXPECT_EQ(b.i2c().overruns(), 0u);
    EXPECT_FALSE(b.stop().stopped) << b.stop().handler << ": " << b.stop().reason;
    EXPECT_FALSE(b.panel().in_transaction());
  }

  // Fills both pages' visible columns with a pattern, so that untouched columns show.
  void fill(std::uint8_t pattern) {
    std::vector<unsigned char> img(2 * 96, pattern);
    Display96x16x1ImageDraw(img.data(), 0, 0, 96, 2);
  }

  const Variant &variant;
  sim::Board b;
  bool done = false;
};

// The panel as ascii() renders it with nothing lit.
std::string dark() {
  std::string s;
  for (int y = 0; y < 16; ++y) s += std::string(96, '.') + "\n";
  return s;
}

Bytes clear_transaction(const Variant &v, int page) {
  Bytes t = oled_fixture::cursor(v, page, 0);
  t.resize(t.size() + 96, 0x00);
  return t;
}

const std::vector<const Variant *> kVariants = {&oled_fixture::kOsram, &oled_fixture::kRit};

// ---- Init, detection, Clear ----

TEST(OledDriverInit, DetectionByDid1Bit12Only) {
  struct Case {
    std::uint32_t did1;
    const Variant *variant;
  };
  const std::vector<Case> cases = {
      {sim::SysCtl::kDid1Osram, &oled_fixture::kOsram},
      {sim::SysCtl::kDid1Rit, &oled_fixture::kRit},
      {0x00001000, &oled_fixture::kRit},    // bit 12 alone
      {0xFFFFEFFF, &oled_fixture::kOsram},  // every bit but 12
      {0x00000000, &oled_fixture::kOsram},
      {0xFFFFFFFF, &oled_fixture::kRit},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "DID1 0x" << std::hex << c.did1);
    const Variant &v = *c.variant;
    OledRig rig(v);
    Did1Override sysctl(rig.b.sysctl(), c.did1);
    rig.b.bus().map(0x400FE000, 0x1000, &sysctl);
    rig.run({}, false, true);

    EXPECT_EQ(g_ucDisplayIsRIT, v.rit ? 1 : 0);
    EXPECT_EQ(g_ucColumnAdjust, v.first_column);
    Stream expected = *v.init;
    expected.push_back(clear_transaction(v, 0));
    expected.push_back(clear_transaction(v, 1));
    EXPECT_EQ(rig.b.panel().transactions(), expected);
    EXPECT_EQ(rig.b.panel().transactions().size(), v.rit ? 13u + 2u : 19u + 2u);
    // PD7 powers the RIT panel; an OSRAM board's port D stays unclocked and untouched.
    if (v.rit) {
      EXPECT_TRUE(rig.b.gpio('D').level(7));
      EXPECT_EQ(rig.b.gpio('D').dir() & 0x80, 0x80);
    } else {
      EXPECT_EQ(rig.b.sysctl().rcgc(2) & 0x08u, 0u);
      EXPECT_EQ(rig.b.gpio('D').dir(), 0u);
    }
    // Left on, all dark.
    EXPECT_TRUE(rig.b.panel().on());
    EXPECT_EQ(rig.b.panel().ascii(), dark());
    rig.expect_clean();
  }
}

TEST(OledDriverInit, ClearTransactionsFollowInit) {
  for (const auto *v : kVariants) {
    SCOPED_TRACE(v->name);
    OledRig rig(*v);
    rig.run({}, false, true);
    const auto &t = rig.b.panel().transactions();
    ASSERT_EQ(t.size(), v->init->size() + 2);
    // Each page: 0x80, the row cursor command for column 0, 96 zero columns.
    for (int page = 0; page < 2; ++page) {
      const Bytes &clear = t[v->init->size() + page];
      ASSERT_EQ(clear.size(), 103u);
      EXPECT_EQ(Bytes(clear.begin(), clear.begin() + 7),
                (Bytes{0x80, static_cast<std::uint8_t>(0xB0 + page), 0x80, 0x04, 0x80, v->column_high_at_0, 0x40}));
    }
    rig.expect_clean();
  }
}

// ---- transport pacing ----

TEST(OledDriverTransport, DelayFollowsBusSpeed) {
  struct Case {
    bool fast;
    std::uint32_t tpr;
    std::uint32_t delay;
  };
  for (const Case &c : {Case{false, 24, 1700}, Case{true, 6, 476}}) {
    SCOPED_TRACE(c.fast ? "400 kHz" : "100 kHz");
    OledRig rig(oled_fixture::kOsram);
    rig.run({}, c.fast);
    EXPECT_EQ(rig.b.i2c().tpr(), c.tpr);
    EXPECT_EQ(g_ulDelay, c.delay);
    rig.expect_clean();
  }
}

// A transaction of n bytes costs n + 1 delays: two after the START (which sends the address
// byte and the first byte), one before each further byte, one after the last, none for an
// empty array (a one-column image, a glyph cut to one column).
TEST(OledDriverTransport, OneDelayPerByteAndOneMoreAfterTheStart) {
  struct Op {
    const char *name;
    void (*run)();
    std::size_t bytes;
  };
  static const unsigned char pixel[1] = {0x81};
  const std::vector<Op> ops = {
      {"display off", [] { Display96x16x1DisplayOff(); }, 6},
      {"image of width 1", [] { Display96x16x1ImageDraw(pixel, 3, 0, 1, 1); }, 8},
      {"text at column 95", [] { Display96x16x1StringDraw("A", 95, 0); }, 8},
      {"one character", [] { Display96x16x1StringDraw("A", 0, 1); }, 13},
  };
  for (bool fast : {false, true}) {
    for (const auto &op : ops) {
      SCOPED_TRACE(std::string(op.name) + (fast ? " at 400 kHz" : " at 100 kHz"));
      OledRig rig(oled_fixture::kRit);
      sim::Time took = 0;
      rig.run([&] { took = rig.timed(op.run); }, fast);
      ASSERT_EQ(rig.b.panel().transactions().size(), 1u);
      EXPECT_EQ(rig.b.panel().transactions()[0].size(), op.bytes);
      // n delays, and one more behind the START, which sends the address and the first byte.
      const sim::Time delay = 3 * g_ulDelay * kCycle;
      EXPECT_GE(took, (op.bytes + 1) * delay);
      EXPECT_LT(took, (op.bytes + 1) * delay + delay / 2);
      rig.expect_clean();
    }
  }
}

TEST(OledDriverTransport, FirstByteAtOnceLastFollowedByDelay) {
  OledRig rig(oled_fixture::kOsram);
  sim::Time called = 0, returned = 0;
  rig.run([&] {
    called = rig.b.now();
    Display96x16x1DisplayOff();
    returned = rig.b.now();
  });
  ASSERT_EQ(rig.b.panel().spans().size(), 1u);
  const auto &span = rig.b.panel().spans()[0];
  // The START goes out without a wait or delay before it.
  EXPECT_LT(span.start - called, 2 * sim::kMicrosecond);
  // The STOP ends the last byte; the call returns one delay after that byte was handed over.
  const sim::Time delay = 3 * 1700 * kCycle;
  const sim::Time last_command = span.stop - rig.b.i2c().command_time(I2C_MASTER_CMD_BURST_SEND_FINISH);
  EXPECT_GE(returned, last_command + delay);
  EXPECT_LT(returned, last_command + delay + 5 * sim::kMicrosecond);
  rig.expect_clean();
}

// ---- panel control ----

TEST(OledDriverControl, OffTwiceThenOnResendsInitOnly) {
  for (const auto *v : kVariants) {
    SCOPED_TRACE(v->name);
    OledRig rig(*v);
    std::string shown, while_off;
    rig.run([&] {
      Display96x16x1StringDraw("Hi", 10, 0);
      shown = rig.b.panel().ascii();
      rig.b.panel().clear_transactions();
      Display96x16x1DisplayOff();
      Display96x16x1DisplayOff();
      while_off = rig.b.panel().ascii();
      Display96x16x1DisplayOn();
    });
    Stream expected = {oled_fixture::kDisplayOff, oled_fixture::kDisplayOff};
    expected.insert(expected.end(), v->init->begin(), v->init->end());
    EXPECT_EQ(rig.b.panel().transactions(), expected);  // no display data re-sent
    EXPECT_EQ(while_off, dark());
    EXPECT_TRUE(rig.b.panel().on());
    EXPECT_EQ(rig.b.panel().ascii(), shown);  // the display memory survived
    EXPECT_NE(shown, dark());
    rig.expect_clean();
  }
}

TEST(OledDriverControl, ClearDarkensWhatWasDrawn) {
  OledRig rig(oled_fixture::kRit);
  rig.run([&] {
    rig.fill(0xFF);
    rig.b.panel().clear_transactions();
    Display96x16x1Clear();
  });
  EXPECT_EQ(rig.b.panel().transactions(), (Stream{clear_transaction(oled_fixture::kRit, 0),
                                                  clear_transaction(oled_fixture::kRit, 1)}));
  for (int page = 0; page < 2; ++page)
    for (int x = 0; x < 96; ++x) ASSERT_EQ(rig.b.panel().visible(page, x), 0) << page << "," << x;
  rig.expect_clean();
}

TEST(OledDriverControl, OperationsBeforeInitDoNothing) {
  sim::Board b;
  bool done = false;
  b.start([&] {
    const unsigned char img[4] = {1, 2, 3, 4};
    Display96x16x1Clear();
    Display96x16x1DisplayOn();
    Display96x16x1DisplayOff();
    Display96x16x1StringDraw("Text", 0, 0);
    Display96x16x1ImageDraw(img, 0, 0, 2, 2);
    done = true;
  });
  b.run_for(10 * sim::kMillisecond);
  EXPECT_TRUE(done);
  EXPECT_FALSE(b.stop().stopped) << b.stop().handler << ": " << b.stop().reason;  // no bus fault
  EXPECT_EQ(b.panel().transaction_count(), 0u);
  EXPECT_EQ(b.sysctl().rcgc(1), 0u);  // the I2C master was never clocked
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

// ---- text ----

TEST(OledDriverFont, GlyphSpotChecks) {
  struct Case {
    char c;
    Bytes columns;
  };
  const std::vector<Case> cases = {
      {' ', {0x00, 0x00, 0x00, 0x00, 0x00}}, {'!', {0x00, 0x00, 0x4F, 0x00, 0x00}},
      {'%', {0x23, 0x13, 0x08, 0x64, 0x62}}, {'0', {0x3E, 0x51, 0x49, 0x45, 0x3E}},
      {'7', {0x01, 0x71, 0x09, 0x05, 0x03}}, {'T', {0x01, 0x01, 0x7F, 0x01, 0x01}},
      {'g', {0x0C, 0x52, 0x52, 0x52, 0x3E}}, {'~', {0x02, 0x01, 0x02, 0x04, 0x02}},
  };
  for (const auto &c : cases) {
    const unsigned char *g = g_pucFont[c.c - 32];
    EXPECT_EQ(Bytes(g, g + 5), c.columns) << c.c;
  }
}

// What a string at column x should put on the panel, by display column, built column by
// column: cell j covers x + 6j .. x + 6j + 5 (5 glyph columns, then a dark one); nothing
// beyond column 95.
std::vector<std::pair<int, std::uint8_t>> text_columns(const std::string &s, int x) {
  std::vector<std::pair<int, std::uint8_t>> out;
  for (int col = x; col <= 95; ++col) {
    std::size_t cell = static_cast<std::size_t>((col - x) / 6);
    int k = (col - x) % 6;
    if (cell >= s.size()) break;
    unsigned char ch = static_cast<unsigned char>(s[cell]);
    const unsigned char *g = g_pucFont[(ch < 32 || ch > 126) ? 0 : ch - 32];
    out.emplace_back(col, k < 5 ? g[k] : 0x00);
  }
  return out;
}

TEST(OledDriverText, StringCases) {
  struct Case {
    const char *name;
    std::string text;
    std::uint32_t x, y;
    int page;
    std::size_t bytes;  // transaction length
  };
  const std::vector<Case> cases = {
      {"exposure text", " 50% ", 65, 1, 1, 37},
      {"splash row 1", "Test Program", 0, 1, 1, 79},
      {"splash row 0", "Brexovantur", 0, 0, 0, 73},
      {"16 of 19 from column 0", "ABCDEFGHIJKLMNOPQRS", 0, 0, 0, 7 + 96},
      {"16th whole at 91", "ABCDEFGHIJKLMNOPQ", 1, 0, 0, 7 + 15 * 6 + 5},
      {"16th one column at 95", "ABCDEFGHIJKLMNOPQ", 5, 1, 1, 7 + 15 * 6 + 1},
      {"whole cell at 90, rest dropped", "WXYZ", 90, 0, 0, 7 + 6},
      {"at 91", "W", 91, 0, 0, 7 + 5},
      {"at 92", "WX", 92, 0, 0, 7 + 4},
      {"at 93", "W", 93, 0, 0, 7 + 3},
      {"at 94", "W", 94, 1, 1, 7 + 2},
      {"at 95", "WXYZ", 95, 1, 1, 7 + 1},
      {"row 2 is page 1", "ab", 3, 2, 1, 7 + 12},
      {"row 0xFFFFFFFF is page 1", "ab", 3, 0xFFFFFFFF, 1, 7 + 12},
      {"no glyph: blank cell", "A\x7F\x01\xC8" "B", 0, 0, 0, 7 + 30},
  };
  for (const auto *v : kVariants) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(v->name) + ": " + c.name);
      OledRig rig(*v);
      rig.run([&] {
        rig.fill(0xAA);
        rig.b.panel().clear_transactions();
        Display96x16x1StringDraw(c.text.c_str(), c.x, c.y);
      });
      const auto &t = rig.b.panel().transactions();
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].size(), c.bytes);
      auto cols = text_columns(c.text, static_cast<int>(c.x));
      Bytes expected = oled_fixture::cursor(*v, c.page, static_cast<int>(c.x));
      for (auto [col, byte] : cols) expected.push_back(byte);
      EXPECT_EQ(t[0], expected);
      // The panel: the text's columns on its page, everything else as it was.
      std::vector<std::uint8_t> want(96, 0xAA);
      for (auto [col, byte] : cols) want[static_cast<std::size_t>(col)] = byte;
      for (int x = 0; x < 96; ++x) {
        ASSERT_EQ(rig.b.panel().visible(c.page, x), want[static_cast<std::size_t>(x)]) << "column " << x;
        ASSERT_EQ(rig.b.panel().visible(1 - c.page, x), 0xAA) << "other page, column " << x;
      }
      rig.expect_clean();
    }
  }
}

TEST(OledDriverText, ExposureTextCursorBytes) {
  // Column 65 of row 1: controller column 101 (OSRAM) or 69 (RIT).
  struct Case {
    const Variant *v;
    std::uint8_t low, high;
  };
  for (const Case &c : {Case{&oled_fixture::kOsram, 0x05, 0x16}, Case{&oled_fixture::kRit, 0x05, 0x14}}) {
    SCOPED_TRACE(c.v->name);
    OledRig rig(*c.v);
    rig.run([] { Display96x16x1StringDraw("100% ", 65, 1); });
    ASSERT_EQ(rig.b.panel().transactions().size(), 1u);
    const Bytes &t = rig.b.panel().transactions()[0];
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 7), (Bytes{0x80, 0xB1, 0x80, c.low, 0x80, c.high, 0x40}));
    EXPECT_EQ(t.size(), 37u);
    rig.expect_clean();
  }
}

TEST(OledDriverText, NothingToDrawSendsNothing) {
  struct Case {
    const char *text;
    std::uint32_t x;
  };
  for (const Case &c : {Case{"", 0}, Case{"", 95}, Case{"A", 96}, Case{"A", 1000}, Case{"A", 0xFFFFFFFF}}) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" at " << c.x);
    OledRig rig(oled_fixture::kOsram);
    std::uint64_t commands_before = 0, commands_after = 0;
    sim::Time took = 0;
    rig.run([&] {
      commands_before = rig.b.i2c().commands();
      took = rig.timed([&] { Display96x16x1StringDraw(c.text, c.x, 0); });
      commands_after = rig.b.i2c().commands();
    });
    EXPECT_EQ(commands_after, commands_before);  // not even a START
    EXPECT_TRUE(rig.b.panel().transactions().empty());
    EXPECT_LT(took, 2 * sim::kMicrosecond);  // and no delay
    rig.expect_clean();
  }
}

// ---- images ----

TEST(OledDriverImage, ImageCases) {
  struct Run {
    int page;
    int x;
    std::size_t offset;  // into the image
    std::size_t bytes;
  };
  struct Case {
    const char *name;
    std::uint32_t x, y, width, height;
    std::vector<Run> runs;  // transactions expected, in order
  };
  const std::vector<Case> cases = {
      {"bar graph", 0, 0, 64, 2, {{0, 0, 0, 64}, {1, 0, 64, 64}}},
      {"row 1, height 2: both on page 1", 10, 1, 8, 2, {{1, 10, 0, 8}, {1, 10, 8, 8}}},
      {"width 1", 95, 0, 1, 1, {{0, 95, 0, 1}}},
      {"clipped at 95, stride kept", 90, 0, 10, 2, {{0, 90, 0, 6}, {1, 90, 10, 6}}},
      {"full width", 0, 1, 96, 1, {{1, 0, 0, 96}}},
      {"height 0", 0, 0, 64, 0, {}},
      {"width 0", 0, 0, 0, 2, {}},
      {"beyond column 95", 96, 0, 4, 2, {}},
  };
  std::vector<unsigned char> image(256);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7 + 1);

  for (const auto *v : kVariants) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(v->name) + ": " + c.name);
      OledRig rig(*v);
      rig.run([&] {
        rig.fill(0x00);
        rig.b.panel().clear_transactions();
        Display96x16x1ImageDraw(image.data(), c.x, c.y, c.width, c.height);
      });
      Stream expected;
      std::vector<std::vector<std::uint8_t>> want(2, std::vector<std::uint8_t>(96, 0x00));
      for (const Run &r : c.runs) {
        Bytes t = oled_fixture::cursor(*v, r.page, r.x);
        for (std::size_t k = 0; k < r.bytes; ++k) {
          t.push_back(image[r.offset + k]);
          want[static_cast<std::size_t>(r.page)][static_cast<std::size_t>(r.x) + k] = image[r.offset + k];
        }
        expected.push_back(t);
      }
      EXPECT_EQ(rig.b.panel().transactions(), expected);
      for (int page = 0; page < 2; ++page)
        for (int x = 0; x < 96; ++x)
          ASSERT_EQ(rig.b.panel().visible(page, x), want[static_cast<std::size_t>(page)][static_cast<std::size_t>(x)])
              << "page " << page << " column " << x;
      rig.expect_clean();
    }
  }
}

}  // namespace
