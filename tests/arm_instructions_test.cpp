// The Cortex-M3 core instruction by instruction: snippets assembled by arm-none-eabi-as
// (tests/arm/instructions.s) run with registers and flags in, and their registers, flags and
// memory checked out; the faults the architecture requires (alignment, the traps of CCR,
// the encodings a Cortex-M3 does not implement) at the faulting instruction with the fault
// status bits. And the decoder's tables on their own: no line hidden by an earlier one, and
// the encodings that the hand-written decoder got wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cores_fixture.h"
#include "sim/cpu/armv7m/thumb_decode.h"

namespace {

#ifdef LINECAM_ARM_INSTRUCTION_IMAGE
constexpr const char *kImage = LINECAM_ARM_INSTRUCTION_IMAGE;
#else
constexpr const char *kImage = nullptr;
#endif

constexpr std::uint32_t kIn = 0x20000000, kOut = 0x20000040, kFault = 0x20000080, kScratch = 0x20000100;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28, kQ = 1u << 27;
constexpr std::uint32_t kFlags = kN | kZ | kC | kV | kQ;

using Regs = std::map<int, std::uint32_t>;
using Memory = std::map<std::uint32_t, std::uint32_t>;  // SRAM words

struct SnippetRun {
  std::unique_ptr<sim::Board> board;
  sim::ArmCore *core = nullptr;
};

// The snippet run from the runner with `in` in r0..r12 (the rest 0x1000 + n) and `apsr`.
SnippetRun run_snippet(const std::string &snippet, const Regs &in, std::uint32_t apsr, const Memory &memory) {
  SnippetRun r;
  r.board = std::make_unique<sim::Board>(sim::BoardConfig{sim::CoreKind::kArm, kImage, nullptr});
  r.core = &static_cast<sim::ArmCore &>(r.board->core());
  for (int i = 0; i < 13; ++i) {
    auto it = in.find(i);
    r.core->poke(kIn + 4u * static_cast<std::uint32_t>(i), it != in.end() ? it->second : 0x1000u + static_cast<std::uint32_t>(i), 4);
  }
  r.core->poke(kIn + 52, apsr, 4);
  r.core->poke(kIn + 56, r.core->address_of(snippet), 4);
  for (std::uint32_t a = kScratch; a < kScratch + 64; a += 4) r.core->poke(a, 0, 4);
  for (const auto &[addr, value] : memory) r.core->poke(addr, value, 4);
  r.core->poke(kFault, 0, 4);
  r.board->power_on();
  r.board->run_for(100 * sim::kMicrosecond);
  return r;
}

struct Case {
  const char *name;
  const char *snippet;
  Regs in;
  std::uint32_t apsr_in;
  Memory memory_in;
  Regs out;  // the registers that change; every other one of r0..r12 must keep its value
  std::uint32_t apsr_out;  // N Z C V Q
  Memory memory_out;
};
// Test names and failure messages show the case in words, never as the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " (" << c.snippet << ")"; }

class ArmInstruction : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (kImage == nullptr) GTEST_SKIP() << "no ARM binutils: the instruction test image was not built";
  }
};

TEST_P(ArmInstruction, RegistersFlagsAndMemory) {
  const Case &c = GetParam();
  SnippetRun r = run_snippet(std::string("t_") + c.snippet, c.in, c.apsr_in, c.memory_in);
  ASSERT_FALSE(r.board->stop().stopped) << r.board->stop().reason;
  ASSERT_EQ(r.core->pc(), r.core->address_of("done") & ~1u) << "the snippet did not return";
  for (int i = 0; i < 13; ++i) {
    std::uint32_t expected = 0x1000u + static_cast<std::uint32_t>(i);
    if (auto it = c.in.find(i); it != c.in.end()) expected = it->second;
    if (auto it = c.out.find(i); it != c.out.end()) expected = it->second;
    EXPECT_EQ(r.core->reg(i), expected) << "r" << i << std::hex << ": 0x" << r.core->reg(i) << " instead of 0x" << expected;
  }
  EXPECT_EQ(r.core->peek(kOut, 4) & kFlags, c.apsr_out) << std::hex << "APSR 0x" << r.core->peek(kOut, 4);
  for (const auto &[addr, value] : c.memory_out) {
    EXPECT_EQ(r.core->peek(addr, 4), value) << std::hex << "word at 0x" << addr;
  }
  EXPECT_TRUE(r.board->violations().empty()) << r.board->violations().summary();
}

const std::uint32_t S = kScratch;

INSTANTIATE_TEST_SUITE_P(
    Snippets, ArmInstruction,
    ::testing::Values(
        // SSAT/USAT saturate and set Q, which stays set (sticky) until an MSR clears it
        Case{"SsatAbove", "ssat8", {{1, 300}}, 0, {}, {{0, 127}}, kQ, {}},
        Case{"SsatBelow", "ssat8", {{1, 0xFFFFFED4u}}, 0, {}, {{0, 0xFFFFFF80u}}, kQ, {}},
        Case{"SsatInRange", "ssat8", {{1, 0xFFFFFF9Cu}}, 0, {}, {{0, 0xFFFFFF9Cu}}, 0, {}},
        Case{"SsatKeepsQ", "ssat8", {{1, 5}}, kQ | kC, {}, {{0, 5}}, kQ | kC, {}},
        Case{"SsatShiftedLeft", "ssat16_lsl", {{1, 0x1000}}, 0, {}, {{0, 0x7FFF}}, kQ, {}},
        Case{"SsatShiftedInRange", "ssat16_lsl", {{1, 0x100}}, 0, {}, {{0, 0x1000}}, 0, {}},
        Case{"SsatOneBitAsr", "ssat1_asr", {{1, 0x80000000u}}, 0, {}, {{0, 0xFFFFFFFFu}}, 0, {}},
        Case{"UsatAbove", "usat8", {{1, 300}}, 0, {}, {{0, 255}}, kQ, {}},
        Case{"UsatNegative", "usat8", {{1, 0xFFFFFFFBu}}, 0, {}, {{0, 0}}, kQ, {}},
        Case{"UsatInRange", "usat8", {{1, 17}}, 0, {}, {{0, 17}}, 0, {}},
        Case{"Usat31Max", "usat31", {{1, 0x7FFFFFFFu}}, 0, {}, {{0, 0x7FFFFFFFu}}, 0, {}},
        Case{"Usat31Negative", "usat31", {{1, 0x80000000u}}, 0, {}, {{0, 0}}, kQ, {}},
        Case{"UsatZeroBits", "usat0", {{1, 1}}, 0, {}, {{0, 0}}, kQ, {}},
        Case{"MsrMrsQ", "msr_mrs_q", {{1, 0xF8000000u}}, 0, {}, {{0, 0xF8000000u}}, kFlags, {}},
        Case{"MsrClearsQ", "msr_mrs_q", {{1, 0x20000000u}}, kQ, {}, {{0, 0x20000000u}}, kC, {}},
        // bit operations
        Case{"RbitOne", "rbit", {{1, 1}}, 0, {}, {{0, 0x80000000u}}, 0, {}},
        Case{"RbitPattern", "rbit", {{1, 0x12345678u}}, 0, {}, {{0, 0x1E6A2C48u}}, 0, {}},
        Case{"ClzZero", "clz", {{1, 0}}, 0, {}, {{0, 32}}, 0, {}},
        Case{"ClzBit16", "clz", {{1, 0x00010000u}}, 0, {}, {{0, 15}}, 0, {}},
        Case{"Reversals", "rev_family", {{3, 0x12345680u}}, 0, {}, {{0, 0x80563412u}, {1, 0x34128056u}, {2, 0xFFFF8056u}}, 0, {}},
        Case{"Bitfields", "bitfields", {{4, 0xABCDEF12u}, {5, 0xFFFFFFFFu}}, 0, {},
             {{0, 0xF1}, {1, 0xFFFFFFF1u}, {2, 0xFFFF12FFu}, {3, 0x80000000u}}, 0, {}},
        Case{"ExtendsRotated", "extends", {{4, 0x8081F2F3u}}, 0, {},
             {{0, 0xFFFFFFF3u}, {1, 0x81F2}, {2, 0xFFFF8081u}, {3, 0x80}}, 0, {}},
        // flags of data processing
        Case{"AddsOverflow", "adds_overflow", {{1, 0x7FFFFFFFu}, {2, 1}}, 0, {}, {{0, 0x80000000u}}, kN | kV, {}},
        Case{"AddsCarryZero", "adds_overflow", {{1, 0xFFFFFFFFu}, {2, 1}}, 0, {}, {{0, 0}}, kZ | kC, {}},
        Case{"SubsBorrow", "subs_borrow", {{1, 1}, {2, 2}}, 0, {}, {{0, 0xFFFFFFFFu}}, kN, {}},
        Case{"SubsEqual", "subs_borrow", {{1, 5}, {2, 5}}, 0, {}, {{0, 0}}, kZ | kC, {}},
        Case{"AdcThenSbc", "adc_sbc", {{1, 1}, {2, 2}, {4, 10}, {5, 3}}, kC, {}, {{0, 4}, {3, 6}}, 0, {}},
        Case{"Rrx", "rrx", {{1, 3}}, kC, {}, {{0, 0x80000001u}}, kN | kC, {}},
        Case{"RorImmediateCarry", "ror_imm_carry", {{1, 0xF}}, 0, {}, {{0, 0xF0000000u}}, kN | kC, {}},
        Case{"ShiftByRegister32", "shift_by_register", {{1, 0x80000001u}, {2, 32}, {4, 0x104}}, 0, {},
             {{0, 0}, {3, 0xF8000000u}}, kZ | kC, {}},
        Case{"ShiftByRegister33", "shift_by_register", {{1, 0x80000001u}, {2, 33}, {4, 0x104}}, kC, {},
             {{0, 0}, {3, 0xF8000000u}}, kZ, {}},
        Case{"RotatedConstantCarry", "modified_imm_carry", {{1, 0x12345678u}}, kV, {}, {{0, 0x12000000u}}, kC | kV, {}},
        Case{"ItBlockLessThan", "it_block", {{1, 1}, {2, 2}, {3, 10}}, 0, {}, {{0, 1}}, kN, {}},
        Case{"ItBlockEqual", "it_block", {{1, 2}, {2, 2}, {3, 10}}, 0, {}, {{0, 2}, {3, 12}}, kZ | kC, {}},
        // multiply and divide
        Case{"MlaMls", "mla_mls", {{1, 3}, {2, 4}, {3, 100}}, 0, {}, {{0, 112}, {4, 88}}, 0, {}},
        Case{"LongMultiply", "long_multiply", {{4, 0xFFFFFFFFu}, {5, 2}}, 0, {},
             {{0, 0xFFFFFFFEu}, {1, 1}, {2, 0xFFFFFFFEu}, {3, 0xFFFFFFFFu}}, 0, {}},
        Case{"LongAccumulate", "long_accumulate", {{0, 1}, {1, 0}, {2, 1}, {3, 0}, {4, 0xFFFFFFFFu}, {5, 2}}, 0, {},
             {{0, 0xFFFFFFFFu}, {1, 1}, {2, 0xFFFFFFFFu}, {3, 0xFFFFFFFFu}}, 0, {}},
        Case{"Divide", "divide", {{4, 0xFFFFFF9Cu}, {5, 7}, {6, 0x80000000u}, {7, 0xFFFFFFFFu}, {8, 0}}, 0, {},
             {{0, 0x24924916u}, {1, 0xFFFFFFF2u}, {2, 0x80000000u}, {3, 0}}, 0, {}},
        // loads and stores
        Case{"AddressingModes", "ldr_str_modes", {{1, 0xDEADBEEFu}, {2, S}, {3, 0x89AB}}, 0, {},
             {{0, 0xDEADBEEFu}, {4, 0xFFFF89ABu}, {5, 0xFFFFFFABu}}, 0,
             {{S + 4, 0xDEADBEEFu}, {S + 8, 0x89AB0000u}, {S + 12, 0xAB}}},
        Case{"UnalignedWordLoad", "unaligned_word", {{2, S}}, 0, {{S, 0x44332211u}, {S + 4, 0x88776655u}},
             {{0, 0x55443322u}}, 0, {}},
        Case{"LdrdStrd", "ldrd_strd", {{0, 1}, {1, 2}, {2, S}}, 0, {}, {{3, 1}, {4, 2}}, 0, {{S + 8, 1}, {S + 12, 2}}},
        Case{"LdmStm", "ldm_stm", {{0, 5}, {1, 6}, {2, S}}, 0, {}, {{2, S + 8}, {3, 5}, {4, 6}}, 0, {{S, 5}, {S + 4, 6}}},
        // exclusives and the local monitor
        Case{"LdrexStrex", "ldrex_strex", {{2, S}}, 0, {{S, 41}}, {{0, 42}, {3, 0}, {4, 42}}, 0, {}},
        Case{"StrexWithoutLdrex", "strex_without_ldrex", {{0, 7}, {2, S}}, 0, {{S, 41}}, {{3, 1}, {4, 41}}, 0, {}},
        Case{"ClrexClearsMonitor", "clrex", {{1, 9}, {2, S}}, 0, {{S, 41}}, {{0, 41}, {3, 1}, {4, 41}}, 0, {}},
        Case{"StrexOtherAddress", "strex_other_address", {{1, 9}, {2, S}}, 0, {{S, 41}, {S + 4, 5}},
             {{0, 41}, {3, 1}, {4, 5}}, 0, {}},
        Case{"ExclusiveBytesAndHalves", "exclusive_bytes_halves", {{1, 0xAAAABBCCu}, {2, S}}, 0, {{S, 0x44332211u}},
             {{0, 0x11}, {3, 0}, {4, 0x4433}, {5, 0}, {6, 0xBBCC22CCu}, {7, S + 2}}, 0, {}},
        Case{"ExceptionClearsMonitor", "exception_clears_monitor", {{1, 9}, {2, S}}, 0, {{S, 41}},
             {{0, 41}, {3, 1}, {4, 41}, {5, 0xE000E200u}, {6, 1}}, 0, {}}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- faults ----

constexpr std::uint32_t kUndefinstr = 1u << 16, kNocp = 1u << 19, kUnaligned = 1u << 24, kDivByZero = 1u << 25;
constexpr std::uint32_t kForced = 1u << 30;

struct FaultCase {
  const char *name;  // t_NAME runs, f_NAME faults
  Regs in;
  int exception;       // 3: HardFault (escalated), 6: UsageFault
  std::uint32_t cfsr;  // the UsageFault status bit it sets
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class ArmInstructionFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    if (kImage == nullptr) GTEST_SKIP() << "no ARM binutils: the instruction test image was not built";
  }
};

// The fault is taken at the faulting instruction (the stacked return address), with its
// UsageFault status bit in CFSR; disabled (SHCSR), the UsageFault escalates to a HardFault
// (HFSR.FORCED). CCR's traps make an unaligned halfword load and a division by zero fault.
TEST_P(ArmInstructionFault, FaultsAtTheInstruction) {
  const FaultCase &c = GetParam();
  SnippetRun r = run_snippet(std::string("t_") + c.name, c.in, 0, {});
  ASSERT_TRUE(r.board->stop().stopped) << "no fault";
  EXPECT_EQ(r.board->stop().handler, "fault");
  EXPECT_EQ(r.core->peek(kFault, 4), static_cast<std::uint32_t>(c.exception)) << "exception number";
  EXPECT_EQ(r.core->peek(kFault + 4, 4), r.core->address_of(std::string("f_") + c.name) & ~1u) << "stacked return address";
  EXPECT_EQ(r.core->peek(kFault + 8, 4), c.cfsr) << std::hex << "CFSR 0x" << r.core->peek(kFault + 8, 4);
  EXPECT_EQ(r.core->peek(kFault + 12, 4), c.exception == 3 ? kForced : 0u) << "HFSR";
}

const Regs kMisaligned = {{2, S + 2}};

INSTANTIATE_TEST_SUITE_P(
    Faults, ArmInstructionFault,
    ::testing::Values(FaultCase{"ldrd_unaligned", kMisaligned, 3, kUnaligned},
                      FaultCase{"strd_unaligned", kMisaligned, 3, kUnaligned},
                      FaultCase{"ldm_unaligned", kMisaligned, 3, kUnaligned},
                      FaultCase{"stm_unaligned", kMisaligned, 3, kUnaligned},
                      FaultCase{"ldrex_unaligned", kMisaligned, 3, kUnaligned},
                      FaultCase{"unalign_trp", {{2, S}}, 3, kUnaligned},
                      FaultCase{"div_0_trp", {{1, 5}, {3, 0}}, 3, kDivByZero},
                      FaultCase{"usagefault_enabled", {}, 6, kUndefinstr},
                      FaultCase{"smlalbb", {}, 3, kUndefinstr}, FaultCase{"umaal", {}, 3, kUndefinstr},
                      FaultCase{"sxtab", {}, 3, kUndefinstr}, FaultCase{"uxtah", {}, 3, kUndefinstr},
                      FaultCase{"pkhbt", {}, 3, kUndefinstr}, FaultCase{"qadd", {}, 3, kUndefinstr},
                      FaultCase{"sel", {}, 3, kUndefinstr}, FaultCase{"ssat16", {}, 3, kUndefinstr},
                      FaultCase{"smulbb", {}, 3, kUndefinstr}, FaultCase{"udf_w", {}, 3, kUndefinstr},
                      FaultCase{"blx_imm", {}, 3, kUndefinstr}, FaultCase{"udf16", {}, 3, kUndefinstr},
                      FaultCase{"vadd", {}, 3, kNocp}, FaultCase{"mrc", {}, 3, kNocp}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- the tables ----

TEST(ThumbDecoder, NoLineHiddenByAnEarlierOne) {
  const sim::thumb::TableCheck c = sim::thumb::check_tables();
  EXPECT_EQ(c.shadowed, nullptr) << c.shadowed;
  EXPECT_GT(c.encodings16, 60);
  EXPECT_GT(c.encodings32, 120);
}

struct DecodeCase {
  std::uint32_t h1, h2;
  const char *encoding;  // the manual's name
  std::uint32_t imm32;   // for branches: the offset
};
void PrintTo(const DecodeCase &c, std::ostream *os) {
  char hw[24];
  std::snprintf(hw, sizeof hw, "%04X %04X", static_cast<unsigned>(c.h1), static_cast<unsigned>(c.h2));
  *os << hw << ": " << c.encoding;
}

class ThumbDecode : public ::testing::TestWithParam<DecodeCase> {};

// The branches by their J1/J2 bits (the hand-written decoder took B.W with J1 = 0 as
// undefined, and BL with J1 = 0 as BL), and neighbours in the encoding space that differ in
// one bit.
TEST_P(ThumbDecode, DecodesAsTheManualSays) {
  const DecodeCase &c = GetParam();
  EXPECT_STREQ(sim::thumb::encoding_name(c.h1, c.h2), c.encoding);
  const sim::thumb::Decoded d = sim::thumb::decode(c.h1, c.h2);
  if (d.insn == sim::thumb::Insn::kB || d.insn == sim::thumb::Insn::kBl) {
    EXPECT_EQ(d.br.imm32, c.imm32) << std::hex << d.br.imm32;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ThumbDecode,
    ::testing::Values(
        // B.W T4, S = 0, J1 = 0, J2 = 1: I1 = 1, offset 0x800000 (8 MB forward)
        DecodeCase{0xF000, 0x9800, "B T4", 0x00800000u},
        // BL T1 with the same bits
        DecodeCase{0xF000, 0xD800, "BL T1", 0x00800000u},
        // B.W T4 and BL, small negative offsets (S = 1, J1 = J2 = 1): -4
        DecodeCase{0xF7FF, 0xBFFE, "B T4", 0xFFFFFFFCu}, DecodeCase{0xF7FF, 0xFFFE, "BL T1", 0xFFFFFFFCu},
        // B<c>.W T3 with J1 = 1 (imm32 bit 18)
        DecodeCase{0xF000, 0xA000, "B T3", 0x00040000u},
        // BLX (immediate) does not exist on the M profile
        DecodeCase{0xF000, 0xE800, "UNDEFINED", 0},
        // MSR, MRS, and their unallocated neighbour (op1 = 0111101: SUBS PC, LR on the A profile)
        DecodeCase{0xF381, 0x8800, "MSR T1", 0}, DecodeCase{0xF3EF, 0x8000, "MRS T1", 0},
        DecodeCase{0xF3DE, 0x8F00, "unallocated branch and miscellaneous control", 0},
        // SSAT and SSAT16 differ in sh and imm3:imm2
        DecodeCase{0xF321, 0x0007, "SSAT16 (DSP extension)", 0}, DecodeCase{0xF321, 0x0047, "SSAT T1", 0},
        // SXTB and SXTAB differ in Rn
        DecodeCase{0xFA4F, 0xF081, "SXTB T2", 0}, DecodeCase{0xFA41, 0xF082, "UNDEFINED", 0},
        // MUL and SMULBB differ in op1
        DecodeCase{0xFB01, 0xF002, "MUL T2", 0}, DecodeCase{0xFB11, 0xF002, "UNDEFINED", 0},
        // 16-bit: REV16 and the unallocated 1011 1010 10xx
        DecodeCase{0xBA48, 0, "REV16 T1", 0}, DecodeCase{0xBA88, 0, "UNDEFINED", 0},
        // the coprocessor space
        DecodeCase{0xEE30, 0x0A01, "coprocessor instructions", 0}),
    [](const auto &p) { return "x" + std::to_string(p.index); });

}  // namespace
