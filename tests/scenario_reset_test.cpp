// A system reset at seeded random moments (anywhere, in the middle of a dump, in the middle of
// a panel transaction, inside a critical section): the device comes back exactly as after a
// clean power-up. At fixed times after the reset every firmware variable (the whole
// initialised and zero-filled image), the serial output since the reset with its timing, the
// visible panel, the pins and the timer set-up equal those of a clean power-up at the same
// time after power-on. Nothing survives.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "cores_fixture.h"
#include "firmware_fixture.h"

// The bounds of the firmware's variables in the host image (see cmake/host.cmake).
extern "C" unsigned char __start_linecam_fw_data[];  // NOLINT(bugprone-reserved-identifier)
extern "C" unsigned char __stop_linecam_fw_data[];   // NOLINT(bugprone-reserved-identifier)
extern "C" unsigned char __start_linecam_fw_bss[];   // NOLINT(bugprone-reserved-identifier)
extern "C" unsigned char __stop_linecam_fw_bss[];    // NOLINT(bugprone-reserved-identifier)

namespace {

using sim::Time;

struct Snapshot {
  std::vector<unsigned char> data, bss;
  std::string serial;                 // bytes sent since the reset
  std::vector<Time> serial_at;        // their times, from the reset
  sim::OledPanel::Image image{};
  bool panel_on = false;
  std::uint8_t port_c = 0, port_c_im = 0;
  std::uint32_t timer_ctl = 0, pr_a = 0, ilr_a = 0, pr_b = 0, ilr_b = 0;
  Time next_readout = 0, next_tick = 0;  // from the reset
  bool stopped = false;
};

// The bytes of one section, padding between variables included (the address sanitizer's
// guard zones lie there in that build, hence the unchecked copy).
__attribute__((no_sanitize("address"))) std::vector<unsigned char> section(const unsigned char *from,
                                                                           const unsigned char *to) {
  std::vector<unsigned char> out(static_cast<std::size_t>(to - from));
  const volatile unsigned char *p = from;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  return out;
}

// The firmware's initialised data and zero area: the host build's sections, or the image's
// .data and .bss in the Cortex-M3 core's SRAM (the stack, inside .bss, included).
std::vector<unsigned char> image_range(sim::Board &b, const char *from, const char *to) {
  auto &core = static_cast<sim::ArmCore &>(b.core());
  std::vector<unsigned char> out;
  for (std::uint32_t a = core.address_of(from); a < core.address_of(to); ++a) {
    out.push_back(static_cast<unsigned char>(core.peek(a, 1)));
  }
  return out;
}

Snapshot take(sim::Board &b, Time since, std::size_t sent_from) {
  Snapshot s;
  if (b.core_kind() == sim::CoreKind::kArm) {
    s.data = image_range(b, "__data_start__", "__data_end__");
    s.bss = image_range(b, "__bss_start__", "__bss_end__");
  } else {
    s.data = section(__start_linecam_fw_data, __stop_linecam_fw_data);
    s.bss = section(__start_linecam_fw_bss, __stop_linecam_fw_bss);
  }
  const auto &sent = b.uart(0).sent();
  for (std::size_t i = sent_from; i < sent.size(); ++i) {
    s.serial.push_back(static_cast<char>(sent[i].value));
    s.serial_at.push_back(sent[i].at - since);
  }
  s.image = b.panel().image();
  s.panel_on = b.panel().on();
  s.port_c = b.gpio('C').levels();
  s.port_c_im = b.gpio('C').im();
  const sim::Gptm &t = b.timer(0);
  s.timer_ctl = t.ctl();
  s.pr_a = t.pr(0);
  s.ilr_a = t.ilr(0);
  s.pr_b = t.pr(1);
  s.ilr_b = t.ilr(1);
  s.next_readout = t.next_timeout(0) == sim::kNever ? sim::kNever : t.next_timeout(0) - since;
  s.next_tick = t.next_timeout(1) == sim::kNever ? sim::kNever : t.next_timeout(1) - since;
  s.stopped = b.stop().stopped;
  return s;
}

std::string first_difference(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  if (a.size() != b.size()) return "sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return "first at byte " + std::to_string(i) + " of " + std::to_string(a.size());
  }
  return "";
}

// The panel is not reset with the chip: it shows what it showed until the power-up's panel
// initialisation has cleared it, so it is compared only from then on.
// Memory likewise only once the start-up has copied and zeroed it: the host core does that at
// the reset itself, the ARM image's start-up takes about 0.5 ms at the 6 MHz reset clock.
void expect_same(const Snapshot &clean, const Snapshot &got, bool panel, bool memory, const std::string &where) {
  if (memory) {
    EXPECT_EQ(first_difference(clean.data, got.data), "") << where << ": initialised variables";
    EXPECT_EQ(first_difference(clean.bss, got.bss), "") << where << ": zero-filled variables";
  }
  EXPECT_EQ(got.serial, clean.serial) << where;
  EXPECT_EQ(got.serial_at, clean.serial_at) << where << ": serial timing";
  if (panel) {
    EXPECT_TRUE(got.image == clean.image) << where << ": panel";
    EXPECT_EQ(got.panel_on, clean.panel_on) << where;
  }
  EXPECT_EQ(got.port_c, clean.port_c) << where;
  EXPECT_EQ(got.port_c_im, clean.port_c_im) << where;
  EXPECT_EQ(got.timer_ctl, clean.timer_ctl) << where;
  EXPECT_EQ(std::vector<std::uint32_t>({got.pr_a, got.ilr_a, got.pr_b, got.ilr_b}),
            std::vector<std::uint32_t>({clean.pr_a, clean.ilr_a, clean.pr_b, clean.ilr_b}))
      << where << ": timer loads";
  EXPECT_EQ(got.next_readout, clean.next_readout) << where;
  EXPECT_EQ(got.next_tick, clean.next_tick) << where;
  EXPECT_FALSE(got.stopped) << where;
}

// Times after power-on (or reset) at which the two are compared: inside the clock and
// console set-up, inside the panel's initialisation, after the splash is drawn, and once the
// first bar graph is up.
const std::vector<Time> kCompareAt = {300 * sim::kMicrosecond, 5 * sim::kMillisecond, 150 * sim::kMillisecond,
                                      10200 * sim::kMillisecond};
const Time kPanelInitialised = 100 * sim::kMillisecond;
const Time kStartUpDone = sim::kMillisecond;

sim::LineSensor::Raw test_frame() {
  sim::LineSensor::Raw raw;
  for (int p = 0; p < 128; ++p) raw[static_cast<std::size_t>(p)] = static_cast<std::uint16_t>((p * 53) % 1024);
  return raw;
}

const std::vector<Snapshot> &clean_power_up(sim::CoreKind core) {
  static std::map<sim::CoreKind, std::vector<Snapshot>> cache;
  auto found = cache.find(core);
  if (found != cache.end()) return found->second;
  const std::vector<Snapshot> snaps = [core] {
    std::vector<Snapshot> out;
    auto board = cores::make_board(core);
    sim::Board &b = *board;
    b.sensor().set_raw(test_frame());
    b.set_knob(300);
    b.power_on();
    for (Time t : kCompareAt) {
      b.run_until(t);
      out.push_back(take(b, 0, 0));
    }
    return out;
  }();
  return cache.emplace(core, snaps).first->second;
}

enum class Moment { kAnywhere, kMidDump, kMidI2c, kCritical };

struct ResetCase {
  Moment moment;
  std::uint32_t seed;
};

std::string name_of(const ResetCase &c) {
  const char *m[] = {"Anywhere", "MidDump", "MidI2c", "InsideCriticalSection"};
  return std::string(m[static_cast<int>(c.moment)]) + "Seed" + std::to_string(c.seed);
}
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const ResetCase &c, std::ostream *os) { *os << name_of(c); }

class ScenarioReset : public cores::CoreTestWith<ResetCase> {};

TEST_P(ScenarioReset, ComesBackAsAfterPowerUp) {
  const ResetCase c = param();
  const std::vector<Snapshot> &clean = clean_power_up(core());
  std::mt19937 rng(c.seed);
  auto uniform = [&rng](Time lo, Time hi) { return std::uniform_int_distribution<Time>(lo, hi)(rng); };

  sim::Board &b = board();
  b.sensor().set_raw(test_frame());
  b.set_knob(300);
  b.power_on();
  // A reset in the power-up's own panel traffic (odd seeds of the I2C case) comes before any
  // history; the others after some: two presses (another exposure, 100 ms readouts) and a dump.
  const bool in_power_up = c.moment == Moment::kMidI2c && c.seed % 2 == 1;
  if (!in_power_up) {
    b.run_until(uniform(20, 60) * sim::kMillisecond);
    b.set_button(true);
    b.run_for(5 * sim::kMillisecond);
    b.set_button(false);
    b.set_knob(1023);
    b.run_for(sim::kMillisecond);
    b.set_button(true);
    b.run_for(5 * sim::kMillisecond);
    b.set_button(false);
    b.uart(0).type("\r");
  }

  std::string moment;
  switch (c.moment) {
    case Moment::kAnywhere:
      b.run_until(uniform(b.now(), 12 * sim::kSecond));
      moment = "at " + sim::format_time(b.now());
      break;
    case Moment::kMidDump: {
      // Into the dump by a random number of bytes (the first one started above).
      std::size_t from = b.uart(0).sent().size();
      std::size_t into = uniform(1, 1300);
      while (b.uart(0).sent().size() < from + 80 + into && b.now() < sim::kSecond) b.run_for(50 * sim::kMicrosecond);
      ASSERT_LT(b.now(), sim::kSecond) << "no dump";
      moment = std::to_string(into) + " bytes into a dump";
      break;
    }
    case Moment::kMidI2c:
      // Where the panel is busy: the power-up's set-up and splash, or the end of the splash
      // and the first refreshes.
      b.run_until(in_power_up ? uniform(0, 20 * sim::kMillisecond) : uniform(9900, 11000) * sim::kMillisecond);
      // Into the panel's traffic (a tick's refresh, unless it is the power-up's own), then a
      // random distance into it, and on to the next transaction if that was a gap.
      if (!in_power_up) b.run_until(b.timer(0).next_timeout(1));
      for (int pass = 0; !b.panel().in_transaction(); ++pass) {
        Time give_up = b.now() + 25 * sim::kMillisecond;
        while (!b.panel().in_transaction() && b.now() < give_up) b.run_for(5 * sim::kMicrosecond);
        if (!b.panel().in_transaction()) b.run_until(b.timer(0).next_timeout(1));
        if (pass == 0 && b.panel().in_transaction()) b.run_for(uniform(0, 15000) * sim::kMicrosecond / 1000);
      }
      moment = "in a panel transaction at " + sim::format_time(b.now());
      break;
    case Moment::kCritical: {
      // The next dump's frame copy or a bar-graph refresh's: both mask interrupts briefly.
      b.run_until(uniform(10500, 11000) * sim::kMillisecond);
      bool dump = rng() % 2 == 0;
      // A random number of steps into it; if that overshoots its end, the next one.
      for (Time extra = uniform(0, 4000) * sim::kNanosecond; b.core().primask() == 0; extra /= 2) {
        if (dump) {
          b.uart(0).type("\r");
          b.run_for(80 * sim::kMicrosecond);  // the CR is on its way for one character time
        } else {
          b.run_until(b.timer(0).next_timeout(1));
        }
        Time limit = b.now() + 2 * sim::kMillisecond;
        while (b.core().primask() == 0 && b.now() < limit) b.run_for(100 * sim::kNanosecond);
        ASSERT_EQ(b.core().primask(), 1u) << "no critical section found";
        if (extra > 0) b.run_for(extra);
        if (dump && b.core().primask() == 0) b.run_for(300 * sim::kMillisecond);  // that dump is sent first
      }
      moment = std::string("inside the critical section of ") + (dump ? "a dump" : "a refresh") + " at " +
               sim::format_time(b.now());
      break;
    }
  }
  ASSERT_FALSE(b.stop().stopped) << b.stop().handler;
  ASSERT_TRUE(b.violations().empty()) << b.violations().summary();

  // The terminal has stopped typing; the knob back where the clean run has it; the reset.
  b.set_knob(300);
  const Time reset_at = b.now();
  const std::size_t sent_before = b.uart(0).sent().size();
  const bool cut_transaction = b.panel().in_transaction();
  b.reset();
  for (std::size_t k = 0; k < kCompareAt.size(); ++k) {
    b.run_until(reset_at + kCompareAt[k]);
    expect_same(clean[k], take(b, reset_at, sent_before), kCompareAt[k] > kPanelInitialised,
                core() == sim::CoreKind::kHost || kCompareAt[k] > kStartUpDone,
                "reset " + moment + ", compared " + sim::format_time(kCompareAt[k]) + " later");
    if (HasFailure()) break;
  }
  // The reset drops the master's transaction without a STOP; the panel sees it end at the
  // power-up's first START. Cut right after a control byte, that is a malformed transaction
  // on the panel's side, the one report a reset may cause. Nothing else may be reported.
  const auto &v = b.violations().all();
  const bool only_the_cut = cut_transaction && v.size() == 1 && v[0].source == "OLED panel" &&
                            v[0].what.find("after control byte") != std::string::npos &&
                            v[0].at < reset_at + kPanelInitialised;
  EXPECT_TRUE(v.empty() || only_the_cut) << b.violations().summary();
}

std::vector<ResetCase> cases() {
  std::vector<ResetCase> out;
  for (Moment m : {Moment::kAnywhere, Moment::kMidDump, Moment::kCritical}) {
    for (std::uint32_t seed : {1u, 2u, 3u}) out.push_back({m, seed});
  }
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) out.push_back({Moment::kMidI2c, seed});
  return out;
}

INSTANTIATE_FOR_BOTH_CORES_WITH(Moments, ScenarioReset, ::testing::ValuesIn(cases()), name_of);

}  // namespace
