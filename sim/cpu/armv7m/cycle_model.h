// The Cortex-M3's instruction timing, in one place: every cycle the core charges comes from a
// function here, and each rule is a row of rules() with its source, which the docs print
// (docs/figures.md, the cycle rules) and the microbenchmark image (examples/cyclebench) times
// with the DWT cycle counter.
//
// The rules are the Cortex-M3 Technical Reference Manual's instruction timing (its table of
// cycle counts and its notes on load/store pipelining, the write buffer, branches and the
// exception model). Where the manual gives a range (the pipeline refill P of 1 to 3 cycles, the
// long multiplies' and the divider's early termination, IT folding, a literal load's fetch
// contention), the model has three readings: best (every range at its low end), worst (every
// range at its high end) and typical (the manual's conditions decide: the target's kind and
// alignment, the operands). What the manual does not give (peripheral bus accesses, the wake-up
// from WFI) is an assumption, a row of its own with the reading each uses.
//
// Two callers: the core's execute functions (sim/cpu/armv7m/arm_execute.cpp, arm_system.cpp),
// and a decoder that prices an instruction once (static_cycles) and adds what depends on the
// run (the refill of a taken branch, pipelining, operands) as it executes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/cpu/armv7m/thumb_decode.h"

namespace sim::cycles {

enum class Reading : std::uint8_t { kBest, kTypical, kWorst };

const char *reading_name(Reading r);                       // "best", "typical", "worst"
std::optional<Reading> parse_reading(std::string_view s);  // the names above

// An assumption of the board rather than a rule of the core: the system-clock cycles the ADC's
// trigger-to-flag time adds to the conversion itself (one sample period, 2 us at 500 ksps, a
// figure derived from the rate, not measured). Best and typical: none. Worst: 2, the trigger
// taken into the converter's clock and the flag back to the bus's, one edge each way.
constexpr unsigned adc_trigger_cycles(Reading r) { return r == Reading::kWorst ? 2u : 0u; }

// Where a taken branch's target comes from, which decides whether the fetch unit has it early.
enum class Target : std::uint8_t {
  kForwarded,  // an immediate branch (B, BL, CBZ, TBB/TBH's computed target): forwarded from decode
  kRegister,   // BX, BLX, an ALU result written to the PC
  kLoaded,     // LDR PC, POP/LDM with the PC, an exception return's popped PC
};

// One rule as the docs print it and the microbenchmark checks it: the cycles under each
// reading for the case the benchmark times.
struct Rule {
  const char *id;        // the benchmark's name for it
  const char *what;      // the instructions and the case
  const char *cycles;    // the manual's formula
  std::uint32_t best, typical, worst;  // for the benchmark's case
  const char *source;    // where it comes from, or "assumption: ..."
};
const std::vector<Rule> &rules();

class Model {
 public:
  explicit Model(Reading r = Reading::kTypical) : reading_(r) {}
  Reading reading() const { return reading_; }

  // P: the pipeline refill after a taken branch to `target`, whose first halfword is `first`.
  // The manual: 1 to 3 cycles, by the target's width and alignment and whether the address is
  // known early. Typical: 1 forwarded, 2 from a register or a load, +1 when the target is a
  // 32-bit instruction at a halfword (not word) address; at most 3.
  std::uint32_t refill(Target kind, std::uint32_t target, std::uint32_t first) const {
    if (reading_ == Reading::kBest) return 1;
    if (reading_ == Reading::kWorst) return 3;
    std::uint32_t p = kind == Target::kForwarded ? 1 : 2;
    if ((target & 2u) != 0 && thumb::is_32bit(first)) ++p;
    return p;
  }

  // An instruction's cycles that depend neither on the run nor on its neighbours: what a
  // decoder prices once. Branches: the cycles without the refill (not taken: all of it);
  // loads and stores: the unpipelined access; LDM/STM: 1 + N; the long multiplies and the
  // divider: their typical cycles come from the operands (long_multiply, divide), this is
  // their low end.
  std::uint32_t static_cycles(const thumb::Decoded &d) const;

  // A single load or store (LDR/STR of any size, LDREX/STREX): `pipelined` when the
  // instruction before it was a single load (the manual: loads and stores pipeline after a
  // load; nothing pipelines after a store), `dependent` when its address register was written
  // by the instruction before it, `literal` for a PC-relative load, `device` for the
  // peripheral region (0x40000000..0x5FFFFFFF).
  std::uint32_t single_access(bool load, bool register_offset, bool literal, bool pipelined, bool dependent,
                              bool device) const {
    std::uint32_t c;
    if (dependent) {
      c = (load || register_offset ? 2 : 1) + 1;  // the address is not ready: no overlap, one stall
    } else if (pipelined || (!load && !register_offset)) {
      c = reading_ == Reading::kWorst ? 2 : 1;  // overlapped, or the write buffer takes the store
    } else {
      c = 2;
    }
    if (literal && reading_ == Reading::kWorst) ++c;  // contention with the instruction fetch
    if (device && reading_ == Reading::kWorst) ++c;   // assumption: one APB wait state at worst
    return c;
  }

  // UMULL/SMULL (3..5) and UMLAL/SMLAL (4..7): early termination on the magnitude of Rm.
  std::uint32_t long_multiply(bool accumulate, bool is_signed, std::uint32_t rm) const {
    const std::uint32_t lo = accumulate ? 4 : 3, hi = accumulate ? 7 : 5;
    if (reading_ == Reading::kBest) return lo;
    if (reading_ == Reading::kWorst) return hi;
    const std::uint32_t mag = is_signed && static_cast<std::int32_t>(rm) < 0 ? ~rm : rm;
    std::uint32_t c = lo + (mag > 0xFFu) + (mag > 0xFFFFu);
    if (accumulate) c += mag > 0xFFFFFFu;
    return c;
  }

  // UDIV/SDIV: 2..12, early termination by the quotient's significant bits (four per cycle).
  std::uint32_t divide(bool is_signed, std::uint32_t a, std::uint32_t b) const {
    if (reading_ == Reading::kBest) return 2;
    if (reading_ == Reading::kWorst) return 12;
    const std::uint32_t ua = is_signed && static_cast<std::int32_t>(a) < 0 ? 0u - a : a;
    const std::uint32_t ub = is_signed && static_cast<std::int32_t>(b) < 0 ? 0u - b : b;
    const int qbits = (ub == 0 || ua < ub) ? 0 : __builtin_clz(ub) - __builtin_clz(ua) + 1;
    const int c = 2 + (qbits + 3) / 4;
    return static_cast<std::uint32_t>(c < 12 ? c : 12);
  }

  // IT: 0..1 (folded onto the instruction before it); typical counts the cycle.
  std::uint32_t it() const { return reading_ == Reading::kBest ? 0 : 1; }

  // The exception model. Entry: 12 cycles from the first cycle of stacking to the handler's
  // first instruction; a late-arriving exception of higher priority takes the vector fetch
  // (late_arrival). Tail-chaining: 6. Return: the pop (8 words and the xPSR check, 9 cycles)
  // and the refill of the popped PC; an exception that arrives during the pop abandons it and
  // is tail-chained from there (pop pre-emption: the cycles of the pop so far, then 6). An
  // LDM/STM stops at the end of the cycle in which an interrupt arrives (1 + N cycles, its k-th
  // transfer at the end of cycle k + 1) and costs 1 + the rest when it goes on.
  static constexpr std::uint32_t kEntry = 12, kTailChain = 6, kPop = 9;
  // Late arrival at the end of the entry's cycle k: the handler of the late exception starts
  // when the stacking is done and its vector is fetched, which takes what a tail-chain takes.
  static constexpr std::uint32_t late_arrival(std::uint32_t k) { return k + kTailChain > kEntry ? k + kTailChain : kEntry; }
  std::uint32_t exception_return(std::uint32_t target, std::uint32_t first) const {
    return kPop + refill(Target::kLoaded, target, first);
  }
  // Assumption: cycles from the wake-up of WFI/WFE to the start of the exception entry.
  std::uint32_t wake_up() const { return reading_ == Reading::kWorst ? 2 : 0; }

 private:
  Reading reading_;
};

}  // namespace sim::cycles
