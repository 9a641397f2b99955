#include "sim/cpu/armv7m/arm_core.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace sim {

// ---- decoded instructions ----

namespace {

enum Kind : std::uint8_t {
  kUndecoded,
  kUndefined,
  // data processing: rd = rn OP operand2 (operand2 per `mode`)
  kAnd, kEor, kOrr, kOrn, kBic, kMov, kMvn, kAdd, kAdc, kSub, kSbc, kRsb, kTst, kTeq, kCmp, kCmn,
  kMul, kMla, kMls, kUmull, kSmull, kUmlal, kSmlal, kUdiv, kSdiv,
  kAdr, kMovt, kUbfx, kSbfx, kBfi, kBfc, kExtend, kRev, kRev16, kRevsh, kClz,
  kLoad, kStore, kLdrd, kStrd, kLdm, kStm,
  kB, kBl, kBx, kBlx, kCbz, kTb,
  kIt, kCps, kMrs, kMsr, kNop, kWfi, kBkpt, kSvc,
  kCountdown,  // subs rd, #1 followed by bne to it
};

enum Operand : std::uint8_t { kOpImm, kOpShiftImm, kOpShiftReg };
enum Shift : std::uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };
enum SetFlags : std::uint8_t { kNoFlags, kFlags, kFlagsOutsideIt };

constexpr std::uint32_t bits(std::uint32_t v, int hi, int lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1u); }
constexpr std::uint32_t bit(std::uint32_t v, int n) { return (v >> n) & 1u; }
constexpr std::int32_t sign_extend(std::uint32_t v, int width) {
  return static_cast<std::int32_t>(v << (32 - width)) >> (32 - width);
}

}  // namespace

struct ArmCore::Op {
  std::uint8_t kind = kUndecoded;
  std::uint8_t len = 2;
  std::uint8_t rd = 0, rn = 0, rm = 0, ra = 0;  // ra: accumulator, shift register or second Rt
  std::uint8_t shift = kLsl, amount = 0;
  std::uint8_t mode = kOpImm;  // data processing: Operand; load/store: 0 immediate, 1 register
  std::uint8_t sflag = kNoFlags;
  std::uint8_t cond = 14;
  std::uint8_t size = 4;
  bool sign = false, index = true, add = true, wback = false;
  bool imm_carry = false;  // a modified immediate whose rotation sets the carry
  std::uint32_t imm = 0;
  std::uint16_t list = 0;
};

namespace {

using Op = ArmCore::Op;

Op undefined(int len) {
  Op o;
  o.kind = kUndefined;
  o.len = static_cast<std::uint8_t>(len);
  return o;
}

// ThumbExpandImm: the 12-bit modified immediate.
std::uint32_t expand_imm(std::uint32_t imm12, bool *rotated) {
  std::uint32_t v = imm12 & 0xFF;
  *rotated = false;
  switch (bits(imm12, 11, 8)) {
    case 0: return v;
    case 1: return v << 16 | v;
    case 2: return v << 24 | v << 8;
    case 3: return v << 24 | v << 16 | v << 8 | v;
    default: {
      std::uint32_t unrot = 0x80u | bits(imm12, 6, 0);
      std::uint32_t n = bits(imm12, 11, 7);
      *rotated = true;
      return (unrot >> n) | (unrot << (32 - n));
    }
  }
}

// DecodeImmShift into the operand's shift and amount.
void imm_shift(Op &o, std::uint32_t type, std::uint32_t imm5) {
  o.shift = static_cast<std::uint8_t>(type);
  o.amount = static_cast<std::uint8_t>(imm5);
  if ((type == kLsr || type == kAsr) && imm5 == 0) o.amount = 32;
  if (type == kRor && imm5 == 0) {
    o.shift = kRrx;
    o.amount = 1;
  }
}

Op dp(std::uint8_t kind, int rd, int rn, std::uint8_t sflag) {
  Op o;
  o.kind = kind;
  o.rd = static_cast<std::uint8_t>(rd);
  o.rn = static_cast<std::uint8_t>(rn);
  o.sflag = sflag;
  return o;
}

Op mem(bool load, int size, bool sign, int rt, int rn) {
  Op o;
  o.kind = load ? kLoad : kStore;
  o.size = static_cast<std::uint8_t>(size);
  o.sign = sign;
  o.rd = static_cast<std::uint8_t>(rt);
  o.rn = static_cast<std::uint8_t>(rn);
  return o;
}

Op decode16(std::uint32_t h) {
  Op o;
  switch (h >> 11) {
    case 0x00: case 0x01: case 0x02: {  // LSL, LSR, ASR (immediate)
      o = dp(kMov, bits(h, 2, 0), 0, kFlagsOutsideIt);
      o.mode = kOpShiftImm;
      o.rm = static_cast<std::uint8_t>(bits(h, 5, 3));
      imm_shift(o, h >> 11, bits(h, 10, 6));
      return o;
    }
    case 0x03: {  // ADD/SUB register or 3-bit immediate
      std::uint32_t op = bits(h, 10, 9);
      o = dp((op & 1) ? kSub : kAdd, bits(h, 2, 0), bits(h, 5, 3), kFlagsOutsideIt);
      if (op & 2) {
        o.mode = kOpImm;
        o.imm = bits(h, 8, 6);
      } else {
        o.mode = kOpShiftImm;
        o.rm = static_cast<std::uint8_t>(bits(h, 8, 6));
      }
      return o;
    }
    case 0x04: case 0x05: case 0x06: case 0x07: {  // MOV, CMP, ADD, SUB 8-bit immediate
      static constexpr std::uint8_t kinds[] = {kMov, kCmp, kAdd, kSub};
      int rdn = static_cast<int>(bits(h, 10, 8));
      std::uint8_t k = kinds[bits(h, 12, 11)];
      o = dp(k, rdn, rdn, k == kCmp ? kFlags : kFlagsOutsideIt);
      o.imm = bits(h, 7, 0);
      return o;
    }
    case 0x08: {
      if (bit(h, 10) == 0) {  // data processing, register
        static constexpr std::uint8_t kinds[] = {kAnd, kEor, kMov, kMov, kMov, kAdc, kSbc, kMov,
                                                 kTst, kRsb, kCmp, kCmn, kOrr, kMul, kBic, kMvn};
        std::uint32_t op = bits(h, 9, 6);
        int rdn = static_cast<int>(bits(h, 2, 0));
        int rm = static_cast<int>(bits(h, 5, 3));
        std::uint8_t k = kinds[op];
        bool compare = k == kTst || k == kCmp || k == kCmn;
        o = dp(k, rdn, rdn, compare ? kFlags : kFlagsOutsideIt);
        o.mode = kOpShiftImm;
        o.rm = static_cast<std::uint8_t>(rm);
        switch (op) {
          case 2: case 3: case 4: case 7:  // LSL, LSR, ASR, ROR by register
            o.mode = kOpShiftReg;
            o.rm = static_cast<std::uint8_t>(rdn);
            o.ra = static_cast<std::uint8_t>(rm);
            o.shift = static_cast<std::uint8_t>(op == 2 ? kLsl : op == 3 ? kLsr : op == 4 ? kAsr : kRor);
            break;
          case 9:  // RSB rd, rn, #0
            o.rn = static_cast<std::uint8_t>(rm);
            o.mode = kOpImm;
            o.imm = 0;
            break;
          case 13:  // MUL rdm, rn, rdm
            o.rn = static_cast<std::uint8_t>(rm);
            o.rm = static_cast<std::uint8_t>(rdn);
            break;
          default: break;
        }
        return o;
      }
      std::uint32_t op = bits(h, 9, 8);
      int rdn = static_cast<int>(bits(h, 2, 0) | (bit(h, 7) << 3));
      int rm = static_cast<int>(bits(h, 6, 3));
      if (op == 3) {  // BX, BLX
        o.kind = bit(h, 7) ? kBlx : kBx;
        o.rm = static_cast<std::uint8_t>(rm);
        return o;
      }
      o = dp(op == 0 ? kAdd : op == 1 ? kCmp : kMov, rdn, rdn, op == 1 ? kFlags : kNoFlags);
      o.mode = kOpShiftImm;
      o.rm = static_cast<std::uint8_t>(rm);
      return o;
    }
    case 0x09:  // LDR literal
      o = mem(true, 4, false, bits(h, 10, 8), 15);
      o.imm = bits(h, 7, 0) * 4;
      return o;
    case 0x0A: case 0x0B: {  // load/store register offset
      static constexpr struct { bool load; int size; bool sign; } forms[] = {
          {false, 4, false}, {false, 2, false}, {false, 1, false}, {true, 1, true},
          {true, 4, false},  {true, 2, false},  {true, 1, false},  {true, 2, true}};
      auto f = forms[bits(h, 11, 9)];
      o = mem(f.load, f.size, f.sign, bits(h, 2, 0), bits(h, 5, 3));
      o.mode = 1;
      o.rm = static_cast<std::uint8_t>(bits(h, 8, 6));
      return o;
    }
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: {  // LDR/STR(B) 5-bit immediate
      bool byte = bit(h, 12);
      o = mem(bit(h, 11), byte ? 1 : 4, false, bits(h, 2, 0), bits(h, 5, 3));
      o.imm = bits(h, 10, 6) * (byte ? 1u : 4u);
      return o;
    }
    case 0x10: case 0x11:  // LDRH/STRH 5-bit immediate
      o = mem(bit(h, 11), 2, false, bits(h, 2, 0), bits(h, 5, 3));
      o.imm = bits(h, 10, 6) * 2;
      return o;
    case 0x12: case 0x13:  // LDR/STR SP-relative
      o = mem(bit(h, 11), 4, false, bits(h, 10, 8), 13);
      o.imm = bits(h, 7, 0) * 4;
      return o;
    case 0x14:  // ADR
      o.kind = kAdr;
      o.rd = static_cast<std::uint8_t>(bits(h, 10, 8));
      o.imm = bits(h, 7, 0) * 4;
      return o;
    case 0x15:  // ADD rd, SP, #imm
      o = dp(kAdd, bits(h, 10, 8), 13, kNoFlags);
      o.imm = bits(h, 7, 0) * 4;
      return o;
    case 0x16: case 0x17: {  // miscellaneous
      std::uint32_t op = bits(h, 11, 5);
      if ((op & 0x78) == 0x00) {  // ADD/SUB SP, SP, #imm7*4
        o = dp(bit(h, 7) ? kSub : kAdd, 13, 13, kNoFlags);
        o.imm = bits(h, 6, 0) * 4;
        return o;
      }
      if ((op & 0x28) == 0x08) {  // CBZ, CBNZ
        o.kind = kCbz;
        o.rn = static_cast<std::uint8_t>(bits(h, 2, 0));
        o.imm = (bit(h, 9) << 6) | (bits(h, 7, 3) << 1);
        o.sign = bit(h, 11);  // CBNZ
        return o;
      }
      if ((op & 0x78) == 0x10) {  // SXTH, SXTB, UXTH, UXTB
        std::uint32_t k = bits(h, 7, 6);
        o.kind = kExtend;
        o.rd = static_cast<std::uint8_t>(bits(h, 2, 0));
        o.rm = static_cast<std::uint8_t>(bits(h, 5, 3));
        o.rn = 15;
        o.size = (k & 1) ? 1 : 2;
        o.sign = (k & 2) == 0;
        return o;
      }
      if ((op & 0x70) == 0x20) {  // PUSH
        o.kind = kStm;
        o.rn = 13;
        o.wback = true;
        o.add = false;
        o.list = static_cast<std::uint16_t>(bits(h, 7, 0) | (bit(h, 8) << 14));
        return o;
      }
      if (op == 0x33) {  // CPS
        o.kind = kCps;
        o.imm = bit(h, 4);
        o.list = static_cast<std::uint16_t>(bits(h, 2, 0));
        return o;
      }
      if ((op & 0x78) == 0x50) {  // REV, REV16, REVSH
        std::uint32_t k = bits(h, 7, 6);
        if (k == 2) return undefined(2);
        o.kind = k == 0 ? kRev : k == 1 ? kRev16 : kRevsh;
        o.rd = static_cast<std::uint8_t>(bits(h, 2, 0));
        o.rm = static_cast<std::uint8_t>(bits(h, 5, 3));
        return o;
      }
      if ((op & 0x70) == 0x60) {  // POP
        o.kind = kLdm;
        o.rn = 13;
        o.wback = true;
        o.list = static_cast<std::uint16_t>(bits(h, 7, 0) | (bit(h, 8) << 15));
        return o;
      }
      if ((op & 0x78) == 0x70) {
        o.kind = kBkpt;
        return o;
      }
      if ((op & 0x78) == 0x78) {  // IT and hints
        if (bits(h, 3, 0) != 0) {
          o.kind = kIt;
          o.imm = bits(h, 7, 0);
          return o;
        }
        std::uint32_t hint = bits(h, 7, 4);
        o.kind = hint == 3 ? kWfi : kNop;  // NOP, YIELD, WFE, SEV: no effect here
        return o;
      }
      return undefined(2);
    }
    case 0x18: case 0x19: {  // STM, LDM
      bool load = bit(h, 11);
      int rn = static_cast<int>(bits(h, 10, 8));
      o.kind = load ? kLdm : kStm;
      o.rn = static_cast<std::uint8_t>(rn);
      o.list = static_cast<std::uint16_t>(bits(h, 7, 0));
      o.wback = !load || ((o.list >> rn) & 1u) == 0;
      return o;
    }
    case 0x1A: case 0x1B: {  // B<c>, UDF, SVC
      std::uint32_t cond = bits(h, 11, 8);
      if (cond == 14) return undefined(2);
      if (cond == 15) {
        o.kind = kSvc;
        return o;
      }
      o.kind = kB;
      o.cond = static_cast<std::uint8_t>(cond);
      o.imm = static_cast<std::uint32_t>(sign_extend(bits(h, 7, 0) << 1, 9));
      return o;
    }
    case 0x1C:  // B
      o.kind = kB;
      o.imm = static_cast<std::uint32_t>(sign_extend(bits(h, 10, 0) << 1, 12));
      return o;
    default: return undefined(2);
  }
}

// The data-processing operation of the 32-bit shifted-register and modified-immediate forms.
bool dp32(Op &o, std::uint32_t op, int rd, int rn, bool s) {
  std::uint8_t sf = s ? kFlags : kNoFlags;
  bool to_pc = rd == 15 && s;
  switch (op) {
    case 0: o = dp(to_pc ? kTst : kAnd, rd, rn, sf); break;
    case 1: o = dp(kBic, rd, rn, sf); break;
    case 2: o = dp(rn == 15 ? kMov : kOrr, rd, rn, sf); break;
    case 3: o = dp(rn == 15 ? kMvn : kOrn, rd, rn, sf); break;
    case 4: o = dp(to_pc ? kTeq : kEor, rd, rn, sf); break;
    case 8: o = dp(to_pc ? kCmn : kAdd, rd, rn, sf); break;
    case 10: o = dp(kAdc, rd, rn, sf); break;
    case 11: o = dp(kSbc, rd, rn, sf); break;
    case 13: o = dp(to_pc ? kCmp : kSub, rd, rn, sf); break;
    case 14: o = dp(kRsb, rd, rn, sf); break;
    default: return false;
  }
  return true;
}

Op decode32(std::uint32_t h1, std::uint32_t h2) {
  Op o;
  std::uint32_t op1 = bits(h1, 12, 11);
  std::uint32_t op2 = bits(h1, 10, 4);
  int rn = static_cast<int>(bits(h1, 3, 0));
  if (op1 == 1) {
    if ((op2 & 0x64) == 0x00) {  // load/store multiple
      std::uint32_t op = bits(h1, 8, 7);
      if (op != 1 && op != 2) return undefined(4);
      o.kind = bit(h1, 4) ? kLdm : kStm;
      o.rn = static_cast<std::uint8_t>(rn);
      o.wback = bit(h1, 5);
      o.add = op == 1;
      o.list = static_cast<std::uint16_t>(h2);
      return o;
    }
    if ((op2 & 0x64) == 0x04) {  // load/store dual, exclusive, table branch
      if (bits(h1, 8, 4) == 0x0D && bits(h2, 15, 5) == 0x780) {  // TBB, TBH
        o.kind = kTb;
        o.rn = static_cast<std::uint8_t>(rn);
        o.rm = static_cast<std::uint8_t>(bits(h2, 3, 0));
        o.size = bit(h2, 4) ? 2 : 1;
        return o;
      }
      bool p = bit(h1, 8), w = bit(h1, 5);
      if (!p && !w) return undefined(4);  // exclusives: not used by this firmware
      o.kind = bit(h1, 4) ? kLdrd : kStrd;
      o.rn = static_cast<std::uint8_t>(rn);
      o.rd = static_cast<std::uint8_t>(bits(h2, 15, 12));
      o.ra = static_cast<std::uint8_t>(bits(h2, 11, 8));
      o.imm = bits(h2, 7, 0) * 4;
      o.index = p;
      o.add = bit(h1, 7);
      o.wback = w;
      return o;
    }
    if ((op2 & 0x60) == 0x20) {  // data processing, shifted register
      if (!dp32(o, bits(h1, 8, 5), static_cast<int>(bits(h2, 11, 8)), rn, bit(h1, 4))) return undefined(4);
      o.mode = kOpShiftImm;
      o.rm = static_cast<std::uint8_t>(bits(h2, 3, 0));
      imm_shift(o, bits(h2, 5, 4), (bits(h2, 14, 12) << 2) | bits(h2, 7, 6));
      o.len = 4;
      return o;
    }
    return undefined(4);
  }
  if (op1 == 2) {
    if (bit(h2, 15) == 0) {
      int rd = static_cast<int>(bits(h2, 11, 8));
      std::uint32_t imm12 = (bit(h1, 10) << 11) | (bits(h2, 14, 12) << 8) | bits(h2, 7, 0);
      if (bit(h1, 9) == 0) {  // modified immediate
        if (!dp32(o, bits(h1, 8, 5), rd, rn, bit(h1, 4))) return undefined(4);
        bool rotated = false;
        o.imm = expand_imm(imm12, &rotated);
        o.imm_carry = rotated;
        o.len = 4;
        return o;
      }
      std::uint32_t op = bits(h1, 8, 4);
      o.rd = static_cast<std::uint8_t>(rd);
      o.rn = static_cast<std::uint8_t>(rn);
      o.len = 4;
      switch (op) {
        case 0x00: case 0x0A:  // ADDW, SUBW (ADR with Rn = PC)
          if (rn == 15) {
            o.kind = kAdr;
            o.imm = op == 0 ? imm12 : static_cast<std::uint32_t>(-static_cast<std::int32_t>(imm12));
          } else {
            o.kind = op == 0 ? kAdd : kSub;
            o.imm = imm12;
          }
          return o;
        case 0x04: case 0x0C:  // MOVW, MOVT
          o.kind = op == 0x04 ? kMov : kMovt;
          o.imm = (bits(h1, 3, 0) << 12) | imm12;
          return o;
        case 0x14: case 0x1C:  // SBFX, UBFX
          o.kind = op == 0x14 ? kSbfx : kUbfx;
          o.amount = static_cast<std::uint8_t>((bits(h2, 14, 12) << 2) | bits(h2, 7, 6));  // lsb
          o.imm = bits(h2, 4, 0) + 1;                                                     // width
          return o;
        case 0x16:  // BFI, BFC
          o.kind = rn == 15 ? kBfc : kBfi;
          o.amount = static_cast<std::uint8_t>((bits(h2, 14, 12) << 2) | bits(h2, 7, 6));  // lsb
          o.imm = bits(h2, 4, 0);                                                         // msb
          return o;
        default: return undefined(4);
      }
    }
    // branches and miscellaneous control
    std::uint32_t op = bits(h2, 14, 12);
    o.len = 4;
    std::uint32_t s = bit(h1, 10), j1 = bit(h2, 13), j2 = bit(h2, 11);
    if ((op & 5) == 0) {
      if (bits(h1, 9, 7) != 7) {  // B<c>.W
        o.kind = kB;
        o.cond = static_cast<std::uint8_t>(bits(h1, 9, 6));
        std::uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | (bits(h1, 5, 0) << 12) | (bits(h2, 10, 0) << 1);
        o.imm = static_cast<std::uint32_t>(sign_extend(imm, 21));
        return o;
      }
      std::uint32_t m = bits(h1, 10, 4);
      if (m == 0x38 || m == 0x39) {  // MSR
        o.kind = kMsr;
        o.rn = static_cast<std::uint8_t>(rn);
        o.imm = bits(h2, 7, 0);
        o.list = static_cast<std::uint16_t>(bits(h2, 11, 10));
        return o;
      }
      if (m == 0x3A) {  // hints
        o.kind = bits(h2, 7, 0) == 3 ? kWfi : kNop;
        return o;
      }
      if (m == 0x3B) {  // DSB, DMB, ISB: nothing is buffered here
        o.kind = kNop;
        return o;
      }
      if (m == 0x3E || m == 0x3F) {  // MRS
        o.kind = kMrs;
        o.rd = static_cast<std::uint8_t>(bits(h2, 11, 8));
        o.imm = bits(h2, 7, 0);
        return o;
      }
      return undefined(4);
    }
    std::uint32_t i1 = (~(j1 ^ s)) & 1u, i2 = (~(j2 ^ s)) & 1u;
    std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | (bits(h1, 9, 0) << 12) | (bits(h2, 10, 0) << 1);
    if (op & 1) {
      o.kind = (op & 4) ? kBl : kB;
      if ((op & 4) == 0 && (op & 2) == 0) return undefined(4);
      o.imm = static_cast<std::uint32_t>(sign_extend(imm, 25));
      return o;
    }
    return undefined(4);
  }
  // op1 == 3
  if ((op2 & 0x71) == 0x00 || (op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05) {
    // load/store single (byte, halfword, word)
    bool load = bit(h1, 4);
    std::uint32_t size_bits = bits(h1, 6, 5);
    bool sign = bit(h1, 8);
    if (size_bits == 3 || (!load && sign)) return undefined(4);
    int rt = static_cast<int>(bits(h2, 15, 12));
    o = mem(load, 1 << size_bits, sign, rt, rn);
    o.len = 4;
    if (load && rt == 15 && size_bits != 2) {  // preload hints
      o.kind = kNop;
      return o;
    }
    if (rn == 15) {
      if (!load) return undefined(4);
      o.imm = bits(h2, 11, 0);
      o.add = bit(h1, 7);
      return o;
    }
    if (bit(h1, 7)) {
      o.imm = bits(h2, 11, 0);
    } else if (bit(h2, 11)) {
      o.imm = bits(h2, 7, 0);
      o.index = bit(h2, 10);
      o.add = bit(h2, 9);
      o.wback = bit(h2, 8);
    } else if (bits(h2, 11, 6) == 0) {
      o.mode = 1;
      o.rm = static_cast<std::uint8_t>(bits(h2, 3, 0));
      o.amount = static_cast<std::uint8_t>(bits(h2, 5, 4));
    } else {
      return undefined(4);
    }
    return o;
  }
  if ((op2 & 0x70) == 0x20) {  // data processing, register
    std::uint32_t a = bits(h1, 7, 4), b = bits(h2, 7, 4);
    int rd = static_cast<int>(bits(h2, 11, 8)), rm = static_cast<int>(bits(h2, 3, 0));
    if (bits(h2, 15, 12) != 15) return undefined(4);
    o.len = 4;
    if ((a & 8) == 0 && b == 0) {  // LSL, LSR, ASR, ROR by register
      o = dp(kMov, rd, 0, bit(h1, 4) ? kFlags : kNoFlags);
      o.len = 4;
      o.mode = kOpShiftReg;
      o.shift = static_cast<std::uint8_t>(bits(h1, 6, 5));
      o.rm = static_cast<std::uint8_t>(rn);
      o.ra = static_cast<std::uint8_t>(rm);
      return o;
    }
    if ((a == 0 || a == 1 || a == 4 || a == 5) && (b & 8)) {  // SXTH, UXTH, SXTB, UXTB (+ add)
      o.kind = kExtend;
      o.rd = static_cast<std::uint8_t>(rd);
      o.rn = static_cast<std::uint8_t>(rn);
      o.rm = static_cast<std::uint8_t>(rm);
      o.size = (a & 4) ? 1 : 2;
      o.sign = (a & 1) == 0;
      o.amount = static_cast<std::uint8_t>(bits(h2, 5, 4) * 8);
      return o;
    }
    if (a == 9 && (b & 0xC) == 8) {
      static constexpr std::uint8_t kinds[] = {kRev, kRev16, kUndefined, kRevsh};
      o.kind = kinds[b & 3];
      o.rd = static_cast<std::uint8_t>(rd);
      o.rm = static_cast<std::uint8_t>(rm);
      return o;
    }
    if (a == 0xB && b == 8) {
      o.kind = kClz;
      o.rd = static_cast<std::uint8_t>(rd);
      o.rm = static_cast<std::uint8_t>(rm);
      return o;
    }
    return undefined(4);
  }
  o.len = 4;
  o.rn = static_cast<std::uint8_t>(rn);
  o.rm = static_cast<std::uint8_t>(bits(h2, 3, 0));
  o.rd = static_cast<std::uint8_t>(bits(h2, 11, 8));
  o.ra = static_cast<std::uint8_t>(bits(h2, 15, 12));
  if ((op2 & 0x78) == 0x30) {  // multiply, multiply-accumulate
    std::uint32_t op = bits(h1, 6, 4), sub = bits(h2, 5, 4);
    if (op != 0) return undefined(4);
    if (sub == 0) {
      o.kind = o.ra == 15 ? kMul : kMla;
    } else if (sub == 1) {
      o.kind = kMls;
    } else {
      return undefined(4);
    }
    return o;
  }
  if ((op2 & 0x78) == 0x38) {  // long multiply, divide
    std::uint32_t op = bits(h1, 6, 4);
    static constexpr std::uint8_t kinds[] = {kSmull, kSdiv, kUmull, kUdiv, kSmlal, kUndefined, kUmlal, kUndefined};
    o.kind = kinds[op];
    if (o.kind == kUndefined) return undefined(4);
    return o;
  }
  return undefined(4);
}

bool condition(std::uint32_t cond, std::uint32_t n, std::uint32_t z, std::uint32_t c, std::uint32_t v) {
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;
  }
}

[[gnu::always_inline]] inline std::uint32_t shift_c(std::uint32_t v, std::uint32_t type, std::uint32_t amount, std::uint32_t &carry) {
  if (type == kRrx) {
    std::uint32_t r = (carry << 31) | (v >> 1);
    carry = v & 1u;
    return r;
  }
  if (amount == 0) return v;
  switch (type) {
    case kLsl:
      if (amount < 32) {
        carry = (v >> (32 - amount)) & 1u;
        return v << amount;
      }
      carry = amount == 32 ? (v & 1u) : 0;
      return 0;
    case kLsr:
      if (amount < 32) {
        carry = (v >> (amount - 1)) & 1u;
        return v >> amount;
      }
      carry = amount == 32 ? (v >> 31) : 0;
      return 0;
    case kAsr:
      if (amount < 32) {
        const std::int64_t sv = static_cast<std::int32_t>(v);
        carry = static_cast<std::uint32_t>(sv >> (amount - 1)) & 1u;
        return static_cast<std::uint32_t>(sv >> amount);
      }
      carry = v >> 31;
      return carry ? 0xFFFFFFFFu : 0;
    default: {  // ROR
      std::uint32_t m = amount & 31u;
      std::uint32_t r = m == 0 ? v : (v >> m) | (v << (32 - m));
      carry = r >> 31;
      return r;
    }
  }
}

std::string hex(std::uint32_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

}  // namespace

// ---- construction, reset, running ----

ArmCore::ArmCore(Scheduler &sched, Bus &bus, Nvic &nvic, Violations &violations, ElfImage image)
    : sched_(sched), bus_(bus), nvic_(nvic), violations_(violations), image_(std::move(image)) {
  const std::string &image_path = image_.path();
  for (const auto &seg : image_.segments()) {
    if (seg.load_address >= kFlashSize || seg.bytes.size() > kFlashSize - seg.load_address) {
      throw std::runtime_error(image_path + ": a segment at " + hex(seg.load_address) +
                               " does not fit the 64 KB flash (is it an image for this chip?)");
    }
    std::copy(seg.bytes.begin(), seg.bytes.end(), flash_.begin() + seg.load_address);
  }
  ops_.resize(kFlashSize / 2);
  auto stack = image_.symbol("StackMem");
  stack_limit_ = stack ? stack->value : kSramBase;
}

ArmCore::~ArmCore() = default;

void ArmCore::reset(std::function<void()> entry) {
  if (entry) throw std::logic_error("the Cortex-M3 core runs the image from its reset vector only");
  // A system reset leaves SRAM as it was; the image's start-up initialises what it uses.
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, &flash_[0], 4);
  std::memcpy(&pc, &flash_[4], 4);
  r_.fill(0);
  r_[13] = sp & ~3u;
  r_[14] = 0xFFFFFFFFu;
  r_[15] = pc & ~1u;
  n_ = z_ = c_ = v_ = 0;
  itstate_ = 0;
  primask_ = 0;
  basepri_ = 0;
  nvic_.clear_active();
  powered_ = true;
  halted_ = false;
  sleeping_ = false;
  irq_dirty_ = true;
  stop_ = Stop{};
  fault_reason_.clear();
  wl_pc_ = 0xFFFFFFFFu;
  stack_top_ = r_[13];
  min_sp_ = r_[13];
  overflow_reported_ = false;
  if ((pc & 1u) == 0) fault_reason_ = "reset vector " + hex(pc) + " without the Thumb bit";
}

// Operand access and results, shared by both halves of the executor.
inline std::uint32_t ArmCore::read_reg(unsigned n, std::uint32_t pc) const { return n == 15 ? pc + 4 : r_[n]; }

inline bool ArmCore::sets_flags(const Op &op) const {
  return op.sflag == kFlags || (op.sflag == kFlagsOutsideIt && !in_it_);
}

inline void ArmCore::set_nz(std::uint32_t r) {
  n_ = r >> 31;
  z_ = r == 0;
}

inline void ArmCore::branch_to(std::uint32_t target) {
  r_[15] = target;
  charge(1 + costs_.refill);
}

inline void ArmCore::write_rd(const Op &op, std::uint32_t value) {
  if (op.rd == 15) {  // ALU write to the PC: a branch
    r_[15] = value & ~1u;
    charge(costs_.refill);
    return;
  }
  r_[op.rd] = value;
  if (op.rd == 13) sp_written();
}

// One data-processing instruction; K is its kind, so that each is compiled on its own.
template <int K>
void ArmCore::data_processing(const Op &op, std::uint32_t pc) {
  charge(1);
  std::uint32_t carry = c_;
  std::uint32_t b;
  if (op.mode == kOpImm) {
    b = op.imm;
    if (op.imm_carry) carry = b >> 31;
  } else if (op.mode == kOpShiftImm) {
    b = shift_c(read_reg(op.rm, pc), op.shift, op.amount, carry);
  } else {
    b = shift_c(read_reg(op.rm, pc), op.shift, read_reg(op.ra, pc) & 0xFFu, carry);
  }
  std::uint32_t a = (K == kMov || K == kMvn) ? 0 : read_reg(op.rn, pc);
  if constexpr (K == kAdd || K == kSub) {
    if (op.rn == 15 && op.mode == kOpImm) a &= ~3u;
  }
  constexpr bool arith = K == kAdd || K == kCmn || K == kAdc || K == kSub || K == kCmp || K == kSbc || K == kRsb;
  std::uint32_t r = 0;
  if constexpr (arith) {
    std::uint32_t x = a, y = b, cin = 0;  // AddWithCarry operands
    if constexpr (K == kAdc) cin = c_;
    if constexpr (K == kSub || K == kCmp) {
      y = ~b;
      cin = 1;
    }
    if constexpr (K == kSbc) {
      y = ~b;
      cin = c_;
    }
    if constexpr (K == kRsb) {
      x = ~a;
      cin = 1;
    }
    std::uint64_t u = std::uint64_t{x} + y + cin;
    r = static_cast<std::uint32_t>(u);
    if (sets_flags(op)) {
      set_nz(r);
      c_ = static_cast<std::uint32_t>(u >> 32);
      v_ = ((~(x ^ y) & (x ^ r)) >> 31) & 1u;
    }
  } else {
    if constexpr (K == kAnd || K == kTst) r = a & b;
    if constexpr (K == kEor || K == kTeq) r = a ^ b;
    if constexpr (K == kOrr) r = a | b;
    if constexpr (K == kOrn) r = a | ~b;
    if constexpr (K == kBic) r = a & ~b;
    if constexpr (K == kMov) r = b;
    if constexpr (K == kMvn) r = ~b;
    if (sets_flags(op)) {
      set_nz(r);
      c_ = carry;
    }
  }
  if constexpr (K != kTst && K != kTeq && K != kCmp && K != kCmn) write_rd(op, r);
}

inline void ArmCore::execute(const Op &op, std::uint32_t pc) {
  switch (op.kind) {
    case kAnd: data_processing<kAnd>(op, pc); return;
    case kEor: data_processing<kEor>(op, pc); return;
    case kOrr: data_processing<kOrr>(op, pc); return;
    case kOrn: data_processing<kOrn>(op, pc); return;
    case kBic: data_processing<kBic>(op, pc); return;
    case kMov: data_processing<kMov>(op, pc); return;
    case kMvn: data_processing<kMvn>(op, pc); return;
    case kTst: data_processing<kTst>(op, pc); return;
    case kTeq: data_processing<kTeq>(op, pc); return;
    case kAdd: data_processing<kAdd>(op, pc); return;
    case kAdc: data_processing<kAdc>(op, pc); return;
    case kSub: data_processing<kSub>(op, pc); return;
    case kSbc: data_processing<kSbc>(op, pc); return;
    case kRsb: data_processing<kRsb>(op, pc); return;
    case kCmp: data_processing<kCmp>(op, pc); return;
    case kCmn: data_processing<kCmn>(op, pc); return;
    case kMul: case kMla: case kMls: {
      std::uint32_t p = read_reg(op.rn, pc) * read_reg(op.rm, pc);
      charge(op.kind == kMul ? 1 : 2);
      std::uint32_t r = op.kind == kMul ? p : op.kind == kMla ? r_[op.ra] + p : r_[op.ra] - p;
      if (op.kind == kMul && sets_flags(op)) set_nz(r);
      write_rd(op, r);
      return;
    }
    case kAdr:
      charge(1);
      write_rd(op, ((pc + 4) & ~3u) + op.imm);
      return;
    case kMovt:
      charge(1);
      write_rd(op, (r_[op.rd] & 0xFFFFu) | (op.imm << 16));
      return;
    case kUbfx: case kSbfx: {
      charge(1);
      std::uint32_t v = r_[op.rn] >> op.amount;
      std::uint32_t w = op.imm;
      if (w < 32) {
        v &= (1u << w) - 1u;
        if (op.kind == kSbfx) v = static_cast<std::uint32_t>(sign_extend(v, static_cast<int>(w)));
      }
      write_rd(op, v);
      return;
    }
    case kExtend: {
      charge(1);
      std::uint32_t v = r_[op.rm];
      if (op.amount) v = (v >> op.amount) | (v << (32 - op.amount));
      std::uint32_t r = op.size == 1 ? (op.sign ? static_cast<std::uint32_t>(sign_extend(v & 0xFFu, 8)) : v & 0xFFu)
                                     : (op.sign ? static_cast<std::uint32_t>(sign_extend(v & 0xFFFFu, 16)) : v & 0xFFFFu);
      if (op.rn != 15) r += r_[op.rn];
      write_rd(op, r);
      return;
    }
    case kLoad: case kStore: {
      std::uint32_t base = op.rn == 15 ? (pc + 4) & ~3u : r_[op.rn];
      std::uint32_t offset = op.mode == 1 ? r_[op.rm] << op.amount : op.imm;
      std::uint32_t target = op.add ? base + offset : base - offset;
      std::uint32_t addr = op.index ? target : base;
      charge(costs_.load);
      if (op.kind == kStore) {
        std::uint32_t v = op.rd == 15 ? pc + 4 : r_[op.rd];
        store(addr, op.size == 4 ? v : v & (op.size == 1 ? 0xFFu : 0xFFFFu), op.size);
      } else {
        std::uint32_t v = load(addr, op.size, pc, op.rd != op.rn && (op.mode == 0 || op.rd != op.rm) ? op.rd : -1);
        if (op.sign) v = static_cast<std::uint32_t>(sign_extend(v, op.size * 8));
        if (op.wback) {
          r_[op.rn] = target;
          if (op.rn == 13) sp_written();
        }
        if (op.rd == 15) {
          charge(costs_.refill);
          write_pc(v);
        } else {
          r_[op.rd] = v;
          if (op.rd == 13) sp_written();
        }
        return;
      }
      if (op.wback) {
        r_[op.rn] = target;
        if (op.rn == 13) sp_written();
      }
      return;
    }
    case kLdm: case kStm: {
      int count = __builtin_popcount(op.list);
      std::uint32_t base = r_[op.rn];
      std::uint32_t addr = op.add ? base : base - 4u * static_cast<std::uint32_t>(count);
      std::uint32_t end = op.add ? base + 4u * static_cast<std::uint32_t>(count) : addr;
      charge(1 + static_cast<std::uint32_t>(count));
      if (op.kind == kStm) {
        if (op.wback && op.rn == 13) {  // a push: the new SP is in use from its first store
          r_[13] = end;
          sp_written();
        }
        for (unsigned i = 0; i < 16; ++i) {
          if ((op.list >> i) & 1u) {
            store(addr, i == 13 && !(op.wback && op.rn == 13) ? base : r_[i], 4);
            addr += 4;
          }
        }
        if (op.wback) r_[op.rn] = end;
        return;
      }
      // Loaded straight into the registers, in the order of the transfers (a fault part-way
      // leaves some written, which the architecture allows); the base and the PC come last.
      bool base_in_list = ((op.list >> op.rn) & 1u) != 0;
      std::uint32_t base_value = 0, pc_value = 0;
      for (std::uint32_t m = op.list; m != 0; m &= m - 1) {
        unsigned i = static_cast<unsigned>(__builtin_ctz(m));
        std::uint32_t v = load(addr, 4, pc + i);  // distinct sites: one LDM is never a wait loop
        addr += 4;
        if (i == 15) {
          pc_value = v;
        } else if (i == op.rn) {
          base_value = v;
        } else {
          r_[i] = v;
        }
      }
      if (op.wback) r_[op.rn] = end;
      if (base_in_list) r_[op.rn] = base_value;
      if (op.rn == 13 || ((op.list >> 13) & 1u)) sp_written();
      if ((op.list >> 15) & 1u) {
        charge(costs_.refill);
        write_pc(pc_value);
      }
      return;
    }
    case kB:
      if (op.cond != 14 && !condition(op.cond, n_, z_, c_, v_)) {
        charge(1);
        return;
      }
      if (op.imm == 0xFFFFFFFCu) {  // a branch to itself
        if (nvic_.depth() > 0) {
          r_[15] = pc;
          charge(1 + costs_.refill);
          halt("entered for " + exception_name(nvic_.active_exception()));
          return;
        }
        r_[15] = pc;
        charge(1 + costs_.refill);
        if (shortcuts_) idle_until_event();  // only an interrupt leaves it
        return;
      }
      branch_to(pc + 4 + op.imm);
      return;
    case kBl:
      r_[14] = (pc + 4) | 1u;
      branch_to(pc + 4 + op.imm);
      return;
    case kBx: case kBlx: {
      std::uint32_t target = read_reg(op.rm, pc);
      if (op.kind == kBlx) r_[14] = (pc + 2) | 1u;
      charge(1 + costs_.refill);
      write_pc(target);
      return;
    }
    case kCbz: {
      bool zero = r_[op.rn] == 0;
      if (zero != op.sign) {
        branch_to(pc + 4 + op.imm);
      } else {
        charge(1);
      }
      return;
    }
    case kIt:
      charge(1);
      itstate_ = op.imm;
      return;
    case kNop:
      charge(1);
      return;
    default: execute_other(op, pc); return;
  }
}

void ArmCore::decode_at(std::uint32_t pc) {
  Op &op = ops_[pc >> 1];
  std::uint32_t h1 = flash_[pc] | (flash_[pc + 1] << 8);
  if ((h1 >> 11) >= 0x1D) {
    std::uint32_t h2 = flash_[pc + 2] | (flash_[pc + 3] << 8);
    op = decode32(h1, h2);
    op.len = 4;
  } else {
    op = decode16(h1);
    op.len = 2;
    // SUBS rN, #1 followed by BNE back to it: a countdown loop.
    std::uint32_t next = flash_[pc + 2] | (flash_[pc + 3] << 8);
    if (op.kind == kSub && op.sflag == kFlagsOutsideIt && op.imm == 1 && op.mode == kOpImm && op.rd == op.rn &&
        (h1 >> 11) == 0x07 && next == 0xD1FDu) {
      op.kind = kCountdown;
    }
  }
}

inline const ArmCore::Op &ArmCore::fetch(std::uint32_t pc) {
  if (pc >= kFlashSize - 2) [[unlikely]] {
    cur_pc_ = pc;
    fault("instruction fetch at " + hex(pc) + ", outside the flash");
  }
  const Op &op = ops_[pc >> 1];
  if (op.kind == kUndecoded) [[unlikely]] decode_at(pc);
  return op;
}

inline void ArmCore::step() {
  std::uint32_t pc = r_[15];
  const Op &op = fetch(pc);
  ++instructions_;
  cur_pc_ = pc;
  if (hook_) [[unlikely]] hook_(*this, pc);
  r_[15] = pc + op.len;
  if (itstate_ != 0 && op.kind != kIt) {
    bool pass = condition(itstate_ >> 4, n_, z_, c_, v_);
    in_it_ = true;
    itstate_ = (itstate_ & 7u) == 0 ? 0 : ((itstate_ & 0xE0u) | ((itstate_ << 1) & 0x1Fu));
    if (!pass) {
      charge(1);
      return;
    }
  } else {
    in_it_ = false;
  }
  execute(op, pc);
}

void ArmCore::run_until(Time t) {
  if (t <= sched_.now()) return;
  if (!powered_ || halted_) {
    sched_.advance_to(t);
    return;
  }
  limit_ = t;
  while (sched_.now() < limit_ && !halted_) {
    refresh_horizon();
    try {
      if (irq_dirty_) {
        irq_dirty_ = false;
        take_interrupt_if_any();
        continue;
      }
      if (sleeping_) {
        if (nvic_.takeable(execution_priority()) >= 0) {
          sleeping_ = false;
        } else {
          idle_until_event();
        }
        continue;
      }
      // The common case: instructions back to back until something needs a look (an event
      // fell due or the limit came, a device was accessed, PRIMASK dropped, the processor
      // went to sleep or stopped).
      do {
        step();
      } while (!irq_dirty_);
    } catch (const Abandon &) {
    }
  }
  if (halted_) sched_.advance_to(t);  // the peripherals run on while the processor loops
}

void ArmCore::idle_until_event() {
  // An event that fell within the cycles of the instruction now ending (the wait loop's own
  // load) may have made an interrupt takeable: the wait ends at this instruction, not at the
  // event after it.
  if (primask_ == 0 && nvic_.takeable(execution_priority()) >= 0) {
    irq_dirty_ = true;
    return;
  }
  // next_stop: a model that changes without an event (the ADC's lazy end of a conversion)
  // asks a waiting processor to look again then.
  Time t = std::min(sched_.next_stop(), limit_);
  if (t > sched_.now()) sched_.advance_to(t);
  irq_dirty_ = true;
  refresh_horizon();
}

CoreStats ArmCore::stats() const {
  CoreStats s;
  s.instructions = instructions_;
  s.accesses = accesses_;
  s.busy_cycles = busy_cycles_;
  s.busy_time = busy_time_;
  s.max_masked_cycles = max_masked_cycles_;
  if (primask_ != 0) s.max_masked_cycles = std::max<std::uint64_t>(s.max_masked_cycles, (sched_.now() - masked_since_) / sched_.cycle());
  s.stack_high_water = stack_top_ - min_sp_;
  return s;
}

std::uint32_t ArmCore::address_of(const std::string &symbol) const {
  auto s = image_.symbol(symbol);
  if (!s) throw std::out_of_range("no symbol " + symbol + " in " + image_.path());
  return s->value;
}

std::uint32_t ArmCore::peek(std::uint32_t addr, unsigned size) const {
  std::uint32_t v = 0;
  if (addr < kFlashSize && size <= kFlashSize - addr) {
    std::memcpy(&v, &flash_[addr], size);
  } else if (addr - kSramBase < kSramSize && size <= kSramBase + kSramSize - addr) {
    std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase), size);
  } else {
    throw std::out_of_range("peek at " + hex(addr) + ": neither flash nor SRAM");
  }
  return v;
}

void ArmCore::poke(std::uint32_t addr, std::uint32_t value, unsigned size) {
  if (addr - kSramBase >= kSramSize || size > kSramBase + kSramSize - addr) {
    throw std::out_of_range("poke at " + hex(addr) + ": not SRAM");
  }
  std::memcpy(reinterpret_cast<std::uint8_t *>(sram_.data()) + (addr - kSramBase), &value, size);
}

std::string ArmCore::context() const {
  std::string where = " (pc " + hex(r_[15]) + " in " + image_.function_at(r_[15]) + ")";
  if (nvic_.depth() == 0) return "at thread level" + where;
  return "in the handler of " + exception_name(nvic_.active_exception()) + where;
}

void ArmCore::sp_written() {
  std::uint32_t sp = r_[13];
  if (sp >= min_sp_) return;
  min_sp_ = sp;
  if (sp < stack_limit_ && !overflow_reported_ && sp >= kSramBase) {
    overflow_reported_ = true;
    violations_.report(sched_.now(), "CPU",
                       "stack overflow: SP " + hex(sp) + " below the stack's base " + hex(stack_limit_) +
                           " (into the static data), " + context());
  }
}

// ---- memory ----

std::uint32_t *ArmCore::sram_word(std::uint32_t addr) {
  std::uint32_t off = addr - kSramBase;
  if (off >= kSramSize || (off & 3u) != 0) return nullptr;
  return &sram_[off / 4];
}

// The peripheral an access of `size` bytes at `addr` reaches. A bus fault when nothing is
// there, its clock is off or the access is unaligned; a narrower access is done (a byte lane of
// the register) but reported, since the registers are 32 bits wide.
const Bus::Mapping &ArmCore::device_at(std::uint32_t addr, unsigned size, bool write) {
  const std::uint32_t word = addr & ~3u;
  const Bus::Mapping *m = bus_.find(word);
  if (m == nullptr || (addr & (size - 1)) != 0) {
    fault("bus fault: " + ((addr & (size - 1)) != 0 ? std::string(write ? "unaligned write at " : "unaligned read at ") + hex(addr)
                                                      : bus_.fault_reason(word, write)));
  }
  if ((word >> 12) == 0xE000Eu && !Nvic::modelled(word - m->base, write)) {
    violations_.report(sched_.now(), "CPU",
                       std::string(write ? "write to " : "read of ") + hex(word) +
                           ", a system register that nothing models, " + context());
  }
  if (size != 4) {
    violations_.report(sched_.now(), "CPU",
                       std::to_string(size * 8) + (write ? "-bit write to" : "-bit read of") +
                           " the 32-bit register at " + hex(addr) + ", " + context());
  }
  return *m;
}

std::uint32_t ArmCore::device_read(std::uint32_t addr, unsigned size) {
  const Bus::Mapping &m = device_at(addr, size, false);
  std::uint32_t v = m.dev->read((addr & ~3u) - m.base);
  after_device_access();
  return size == 4 ? v : (v >> (8 * (addr & 3u))) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void ArmCore::device_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  const Bus::Mapping &m = device_at(addr, size, true);
  if (size != 4) value <<= 8 * (addr & 3u);
  m.dev->write((addr & ~3u) - m.base, value);
  after_device_access();
}

std::uint32_t ArmCore::read_memory(std::uint32_t addr, unsigned size, bool *device) {
  std::uint32_t v = 0;
  if (addr - kSramBase < kSramSize && size <= kSramBase + kSramSize - addr) {
    std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase), size);
  } else if (addr < kFlashSize && size <= kFlashSize - addr) {
    std::memcpy(&v, &flash_[addr], size);
  } else if ((addr >> 20) == 0x400u || (addr >> 12) == 0xE000Eu) {
    v = device_read(addr, size);
    *device = true;
  } else {
    fault("bus fault: read at " + hex(addr) + ", where nothing is mapped");
  }
  return v;
}

std::uint32_t ArmCore::load(std::uint32_t addr, unsigned size, std::uint32_t pc, int dest) {
  ++accesses_;
  bool device = false;
  std::uint32_t v;
  if (addr - kSramBase <= kSramSize - 4) [[likely]] {
    std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase), 4);
    v &= size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
  } else {
    v = read_memory(addr, size, &device);
  }
  if (!shortcuts_) return v;
  // Wait-loop recognition: the same load of the same value with the processor in the same
  // state as one iteration earlier (but the register the load overwrites and the flags that
  // the next instruction overwrites), and no other access in between, can only change after
  // an event. Jump there, then make the load at that time.
  // A device register's poll loop is recognised in its second iteration (the state is
  // recorded at each first device load); a memory load's in its third, which keeps the
  // recording off the far more frequent memory loads.
  if (pc == wl_pc_ && addr == wl_addr_ && v == wl_value_) [[unlikely]] {
    if (wl_recorded_ && state_repeats(dest) && (!device || device_stable(addr))) {
      idle_until_event();
      v = read_memory(addr, size, &device);
      wl_value_ = v;
    }
    record_state();
    return v;
  }
  wl_pc_ = pc;
  wl_addr_ = addr;
  wl_value_ = v;
  wl_recorded_ = false;
  if (device) record_state();
  return v;
}

void ArmCore::record_state() {
  wl_regs_ = r_;
  wl_flags_ = (n_ << 3) | (z_ << 2) | (c_ << 1) | v_ | (itstate_ << 4);
  wl_recorded_ = true;
}

bool ArmCore::state_repeats(int dest) const {
  std::array<std::uint32_t, 16> regs = r_;
  if (dest >= 0) regs[static_cast<std::size_t>(dest)] = wl_regs_[static_cast<std::size_t>(dest)];
  if (regs != wl_regs_) return false;
  std::uint32_t flags = (n_ << 3) | (z_ << 2) | (c_ << 1) | v_ | (itstate_ << 4);
  std::uint32_t live = ~0u;
  // The flags that the next instruction sets without reading are dead here (a poll loop's
  // LSLS or TST right after its load): they may differ between the iterations.
  const Op &next = ops_[(r_[15] >> 1) & (kFlashSize / 2 - 1)];
  bool dp = next.kind >= kAnd && next.kind <= kCmn;
  if (itstate_ == 0 && dp && next.sflag != kNoFlags && next.shift != kRrx && next.kind != kAdc && next.kind != kSbc) {
    live &= ~0xCu;  // N, Z
    bool arith = (next.kind >= kAdd && next.kind <= kRsb) || next.kind == kCmp || next.kind == kCmn;
    bool carry_out = arith || (next.mode == kOpImm && next.imm_carry) || (next.mode == kOpShiftImm && next.amount != 0);
    if (carry_out) live &= ~0x2u;
    if (arith) live &= ~0x1u;
  }
  return ((flags ^ wl_flags_) & live) == 0;
}

bool ArmCore::device_stable(std::uint32_t addr) const {
  const Bus::Mapping *m = bus_.find(addr & ~3u);
  return m != nullptr && m->dev->stable((addr & ~3u) - m->base);
}

void ArmCore::store(std::uint32_t addr, std::uint32_t value, unsigned size) {
  ++accesses_;
  wl_pc_ = 0xFFFFFFFFu;
  if (addr - kSramBase < kSramSize && size <= kSramBase + kSramSize - addr) {
    std::uint8_t *p = reinterpret_cast<std::uint8_t *>(sram_.data()) + (addr - kSramBase);
    if (size == 4) {
      std::memcpy(p, &value, 4);
    } else if (size == 2) {
      std::memcpy(p, &value, 2);
    } else {
      *p = static_cast<std::uint8_t>(value);
    }
  } else if ((addr >> 20) == 0x400u || (addr >> 12) == 0xE000Eu) {
    device_write(addr, value, size);
  } else if (addr < kFlashSize) {
    violations_.report(sched_.now(), "CPU", "write to flash at " + hex(addr) + " (read-only), " + context());
  } else {
    fault("bus fault: write at " + hex(addr) + ", where nothing is mapped");
  }
}

// ---- execution ----

// The instructions this firmware executes rarely, out of the hot executor's way.
void ArmCore::execute_other(const Op &op, std::uint32_t pc) {
  switch (op.kind) {
    case kCountdown: {
      std::uint32_t n = r_[op.rd];
      if (shortcuts_ && countdown_shortcut_ && !in_it_ && n > 1) {
        // Whole iterations that end before the next event or the limit: (n - 1) at most,
        // each SUBS (1) and a taken BNE (1 + refill). The last one runs normally.
        std::uint64_t per = std::uint64_t{2} + costs_.refill;
        Time until = std::min(sched_.next(), limit_);
        Time avail = until > sched_.now() ? until - sched_.now() - 1 : 0;
        std::uint64_t k = std::min<std::uint64_t>(n - 1, avail / (per * sched_.cycle()));
        if (k > 0) {
          r_[op.rd] = n - static_cast<std::uint32_t>(k);
          instructions_ += 2 * k - 1;
          r_[15] = pc;
          charge(static_cast<std::uint32_t>(k * per));
          return;
        }
      }
      charge(1);
      std::uint32_t r = n - 1;
      if (!in_it_) {
        set_nz(r);
        c_ = n >= 1;
        v_ = ((n ^ 1u) & (n ^ r)) >> 31;
      }
      r_[op.rd] = r;
      return;
    }
    case kUmull: case kSmull: case kUmlal: case kSmlal: {
      std::uint64_t r = 0;
      if (op.kind == kUmull || op.kind == kUmlal) {
        r = std::uint64_t{r_[op.rn]} * r_[op.rm];
      } else {
        r = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(r_[op.rn])} *
                                       static_cast<std::int32_t>(r_[op.rm]));
      }
      if (op.kind == kUmlal || op.kind == kSmlal) r += (std::uint64_t{r_[op.rd]} << 32) | r_[op.ra];
      charge(op.kind == kUmull || op.kind == kSmull ? 4 : 5);
      r_[op.ra] = static_cast<std::uint32_t>(r);
      r_[op.rd] = static_cast<std::uint32_t>(r >> 32);
      return;
    }
    case kUdiv: case kSdiv: {
      std::uint32_t a = r_[op.rn], b = r_[op.rm];
      std::uint32_t r;
      if (b == 0) {
        r = 0;  // DIV_0_TRP is off
      } else if (op.kind == kUdiv) {
        r = a / b;
      } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
        r = a;
      } else {
        r = static_cast<std::uint32_t>(static_cast<std::int32_t>(a) / static_cast<std::int32_t>(b));
      }
      // 2 to 12 cycles: early termination by the number of quotient bits, four per cycle.
      std::uint32_t ua = op.kind == kSdiv && static_cast<std::int32_t>(a) < 0 ? 0u - a : a;
      std::uint32_t ub = op.kind == kSdiv && static_cast<std::int32_t>(b) < 0 ? 0u - b : b;
      int qbits = (ub == 0 || ua < ub) ? 0 : __builtin_clz(ub) - __builtin_clz(ua) + 1;
      charge(static_cast<std::uint32_t>(std::min(12, 2 + (qbits + 3) / 4)));
      write_rd(op, r);
      return;
    }
    case kBfi: case kBfc: {
      charge(1);
      std::uint32_t msb = op.imm, lsb = op.amount;
      if (msb < lsb) raise_fault(Fault::kUndefinedInstruction, "undefined BFI/BFC encoding");
      std::uint32_t width = msb - lsb + 1;
      std::uint32_t mask = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb;
      std::uint32_t src = op.kind == kBfc ? 0 : r_[op.rn] << lsb;
      write_rd(op, (r_[op.rd] & ~mask) | (src & mask));
      return;
    }
    case kRev: case kRev16: case kRevsh: case kClz: {
      charge(1);
      std::uint32_t v = r_[op.rm];
      std::uint32_t r;
      if (op.kind == kRev) {
        r = __builtin_bswap32(v);
      } else if (op.kind == kRev16) {
        r = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
      } else if (op.kind == kRevsh) {
        r = static_cast<std::uint32_t>(sign_extend(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16));
      } else {
        r = v == 0 ? 32 : static_cast<std::uint32_t>(__builtin_clz(v));
      }
      write_rd(op, r);
      return;
    }
    case kLdrd: case kStrd: {
      std::uint32_t base = op.rn == 15 ? (pc + 4) & ~3u : r_[op.rn];
      std::uint32_t target = op.add ? base + op.imm : base - op.imm;
      std::uint32_t addr = op.index ? target : base;
      charge(3);
      if (op.kind == kStrd) {
        store(addr, r_[op.rd], 4);
        store(addr + 4, r_[op.ra], 4);
      } else {
        std::uint32_t lo = load(addr, 4, pc);
        std::uint32_t hi = load(addr + 4, 4, pc + 1);
        r_[op.rd] = lo;
        r_[op.ra] = hi;
      }
      if (op.wback) {
        r_[op.rn] = target;
        if (op.rn == 13) sp_written();
      }
      return;
    }
    case kTb: {
      std::uint32_t base = read_reg(op.rn, pc);
      std::uint32_t addr = base + (op.size == 2 ? r_[op.rm] * 2 : r_[op.rm]);
      charge(costs_.load);
      std::uint32_t off = load(addr, op.size, pc);
      branch_to(pc + 4 + 2 * off);
      return;
    }
    case kCps:
      charge(1);
      change_processor_state(op.imm != 0, (op.list & 2u) != 0, (op.list & 1u) != 0);
      return;
    case kMrs:
      charge(2);
      write_rd(op, read_special(op.imm));
      return;
    case kMsr:
      charge(2);
      write_special(op.imm, r_[op.rn], op.list);
      return;
    case kWfi:
      charge(1);
      wait_for_interrupt();
      return;
    case kSvc:
      charge(1);
      supervisor_call(flash_[pc]);
      return;
    case kBkpt: case kUndefined: default: {
      charge(1);
      std::uint32_t h = flash_[pc] | (flash_[pc + 1] << 8);
      std::string what = op.kind == kBkpt ? "breakpoint (no debugger attached)" : "undefined instruction " + hex(h);
      if (op.len == 4 && op.kind == kUndefined) what += " " + hex(flash_[pc + 2] | (flash_[pc + 3] << 8));
      raise_fault(Fault::kUndefinedInstruction, what + " at " + hex(pc));
      return;
    }
  }
}

}  // namespace sim
