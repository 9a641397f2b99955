// linecam-figures: the measurements behind docs/figures.md, each printed as the Markdown body
// of one section (tools/dev/figures/figures.py pipes them through section.py).
//
//   linecam-figures cycle-rules          the cycle rules the Cortex-M3 core charges, with sources
//   linecam-figures arm-runs IMAGE       two runs of the camera image under each reading: the
//                                        longest masked window, the readout's and the display
//                                        tick's lengths, the busy share, the stack's high water
//   linecam-figures phase-sweep IMAGE N  N phases of the readout timer against the display tick
//                                        and the dumps, under each reading: the start-pulse
//                                        interval spread, the longest masked window, the latest
//                                        readout, the stack's high water
//
// Every run is deterministic: the same image and the same simulator give the same text.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/cycle_model.h"
#include "tools/lib/observe/arm_watch.h"
#include "tools/lib/observe/image_info.h"
#include "tools/stack-usage/stack_usage.h"

namespace {

using sim::Time;
using sim::cycles::Reading;

// The order of the table rows in both measurements; arm_runs also uses the index to place each
// thread's row.
constexpr Reading kReadings[] = {Reading::kBest, Reading::kTypical, Reading::kWorst};

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string thousands(std::uint64_t v) {
  const std::string digits = std::to_string(v);
  std::string s;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the number of digits left is a multiple of three: in
    // 1234567 that is at i = 1 and i = 4, giving 1,234,567. The test for i > 0 prevents a leading
    // comma in 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

// ---- cycle-rules ----

void cycle_rules() {
  std::cout << "The cycles the Cortex-M3 core charges (`sim/cpu/armv7m/cycle_model.*`, the one place they are\n"
               "computed), as `linecam-sim --core arm --timing best|typical|worst` reads them. Each row is\n"
               "the case that `examples/cyclebench` times with the DWT cycle counter: the cycles between\n"
               "its two reads of CYCCNT, less the 4 of the empty harness. Best puts every range of the\n"
               "manual at its low end, worst at its high end, typical lets the manual's conditions decide.\n\n";
  std::cout << "| case | instructions | cycles | best | typical | worst | source |\n|---|---|---|---|---|---|---|\n";
  for (const auto &r : sim::cycles::rules()) {
    std::cout << "| " << r.id << " | " << r.what << " | " << r.cycles << " | " << r.best << " | " << r.typical
              << " | " << r.worst << " | " << r.source << " |\n";
  }
  // Unlike the rows above, which come from the model, this table is fixed text, so a change to
  // these assumptions in the model has to be repeated here.
  std::cout << "\nAssumptions (no figure in the manual for this chip), with the reading each uses:\n\n"
               "| assumption | best | typical | worst |\n|---|---|---|---|\n"
               "| flash wait states at 50 MHz | 0 | 0 | 0 |\n"
               "| peripheral (APB) access, extra cycles | 0 | 0 | 1 |\n"
               "| WFI/WFE wake-up before the exception entry | 0 | 0 | 2 |\n"
               "| PendSV/SysTick/STIR pend seen by the next instruction boundary | yes | yes | yes |\n"
               "| ADC trigger (PSSI) to the sequencer's flag: one conversion (2 us at 500 ksps, derived from the rate) "
               "plus synchronisation cycles (sim/cpu/armv7m/cycle_model.h) | 2 us | 2 us | 2 us + 2 cycles |\n"
               "| MRS/MSR | 2 | 2 | 2 |\n";
}

// ---- the camera runs ----

struct RunSpec {
  const char *name;
  int knob;     // -1: the power-up's readouts; else one press at this reading
  bool dumps;   // a carriage return typed every 100 ms from 0.6 s
  // The simulated time at which the run ends, counted from power-up and not from the press.
  Time length;
};

// Turns the knob at once, runs to the absolute time `at`, then holds the button for 20 ms, so the
// board stands at `at` + 20 ms on return. The knob must not be negative; arm_runs leaves out the
// call for -1.
void press(sim::Board &b, int knob, Time at) {
  b.set_knob(static_cast<std::uint16_t>(knob));
  b.run_until(at);
  b.set_button(true);
  b.run_for(20 * sim::kMillisecond);
  b.set_button(false);
}

// Builds a separate board for each run, so that runs in parallel threads share no simulated state.
// The core is always the ARM one, which the callers' casts to ArmCore rely on.
std::unique_ptr<sim::Board> make_board(const std::string &image, Reading r) {
  sim::BoardConfig config;
  config.core = sim::CoreKind::kArm;
  config.image = image;
  config.timing = r;
  return std::make_unique<sim::Board>(config);
}

// Returns a pointer into hs, which must outlive it, or null when no handler of that name was
// recorded.
const observe::HandlerTiming *handler(const std::vector<observe::HandlerTiming> &hs, const std::string &name) {
  for (const auto &h : hs) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// Simulates each run under the three readings in parallel, one thread per reading, and prints the
// rows once the threads have ended.
void arm_runs(const std::string &image) {
  const RunSpec runs[] = {
      {"310 s from power-up (120 readouts/s, no press, no dump)", -1, false, 310 * sim::kSecond},
      {"20 s at 1 ms readouts (knob 0, a press at 0.5 s), a dump every 100 ms from 0.6 s", 0, true, 20 * sim::kSecond},
  };
  // Loaded once and shared as const, so the threads only read it.
  auto info = std::make_shared<const observe::ImageInfo>(observe::ImageInfo::load(image));
  std::cout << "The camera image (`build/target/linecam.elf`) on the Cortex-M3 core, under each reading of the\n"
               "cycle rules. Masked: the longest stretch with PRIMASK set, and the function that set it.\n"
               "Readout (`Timer0A_Handler`) and display tick (`Timer0B_Handler`): entry to return, median and\n"
               "longest, and the cycles the handler itself executed (the rest waits for conversions or the\n"
               "I2C bus, or is preempted). Busy: the share of simulated time executing, recognised waits\n"
               "(WFI, the skipped passes of polling loops) excluded. Stack: the deepest main-stack use.\n"
               "Start set-up: from the start input's rise (PC6) to the first rising clock edge (PC7), shortest\n"
               "and longest; clock high and low: the shortest phases of PC7 within a readout. Cycles at 50 MHz\n"
               "(20 ns).\n\n";
  for (const RunSpec &run : runs) {
    std::cout << "**" << run.name << "**\n\n";
    std::cout << "| reading | masked (cycles) | readout (cycles) | readout executes | display tick (cycles) | "
                 "busy | stack (bytes) | start set-up (cycles) | clock high | clock low |\n"
                 "|---|---|---|---|---|---|---|---|---|---|\n";
    // Each thread writes only the element of its own reading, so no lock is needed, and the
    // table's order does not depend on which thread ends first.
    std::string rows[3];
    std::vector<std::thread> pool;
    // ri is captured by value because the loop goes on changing it; the other captures refer to
    // variables that live until the join below.
    for (int ri = 0; ri < 3; ++ri) pool.emplace_back([&, ri] {
      const Reading r = kReadings[ri];
      std::ostringstream row;
      auto board = make_board(image, r);
      sim::Board &b = *board;
      auto &core = static_cast<sim::ArmCore &>(b.core());
      observe::WatchParts parts;
      parts.timing = true;
      observe::ArmWatch watch(core, b.scheduler(), b.nvic(), info, parts);
      // The readout's pins: the start input's set-up before the first rising clock edge, and
      // the clock's shortest high and low phases.
      Time start_rose = 0, clock_rose = 0, clock_fell = 0;
      bool first_edge = false;
      // The minima start at the largest Time, so that the first measurement replaces them.
      Time setup_lo = ~Time{0}, setup_hi = 0, high_lo = ~Time{0}, low_lo = ~Time{0};
      b.gpio('C').add_listener([&](int pin, bool high) {
        const Time now = b.now();
        // A rise of the start input opens a readout; the next clock rise then gives the set-up
        // time. With the start at 1000 ns and the clock at 1100 ns that is 100 ns, or 5 cycles at
        // 50 MHz.
        if (pin == 6 && high) {
          start_rose = now;
          first_edge = true;
        } else if (pin == 7 && high) {
          if (first_edge) {
            setup_lo = std::min(setup_lo, now - start_rose);
            setup_hi = std::max(setup_hi, now - start_rose);
            first_edge = false;
          } else if (clock_fell > start_rose) {
            low_lo = std::min(low_lo, now - clock_fell);
          }
          clock_rose = now;
        } else if (pin == 7) {
          high_lo = std::min(high_lo, now - clock_rose);
          clock_fell = now;
        }
      });
      b.power_on();
      // Returns at 520 ms, before the first dump falls due at 600 ms.
      if (run.knob >= 0) press(b, run.knob, 500 * sim::kMillisecond);
      Time next_dump = 600 * sim::kMillisecond;
      while (b.now() < run.length) {
        // Stops at the next dump or at the end, whichever is earlier; a run without dumps is done
        // in one step.
        Time to = std::min(run.length, run.dumps ? next_dump : run.length);
        b.run_until(to);
        if (run.dumps && b.now() >= next_dump) {
          b.uart(0).type("\r");
          next_dump += 100 * sim::kMillisecond;
        }
      }
      watch.finish();
      const sim::CoreStats s = core.stats();
      const auto hs = watch.handlers();
      const observe::HandlerTiming *ro = handler(hs, "Timer0A_Handler");
      const observe::HandlerTiming *dt = handler(hs, "Timer0B_Handler");
      row << "| " << sim::cycles::reading_name(r) << " | " << s.max_masked_cycles << " (" << watch.longest_masked_in()
          << ") | ";
      if (ro != nullptr) {
        row << thousands(ro->duration.median()) << " / " << thousands(ro->duration.max()) << " | "
            << thousands(ro->executed.median()) << " / " << thousands(ro->executed.max()) << " | ";
      } else {
        // Two empty cells, because the readout fills two columns; the display tick below fills
        // one.
        row << "- | - | ";
      }
      if (dt != nullptr) {
        row << thousands(dt->duration.median()) << " / " << thousands(dt->duration.max()) << " | ";
      } else {
        row << "- | ";
      }
      // The share is of the whole run from power-up, including the time before the press.
      const double busy = static_cast<double>(s.busy_time) / static_cast<double>(b.now());
      // The length of one clock cycle, used to turn times into cycles; the divisions below drop a
      // part cycle.
      const Time cycle = b.scheduler().cycle();
      row << fixed(100.0 * busy, 1) << " % | " << s.stack_high_water << " | " << setup_lo / cycle << " / "
          << setup_hi / cycle << " | " << high_lo / cycle << " | " << low_lo / cycle << " |\n";
      rows[ri] = row.str();
    });
    for (auto &t : pool) t.join();
    for (const auto &row : rows) std::cout << row;
    std::cout << "\n";
  }
}

// ---- the phase sweep ----

struct PhaseResult {
  Time spread = 0;          // largest minus smallest start-pulse interval
  Time lo = 0, hi = 0;      // those intervals
  // Both in processor cycles, unlike the Time values above.
  std::uint64_t masked = 0, latency = 0;
  std::uint32_t stack = 0;
  bool clean = true;        // no violation, no stop
};

// Phase k of n: the press (which restarts Timer 0A from its new period) at 500 ms plus k/n of
// the 1 ms readout period, so the readouts fall at n phases against the display tick (100 ms,
// running since power-up); the dumps every 100 ms from 600 ms plus k/n of 100 ms scaled by a
// coprime step, so that they fall at n phases against both. The run: 400 ms after the press,
// three or four dumps and four display ticks; intervals counted from 30 ms after the press.
PhaseResult run_phase(const std::string &image, Reading r, int k, int n) {
  // The board belongs to this call alone, so phase_sweep can run several phases at once.
  auto board = make_board(image, r);
  sim::Board &b = *board;
  auto &core = static_cast<sim::ArmCore &>(b.core());
  PhaseResult res;
  const Time period = sim::kMillisecond;
  // Multiplied before dividing, so the integer division loses almost nothing: k = 1 of n = 4 gives
  // 500.25 ms.
  const Time press_at = 500 * sim::kMillisecond + period * static_cast<Time>(k) / static_cast<Time>(n);
  // For n = 100, k = 1 gives 89 ms and k = 2 gives 78 ms, so the dumps do not move in step with
  // the press. 389 is prime, so the phases are all different unless n is a multiple of 389.
  const Time dump_phase = (100 * sim::kMillisecond) * static_cast<Time>((k * 389) % n) / static_cast<Time>(n);
  const Time steady = press_at + 30 * sim::kMillisecond;
  std::vector<Time> starts;
  b.gpio('C').add_listener([&](int pin, bool level) {
    if (pin == 6 && level && b.now() > steady) starts.push_back(b.now());
  });
  // Bit 0 of a function's address marks Thumb code and is not part of the program counter, so it
  // is cleared for the comparison in the hook.
  const std::uint32_t readout = core.address_of("Timer0A_Handler") & ~1u;
  core.set_instruction_hook([&](const sim::ArmCore &, std::uint32_t pc) {
    // The hook is called with the address of an instruction; only the handler's first one, in the
    // steady part of the run, is of interest.
    if (pc != readout || b.now() < steady) return;
    sim::Gptm &t = b.timer(0);
    // By the time the handler is entered the timer already counts towards its next time-out, so
    // one period back lies the time-out that caused this entry. With a 1 ms period, an entry at
    // 700.002 ms and the next time-out at 701 ms, the due time is 700 ms and the latency 2 us, or
    // 100 cycles at 50 MHz. This holds as long as the entry is less than one period late.
    Time due = t.next_timeout(0) - t.period_cycles(0) * b.scheduler().cycle();
    res.latency = std::max<std::uint64_t>(res.latency, (b.now() - due) / b.scheduler().cycle());
  });
  b.power_on();
  press(b, 0, press_at);
  const Time end = press_at + 400 * sim::kMillisecond;
  for (Time d = 600 * sim::kMillisecond + dump_phase; d < end; d += 100 * sim::kMillisecond) {
    b.run_until(d);
    b.uart(0).type("\r");
  }
  b.run_until(end);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    Time iv = starts[i] - starts[i - 1];
    // The first interval sets both limits; otherwise lo would stay at its default 0. Intervals of
    // 1000, 1003 and 998 us give a spread of 5 us. With fewer than two pulses the spread is 0, but
    // the phase does not count as clean.
    if (i == 1 || iv < res.lo) res.lo = iv;
    if (i == 1 || iv > res.hi) res.hi = iv;
  }
  res.spread = res.hi - res.lo;
  const sim::CoreStats s = core.stats();
  res.masked = s.max_masked_cycles;
  res.stack = s.stack_high_water;
  // From 30 to 400 ms after the press, a 1 ms period gives about 370 pulses, so more than 300
  // shows that the readouts kept running.
  res.clean = b.violations().count() == 0 && !b.stop().stopped && starts.size() > 300;
  return res;
}

// Runs the n phases under each reading, shared among the given number of threads, and prints a
// table of the largest figures and then one of the budgets. Needs n and jobs of at least 1; main
// checks this.
void phase_sweep(const std::string &image, int n, int jobs) {
  std::cout << "The start-pulse interval spread (largest minus smallest interval between consecutive start\n"
               "pulses on PC6) at the 1 ms exposure with a dump every 100 ms, over " << n
            << " phases of the readout timer\n"
               "against the display tick and the dumps (`linecam-figures phase-sweep`: phase k restarts\n"
               "Timer 0A by a press at 500 ms + k/" << n
            << " ms and types the dumps from 600 ms + (389 k mod " << n << ")/" << n
            << " of 100 ms;\n"
               "each run 400 ms after the press, intervals from 30 ms after it). Latency: the latest readout\n"
               "entry after its time-out, in cycles. All over the sweep: the largest figure of any phase.\n\n";
  std::cout << "| reading | spread, worst phase (us) | spread, median phase (us) | masked (cycles) | "
               "readout latency (cycles) | stack (bytes) | phases clean |\n|---|---|---|---|---|---|---|\n";
  std::string error;
  const auto bound = stack_usage::image_report(image, "arm-none-eabi-objdump", error);
  // Raised before the first simulation, so a sweep is not run without the bound it is to be judged
  // against.
  if (!bound) throw std::runtime_error("no static stack bound: " + error);
  // Filled in the same loop that prints the first table, and held back so that the second table
  // follows it whole.
  std::ostringstream budgets;
  budgets << "\nThe budgets over the sweep: the longest masked window at most 300 cycles, the spread at most\n"
             "8 us, the stack's high water within the static bound (" << bound->total
          << " bytes, `linecam-stack-usage`), and that bound at most 700 bytes.\n\n"
             "| reading | masked <= 300 | spread <= 8 us | high water <= static bound | static bound <= 700 |\n"
             "|---|---|---|---|---|\n";
  // Only chooses the words of the table; a budget that is not held does not change the exit
  // status.
  auto verdict = [](bool ok) { return ok ? "held" : "**not held**"; };
  for (Reading r : kReadings) {
    std::vector<PhaseResult> results(static_cast<std::size_t>(n));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int j = 0; j < jobs; ++j) {
      pool.emplace_back([&] {
        // The atomic counter hands each phase to one thread, and a thread ends when it draws n or
        // more. The results are stored by phase in a vector of fixed size, so no lock is needed
        // and the order of the threads leaves no trace in the output.
        for (int k = next++; k < n; k = next++) results[static_cast<std::size_t>(k)] = run_phase(image, r, k, n);
      });
    }
    for (auto &t : pool) t.join();
    PhaseResult worst;
    std::vector<Time> spreads;
    int clean = 0, worst_k = 0;
    for (int k = 0; k < n; ++k) {
      const PhaseResult &p = results[static_cast<std::size_t>(k)];
      spreads.push_back(p.spread);
      // Strictly greater, so among equal spreads the lowest phase is named.
      if (p.spread > worst.spread) {
        worst.spread = p.spread;
        worst_k = k;
      }
      // Each maximum is taken on its own, so the figures in one row may come from different
      // phases.
      worst.masked = std::max(worst.masked, p.masked);
      worst.latency = std::max(worst.latency, p.latency);
      worst.stack = std::max(worst.stack, p.stack);
      clean += p.clean ? 1 : 0;
    }
    // Places the median at n / 2; for an even n that is the upper of the two middle values, the
    // third smallest of four. It reorders the spreads, so they no longer match their phases
    // afterwards.
    std::nth_element(spreads.begin(), spreads.begin() + n / 2, spreads.end());
    const double us = static_cast<double>(sim::kMicrosecond);
    std::cout << "| " << sim::cycles::reading_name(r) << " | " << fixed(static_cast<double>(worst.spread) / us, 2)
              << " (phase " << worst_k << ") | " << fixed(static_cast<double>(spreads[static_cast<std::size_t>(n / 2)]) / us, 2)
              << " | " << worst.masked << " | " << worst.latency << " | " << worst.stack << " | " << clean << " of " << n
              << " |\n";
    // The verdict uses the exact spread and not the rounded one: 8.004 us is printed as 8.00 but
    // is not held.
    budgets << "| " << sim::cycles::reading_name(r) << " | " << worst.masked << ": " << verdict(worst.masked <= 300) << " | "
            << fixed(static_cast<double>(worst.spread) / us, 2) << " us: " << verdict(worst.spread <= 8 * sim::kMicrosecond)
            << " | " << worst.stack << " of " << bound->total << ": " << verdict(worst.stack <= bound->total) << " | "
            << bound->total << ": " << verdict(bound->total <= 700) << " |\n";
  }
  std::cout << budgets.str();
}

// Returns the exit status, so that main can print the usage and leave in one statement.
int usage() {
  std::cerr << "usage: linecam-figures cycle-rules\n"
               "       linecam-figures arm-runs IMAGE\n"
               "       linecam-figures phase-sweep IMAGE PHASES [JOBS]\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && args[0] == "cycle-rules") {
      cycle_rules();
    } else if (args.size() == 2 && args[0] == "arm-runs") {
      arm_runs(args[1]);
    } else if ((args.size() == 3 || args.size() == 4) && args[0] == "phase-sweep") {
      const int n = std::stoi(args[2]);
      const int jobs = args.size() == 4 ? std::stoi(args[3]) : 4;
      // With no worker thread the results would keep their defaults, and one phase alone would be
      // no sweep.
      if (n < 2 || jobs < 1) return usage();
      phase_sweep(args[1], n, jobs);
    } else {
      return usage();
    }
  } catch (const std::exception &e) {
    std::cerr << "linecam-figures: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
