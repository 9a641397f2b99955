/*
 * Prices an instruction from its decoded form, turns timing readings into names and back, and
 * holds the table of benchmark cases with their expected cycles. The price given here is the part
 * known at decode time; the inline functions of Model supply what depends on operands,
 * neighbouring instructions, a taken branch's target or an exception. The figures in the table are
 * written out by hand, not computed from Model, so a changed rule has to be changed in both
 * places. Apart from the reading each Model holds and the constant table there is no state, and
 * the functions can be called in any order.
 */
#include "sim/cpu/armv7m/cycle_model.h"

namespace sim::cycles {

using thumb::Insn;

// Inverse of parse_reading for the three readings. The strings are literals, so the pointer stays
// valid and must not be freed.
const char *reading_name(Reading r) {
  switch (r) {
    case Reading::kBest: return "best";
    case Reading::kWorst: return "worst";
    // Covers kTypical and also any value outside the enumeration, so a further reading would print
    // as "typical" until it has its own case here and in parse_reading.
    default: return "typical";
  }
}

// The match is exact and case-sensitive: "worst" gives kWorst, while "Worst", "worst " and an
// empty string give no value, which the caller has to handle.
std::optional<Reading> parse_reading(std::string_view s) {
  if (s == "best") return Reading::kBest;
  if (s == "typical") return Reading::kTypical;
  if (s == "worst") return Reading::kWorst;
  return std::nullopt;
}

// Only two cases look at the reading, the immediate-offset stores and IT. A stored price is
// therefore tied to the reading of the Model that produced it.
std::uint32_t Model::static_cycles(const thumb::Decoded &d) const {
  switch (d.insn) {
    case Insn::kMla: case Insn::kMls: return 2;
    // This 3, and the 4 of the accumulating forms below, must equal the low ends in long_multiply.
    // UMULL with Rm = 0x12345678 is priced 3 here, but its typical total is 5, since Rm exceeds
    // both 0xFF and 0xFFFF.
    case Insn::kUmull: case Insn::kSmull: return 3;
    case Insn::kUmlal: case Insn::kSmlal: return 4;
    // The divides share the 2 of the loads only because it is divide's low end. It stays 2 under
    // the worst reading too, where divide answers 12.
    case Insn::kUdiv: case Insn::kSdiv:
    case Insn::kLdrImm: case Insn::kLdrbImm: case Insn::kLdrhImm: case Insn::kLdrsbImm: case Insn::kLdrshImm:
    case Insn::kLdrReg: case Insn::kLdrbReg: case Insn::kLdrhReg: case Insn::kLdrsbReg: case Insn::kLdrshReg:
    case Insn::kStrReg: case Insn::kStrbReg: case Insn::kStrhReg:
    case Insn::kLdrex: case Insn::kLdrexb: case Insn::kLdrexh:
    case Insn::kStrex: case Insn::kStrexb: case Insn::kStrexh:
    // The 2 covers the table read alone; the refill comes on top, giving 2 + P.
    case Insn::kTbb: case Insn::kTbh:
    case Insn::kMrs: case Insn::kMsr:
      return 2;
    // Agrees with single_access for a store that is neither dependent, register-offset nor to a
    // device: 1 while the write buffer takes it, 2 at worst. Register-offset stores are in the
    // group above because they cost 2 under every reading.
    case Insn::kStrImm: case Insn::kStrbImm: case Insn::kStrhImm: return reading_ == Reading::kWorst ? 2 : 1;
    case Insn::kLdrd: case Insn::kStrd: return 3;
    case Insn::kLdm: case Insn::kLdmdb: case Insn::kStm: case Insn::kStmdb:
      // N is the number of bits set in the register list: {r2-r5} gives 1 + 4 = 5. A PC in a
      // load's list counts as one of the N, and its refill is extra, so POP {r4, pc} comes to 1 +
      // 2 + P.
      return 1 + static_cast<std::uint32_t>(__builtin_popcount(d.multi.registers));
    // Zero under the best reading, so callers cannot assume that every instruction costs at least
    // one cycle.
    case Insn::kIt: return it();
    // An instruction with no case above is silently priced at 1, so a new one that takes longer
    // needs its own case.
    default: return 1;  // data processing, MUL, bit fields, extends, B/BL/BX/CBZ before the refill, hints
  }
}

// The rows the docs print and examples/cyclebench times. Each `what` names the case the
// benchmark runs (cycles between its two reads of CYCCNT, less the 4 of the empty harness:
// NOP, NOP, LDR), so best/typical/worst are that case's figures under each reading.
const std::vector<Rule> &rules() {
  static const char *const kTable = "Cortex-M3 TRM, instruction timing table";
  static const char *const kLoadStore = "Cortex-M3 TRM, load/store timings";
  // For example, B to a 16-bit NOP is (1 + 1) + 1 = 3 typically and (1 + 3) + 1 = 5 at worst. A
  // 32-bit target at a halfword address raises the typical P to 2, giving 4.
  static const char *const kBranch = "Cortex-M3 TRM, instruction timing table: P = 1..3 by the target's width, "
                                     "alignment and whether its address is known early";
  // The rows include the harness instructions: entry is NOP 1 + STR 1 + 12 + LDR 2 - 4 = 12, and
  // 13 at worst, when the STR takes 2.
  static const char *const kException = "Cortex-M3 TRM, exception model timing (12 entry, 6 tail-chain)";
  // In the interrupted LDM row, transfer k ends with cycle k + 1, so an arrival at the end of
  // cycle 3 leaves two transfers done and r3, r9 and r12 to go. ArmCore::interrupt_multiple then
  // records r3, the lowest register left, as the place to continue.
  static const char *const kContinue = "ARMv7-M ARM, exceptions in LDM and STM (EPSR.ICI): interrupted between "
                                       "transfers, continued; restarted inside an IT block, with the base in a "
                                       "load's list, on a fault";
  // For the row's arrival at k = 8, Model::late_arrival(8) is 14 cycles from the start of
  // stacking, which is 6 after the arrival.
  static const char *const kLate = "Cortex-M3 TRM, late-arriving exception: it takes the vector fetch; "
                                   "assumption: its handler 6 cycles (a tail-chain's) after its arrival at the earliest";
  static const char *const kPopPreemption = "Cortex-M3 TRM, pop pre-emption: the unstacking abandoned, a tail-chain (6)";
  // The three numbers in a row are best, typical and worst, in that order. They have to match what
  // Model charges for the case: UDIV 100 / 7 has a quotient of up to 5 bits by divide's estimate,
  // so 2 + (5 + 3) / 4 = 4 typically.
  static const std::vector<Rule> table = {
      {"alu", "ADDS r2, r2, #1", "1", 1, 1, 1, kTable},
      {"mul", "MULS r2, r3, r2", "1", 1, 1, 1, kTable},
      {"mla", "MLA r2, r3, r4, r2", "2", 2, 2, 2, kTable},
      {"umull-small", "UMULL with Rm = 0x7F", "3..5, early termination on Rm", 3, 3, 5, kTable},
      {"umull-large", "UMULL with Rm = 0x12345678", "3..5, early termination on Rm", 3, 5, 5, kTable},
      {"umlal-large", "UMLAL with Rm = 0x12345678", "4..7, early termination on Rm", 4, 7, 7, kTable},
      {"udiv-short", "UDIV 100 / 7", "2..12, early termination: 2 + quotient bits / 4", 2, 4, 12, kTable},
      {"udiv-long", "UDIV 0xFFFFFFFF / 1", "2..12, early termination: 2 + quotient bits / 4", 2, 10, 12, kTable},
      {"ldr", "LDR r2, [r6] after a NOP", "2", 2, 2, 2, kTable},
      {"ldr-pipelined", "LDR r2, [r6]; LDR r3, [r6, #4]", "2 + 1: a load after a load pipelines (worst: it does not)",
       3, 3, 4, kLoadStore},
      {"ldr-literal", "LDR r2, [pc, #imm]", "2, +1 for fetch contention (worst)", 2, 2, 3, kLoadStore},
      {"ldr-dependent", "ADDS r3, r6, #0; LDR r2, [r3]", "1 + (2 + 1): the address from the previous instruction stalls",
       4, 4, 4, kLoadStore},
      {"str", "STR r2, [r6]", "1: the write buffer takes it (worst: full, 2)", 1, 1, 2, kLoadStore},
      {"str-register", "STR r2, [r6, r3]", "2", 2, 2, 2, kLoadStore},
      {"ldr-device", "LDR r2, [r5], a GPIO register", "2, +1 at worst", 2, 2, 3,
       "assumption: an APB wait state at worst, none otherwise"},
      {"ldm", "LDM r6, {r2-r5}", "1 + N", 5, 5, 5, kTable},
      {"stm", "STM r6, {r2-r5}", "1 + N", 5, 5, 5, kTable},
      {"push-pop", "PUSH {r2-r5}; POP {r2-r5}", "(1 + N) + (1 + N)", 10, 10, 10, kTable},
      {"ldrd", "LDRD r2, r3, [r6]", "1 + N", 3, 3, 3, kTable},
      {"b", "B to a 16-bit NOP at a word address (and the NOP)", "(1 + P) + 1, P forwarded: 1", 3, 3, 5, kBranch},
      {"b-wide-halfword", "B to a 32-bit ADD.W at a halfword address (and the ADD.W)",
       "(1 + P) + 1, P forwarded + 1 for the halfword-aligned 32-bit target", 3, 4, 5, kBranch},
      {"b-not-taken", "CMP r2, r2; BNE (not taken)", "1 + 1", 2, 2, 2, kTable},
      {"bx", "BX r3 to a 16-bit NOP at a word address (and the NOP)", "(1 + P) + 1, P from a register: 2", 3, 4, 5,
       kBranch},
      {"bl-bx", "BL to a BX LR (the call and the return)", "(1 + P) + (1 + P), forwarded then register", 4, 5, 8,
       kBranch},
      {"cbz", "CBZ r2 taken (r2 = 0), to a 16-bit NOP at a word address (and the NOP)", "(1 + P) + 1", 3, 3, 5,
       kBranch},
      {"tbb", "TBB [pc, r2] to a 16-bit NOP (and the NOP)", "(2 + P) + 1, P from a load: 2", 4, 5, 6, kBranch},
      {"pop-pc", "BL to PUSH {r4, lr}; POP {r4, pc}", "(1 + P) + (1 + N) + (1 + N + P), the last P from a load",
       9, 10, 13, kBranch},
      {"it", "CMP r2, r2; IT EQ; MOVEQ r2, #1", "1 + (0..1) + 1, typical: IT not folded", 2, 3, 3, kTable},
      {"mrs", "MRS r2, PRIMASK", "2", 2, 2, 2, "assumption: the core's figure, not the manual's"},
      {"exception-entry", "NOP, STR to STIR, to the handler's first instruction (its LDR of CYCCNT): NOP + STR + 12 + LDR - 4",
       "12", 12, 12, 13, kException},
      {"exception-return", "BX LR in the handler to the thread's NOP (BX + return + NOP + LDR - 4)",
       "1 + (9 + P) + 1, P from a load", 10, 11, 12, kException},
      {"tail-chain", "BX LR in one handler to the next one's first instruction (BX + 6 + LDR - 4)", "6", 5, 5, 5,
       kException},
      {"ldm-interrupted", "SysTick arriving at the end of LDM r6, {r1-r3, r9, r12}'s third cycle: arrival to its handler",
       "12: the LDM stops after its second transfer and goes on from the third after the return (EPSR.ICI)", 12, 12, 12,
       kContinue},
      {"late-arrival", "SysTick arriving 8 cycles into IRQ 0's stacking: arrival to its handler (IRQ 0 tail-chained after)",
       "max(12 - k, 6) for an arrival k cycles into the stacking: its own vector fetch, a tail-chain's 6", 6, 6, 6,
       kLate},
      {"pop-preemption", "SysTick arriving 3 cycles into IRQ 0's unstacking: arrival to its handler",
       "6: the pop abandoned, a tail-chain from there", 6, 6, 6, kPopPreemption},
      {"wfi-wake", "WFI until SysTick, to its handler's read (NOP + WFI + wake-up + 12 + LDR - 4; CYCCNT stops in sleep)",
       "12 + wake-up", 12, 12, 14, "assumption: the wake-up from WFI, 0 cycles (worst 2) before the entry"},
      {"ldr-pc", "LDR PC, [r3] to a 16-bit NOP at a word address (and the NOP)", "(2 + P) + 1, P from a load", 4, 5, 6,
       kBranch},
      {"tbh", "TBH [pc, r2, LSL #1] to a 16-bit NOP (and the NOP)", "(2 + P) + 1, P from a load", 4, 5, 6, kBranch},
      {"sdiv-negative", "SDIV -100 / 7", "2..12, early termination on the quotient's magnitude", 2, 4, 12, kTable},
      {"smull-negative", "SMULL with Rm = -2", "3..5, early termination on Rm's magnitude", 3, 3, 5, kTable},
      {"smull-large", "SMULL with Rm = 0x80000000", "3..5, early termination on Rm's magnitude", 3, 5, 5, kTable},
      {"strd", "STRD r2, r3, [r6]", "1 + N", 3, 3, 3, kTable},
      {"ldrex", "LDREX r2, [r6] after a NOP", "2", 2, 2, 2, kLoadStore},
      {"strex", "STREX r3, r2, [r6] (the monitor open)", "2: the status is the store's answer, no write buffer", 2, 2, 2,
       kLoadStore},
  };
  // The table is built on the first call and lives until the program ends, so callers may keep the
  // reference.
  return table;
}

}  // namespace sim::cycles
