// The Thumb instruction set of ARMv7-M as a Cortex-M3 implements it, decoded from tables.
//
// thumb_decode.cpp holds the 16- and 32-bit encodings as the architecture manual's encoding
// diagrams draw them (fixed bits, don't-care bits, named fields), one line per encoding and in
// the manual's order, each with the instruction it decodes to and the function that extracts
// its fields. An encoding that no line matches is UNDEFINED, and so is every encoding of the
// DSP extension (ARMv7E-M), which the Cortex-M3 lacks; the coprocessor space is a
// coprocessor instruction without a coprocessor (NOCP).
//
// The decoded instruction (`Decoded`) names its fields per format as the manual's pseudocode
// does (d, n, m, t, t2, a, dLo, dHi, imm32, shift_t, shift_n, setflags, index, add, wback,
// registers, ...): a union of one struct per format, the instruction saying which one holds.
#pragma once

#include <cstdint>

namespace sim::thumb {

// Data-processing operations, for the instructions with a second operand in one of three
// forms: (immediate), (register) shifted by an immediate, and (register-shifted register).
#define LINECAM_THUMB_DP_OPS(X) \
  X(And) X(Eor) X(Orr) X(Orn) X(Bic) X(Mov) X(Mvn) X(Tst) X(Teq) X(Add) X(Adc) X(Sub) X(Sbc) X(Rsb) X(Cmp) X(Cmn)

enum class DpOp : std::uint8_t {
#define LINECAM_X(name) k##name,
  LINECAM_THUMB_DP_OPS(LINECAM_X)
#undef LINECAM_X
};

// Every instruction the decoder produces: one execute function each (arm_execute.cpp).
#define LINECAM_THUMB_INSNS(X)                                                                      \
  X(Undefined)     /* UNDEFINED: UsageFault UNDEFINSTR */                                           \
  X(NoCoprocessor) /* the coprocessor space: UsageFault NOCP */                                     \
  LINECAM_THUMB_DP_OPS(LINECAM_THUMB_DP_FORMS)                                                     \
  X(Mul) X(Mla) X(Mls) X(Umull) X(Smull) X(Umlal) X(Smlal) X(Udiv) X(Sdiv)                          \
  X(Adr) X(Movt) X(Ubfx) X(Sbfx) X(Bfi) X(Bfc) X(Ssat) X(Usat)                                     \
  X(Sxtb) X(Sxth) X(Uxtb) X(Uxth) X(Rev) X(Rev16) X(Revsh) X(Rbit) X(Clz)                           \
  X(LdrImm) X(LdrbImm) X(LdrhImm) X(LdrsbImm) X(LdrshImm) X(StrImm) X(StrbImm) X(StrhImm)          \
  X(LdrReg) X(LdrbReg) X(LdrhReg) X(LdrsbReg) X(LdrshReg) X(StrReg) X(StrbReg) X(StrhReg)          \
  X(Ldrd) X(Strd) X(Ldm) X(Ldmdb) X(Stm) X(Stmdb)                                                   \
  X(Ldrex) X(Ldrexb) X(Ldrexh) X(Strex) X(Strexb) X(Strexh) X(Clrex)                                \
  X(B) X(Bl) X(Bx) X(Blx) X(Cbz) X(Tbb) X(Tbh)                                                      \
  X(It) X(Cps) X(Mrs) X(Msr)                                                                        \
  X(Nop) X(Yield) X(Wfe) X(Wfi) X(Sev) X(Dmb) X(Dsb) X(Isb) X(Pld) X(Bkpt) X(Svc) X(Udf)            \
  X(Countdown) /* SUBS Rdn, #1 followed by BNE to it: one step for the whole loop (arm_core.cpp) */

// The data-processing operations' three instructions each: AND (immediate), AND (register),
// AND (register-shifted register), ...
#define LINECAM_THUMB_DP_FORMS(name) X(name##Imm) X(name##Reg) X(name##Rsr)

enum class Insn : std::uint8_t {
#define X(name) k##name,
  LINECAM_THUMB_INSNS(X)
#undef X
      kCount
};

const char *insn_name(Insn insn);

// The shift types of DecodeImmShift, and RRX.
enum class Shift : std::uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };

// When an instruction sets the flags: never, always, or (the 16-bit data-processing forms)
// only outside an IT block.
enum class SetFlags : std::uint8_t { kNo, kYes, kOutsideIt };

// ---- fields, one struct per format ----

struct DataProc {  // <op>{S} Rd, Rn, #imm32 | Rm{, shift_t #shift_n} | Rm, shift_t Rs
  std::uint8_t d, n, m, s;  // s: the register that holds the shift amount (register-shifted)
  Shift shift_t;
  std::uint8_t shift_n;
  SetFlags setflags;
  bool carry;  // (immediate): ThumbExpandImm_C rotated, so the carry out is imm32<31>
  std::uint32_t imm32;
};

struct Multiply {  // MUL, MLA, MLS, UDIV, SDIV: d, n, m, a; the long forms: dLo, dHi, n, m
  std::uint8_t d, n, m, a;  // for the long forms d is dHi and a is dLo
  SetFlags setflags;
};

struct LoadStore {  // LDR<size> / STR<size> Rt, [Rn, #+/-imm32] | [Rn, Rm, LSL #shift_n]
  std::uint8_t t, n, m, shift_n;
  bool index, add, wback;
  std::uint32_t imm32;
};

struct Dual {  // LDRD / STRD Rt, Rt2, [Rn, #+/-imm32]
  std::uint8_t t, t2, n;
  bool index, add, wback;
  std::uint32_t imm32;
};

struct Multiple {  // LDM / STM Rn{!}, registers
  std::uint8_t n;
  bool wback;
  std::uint16_t registers;
};

struct Exclusive {  // LDREX Rt, [Rn, #imm32]; STREX Rd, Rt, [Rn, #imm32]
  std::uint8_t d, t, n;
  std::uint32_t imm32;
};

struct Branch {  // B<cond> / BL: target = PC + imm32 (PC: the instruction's address + 4)
  std::uint8_t cond;  // 14: always
  std::uint32_t imm32;
};

struct CompareBranch {  // CB{N}Z Rn, target
  std::uint8_t n;
  bool nonzero;
  std::uint32_t imm32;
};

struct Register {  // BX/BLX Rm; TBB/TBH [Rn, Rm]; REV/RBIT/CLZ Rd, Rm; SXTB.. Rd, Rm, ROR #rotation
  std::uint8_t d, n, m, rotation;
};

struct Bitfield {  // UBFX/SBFX Rd, Rn, #lsb, #width; BFI/BFC Rd, Rn, #lsb, #(msbit - lsb + 1)
  std::uint8_t d, n, lsbit, widthminus1, msbit;
};

struct Saturate {  // SSAT/USAT Rd, #saturate_to, Rn{, shift_t #shift_n}
  std::uint8_t d, n, saturate_to, shift_n;
  Shift shift_t;
};

struct Immediate16 {  // MOVT Rd, #imm16
  std::uint8_t d;
  std::uint16_t imm16;
};

struct Address {  // ADR Rd, label: Rd = Align(PC, 4) + imm32 (imm32 already negated for SUB)
  std::uint8_t d;
  std::uint32_t imm32;
};

struct Special {  // MRS Rd, SYSm; MSR SYSm, Rn
  std::uint8_t d, n, sysm, mask;
};

struct ChangeState {  // CPSIE/CPSID i/f
  bool disable, affect_i, affect_f;
};

struct IfThen {  // IT firstcond, mask (ITSTATE = firstcond:mask)
  std::uint8_t firstcond, mask;
};

struct Hint {  // BKPT/SVC/UDF #imm32; hints without fields
  std::uint32_t imm32;
};

struct Decoded {
  Insn insn = Insn::kUndefined;
  std::uint8_t len = 2;  // 2 or 4 bytes
  // The flags (bits 3..0: N Z C V) that the instruction overwrites without reading them when it
  // runs outside an IT block: a wait loop's state may differ in those (arm_core.cpp).
  std::uint8_t kills_flags = 0;
  union {
    DataProc dp;
    Multiply mul;
    LoadStore ls;
    Dual dual;
    Multiple multi;
    Exclusive ex;
    Branch br;
    CompareBranch cb;
    Register reg;
    Bitfield bf;
    Saturate sat;
    Immediate16 imm16;
    Address adr;
    Special sr;
    ChangeState cps;
    IfThen it;
    Hint hint;
  };
  Decoded() : hint{0} {}
};

// Whether a first halfword starts a 32-bit instruction.
constexpr bool is_32bit(std::uint32_t h1) { return (h1 >> 11) >= 0x1D; }

// Decodes the instruction whose first halfword is h1 (h2: the next halfword, used by 32-bit
// encodings only).
Decoded decode(std::uint32_t h1, std::uint32_t h2);

// The manual's name of the encoding that decodes (for messages and tests): "ADD (immediate)
// T3", "UNDEFINED" when no line matches.
const char *encoding_name(std::uint32_t h1, std::uint32_t h2);

// The table's own consistency: the number of encodings, and whether any two lines of a table
// can match the same instruction word without the first being the more specific (which
// would make the second, or part of it, unreachable by accident). For the decoder's test.
struct TableCheck {
  int encodings16 = 0, encodings32 = 0;
  const char *shadowed = nullptr;  // the first line that an earlier, more general line hides
};
TableCheck check_tables();

}  // namespace sim::thumb
