// The Thumb encodings of ARMv7-M (ARM DDI 0403, chapter A5 and the instruction pages of A7),
// as the Cortex-M3 implements them. Each line: the encoding diagram as the manual draws it
// (the first halfword, then for 32-bit encodings the second; '0' and '1' fixed bits, '(0)' and
// '(1)' the bits the manual says should be so, which decode either way, any other letter a
// field or a don't-care bit), the instruction, the manual's name for the encoding, and the
// function that extracts its fields. The first line that matches decodes; a line that is a
// special case of a later one (TST before AND, Rd == 1111) comes first. No line: UNDEFINED.
//
// Not here on purpose (UNDEFINED on the Cortex-M3): the DSP extension of ARMv7E-M (PKHBT,
// SSAT16/USAT16, SXTAB/SXTAH/UXTAB/UXTAH and the ..16 extends, the parallel add and subtract,
// QADD/QSUB/QDADD/QDSUB, SEL, SMLA<x><y>, SMUL<x><y>, SMLAD, SMUAD, SMMUL.., USAD8, SMLAL<x><y>,
// SMLALD, UMAAL), BLX (immediate), and the system instructions of the A and R profiles.
#include "sim/cpu/armv7m/thumb_decode.h"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace sim::thumb {

namespace {

// Takes bits hi down to lo, both included, and moves them to the bottom. The field must be
// narrower than 32 bits, since the mask is built with 1u << width and a shift by 32 is undefined.
// u(0xB510, 10, 8) gives 5.
constexpr std::uint32_t u(std::uint32_t v, int hi, int lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1u); }
// The shift count may be computed at run time: ldm_t1 passes a register number to ask whether that
// register is in the list.
constexpr std::uint32_t u1(std::uint32_t v, int n) { return (v >> n) & 1u; }
// Narrows to eight bits for register numbers and other small fields, so a field wider than eight
// bits would lose its top.
constexpr std::uint8_t r(std::uint32_t v, int hi, int lo) { return static_cast<std::uint8_t>(u(v, hi, lo)); }
// Moves the field's top bit to bit 31, then shifts back as a signed number so that this bit fills
// the upper part. The width must be 1 to 32. With width 9, 0x1FC becomes 0xFFFFFFFC, that is -4,
// held as unsigned so that adding it to an address wraps the right way.
constexpr std::uint32_t sign_extend(std::uint32_t v, int width) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v << (32 - width)) >> (32 - width));
}

// ---- the manual's helper functions ----

// DecodeImmShift(type, imm5)
void decode_imm_shift(std::uint32_t type, std::uint32_t imm5, Shift &shift_t, std::uint8_t &shift_n) {
  // Five bits cannot hold 32, and "no shift" is already LSL #0, so an immediate of 0 means 32 for
  // LSR and ASR. The resulting amount is 0 for LSL only; killed_flags relies on this when it takes
  // a non-zero amount as proof that the shift produces a carry.
  switch (type) {
    case 0: shift_t = Shift::kLsl; shift_n = static_cast<std::uint8_t>(imm5); break;
    case 1: shift_t = Shift::kLsr; shift_n = static_cast<std::uint8_t>(imm5 == 0 ? 32 : imm5); break;
    case 2: shift_t = Shift::kAsr; shift_n = static_cast<std::uint8_t>(imm5 == 0 ? 32 : imm5); break;
    default:
      // ROR #0 would do nothing, so its encoding is used for RRX, a rotate by exactly one place
      // through the carry flag. It therefore needs a shift type of its own: unlike ROR it reads
      // the carry.
      if (imm5 == 0) {
        shift_t = Shift::kRrx;
        shift_n = 1;
      } else {
        shift_t = Shift::kRor;
        shift_n = static_cast<std::uint8_t>(imm5);
      }
  }
}

// ThumbExpandImm_C(imm12, carry_in): the value, and whether the carry out is its bit 31
// (a rotated constant) rather than the carry in.
std::uint32_t thumb_expand_imm(std::uint32_t imm12, bool &rotated) {
  // The top four bits choose the pattern. Below 4 the byte is repeated: 0x1AB gives 0x00AB00AB,
  // 0x2AB gives 0xAB00AB00 and 0x3AB gives 0xABABABAB. These leave `rotated` false, so the carry
  // is not touched by the constant.
  std::uint32_t v = imm12 & 0xFFu;
  rotated = false;
  switch (u(imm12, 11, 8)) {
    case 0: return v;
    case 1: return v << 16 | v;
    case 2: return v << 24 | v << 8;
    case 3: return v << 24 | v << 16 | v << 8 | v;
    default: {
      // Bit 7 of the constant is implied to be 1, which frees its place in the encoding for the
      // lowest bit of the rotation. That is why only seven bits are taken here and the rotation
      // below starts at bit 7.
      std::uint32_t unrotated = 0x80u | u(imm12, 6, 0);
      // The top four bits are at least 4 here, so n is 8 to 31 and neither shift below reaches 32,
      // which would be undefined. For 0x4FF, n is 9 and the unrotated byte 0xFF, giving
      // 0x7F800000.
      std::uint32_t n = u(imm12, 11, 7);
      rotated = true;
      return (unrotated >> n) | (unrotated << (32 - n));
    }
  }
}

// ---- field extractors, one per encoding format ----

using Fields = void (*)(std::uint32_t, Decoded &);

// decode calls the extractor of the matching line without a null check, so encodings with nothing
// to extract need this empty function rather than a null pointer.
void none(std::uint32_t, Decoded &) {}

// 16-bit data processing
void shift_imm_t1(std::uint32_t i, Decoded &o) {  // LSL/LSR/ASR (immediate) T1, MOV (register) T2
  // The decoder sees only the instruction's halfwords, not the IT state, so kOutsideIt leaves the
  // question open: the flags are set outside an IT block and kept inside one. The 16-bit forms
  // below use it wherever the encoding has no flag bit of its own.
  o.dp = {r(i, 2, 0), 0, r(i, 5, 3), 0, Shift::kLsl, 0, SetFlags::kOutsideIt, false, 0};
  // The type here is 0, 1 or 2, because the table gives 000 11 to ADD and SUB; RRX and ROR cannot
  // come out of this format. LSR with a zero immediate field becomes a shift by 32.
  decode_imm_shift(u(i, 12, 11), u(i, 10, 6), o.dp.shift_t, o.dp.shift_n);
}
void reg3_t1(std::uint32_t i, Decoded &o) {  // ADD/SUB (register) T1
  o.dp = {r(i, 2, 0), r(i, 5, 3), r(i, 8, 6), 0, Shift::kLsl, 0, SetFlags::kOutsideIt, false, 0};
}
// The three-bit constant is used as it is, 0 to 7, and sits where reg3_t1 finds its second operand
// register.
void imm3_t1(std::uint32_t i, Decoded &o) {  // ADD/SUB (immediate) T1
  o.dp = {r(i, 2, 0), r(i, 5, 3), 0, 0, Shift::kLsl, 0, SetFlags::kOutsideIt, false, u(i, 8, 6)};
}
// One register field serves as both destination and first operand, so it is stored twice. The
// constant is 0 to 255 and is marked as not rotated, so MOVS with it leaves the carry alone.
void imm8_rdn(std::uint32_t i, Decoded &o) {  // MOV/ADD/SUB (immediate) T1/T2
  o.dp = {r(i, 10, 8), r(i, 10, 8), 0, 0, Shift::kLsl, 0, SetFlags::kOutsideIt, false, u(i, 7, 0)};
}
// A comparison has no result register, so the first slot is a plain 0 and not a reference to R0.
// The flags are its whole effect, hence kYes: it sets them inside an IT block too.
void cmp_imm_t1(std::uint32_t i, Decoded &o) {
  o.dp = {0, r(i, 10, 8), 0, 0, Shift::kLsl, 0, SetFlags::kYes, false, u(i, 7, 0)};
}
void dp_reg_t1(std::uint32_t i, Decoded &o) {  // <op>S Rdn, Rm
  o.dp = {r(i, 2, 0), r(i, 2, 0), r(i, 5, 3), 0, Shift::kLsl, 0, SetFlags::kOutsideIt, false, 0};
}
void cmp_reg_t1(std::uint32_t i, Decoded &o) {  // TST, CMP, CMN (register) T1
  o.dp = {0, r(i, 2, 0), r(i, 5, 3), 0, Shift::kLsl, 0, SetFlags::kYes, false, 0};
}
// The value to shift and the destination are the same register, while the amount comes from the
// other one. Both go in the slots for a register shifted by a register, and the first-operand slot
// stays 0.
void shift_reg_t1(std::uint32_t i, Decoded &o) {  // LSL/LSR/ASR/ROR (register) T1: Rdn shifted by Rm
  // Indexed by the low three bits of the opcode: 2 is LSL, 3 LSR, 4 ASR and 7 ROR. The table sends
  // no other opcodes here, so the remaining entries are fillers that keep the index within the
  // array.
  static constexpr Shift kTypes[] = {Shift::kLsl, Shift::kLsl, Shift::kLsl, Shift::kLsr, Shift::kAsr, Shift::kLsl,
                                     Shift::kLsl, Shift::kRor};
  o.dp = {r(i, 2, 0), 0, r(i, 2, 0), r(i, 5, 3), kTypes[u(i, 9, 6) & 7], 0, SetFlags::kOutsideIt, false, 0};
}
// The encoding has no immediate field; the constant 0 is implied, which makes the instruction a
// negation. It shares the executor's form with the 32-bit RSB that has a real constant.
void rsb_t1(std::uint32_t i, Decoded &o) {  // RSB (immediate) T1: RSBS Rd, Rn, #0
  o.dp = {r(i, 2, 0), r(i, 5, 3), 0, 0, Shift::kLsl, 0, SetFlags::kOutsideIt, false, 0};
}
void mul_t1(std::uint32_t i, Decoded &o) {  // MULS Rdm, Rn, Rdm
  o.mul = {r(i, 2, 0), r(i, 5, 3), r(i, 2, 0), 0, SetFlags::kOutsideIt};
}
// The register number is split: bit 7 is its top bit and bits 2 to 0 the rest, so that R8 to R15
// can be reached. For 0x4688 (MOV R8, R1) bit 7 is 1 and the low bits are 0, which gives 8. These
// forms never set flags, not even outside an IT block.
void hi_reg_t2(std::uint32_t i, Decoded &o) {  // ADD/MOV (register) T2/T1: Rdn = DN:Rdn
  std::uint8_t dn = static_cast<std::uint8_t>(u(i, 2, 0) | (u1(i, 7) << 3));
  o.dp = {dn, dn, r(i, 6, 3), 0, Shift::kLsl, 0, SetFlags::kNo, false, 0};
}
// The first operand is split in the same way as in hi_reg_t2, with bit 7 on top, but here it is
// only read and the flags are set.
void cmp_hi_t2(std::uint32_t i, Decoded &o) {
  o.dp = {0, static_cast<std::uint8_t>(u(i, 2, 0) | (u1(i, 7) << 3)), r(i, 6, 3), 0, Shift::kLsl, 0, SetFlags::kYes, false, 0};
}
// The field has four bits, so LR can be named directly: 0x4770 (BX LR) yields register 14.
void bx_t1(std::uint32_t i, Decoded &o) { o.reg = {0, 0, r(i, 6, 3), 0}; }
// The stack pointer is not in the encoding and is filled in as register 13. The constant counts
// words, so the offset runs from 0 to 1020 in steps of 4.
void sp_imm8(std::uint32_t i, Decoded &o) {  // ADD Rd, SP, #imm8*4
  o.dp = {r(i, 10, 8), 13, 0, 0, Shift::kLsl, 0, SetFlags::kNo, false, u(i, 7, 0) * 4};
}
// SP is both source and destination. ADD and SUB share this extractor, and the direction comes
// from the table line's Insn; the offset itself stays positive, 0 to 508.
void sp_imm7(std::uint32_t i, Decoded &o) {  // ADD/SUB SP, SP, #imm7*4
  o.dp = {13, 13, 0, 0, Shift::kLsl, 0, SetFlags::kNo, false, u(i, 6, 0) * 4};
}
// Stores the distance only, 0 to 1020 bytes forward. The PC it is relative to is not known to the
// decoder.
void adr_t1(std::uint32_t i, Decoded &o) { o.adr = {r(i, 10, 8), u(i, 7, 0) * 4}; }
// Used for the extends and for the byte reversals alike. The last slot is the rotation before
// extending, which the 16-bit forms do not have, so it is 0.
void extend_t1(std::uint32_t i, Decoded &o) { o.reg = {r(i, 2, 0), 0, r(i, 5, 3), 0}; }

// 16-bit loads and stores
void ls_reg_t1(std::uint32_t i, Decoded &o) { o.ls = {r(i, 2, 0), r(i, 5, 3), r(i, 8, 6), 0, true, true, false, 0}; }
// The five-bit offset counts units of the access size, so Scale must be that size in bytes. The
// largest field value, 31, reaches 31 bytes for a byte access, 62 for a halfword and 124 for a
// word.
template <unsigned Scale>
void ls_imm5_t1(std::uint32_t i, Decoded &o) {
  o.ls = {r(i, 2, 0), r(i, 5, 3), 0, 0, true, true, false, u(i, 10, 6) * Scale};
}
void ls_sp_t2(std::uint32_t i, Decoded &o) { o.ls = {r(i, 10, 8), 13, 0, 0, true, true, false, u(i, 7, 0) * 4}; }
// Register 15 as the base marks a PC-relative load. The offset can only point forward, up to 1020
// bytes.
void ldr_lit_t1(std::uint32_t i, Decoded &o) { o.ls = {r(i, 10, 8), 15, 0, 0, true, true, false, u(i, 7, 0) * 4}; }
// Bit 8 stands for LR, so it moves to bit 14 of the register list. 0xB510 (PUSH {R4, LR}) gives
// the list 0x4010. Base 13 with writeback lets PUSH run as an ordinary store-multiple, decrement
// before.
void push_t1(std::uint32_t i, Decoded &o) {
  o.multi = {13, true, static_cast<std::uint16_t>(u(i, 7, 0) | (u1(i, 8) << 14))};
}
// The same layout as PUSH, but here bit 8 stands for the PC and moves to bit 15: 0xBD10 (POP {R4,
// PC}) gives 0x8010.
void pop_t1(std::uint32_t i, Decoded &o) {
  o.multi = {13, true, static_cast<std::uint16_t>(u(i, 7, 0) | (u1(i, 8) << 15))};
}
void stm_t1(std::uint32_t i, Decoded &o) { o.multi = {r(i, 10, 8), true, static_cast<std::uint16_t>(u(i, 7, 0))}; }
void ldm_t1(std::uint32_t i, Decoded &o) {  // writeback unless the base is in the list
  std::uint8_t n = r(i, 10, 8);
  // The base is R0 to R7 and the list is the low eight bits of the instruction, so bit n of the
  // instruction itself tells whether the base is loaded. 0xC806 (base R0, list R1 and R2) writes
  // back; 0xC803 (R0 and R1) does not, so the loaded R0 survives.
  o.multi = {n, u1(i, n) == 0, static_cast<std::uint16_t>(u(i, 7, 0))};
}

// 16-bit control
void cbz_t1(std::uint32_t i, Decoded &o) { o.cb = {r(i, 2, 0), u1(i, 11) != 0, (u1(i, 9) << 6) | (u(i, 7, 3) << 1)}; }
// The order is disable, PRIMASK, FAULTMASK. 0xB672 (CPSID i) gives true, true, false.
void cps_t1(std::uint32_t i, Decoded &o) { o.cps = {u1(i, 4) != 0, u1(i, 1) != 0, u1(i, 0) != 0}; }
// The mask is never 0 here: words of the form 1011 1111 xxxx 0000 are taken by the hint lines,
// which stand before IT in the table.
void it_t1(std::uint32_t i, Decoded &o) { o.it = {r(i, 7, 4), r(i, 3, 0)}; }
// Keeps the raw eight-bit number of BKPT, UDF and SVC; it has no effect on how the instruction
// decodes.
void imm8(std::uint32_t i, Decoded &o) { o.hint = {u(i, 7, 0)}; }
// The condition is 0 to 13, since UDF and SVC occupy 14 and 15 and are listed first. The offset is
// in halfwords: 0xD0FE holds 0xFE, which doubles to 0x1FC and sign-extends from nine bits to -4.
// The range is -256 to 254.
void b_t1(std::uint32_t i, Decoded &o) { o.br = {r(i, 11, 8), sign_extend(u(i, 7, 0) << 1, 9)}; }
// Condition 14 means "always", so conditional and unconditional branches share one form. 0xE7FE
// gives 0xFFC before extension and -4 after it, which is a branch to itself because the PC reads
// as the instruction's address plus 4.
void b_t2(std::uint32_t i, Decoded &o) { o.br = {14, sign_extend(u(i, 10, 0) << 1, 12)}; }

// 32-bit load/store multiple, dual, exclusive, table branch
void ldm_t2(std::uint32_t i, Decoded &o) {  // bit 13 is (0): not in the list
  // The table lets a should-be-zero bit decode either way, so it may be set in the word and has to
  // be removed here; otherwise SP would appear in the list. Bit 15 stays, as a load may include
  // the PC.
  o.multi = {r(i, 19, 16), u1(i, 21) != 0, static_cast<std::uint16_t>(u(i, 15, 0) & 0xDFFFu)};
}
// Compared with the load, bit 15 is cleared as well, so neither the PC nor SP can be in a store
// list: a list field of 0xFFFF comes out as 0x5FFF.
void stm_t2(std::uint32_t i, Decoded &o) {  // bits 15 and 13 are (0)
  o.multi = {r(i, 19, 16), u1(i, 21) != 0, static_cast<std::uint16_t>(u(i, 15, 0) & 0x5FFFu)};
}
// Bits 24, 23 and 21 are index, add and writeback. The post-indexed lines of the table have bit 24
// clear and bit 21 set; with both clear the word belongs to the exclusive loads and stores or the
// table branches. The offset is kept positive, 0 to 1020, with its direction in the add flag.
void dual_t1(std::uint32_t i, Decoded &o) {
  o.dual = {r(i, 15, 12), r(i, 11, 8), r(i, 19, 16), u1(i, 24) != 0, u1(i, 23) != 0, u1(i, 21) != 0, u(i, 7, 0) * 4};
}
// The first slot is the register that receives the success status, separate from the one stored.
// The offset counts words.
void strex_t1(std::uint32_t i, Decoded &o) { o.ex = {r(i, 11, 8), r(i, 15, 12), r(i, 19, 16), u(i, 7, 0) * 4}; }
void ldrex_t1(std::uint32_t i, Decoded &o) { o.ex = {0, r(i, 15, 12), r(i, 19, 16), u(i, 7, 0) * 4}; }
// The byte and halfword forms keep the status register in bits 3 to 0, not in 11 to 8 as STREX
// does, and have no offset field. That is why they cannot share strex_t1.
void strexbh_t1(std::uint32_t i, Decoded &o) { o.ex = {r(i, 3, 0), r(i, 15, 12), r(i, 19, 16), 0}; }
void ldrexbh_t1(std::uint32_t i, Decoded &o) { o.ex = {0, r(i, 15, 12), r(i, 19, 16), 0}; }
// Base and index registers only. Byte or halfword table entries are told apart by the Insn, so the
// index is left unscaled.
void tb_t1(std::uint32_t i, Decoded &o) { o.reg = {0, r(i, 19, 16), r(i, 3, 0), 0}; }

// 32-bit data processing
void dp_shifted(std::uint32_t i, Decoded &o) {  // <op>{S}.W Rd, Rn, Rm{, shift}
  // The comparison lines have 1111 in the destination field and MOV and MVN have it in the
  // first-operand field, so those slots hold 15 there and mean no register. Comparisons also have
  // bit 20 fixed at 1, which makes them kYes without special treatment.
  o.dp = {r(i, 11, 8), r(i, 19, 16), r(i, 3, 0), 0, Shift::kLsl, 0, u1(i, 20) ? SetFlags::kYes : SetFlags::kNo, false, 0};
  // The shift amount is split in two: three bits from 14 to 12 on top, two from 7 to 6 below. With
  // 001 and 01 it is 5. All four shift types can occur here, so a zero amount with type 3 gives
  // RRX.
  decode_imm_shift(u(i, 5, 4), (u(i, 14, 12) << 2) | u(i, 7, 6), o.dp.shift_t, o.dp.shift_n);
}
// The expansion happens once, at decoding, so the result holds the finished 32-bit constant.
// Whether it was rotated is kept beside it, because a logical instruction then takes its carry
// from bit 31 of the constant, and killed_flags needs to know.
void dp_modified(std::uint32_t i, Decoded &o) {  // <op>{S}.W Rd, Rn, #ThumbExpandImm(i:imm3:imm8)
  bool rotated = false;
  std::uint32_t imm32 = thumb_expand_imm((u1(i, 26) << 11) | (u(i, 14, 12) << 8) | u(i, 7, 0), rotated);
  o.dp = {r(i, 11, 8), r(i, 19, 16), 0, 0, Shift::kLsl, 0, u1(i, 20) ? SetFlags::kYes : SetFlags::kNo, rotated, imm32};
}
// Gathers the three scattered pieces into one plain number, 0 to 4095. It is not expanded as in
// dp_modified: 0x1AB stays 0x1AB.
std::uint32_t imm12(std::uint32_t i) { return (u1(i, 26) << 11) | (u(i, 14, 12) << 8) | u(i, 7, 0); }
void dp_plain12(std::uint32_t i, Decoded &o) {  // ADDW/SUBW Rd, Rn, #i:imm3:imm8
  o.dp = {r(i, 11, 8), r(i, 19, 16), 0, 0, Shift::kLsl, 0, SetFlags::kNo, false, imm12(i)};
}
void adr_add_t3(std::uint32_t i, Decoded &o) { o.adr = {r(i, 11, 8), imm12(i)}; }
// The subtraction wraps modulo 2^32, so one form that adds its offset serves both directions: an
// immediate of 4 is stored as 0xFFFFFFFC.
void adr_sub_t2(std::uint32_t i, Decoded &o) { o.adr = {r(i, 11, 8), 0u - imm12(i)}; }
// The upper four bits come from the place where other formats have their first operand register.
// MOVW with 1 there, 2 in the three-bit field and 0x34 in the low byte gives 0x1000 | 0x234 =
// 0x1234.
void movw_t3(std::uint32_t i, Decoded &o) {
  o.dp = {r(i, 11, 8), 0, 0, 0, Shift::kLsl, 0, SetFlags::kNo, false, (u(i, 19, 16) << 12) | imm12(i)};
}
// The same 16 bits as MOVW, but in a form of its own, since MOVT replaces only the upper half of a
// register and must keep the lower. The value is stored unshifted.
void movt_t1(std::uint32_t i, Decoded &o) {
  o.imm16 = {r(i, 11, 8), static_cast<std::uint16_t>((u(i, 19, 16) << 12) | imm12(i))};
}
// The same split five-bit number as in dp_shifted: a shift amount for the saturating instructions,
// the lowest bit position for the bitfield ones.
std::uint8_t imm3_imm2(std::uint32_t i) { return static_cast<std::uint8_t>((u(i, 14, 12) << 2) | u(i, 7, 6)); }
// The low five bits hold the width less one and are stored that way: a field of eight bits is
// stored as 7.
void bitfield_extract(std::uint32_t i, Decoded &o) { o.bf = {r(i, 11, 8), r(i, 19, 16), imm3_imm2(i), r(i, 4, 0), 0}; }
// Here the same five bits are the position of the highest bit, not a width, and so have their own
// slot. BFI of eight bits at position 4 has 4 and 11. BFC arrives here with 15 as its source
// register, which marks the absence of one.
void bitfield_insert(std::uint32_t i, Decoded &o) { o.bf = {r(i, 11, 8), r(i, 19, 16), imm3_imm2(i), 0, r(i, 4, 0)}; }
void ssat_t1(std::uint32_t i, Decoded &o) {  // saturate_to = sat_imm + 1
  // Adding one makes the range 1 to 32 bits, as a signed result needs at least its sign bit.
  o.sat = {r(i, 11, 8), r(i, 19, 16), static_cast<std::uint8_t>(u(i, 4, 0) + 1), 0, Shift::kLsl};
  // One bit chooses the shift; doubled, it becomes type 0 (LSL) or 2 (ASR). ASR with a zero amount
  // would come out as 32, but that pattern is matched first by the SSAT16 line and never gets
  // here.
  decode_imm_shift(u1(i, 21) << 1, imm3_imm2(i), o.sat.shift_t, o.sat.shift_n);
}
// Unlike SSAT the width is used as encoded, 0 to 31, because an unsigned result may have no bits
// at all. The shift is read as for SSAT, with the USAT16 line keeping the ASR #0 pattern away.
void usat_t1(std::uint32_t i, Decoded &o) {  // saturate_to = sat_imm
  o.sat = {r(i, 11, 8), r(i, 19, 16), r(i, 4, 0), 0, Shift::kLsl};
  decode_imm_shift(u1(i, 21) << 1, imm3_imm2(i), o.sat.shift_t, o.sat.shift_n);
}
void shift_reg_t2(std::uint32_t i, Decoded &o) {  // LSL{S}.W Rd, Rn, Rm: Rn shifted by Rm
  // Here the two type bits are in the order of the table, so it has no fillers. The value to shift
  // is in bits 19 to 16 and goes into the slot where other formats put their second operand; bits
  // 3 to 0 give the amount.
  static constexpr Shift kTypes[] = {Shift::kLsl, Shift::kLsr, Shift::kAsr, Shift::kRor};
  o.dp = {r(i, 11, 8), 0, r(i, 19, 16), r(i, 3, 0), kTypes[u(i, 22, 21)], 0,
          u1(i, 20) ? SetFlags::kYes : SetFlags::kNo, false, 0};
}
// The two-bit field counts bytes, so the rotation is 0, 8, 16 or 24 and selects which part of the
// source is extended.
void extend_t2(std::uint32_t i, Decoded &o) { o.reg = {r(i, 11, 8), 0, r(i, 3, 0), static_cast<std::uint8_t>(u(i, 5, 4) * 8)}; }
void misc_t1(std::uint32_t i, Decoded &o) { o.reg = {r(i, 11, 8), 0, r(i, 3, 0), 0}; }  // Rm of the second halfword
// The last register is the accumulator. MUL has 1111 there, and its line stands before MLA, so a
// 15 is no register for it; the same holds for the divides. None of these forms sets flags.
void mul_t2(std::uint32_t i, Decoded &o) { o.mul = {r(i, 11, 8), r(i, 19, 16), r(i, 3, 0), r(i, 15, 12), SetFlags::kNo}; }
void mull_t1(std::uint32_t i, Decoded &o) {  // d: RdHi, a: RdLo
  o.mul = {r(i, 11, 8), r(i, 19, 16), r(i, 3, 0), r(i, 15, 12), SetFlags::kNo};
}

// 32-bit loads and stores
void ls_imm12(std::uint32_t i, Decoded &o) { o.ls = {r(i, 15, 12), r(i, 19, 16), 0, 0, true, true, false, u(i, 11, 0)}; }
// P set means the offset applies before the access, U that it is added, W that the base is
// updated. For the second halfword 0x0B04 P is 0 and U and W are 1, with offset 4: load from the
// base, then add 4, which on SP is a POP of one register.
void ls_imm8(std::uint32_t i, Decoded &o) {  // 1 P U W imm8
  o.ls = {r(i, 15, 12), r(i, 19, 16), 0, 0, u1(i, 10) != 0, u1(i, 9) != 0, u1(i, 8) != 0, u(i, 7, 0)};
}
// The only long-offset form with a direction: bit 23 chooses forward or back, since the data may
// lie on either side of the code.
void ls_literal(std::uint32_t i, Decoded &o) { o.ls = {r(i, 15, 12), 15, 0, 0, true, u1(i, 23) != 0, false, u(i, 11, 0)}; }
// Bits 5 and 4 are a left shift of 0 to 3 for the index register, enough to scale it by 1, 2, 4 or
// 8.
void ls_reg_t2(std::uint32_t i, Decoded &o) { o.ls = {r(i, 15, 12), r(i, 19, 16), r(i, 3, 0), r(i, 5, 4), true, true, false, 0}; }

// 32-bit control
void msr_t1(std::uint32_t i, Decoded &o) { o.sr = {0, r(i, 19, 16), r(i, 7, 0), r(i, 11, 10)}; }
void mrs_t1(std::uint32_t i, Decoded &o) { o.sr = {r(i, 11, 8), 0, r(i, 7, 0), 0}; }
// Here J2 lies above J1 and both are used as they stand, unlike in b_t4. The 21-bit offset reaches
// about 1 MiB either way. Condition values 14 and 15 do not arrive, because the unallocated line
// before this one in the table takes them.
void b_t3(std::uint32_t i, Decoded &o) {  // imm32 = SignExtend(S:J2:J1:imm6:imm11:'0')
  std::uint32_t imm = (u1(i, 26) << 20) | (u1(i, 11) << 19) | (u1(i, 13) << 18) | (u(i, 21, 16) << 12) | (u(i, 10, 0) << 1);
  o.br = {r(i, 25, 22), sign_extend(imm, 21)};
}
// Shared by B and BL. The two J bits are stored combined with the sign, so an offset of 0 has both
// set: for 0xF000 0xF800, S is 0, J1 and J2 are 1, and I1 and I2 come out 0. For 0xF7FF 0xFFFE all
// are 1 and the offset is -4. The reach is about 16 MiB either way.
void b_t4(std::uint32_t i, Decoded &o) {  // I1 = NOT(J1 EOR S), I2 = NOT(J2 EOR S)
  std::uint32_t s = u1(i, 26), i1 = ~(u1(i, 13) ^ s) & 1u, i2 = ~(u1(i, 11) ^ s) & 1u;
  std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | (u(i, 25, 16) << 12) | (u(i, 10, 0) << 1);
  o.br = {14, sign_extend(imm, 25)};
}
void udf_t2(std::uint32_t i, Decoded &o) { o.hint = {(u(i, 19, 16) << 12) | u(i, 11, 0)}; }

// ---- the tables ----

struct Encoding {
  // A word matches when its bits under `mask` equal `match`. Bits of `match` outside `mask` must
  // be 0, or the line could never match; enc guarantees this.
  std::uint32_t mask, match;
  Insn insn;
  const char *name;  // the manual's: instruction and encoding
  Fields fields;
};

// An encoding diagram as a mask and a value.
constexpr Encoding enc(const char *diagram, Insn insn, const char *name, Fields fields) {
  // Reads the diagram from left to right, the highest bit first. "1011 1110 iiiiiiii" gives mask
  // 0xFF00 and match 0xBE00: the letters shift both values but set nothing.
  std::uint32_t mask = 0, match = 0;
  int bits = 0;
  bool should_be = false;  // inside "(0)" or "(1)"
  for (const char *p = diagram; *p != '\0'; ++p) {
    char c = *p;
    // Spaces and brackets do not stand for bits, so they must be skipped before the shift and the
    // count below.
    if (c == ' ') continue;
    if (c == '(') { should_be = true; continue; }
    if (c == ')') { should_be = false; continue; }
    mask <<= 1;
    match <<= 1;
    ++bits;
    // A bracketed digit still takes up a bit position but stays out of the mask, so either value
    // decodes.
    if (!should_be && (c == '0' || c == '1')) {
      mask |= 1u;
      match |= c == '1' ? 1u : 0u;
    }
  }
  // The tables are constexpr, so reaching this throw while one is built stops the compilation. A
  // diagram with a bit too few or too many is therefore found at build time, unless it happens to
  // have the other valid length.
  if (bits != 16 && bits != 32) throw std::logic_error("an encoding diagram of neither 16 nor 32 bits");
  return Encoding{mask, match, insn, name, fields};
}

using I = Insn;

// A5.2: 16-bit Thumb instruction encoding.
constexpr std::array kTable16 = {
    // A5.2.1 shift (immediate), add, subtract, move and compare
    enc("000 00 00000 mmm ddd", I::kMovReg, "MOV (register) T2", shift_imm_t1),
    enc("000 00 iiiii mmm ddd", I::kMovReg, "LSL (immediate) T1", shift_imm_t1),
    enc("000 01 iiiii mmm ddd", I::kMovReg, "LSR (immediate) T1", shift_imm_t1),
    enc("000 10 iiiii mmm ddd", I::kMovReg, "ASR (immediate) T1", shift_imm_t1),
    enc("000 11 0 0 mmm nnn ddd", I::kAddReg, "ADD (register) T1", reg3_t1),
    enc("000 11 0 1 mmm nnn ddd", I::kSubReg, "SUB (register) T1", reg3_t1),
    enc("000 11 1 0 iii nnn ddd", I::kAddImm, "ADD (immediate) T1", imm3_t1),
    enc("000 11 1 1 iii nnn ddd", I::kSubImm, "SUB (immediate) T1", imm3_t1),
    enc("001 00 ddd iiiiiiii", I::kMovImm, "MOV (immediate) T1", imm8_rdn),
    enc("001 01 nnn iiiiiiii", I::kCmpImm, "CMP (immediate) T1", cmp_imm_t1),
    enc("001 10 ddd iiiiiiii", I::kAddImm, "ADD (immediate) T2", imm8_rdn),
    enc("001 11 ddd iiiiiiii", I::kSubImm, "SUB (immediate) T2", imm8_rdn),
    // A5.2.2 data processing
    enc("010000 0000 mmm ddd", I::kAndReg, "AND (register) T1", dp_reg_t1),
    enc("010000 0001 mmm ddd", I::kEorReg, "EOR (register) T1", dp_reg_t1),
    enc("010000 0010 mmm ddd", I::kMovRsr, "LSL (register) T1", shift_reg_t1),
    enc("010000 0011 mmm ddd", I::kMovRsr, "LSR (register) T1", shift_reg_t1),
    enc("010000 0100 mmm ddd", I::kMovRsr, "ASR (register) T1", shift_reg_t1),
    enc("010000 0101 mmm ddd", I::kAdcReg, "ADC (register) T1", dp_reg_t1),
    enc("010000 0110 mmm ddd", I::kSbcReg, "SBC (register) T1", dp_reg_t1),
    enc("010000 0111 mmm ddd", I::kMovRsr, "ROR (register) T1", shift_reg_t1),
    enc("010000 1000 mmm nnn", I::kTstReg, "TST (register) T1", cmp_reg_t1),
    enc("010000 1001 nnn ddd", I::kRsbImm, "RSB (immediate) T1", rsb_t1),
    enc("010000 1010 mmm nnn", I::kCmpReg, "CMP (register) T1", cmp_reg_t1),
    enc("010000 1011 mmm nnn", I::kCmnReg, "CMN (register) T1", cmp_reg_t1),
    enc("010000 1100 mmm ddd", I::kOrrReg, "ORR (register) T1", dp_reg_t1),
    enc("010000 1101 nnn ddd", I::kMul, "MUL T1", mul_t1),
    enc("010000 1110 mmm ddd", I::kBicReg, "BIC (register) T1", dp_reg_t1),
    enc("010000 1111 mmm ddd", I::kMvnReg, "MVN (register) T1", dp_reg_t1),
    // A5.2.3 special data instructions and branch and exchange
    enc("010001 00 d mmmm ddd", I::kAddReg, "ADD (register) T2", hi_reg_t2),
    enc("010001 01 n mmmm nnn", I::kCmpReg, "CMP (register) T2", cmp_hi_t2),
    enc("010001 10 d mmmm ddd", I::kMovReg, "MOV (register) T1", hi_reg_t2),
    enc("010001 11 0 mmmm (0)(0)(0)", I::kBx, "BX T1", bx_t1),
    enc("010001 11 1 mmmm (0)(0)(0)", I::kBlx, "BLX (register) T1", bx_t1),
    enc("01001 ttt iiiiiiii", I::kLdrImm, "LDR (literal) T1", ldr_lit_t1),
    // A5.2.4 load/store single data item
    enc("0101 000 mmm nnn ttt", I::kStrReg, "STR (register) T1", ls_reg_t1),
    enc("0101 001 mmm nnn ttt", I::kStrhReg, "STRH (register) T1", ls_reg_t1),
    enc("0101 010 mmm nnn ttt", I::kStrbReg, "STRB (register) T1", ls_reg_t1),
    enc("0101 011 mmm nnn ttt", I::kLdrsbReg, "LDRSB (register) T1", ls_reg_t1),
    enc("0101 100 mmm nnn ttt", I::kLdrReg, "LDR (register) T1", ls_reg_t1),
    enc("0101 101 mmm nnn ttt", I::kLdrhReg, "LDRH (register) T1", ls_reg_t1),
    enc("0101 110 mmm nnn ttt", I::kLdrbReg, "LDRB (register) T1", ls_reg_t1),
    enc("0101 111 mmm nnn ttt", I::kLdrshReg, "LDRSH (register) T1", ls_reg_t1),
    enc("0110 0 iiiii nnn ttt", I::kStrImm, "STR (immediate) T1", ls_imm5_t1<4>),
    enc("0110 1 iiiii nnn ttt", I::kLdrImm, "LDR (immediate) T1", ls_imm5_t1<4>),
    enc("0111 0 iiiii nnn ttt", I::kStrbImm, "STRB (immediate) T1", ls_imm5_t1<1>),
    enc("0111 1 iiiii nnn ttt", I::kLdrbImm, "LDRB (immediate) T1", ls_imm5_t1<1>),
    enc("1000 0 iiiii nnn ttt", I::kStrhImm, "STRH (immediate) T1", ls_imm5_t1<2>),
    enc("1000 1 iiiii nnn ttt", I::kLdrhImm, "LDRH (immediate) T1", ls_imm5_t1<2>),
    enc("1001 0 ttt iiiiiiii", I::kStrImm, "STR (immediate) T2", ls_sp_t2),
    enc("1001 1 ttt iiiiiiii", I::kLdrImm, "LDR (immediate) T2", ls_sp_t2),
    enc("10100 ddd iiiiiiii", I::kAdr, "ADR T1", adr_t1),
    enc("10101 ddd iiiiiiii", I::kAddImm, "ADD (SP plus immediate) T1", sp_imm8),
    // A5.2.5 miscellaneous 16-bit instructions
    enc("1011 0000 0 iiiiiii", I::kAddImm, "ADD (SP plus immediate) T2", sp_imm7),
    enc("1011 0000 1 iiiiiii", I::kSubImm, "SUB (SP minus immediate) T1", sp_imm7),
    enc("1011 o 0 i 1 iiiii nnn", I::kCbz, "CBNZ, CBZ T1", cbz_t1),
    enc("1011 0010 00 mmm ddd", I::kSxth, "SXTH T1", extend_t1),
    enc("1011 0010 01 mmm ddd", I::kSxtb, "SXTB T1", extend_t1),
    enc("1011 0010 10 mmm ddd", I::kUxth, "UXTH T1", extend_t1),
    enc("1011 0010 11 mmm ddd", I::kUxtb, "UXTB T1", extend_t1),
    enc("1011 010 m rrrrrrrr", I::kStmdb, "PUSH T1", push_t1),
    enc("1011 0110 011 m (0)(0) i f", I::kCps, "CPS T1", cps_t1),
    enc("1011 1010 00 mmm ddd", I::kRev, "REV T1", extend_t1),
    enc("1011 1010 01 mmm ddd", I::kRev16, "REV16 T1", extend_t1),
    enc("1011 1010 11 mmm ddd", I::kRevsh, "REVSH T1", extend_t1),
    enc("1011 110 p rrrrrrrr", I::kLdm, "POP T1", pop_t1),
    enc("1011 1110 iiiiiiii", I::kBkpt, "BKPT T1", imm8),
    // If-Then and hints
    enc("1011 1111 0000 0000", I::kNop, "NOP T1", none),
    enc("1011 1111 0001 0000", I::kYield, "YIELD T1", none),
    enc("1011 1111 0010 0000", I::kWfe, "WFE T1", none),
    enc("1011 1111 0011 0000", I::kWfi, "WFI T1", none),
    enc("1011 1111 0100 0000", I::kSev, "SEV T1", none),
    enc("1011 1111 hhhh 0000", I::kNop, "unallocated hint (executes as NOP)", none),
    enc("1011 1111 cccc mmmm", I::kIt, "IT T1", it_t1),
    // load/store multiple, conditional branch, supervisor call, unconditional branch
    enc("1100 0 nnn rrrrrrrr", I::kStm, "STM T1", stm_t1),
    enc("1100 1 nnn rrrrrrrr", I::kLdm, "LDM T1", ldm_t1),
    enc("1101 1110 iiiiiiii", I::kUdf, "UDF T1", imm8),
    enc("1101 1111 iiiiiiii", I::kSvc, "SVC T1", imm8),
    enc("1101 cccc iiiiiiii", I::kB, "B T1", b_t1),
    enc("1110 0 iiiiiiiiiii", I::kB, "B T2", b_t2),
};

// A5.3: 32-bit Thumb instruction encoding (first halfword, second halfword).
constexpr std::array kTable32 = {
    // A5.3.5 load multiple and store multiple
    enc("1110 1000 10 w 0 nnnn  (0) m (0) rrrrrrrrrrrrr", I::kStm, "STM T2", stm_t2),
    enc("1110 1000 10 w 1 nnnn  p m (0) rrrrrrrrrrrrr", I::kLdm, "LDM T2 (POP T2)", ldm_t2),
    enc("1110 1001 00 w 0 nnnn  (0) m (0) rrrrrrrrrrrrr", I::kStmdb, "STMDB T1 (PUSH T2)", stm_t2),
    enc("1110 1001 00 w 1 nnnn  p m (0) rrrrrrrrrrrrr", I::kLdmdb, "LDMDB T1", ldm_t2),
    // A5.3.6 load/store dual or exclusive, table branch
    enc("1110 1000 0100 nnnn  tttt dddd iiiiiiii", I::kStrex, "STREX T1", strex_t1),
    enc("1110 1000 0101 nnnn  tttt (1)(1)(1)(1) iiiiiiii", I::kLdrex, "LDREX T1", ldrex_t1),
    enc("1110 1000 1100 nnnn  tttt (1)(1)(1)(1) 0100 dddd", I::kStrexb, "STREXB T1", strexbh_t1),
    enc("1110 1000 1100 nnnn  tttt (1)(1)(1)(1) 0101 dddd", I::kStrexh, "STREXH T1", strexbh_t1),
    enc("1110 1000 1101 nnnn  (1)(1)(1)(1) (0)(0)(0)(0) 000 0 mmmm", I::kTbb, "TBB T1", tb_t1),
    enc("1110 1000 1101 nnnn  (1)(1)(1)(1) (0)(0)(0)(0) 000 1 mmmm", I::kTbh, "TBH T1", tb_t1),
    enc("1110 1000 1101 nnnn  tttt (1)(1)(1)(1) 0100 (1)(1)(1)(1)", I::kLdrexb, "LDREXB T1", ldrexbh_t1),
    enc("1110 1000 1101 nnnn  tttt (1)(1)(1)(1) 0101 (1)(1)(1)(1)", I::kLdrexh, "LDREXH T1", ldrexbh_t1),
    enc("1110 1001 u 1 w 0 nnnn  tttt ssss iiiiiiii", I::kStrd, "STRD (immediate) T1, offset or pre-indexed", dual_t1),
    enc("1110 1000 u 1 1 0 nnnn  tttt ssss iiiiiiii", I::kStrd, "STRD (immediate) T1, post-indexed", dual_t1),
    enc("1110 1001 u 1 w 1 nnnn  tttt ssss iiiiiiii", I::kLdrd, "LDRD (immediate, literal) T1, offset or pre-indexed", dual_t1),
    enc("1110 1000 u 1 1 1 nnnn  tttt ssss iiiiiiii", I::kLdrd, "LDRD (immediate) T1, post-indexed", dual_t1),
    // A5.3.11 data processing (shifted register)
    enc("1110 101 0000 1 nnnn  (0) iii 1111 ii tt mmmm", I::kTstReg, "TST (register) T2", dp_shifted),
    enc("1110 101 0000 s nnnn  (0) iii dddd ii tt mmmm", I::kAndReg, "AND (register) T2", dp_shifted),
    enc("1110 101 0001 s nnnn  (0) iii dddd ii tt mmmm", I::kBicReg, "BIC (register) T2", dp_shifted),
    enc("1110 101 0010 s 1111  (0) iii dddd ii tt mmmm", I::kMovReg, "MOV (register) T3, LSL/LSR/ASR/ROR (immediate) T2, RRX T1", dp_shifted),
    enc("1110 101 0010 s nnnn  (0) iii dddd ii tt mmmm", I::kOrrReg, "ORR (register) T2", dp_shifted),
    enc("1110 101 0011 s 1111  (0) iii dddd ii tt mmmm", I::kMvnReg, "MVN (register) T2", dp_shifted),
    enc("1110 101 0011 s nnnn  (0) iii dddd ii tt mmmm", I::kOrnReg, "ORN (register) T1", dp_shifted),
    enc("1110 101 0100 1 nnnn  (0) iii 1111 ii tt mmmm", I::kTeqReg, "TEQ (register) T1", dp_shifted),
    enc("1110 101 0100 s nnnn  (0) iii dddd ii tt mmmm", I::kEorReg, "EOR (register) T2", dp_shifted),
    enc("1110 101 1000 1 nnnn  (0) iii 1111 ii tt mmmm", I::kCmnReg, "CMN (register) T2", dp_shifted),
    enc("1110 101 1000 s nnnn  (0) iii dddd ii tt mmmm", I::kAddReg, "ADD (register) T3", dp_shifted),
    enc("1110 101 1010 s nnnn  (0) iii dddd ii tt mmmm", I::kAdcReg, "ADC (register) T2", dp_shifted),
    enc("1110 101 1011 s nnnn  (0) iii dddd ii tt mmmm", I::kSbcReg, "SBC (register) T2", dp_shifted),
    enc("1110 101 1101 1 nnnn  (0) iii 1111 ii tt mmmm", I::kCmpReg, "CMP (register) T3", dp_shifted),
    enc("1110 101 1101 s nnnn  (0) iii dddd ii tt mmmm", I::kSubReg, "SUB (register) T2", dp_shifted),
    enc("1110 101 1110 s nnnn  (0) iii dddd ii tt mmmm", I::kRsbReg, "RSB (register) T1", dp_shifted),
    // A5.3.18 coprocessor instructions: no coprocessor on the Cortex-M3
    enc("111 c 11 oo oooo nnnn  xxxx pppp xxxxxxxx", I::kNoCoprocessor, "coprocessor instructions", none),
    // A5.3.1 data processing (modified immediate)
    enc("11110 i 0 0000 1 nnnn  0 iii 1111 iiiiiiii", I::kTstImm, "TST (immediate) T1", dp_modified),
    enc("11110 i 0 0000 s nnnn  0 iii dddd iiiiiiii", I::kAndImm, "AND (immediate) T1", dp_modified),
    enc("11110 i 0 0001 s nnnn  0 iii dddd iiiiiiii", I::kBicImm, "BIC (immediate) T1", dp_modified),
    enc("11110 i 0 0010 s 1111  0 iii dddd iiiiiiii", I::kMovImm, "MOV (immediate) T2", dp_modified),
    enc("11110 i 0 0010 s nnnn  0 iii dddd iiiiiiii", I::kOrrImm, "ORR (immediate) T1", dp_modified),
    enc("11110 i 0 0011 s 1111  0 iii dddd iiiiiiii", I::kMvnImm, "MVN (immediate) T1", dp_modified),
    enc("11110 i 0 0011 s nnnn  0 iii dddd iiiiiiii", I::kOrnImm, "ORN (immediate) T1", dp_modified),
    enc("11110 i 0 0100 1 nnnn  0 iii 1111 iiiiiiii", I::kTeqImm, "TEQ (immediate) T1", dp_modified),
    enc("11110 i 0 0100 s nnnn  0 iii dddd iiiiiiii", I::kEorImm, "EOR (immediate) T1", dp_modified),
    enc("11110 i 0 1000 1 nnnn  0 iii 1111 iiiiiiii", I::kCmnImm, "CMN (immediate) T1", dp_modified),
    enc("11110 i 0 1000 s nnnn  0 iii dddd iiiiiiii", I::kAddImm, "ADD (immediate) T3", dp_modified),
    enc("11110 i 0 1010 s nnnn  0 iii dddd iiiiiiii", I::kAdcImm, "ADC (immediate) T1", dp_modified),
    enc("11110 i 0 1011 s nnnn  0 iii dddd iiiiiiii", I::kSbcImm, "SBC (immediate) T1", dp_modified),
    enc("11110 i 0 1101 1 nnnn  0 iii 1111 iiiiiiii", I::kCmpImm, "CMP (immediate) T2", dp_modified),
    enc("11110 i 0 1101 s nnnn  0 iii dddd iiiiiiii", I::kSubImm, "SUB (immediate) T3", dp_modified),
    enc("11110 i 0 1110 s nnnn  0 iii dddd iiiiiiii", I::kRsbImm, "RSB (immediate) T2", dp_modified),
    // A5.3.3 data processing (plain binary immediate)
    enc("11110 i 1 0000 0 1111  0 iii dddd iiiiiiii", I::kAdr, "ADR T3", adr_add_t3),
    enc("11110 i 1 0000 0 nnnn  0 iii dddd iiiiiiii", I::kAddImm, "ADD (immediate) T4", dp_plain12),
    enc("11110 i 1 0010 0 iiii  0 iii dddd iiiiiiii", I::kMovImm, "MOV (immediate) T3", movw_t3),
    enc("11110 i 1 0101 0 1111  0 iii dddd iiiiiiii", I::kAdr, "ADR T2", adr_sub_t2),
    enc("11110 i 1 0101 0 nnnn  0 iii dddd iiiiiiii", I::kSubImm, "SUB (immediate) T4", dp_plain12),
    enc("11110 i 1 0110 0 iiii  0 iii dddd iiiiiiii", I::kMovt, "MOVT T1", movt_t1),
    enc("11110 (0) 1 1001 0 nnnn  0 000 dddd 00 (0) iiiii", I::kUndefined, "SSAT16 (DSP extension)", none),
    enc("11110 (0) 1 100 h 0 nnnn  0 iii dddd ii (0) iiiii", I::kSsat, "SSAT T1", ssat_t1),
    enc("11110 (0) 1 1010 0 nnnn  0 iii dddd ii (0) wwwww", I::kSbfx, "SBFX T1", bitfield_extract),
    enc("11110 (0) 1 1011 0 1111  0 iii dddd ii (0) mmmmm", I::kBfc, "BFC T1", bitfield_insert),
    enc("11110 (0) 1 1011 0 nnnn  0 iii dddd ii (0) mmmmm", I::kBfi, "BFI T1", bitfield_insert),
    enc("11110 (0) 1 1101 0 nnnn  0 000 dddd 00 (0) iiiii", I::kUndefined, "USAT16 (DSP extension)", none),
    enc("11110 (0) 1 110 h 0 nnnn  0 iii dddd ii (0) iiiii", I::kUsat, "USAT T1", usat_t1),
    enc("11110 (0) 1 1110 0 nnnn  0 iii dddd ii (0) wwwww", I::kUbfx, "UBFX T1", bitfield_extract),
    // A5.3.4 branches and miscellaneous control
    enc("11110 0 1110 0 (0) nnnn  10 (0) 0 kk (0)(0) ssssssss", I::kMsr, "MSR T1", msr_t1),
    enc("11110 0 1110 1 0 (1)(1)(1)(1)  10 (0) 0 (0) 000 00000000", I::kNop, "NOP T2", none),
    enc("11110 0 1110 1 0 (1)(1)(1)(1)  10 (0) 0 (0) 000 00000001", I::kYield, "YIELD T2", none),
    enc("11110 0 1110 1 0 (1)(1)(1)(1)  10 (0) 0 (0) 000 00000010", I::kWfe, "WFE T2", none),
    enc("11110 0 1110 1 0 (1)(1)(1)(1)  10 (0) 0 (0) 000 00000011", I::kWfi, "WFI T2", none),
    enc("11110 0 1110 1 0 (1)(1)(1)(1)  10 (0) 0 (0) 000 00000100", I::kSev, "SEV T2", none),
    enc("11110 0 1110 1 0 (1)(1)(1)(1)  10 (0) 0 (0) 000 hhhhhhhh", I::kNop, "DBG T1, unallocated hints (execute as NOP)", none),
    enc("11110 0 1110 1 1 (1)(1)(1)(1)  10 (0) 0 (1)(1)(1)(1) 0010 (1)(1)(1)(1)", I::kClrex, "CLREX T1", none),
    enc("11110 0 1110 1 1 (1)(1)(1)(1)  10 (0) 0 (1)(1)(1)(1) 0100 oooo", I::kDsb, "DSB T1", none),
    enc("11110 0 1110 1 1 (1)(1)(1)(1)  10 (0) 0 (1)(1)(1)(1) 0101 oooo", I::kDmb, "DMB T1", none),
    enc("11110 0 1110 1 1 (1)(1)(1)(1)  10 (0) 0 (1)(1)(1)(1) 0110 oooo", I::kIsb, "ISB T1", none),
    enc("11110 0 1111 1 (0) (1)(1)(1)(1)  10 (0) 0 dddd ssssssss", I::kMrs, "MRS T1", mrs_t1),
    enc("11110 1 1111 1 1 iiii  1 0 1 0 iiiiiiiiiiii", I::kUdf, "UDF T2", udf_t2),
    // op1 = x111xxx with op2 = 0x0 and none of the above: unallocated (no B T3 with cond 111x)
    enc("11110 s 111 ooo nnnn  10 j 0 xxxx xxxxxxxx", I::kUndefined, "unallocated branch and miscellaneous control", none),
    enc("11110 s cccc iiiiii  10 j 0 k iiiiiiiiiii", I::kB, "B T3", b_t3),
    enc("11110 s iiiiiiiiii  10 j 1 k iiiiiiiiiii", I::kB, "B T4", b_t4),
    enc("11110 s iiiiiiiiii  11 j 1 k iiiiiiiiiii", I::kBl, "BL T1", b_t4),
    // A5.3.10 store single data item (Rn = 1111: UNDEFINED)
    enc("1111 1000 xxx 0 1111  xxxx xxxx xxxxxxxx", I::kUndefined, "store with Rn = PC", none),
    enc("1111 1000 1000 nnnn  tttt iiiiiiiiiiii", I::kStrbImm, "STRB (immediate) T2", ls_imm12),
    enc("1111 1000 0000 nnnn  tttt 1 1 u w iiiiiiii", I::kStrbImm, "STRB (immediate) T3, STRBT T1", ls_imm8),
    enc("1111 1000 0000 nnnn  tttt 1 0 u 1 iiiiiiii", I::kStrbImm, "STRB (immediate) T3, post-indexed", ls_imm8),
    enc("1111 1000 0000 nnnn  tttt 0 00000 ii mmmm", I::kStrbReg, "STRB (register) T2", ls_reg_t2),
    enc("1111 1000 1010 nnnn  tttt iiiiiiiiiiii", I::kStrhImm, "STRH (immediate) T2", ls_imm12),
    enc("1111 1000 0010 nnnn  tttt 1 1 u w iiiiiiii", I::kStrhImm, "STRH (immediate) T3, STRHT T1", ls_imm8),
    enc("1111 1000 0010 nnnn  tttt 1 0 u 1 iiiiiiii", I::kStrhImm, "STRH (immediate) T3, post-indexed", ls_imm8),
    enc("1111 1000 0010 nnnn  tttt 0 00000 ii mmmm", I::kStrhReg, "STRH (register) T2", ls_reg_t2),
    enc("1111 1000 1100 nnnn  tttt iiiiiiiiiiii", I::kStrImm, "STR (immediate) T3", ls_imm12),
    enc("1111 1000 0100 nnnn  tttt 1 1 u w iiiiiiii", I::kStrImm, "STR (immediate) T4, PUSH T3, STRT T1", ls_imm8),
    enc("1111 1000 0100 nnnn  tttt 1 0 u 1 iiiiiiii", I::kStrImm, "STR (immediate) T4, post-indexed", ls_imm8),
    enc("1111 1000 0100 nnnn  tttt 0 00000 ii mmmm", I::kStrReg, "STR (register) T2", ls_reg_t2),
    // A5.3.8 / A5.3.9 load byte and halfword with Rt = 1111: PLD, PLI and the unallocated
    // memory hints, all without effect here
    enc("1111 100 s u 0 h 1 nnnn  1111 xxxx xxxxxxxx", I::kPld, "PLD, PLI, memory hints", none),
    // A5.3.9 load byte
    enc("1111 1000 u 001 1111  tttt iiiiiiiiiiii", I::kLdrbImm, "LDRB (literal) T1", ls_literal),
    enc("1111 1000 1001 nnnn  tttt iiiiiiiiiiii", I::kLdrbImm, "LDRB (immediate) T2", ls_imm12),
    enc("1111 1000 0001 nnnn  tttt 1 1 u w iiiiiiii", I::kLdrbImm, "LDRB (immediate) T3, LDRBT T1", ls_imm8),
    enc("1111 1000 0001 nnnn  tttt 1 0 u 1 iiiiiiii", I::kLdrbImm, "LDRB (immediate) T3, post-indexed", ls_imm8),
    enc("1111 1000 0001 nnnn  tttt 0 00000 ii mmmm", I::kLdrbReg, "LDRB (register) T2", ls_reg_t2),
    enc("1111 1001 u 001 1111  tttt iiiiiiiiiiii", I::kLdrsbImm, "LDRSB (literal) T1", ls_literal),
    enc("1111 1001 1001 nnnn  tttt iiiiiiiiiiii", I::kLdrsbImm, "LDRSB (immediate) T1", ls_imm12),
    enc("1111 1001 0001 nnnn  tttt 1 1 u w iiiiiiii", I::kLdrsbImm, "LDRSB (immediate) T2, LDRSBT T1", ls_imm8),
    enc("1111 1001 0001 nnnn  tttt 1 0 u 1 iiiiiiii", I::kLdrsbImm, "LDRSB (immediate) T2, post-indexed", ls_imm8),
    enc("1111 1001 0001 nnnn  tttt 0 00000 ii mmmm", I::kLdrsbReg, "LDRSB (register) T2", ls_reg_t2),
    // A5.3.8 load halfword
    enc("1111 1000 u 011 1111  tttt iiiiiiiiiiii", I::kLdrhImm, "LDRH (literal) T1", ls_literal),
    enc("1111 1000 1011 nnnn  tttt iiiiiiiiiiii", I::kLdrhImm, "LDRH (immediate) T2", ls_imm12),
    enc("1111 1000 0011 nnnn  tttt 1 1 u w iiiiiiii", I::kLdrhImm, "LDRH (immediate) T3, LDRHT T1", ls_imm8),
    enc("1111 1000 0011 nnnn  tttt 1 0 u 1 iiiiiiii", I::kLdrhImm, "LDRH (immediate) T3, post-indexed", ls_imm8),
    enc("1111 1000 0011 nnnn  tttt 0 00000 ii mmmm", I::kLdrhReg, "LDRH (register) T2", ls_reg_t2),
    enc("1111 1001 u 011 1111  tttt iiiiiiiiiiii", I::kLdrshImm, "LDRSH (literal) T1", ls_literal),
    enc("1111 1001 1011 nnnn  tttt iiiiiiiiiiii", I::kLdrshImm, "LDRSH (immediate) T1", ls_imm12),
    enc("1111 1001 0011 nnnn  tttt 1 1 u w iiiiiiii", I::kLdrshImm, "LDRSH (immediate) T2, LDRSHT T1", ls_imm8),
    enc("1111 1001 0011 nnnn  tttt 1 0 u 1 iiiiiiii", I::kLdrshImm, "LDRSH (immediate) T2, post-indexed", ls_imm8),
    enc("1111 1001 0011 nnnn  tttt 0 00000 ii mmmm", I::kLdrshReg, "LDRSH (register) T2", ls_reg_t2),
    // A5.3.7 load word
    enc("1111 1000 u 101 1111  tttt iiiiiiiiiiii", I::kLdrImm, "LDR (literal) T2", ls_literal),
    enc("1111 1000 1101 nnnn  tttt iiiiiiiiiiii", I::kLdrImm, "LDR (immediate) T3", ls_imm12),
    enc("1111 1000 0101 nnnn  tttt 1 1 u w iiiiiiii", I::kLdrImm, "LDR (immediate) T4, LDRT T1", ls_imm8),
    enc("1111 1000 0101 nnnn  tttt 1 0 u 1 iiiiiiii", I::kLdrImm, "LDR (immediate) T4, post-indexed, POP T3", ls_imm8),
    enc("1111 1000 0101 nnnn  tttt 0 00000 ii mmmm", I::kLdrReg, "LDR (register) T2", ls_reg_t2),
    // A5.3.12 data processing (register)
    enc("1111 1010 0 00 s nnnn  1111 dddd 0000 mmmm", I::kMovRsr, "LSL (register) T2", shift_reg_t2),
    enc("1111 1010 0 01 s nnnn  1111 dddd 0000 mmmm", I::kMovRsr, "LSR (register) T2", shift_reg_t2),
    enc("1111 1010 0 10 s nnnn  1111 dddd 0000 mmmm", I::kMovRsr, "ASR (register) T2", shift_reg_t2),
    enc("1111 1010 0 11 s nnnn  1111 dddd 0000 mmmm", I::kMovRsr, "ROR (register) T2", shift_reg_t2),
    enc("1111 1010 0000 1111  1111 dddd 1 (0) rr mmmm", I::kSxth, "SXTH T2", extend_t2),
    enc("1111 1010 0001 1111  1111 dddd 1 (0) rr mmmm", I::kUxth, "UXTH T2", extend_t2),
    enc("1111 1010 0100 1111  1111 dddd 1 (0) rr mmmm", I::kSxtb, "SXTB T2", extend_t2),
    enc("1111 1010 0101 1111  1111 dddd 1 (0) rr mmmm", I::kUxtb, "UXTB T2", extend_t2),
    // A5.3.14 miscellaneous operations (Rm given twice; the second halfword's is used)
    enc("1111 1010 1001 mmmm  1111 dddd 1000 mmmm", I::kRev, "REV T2", misc_t1),
    enc("1111 1010 1001 mmmm  1111 dddd 1001 mmmm", I::kRev16, "REV16 T2", misc_t1),
    enc("1111 1010 1001 mmmm  1111 dddd 1010 mmmm", I::kRbit, "RBIT T1", misc_t1),
    enc("1111 1010 1001 mmmm  1111 dddd 1011 mmmm", I::kRevsh, "REVSH T2", misc_t1),
    enc("1111 1010 1011 mmmm  1111 dddd 1000 mmmm", I::kClz, "CLZ T1", misc_t1),
    // A5.3.16 multiply, multiply accumulate and absolute difference
    enc("1111 1011 0000 nnnn  1111 dddd 0000 mmmm", I::kMul, "MUL T2", mul_t2),
    enc("1111 1011 0000 nnnn  aaaa dddd 0000 mmmm", I::kMla, "MLA T1", mul_t2),
    enc("1111 1011 0000 nnnn  aaaa dddd 0001 mmmm", I::kMls, "MLS T1", mul_t2),
    // A5.3.17 long multiply, long multiply accumulate and divide
    enc("1111 1011 1000 nnnn  llll hhhh 0000 mmmm", I::kSmull, "SMULL T1", mull_t1),
    enc("1111 1011 1001 nnnn  (1)(1)(1)(1) dddd 1111 mmmm", I::kSdiv, "SDIV T1", mul_t2),
    enc("1111 1011 1010 nnnn  llll hhhh 0000 mmmm", I::kUmull, "UMULL T1", mull_t1),
    enc("1111 1011 1011 nnnn  (1)(1)(1)(1) dddd 1111 mmmm", I::kUdiv, "UDIV T1", mul_t2),
    enc("1111 1011 1100 nnnn  llll hhhh 0000 mmmm", I::kSmlal, "SMLAL T1", mull_t1),
    enc("1111 1011 1110 nnnn  llll hhhh 0000 mmmm", I::kUmlal, "UMLAL T1", mull_t1),
};

// The order of the table is part of its meaning: the first match wins, so a special case must
// stand before the general line. The pointer returned refers to a constant table and stays valid;
// null means that no line matches.
template <std::size_t N>
const Encoding *find(const std::array<Encoding, N> &table, std::uint32_t insn) {
  for (const Encoding &e : table) {
    if ((insn & e.mask) == e.match) return &e;
  }
  return nullptr;
}

// Those that add or subtract and therefore produce both a carry and an overflow. The comparisons
// CMP and CMN belong here; TST and TEQ are logical and do not.
constexpr bool arithmetic(Insn i) {
  switch (i) {
    case I::kAddImm: case I::kAddReg: case I::kAddRsr: case I::kAdcImm: case I::kAdcReg: case I::kAdcRsr:
    case I::kSubImm: case I::kSubReg: case I::kSubRsr: case I::kSbcImm: case I::kSbcReg: case I::kSbcRsr:
    case I::kRsbImm: case I::kRsbReg: case I::kRsbRsr: case I::kCmpImm: case I::kCmpReg: case I::kCmpRsr:
    case I::kCmnImm: case I::kCmnReg: case I::kCmnRsr:
      return true;
    default: return false;
  }
}

// The flags a data-processing instruction overwrites without reading (outside an IT block):
// N and Z whenever it sets flags (but ADC, SBC and RRX read the carry); C too when it produces
// a carry of its own (arithmetic, a rotated constant, a shift by a non-zero immediate); V for
// arithmetic.
std::uint8_t killed_flags(const Decoded &o) {
  // Depends on the order of the Insn enumeration: the data-processing instructions must run from
  // kAndImm to kCmnRsr without a gap, in groups of three. Inserting another kind in between would
  // upset both this range test and the remainder below.
  const auto first = static_cast<unsigned>(I::kAndImm), last = static_cast<unsigned>(I::kCmnRsr);
  const auto k = static_cast<unsigned>(o.insn);
  // The range is tested first, so that dp is read only for an instruction that has those fields.
  // Returning 0 claims nothing, which is the cautious answer: the old flags then count as still
  // needed.
  if (k < first || k > last || o.dp.setflags == SetFlags::kNo) return 0;
  const unsigned form = (k - first) % 3;  // Imm, Reg, Rsr
  // RRX shifts the old carry into bit 31 of the result, so the incoming flags are read and none
  // may be treated as dead.
  if (form == 1 && o.dp.shift_t == Shift::kRrx) return 0;
  switch (o.insn) {
    case I::kAdcImm: case I::kAdcReg: case I::kAdcRsr: case I::kSbcImm: case I::kSbcReg: case I::kSbcRsr: return 0;
    default: break;
  }
  // The bits are N = 8, Z = 4, C = 2 and V = 1.
  std::uint8_t dead = 0xC;  // N, Z
  const bool arith = arithmetic(o.insn);
  // MOVS with an eight-bit constant yields 0xC, LSLS by 3 yields 0xE and ADDS yields 0xF. A
  // logical instruction whose shift amount is in a register is left at N and Z, because the amount
  // may turn out to be 0 at run time and the old carry then survives.
  if (arith || (form == 0 && o.dp.carry) || (form == 1 && o.dp.shift_n != 0)) dead |= 0x2;
  if (arith) dead |= 0x1;
  return dead;
}

}  // namespace

// The names are generated from the LINECAM_THUMB_INSNS list, so adding an instruction there adds
// its name too. The lookup is right as long as the enumeration's values count up from 0 in the
// order of that list.
const char *insn_name(Insn insn) {
  static constexpr const char *kNames[] = {
#define X(name) #name,
      LINECAM_THUMB_INSNS(X)
#undef X
  };
  const auto i = static_cast<std::size_t>(insn);
  // A value outside the list, from a cast for instance, gets "?" instead of a read past the array.
  return i < std::size(kNames) ? kNames[i] : "?";
}

// The first halfword alone decides the length; h2 is ignored for a 16-bit instruction, so the
// caller may pass whatever follows. Both are cut to 16 bits, so stray upper bits cannot disturb
// the match.
Decoded decode(std::uint32_t h1, std::uint32_t h2) {
  Decoded o;
  const Encoding *e = nullptr;
  std::uint32_t insn = h1 & 0xFFFFu;
  if (is_32bit(h1)) {
    // The first halfword goes on top, in the order in which the diagrams are written. In memory it
    // is at the lower address, so a plain little-endian 32-bit read would have the halves
    // exchanged.
    insn = (insn << 16) | (h2 & 0xFFFFu);
    e = find(kTable32, insn);
    o.len = 4;
  } else {
    e = find(kTable16, insn);
    o.len = 2;
  }
  // The length is already set at this point, so an undefined instruction still reports its size.
  // The raw word is kept with it, for a message for example.
  if (e == nullptr) {
    o.insn = Insn::kUndefined;
    o.hint = {insn};
    return o;
  }
  o.insn = e->insn;
  // The extractor must run before killed_flags, which looks at the shift, the constant and the
  // flag setting it has just filled in.
  e->fields(insn, o);
  o.kills_flags = killed_flags(o);
  return o;
}

// Repeats the lookup of decode without extracting any fields, so the two agree on the line. A line
// that decodes as undefined still returns its own text, such as "SSAT16 (DSP extension)"; the
// plain "UNDEFINED" means that no line matched.
const char *encoding_name(std::uint32_t h1, std::uint32_t h2) {
  std::uint32_t insn = h1 & 0xFFFFu;
  const Encoding *e = nullptr;
  if (is_32bit(h1)) {
    e = find(kTable32, (insn << 16) | (h2 & 0xFFFFu));
  } else {
    e = find(kTable16, insn);
  }
  return e == nullptr ? "UNDEFINED" : e->name;
}

// A self-check of the line order on which find depends. It returns the sizes of both tables and
// the name of the first unreachable line, with a null name when there is none.
TableCheck check_tables() {
  TableCheck c;
  c.encodings16 = static_cast<int>(kTable16.size());
  c.encodings32 = static_cast<int>(kTable32.size());
  // Captures the result by reference, so a line found in the first table ends the search there and
  // the second table is not examined. The loop relies on `shadowed` starting as null.
  auto check = [&c](const auto &table) {
    for (std::size_t j = 0; j < table.size() && c.shadowed == nullptr; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        // Line i matches every word that line j matches: j is unreachable.
        const auto &a = table[i], &b = table[j];
        // The first half says that line i fixes no bit that line j leaves open, the second that
        // they agree on those bits. If LSL (mask 0xF800) stood before MOV T2 (mask 0xFFC0, both
        // matching 0), MOV would be reported. Lines are compared in pairs, so one covered only by
        // several earlier lines together is not detected.
        if ((a.mask & b.mask) == a.mask && (b.match & a.mask) == a.match) {
          c.shadowed = b.name;
          break;
        }
      }
    }
  };
  check(kTable16);
  check(kTable32);
  return c;
}

}  // namespace sim::thumb
