// The GPIO port model: address-masked data, pin levels from the pad configuration, and
// interrupt detection. Port D is used: nothing on the board is wired to it in these tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/hw.h"
#include "sim/board/board.h"

namespace {

constexpr std::uint32_t kPortD = 0x40007000;
constexpr std::uint32_t kRcgc2 = 0x400FE108;
constexpr std::uint32_t kDir = 0x400, kIs = 0x404, kIbe = 0x408, kIev = 0x40C, kIm = 0x410, kRis = 0x414, kMis = 0x418,
                        kIcr = 0x41C, kAfsel = 0x420, kDr2r = 0x500, kDr8r = 0x508, kOdr = 0x50C, kPur = 0x510,
                        kPdr = 0x514, kDen = 0x51C;
constexpr int kPortDIrq = 3;

#define EXPECT_CLEAN(b) EXPECT_TRUE((b).violations().empty()) << (b).violations().summary()

void reg(std::uint32_t off, std::uint32_t v) { HWREG(kPortD + off) = v; }
std::uint32_t reg(std::uint32_t off) { return HWREG(kPortD + off); }

// Runs `body` at thread level with port D clocked.
template <class F>
void on_port_d(sim::Board &b, F body) {
  bool done = false;
  b.start([&] {
    HWREG(kRcgc2) = HWREG(kRcgc2) | 0x8u;
    body();
    done = true;
  });
  b.run_for(sim::kMillisecond);
  ASSERT_TRUE(done);
}

// ---- data register: address bits 9..2 mask the pins an access reaches ----

struct MaskCase {
  const char *name;
  std::uint32_t dir;
  std::uint32_t before;     // data written through the all-pins address first
  std::uint32_t mask;       // address bits 9..2 of the access
  std::uint32_t value;
  std::uint32_t data;       // the data register afterwards
  std::uint32_t read_back;  // a read through the same mask
};
void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class GpioDataMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(GpioDataMask, OnlyAddressedOutputPinsChange) {
  const MaskCase c = GetParam();
  sim::Board b;
  std::uint32_t read = 0xFFFF;
  on_port_d(b, [&] {
    reg(kDir, c.dir);
    reg(kDen, 0xFF);
    reg(0x3FC, c.before);
    reg(c.mask << 2, c.value);
    read = reg(c.mask << 2);
  });
  EXPECT_EQ(b.gpio('D').data(), c.data);
  EXPECT_EQ(read, c.read_back);
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpioDataMask,
    ::testing::Values(MaskCase{"OnePinHigh", 0xFF, 0x00, 0x40, 0xFF, 0x40, 0x40},
                      MaskCase{"OnePinLowOthersKept", 0xFF, 0xFF, 0x80, 0x00, 0x7F, 0x00},
                      MaskCase{"ValueBitsOutsideTheMaskIgnored", 0xFF, 0x00, 0x0C, 0xF3, 0x00, 0x00},
                      MaskCase{"InputPinsNotWritten", 0x0F, 0x00, 0xFF, 0xFF, 0x0F, 0x0F},
                      MaskCase{"MaskZeroReachesNothing", 0xFF, 0x5A, 0x00, 0xFF, 0x5A, 0x00},
                      MaskCase{"ReadSeesMaskedPinsOnly", 0xFF, 0xFF, 0x30, 0x30, 0xFF, 0x30}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- a pin's level from the pad configuration and the board's drive ----

enum class Ext { kNone, kLow, kHigh };

struct LevelCase {
  const char *name;
  std::uint32_t dir, den, afsel, odr, pur, pdr, data;
  Ext ext;
  bool level;
};
void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class GpioPinLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(GpioPinLevel, FollowsDriveAndPads) {
  const LevelCase c = GetParam();
  sim::Board b;
  if (c.ext != Ext::kNone) b.gpio('D').set_input(0, c.ext == Ext::kHigh);
  std::uint32_t read = 0xFF;
  on_port_d(b, [&] {
    reg(kDir, c.dir);
    reg(kAfsel, c.afsel);
    reg(kOdr, c.odr);
    reg(kPur, c.pur);
    reg(kPdr, c.pdr);
    reg(kDen, c.den);
    reg(0x004, c.data);  // pin 0 through its own view
    read = reg(0x004);
  });
  EXPECT_EQ(b.gpio('D').level(0), c.level);
  // A digitally enabled input reads its level; an output reads what it is told to drive.
  bool out = c.dir && c.den && !c.afsel;
  EXPECT_EQ(read, out ? c.data : (c.den ? static_cast<std::uint32_t>(c.level) : 0u));
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpioPinLevel,
    ::testing::Values(
        //          name                          dir den afs odr pur pdr data ext         level
        LevelCase{"PushPullHigh",                  1, 1, 0, 0, 0, 0, 1, Ext::kNone, true},
        LevelCase{"PushPullLowBeatsPullUp",        1, 1, 0, 0, 1, 0, 0, Ext::kNone, false},
        LevelCase{"OpenDrainReleasedIsPulledUp",   1, 1, 0, 1, 1, 0, 1, Ext::kNone, true},
        LevelCase{"OpenDrainReleasedBoardPullsLow", 1, 1, 0, 1, 0, 0, 1, Ext::kLow, false},
        LevelCase{"OpenDrainDrivesLow",            1, 1, 0, 1, 1, 0, 0, Ext::kHigh, false},
        LevelCase{"AlternateFunctionIgnoresData",  1, 1, 1, 0, 0, 0, 1, Ext::kNone, false},
        LevelCase{"DigitalOffDoesNotDrive",        1, 0, 0, 0, 1, 0, 0, Ext::kNone, true},
        LevelCase{"InputFollowsTheBoard",          0, 1, 0, 0, 0, 1, 0, Ext::kHigh, true},
        LevelCase{"InputPullUp",                   0, 1, 0, 0, 1, 0, 0, Ext::kNone, true},
        LevelCase{"InputPullDown",                 0, 1, 0, 0, 0, 1, 0, Ext::kNone, false},
        LevelCase{"InputNotDigitalReadsZero",      0, 0, 0, 0, 0, 0, 0, Ext::kHigh, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(GpioPads, DriveStrengthsAndPullsExcludeEachOther) {
  sim::Board b;
  on_port_d(b, [] {
    reg(kDr8r, 0x0F);  // DR2R resets to 0xFF
    reg(kPur, 0xF0);
    reg(kPdr, 0x30);
  });
  EXPECT_EQ(b.gpio('D').dr2r(), 0xF0u);
  EXPECT_EQ(b.gpio('D').dr8r(), 0x0Fu);
  EXPECT_EQ(b.gpio('D').pur(), 0xC0u);
  EXPECT_EQ(b.gpio('D').pdr(), 0x30u);
  EXPECT_CLEAN(b);
}

// ---- interrupt detection on pin 0, driven by the board ----

struct SenseCase {
  const char *name;
  std::uint32_t is, ibe, iev;
  bool from, to;  // the board drives `from`, the port is armed, then the board drives `to`
  bool ris;       // RIS bit 0 afterwards
  bool after_icr;  // RIS bit 0 after a write of 1 to ICR
};
void PrintTo(const SenseCase &c, std::ostream *os) { *os << c.name; }

class GpioSense : public ::testing::TestWithParam<SenseCase> {};

TEST_P(GpioSense, LatchesTheConfiguredEdgeOrFollowsTheLevel) {
  const SenseCase c = GetParam();
  sim::Board b;
  b.gpio('D').set_input(0, c.from);
  std::uint32_t ris = 0xFF, mis = 0xFF, after_icr = 0xFF;
  bool line = false, line_after_icr = true;
  on_port_d(b, [&] {
    reg(kDen, 0x01);
    reg(kIs, c.is);
    reg(kIbe, c.ibe);
    reg(kIev, c.iev);
    reg(kIcr, 0x01);
    reg(kIm, 0x01);
    b.gpio('D').set_input(0, c.to);
    ris = reg(kRis);
    mis = reg(kMis);
    line = b.nvic().line(kPortDIrq);
    reg(kIcr, 0x01);
    after_icr = reg(kRis);
    line_after_icr = b.nvic().line(kPortDIrq);
  });
  EXPECT_EQ(ris, c.ris ? 1u : 0u);
  EXPECT_EQ(mis, ris);
  EXPECT_EQ(line, c.ris) << "the port's interrupt line follows RIS & IM";
  EXPECT_EQ(after_icr, c.after_icr ? 1u : 0u) << "ICR clears a latched edge, not a level";
  EXPECT_EQ(line_after_icr, c.after_icr);
  EXPECT_CLEAN(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpioSense,
    ::testing::Values(SenseCase{"FallingEdge", 0, 0, 0, true, false, true, false},
                      SenseCase{"FallingIgnoresRising", 0, 0, 0, false, true, false, false},
                      SenseCase{"RisingEdge", 0, 0, 1, false, true, true, false},
                      SenseCase{"RisingIgnoresFalling", 0, 0, 1, true, false, false, false},
                      SenseCase{"BothEdgesRising", 0, 1, 0, false, true, true, false},
                      SenseCase{"BothEdgesFalling", 0, 1, 1, true, false, true, false},
                      SenseCase{"NoEdgeNoFlag", 0, 1, 0, true, true, false, false},
                      SenseCase{"LowLevelHeld", 1, 0, 0, true, false, true, true},
                      SenseCase{"HighLevelHeld", 1, 0, 1, false, true, true, true},
                      SenseCase{"LevelGoneClearsItself", 1, 0, 0, false, true, false, false}),
    [](const auto &p) { return std::string(p.param.name); });

// An edge on a pin whose digital function is off is not seen; switching it on later does not
// replay it.
TEST(GpioSense, PinWithoutDigitalFunctionSeesNoEdge) {
  sim::Board b;
  b.gpio('D').set_input(0, true);
  std::uint32_t ris = 0xFF, ris_after_den = 0xFF;
  on_port_d(b, [&] {
    reg(kIm, 0x01);  // falling edge, DEN off
    b.gpio('D').set_input(0, false);
    ris = reg(kRis);
    reg(kDen, 0x01);
    ris_after_den = reg(kRis);
  });
  EXPECT_EQ(ris, 0u);
  EXPECT_EQ(ris_after_den, 0u);
  EXPECT_FALSE(b.nvic().pending(kPortDIrq));
  EXPECT_CLEAN(b);
}

// ---- the data write's own bookkeeping against the port worked out from its registers ----

// A run of pseudo-random accesses to port D, made directly on the model: data writes (mostly
// to one pin, as the firmware makes them), configuration and interrupt registers, the board's
// drive. After each step: the data register through all pins and through the step's mask,
// RIS, MIS, the levels and the interrupt line; and every pin change a hook (pins 0..3) or,
// late in the run, a listener heard, with its step and the data register as read from there.
// `recompute`: after each step the port works everything out again from its registers (a
// write of DIR with its own value does), so that a level, read-back bit, mask or detection the
// data write's flips got wrong shows as a difference, or as a change heard late.
struct PortRun {
  std::vector<std::array<std::uint32_t, 6>> after_step;
  std::vector<std::tuple<int, int, bool, std::uint32_t>> heard;  // step, pin, level, data read
  std::size_t violations = 0;
};

PortRun random_accesses(bool recompute) {
  sim::Board b;
  b.set_fast_paths(!recompute);
  sim::GpioPort &port = b.gpio('D');
  PortRun run;
  int step = 0;
  struct Context {
    PortRun *run;
    int *step;
    sim::GpioPort *port;
  } context{&run, &step, &port};
  port.set_pin_hook(
      0x0Fu,
      [](void *c, int pin, bool level, sim::Time) {
        auto *x = static_cast<Context *>(c);
        x->run->heard.emplace_back(*x->step, pin, level, x->port->read(0x3FC));
      },
      &context);
  std::mt19937 gen(20261222);
  auto bits = [&gen](int ands) {  // each bit set with probability 2^-ands
    std::uint32_t v = 0xFF;
    for (int i = 0; i < ands; ++i) v &= gen();
    return v;
  };
  for (; step < 6000; ++step) {
    if (step == 5000) {
      port.add_listener([&](int pin, bool level) { run.heard.emplace_back(step, -1 - pin, level, port.read(0x3FC)); });
    }
    std::uint32_t mask = 1u << (gen() % 8);
    const std::uint32_t r = gen() % 100;
    if (r < 70) {
      port.write(mask << 2, bits(1));
    } else if (r < 78) {
      mask = bits(1);
      port.write(mask << 2, bits(1));
    } else if (r < 94) {
      // Mostly digital push-pull outputs; level-sensitive pins now and then.
      const std::array<std::pair<std::uint32_t, std::uint32_t>, 11> regs = {{{kDir, ~bits(2)},
                                                                               {kDen, ~bits(3)},
                                                                               {kAfsel, bits(3)},
                                                                               {kOdr, bits(2)},
                                                                               {kPur, bits(1)},
                                                                               {kPdr, bits(1)},
                                                                               {kIs, gen() % 4 == 0 ? bits(3) : 0},
                                                                               {kIbe, bits(2)},
                                                                               {kIev, bits(1)},
                                                                               {kIm, bits(2)},
                                                                               {kIcr, bits(1)}}};
      const auto &[off, value] = regs[gen() % regs.size()];
      port.write(off, value & 0xFFu);
    } else if (r < 97) {
      port.set_input(static_cast<int>(gen() % 8), gen() % 2 != 0);
    } else {
      port.release_input(static_cast<int>(gen() % 8));
    }
    if (recompute) port.write(kDir, port.dir());
    run.after_step.push_back({port.read(0x3FC), port.read(mask << 2), port.read(kRis), port.read(kMis), port.levels(),
                              b.nvic().line(kPortDIrq) ? 1u : 0u});
  }
  run.violations = b.violations().count();
  return run;
}

TEST(GpioPaths, RandomAccessesMatchTheGeneralPath) {
  const PortRun fast = random_accesses(false), slow = random_accesses(true);
  const char *names[] = {"data", "masked data", "RIS", "MIS", "levels", "line"};
  ASSERT_EQ(fast.after_step.size(), slow.after_step.size());
  for (std::size_t i = 0; i < fast.after_step.size(); ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      ASSERT_EQ(fast.after_step[i][j], slow.after_step[i][j]) << names[j] << " after step " << i;
    }
  }
  ASSERT_EQ(fast.heard.size(), slow.heard.size());
  for (std::size_t i = 0; i < fast.heard.size(); ++i) ASSERT_EQ(fast.heard[i], slow.heard[i]) << "change " << i;
  EXPECT_EQ(fast.violations, slow.violations);
  EXPECT_GT(fast.heard.size(), 1000u) << "the accesses hardly changed a pin";
}

}  // namespace
