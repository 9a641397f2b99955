// The Cortex-M3 core's execute functions: one per instruction of the decoder
// (sim/cpu/armv7m/thumb_decode.h), each the manual's pseudocode for its instruction with the
// cycles it costs (the rules of cycle_model.h, under the core's reading) charged before its
// memory access. What an instruction does to the exception model and the special registers
// goes through the entry points of sim/cpu/armv7m/system.h.
#include <array>
#include <sstream>
#include <string>

#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/arm_op.h"

namespace sim {

namespace {

using thumb::DpOp;
using thumb::Insn;
using thumb::SetFlags;
using thumb::Shift;

std::string hex(std::uint32_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

constexpr std::uint32_t sign_extend(std::uint32_t v, int width) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v << (32 - width)) >> (32 - width));
}

// Shift_C(value, type, amount, carry_in): the result, and the carry out in `carry`.
[[gnu::always_inline]] inline std::uint32_t shift_c(std::uint32_t v, Shift type, std::uint32_t amount, std::uint32_t &carry) {
  if (type == Shift::kRrx) {
    std::uint32_t r = (carry << 31) | (v >> 1);
    carry = v & 1u;
    return r;
  }
  if (amount == 0) return v;
  switch (type) {
    case Shift::kLsl:
      if (amount < 32) {
        carry = (v >> (32 - amount)) & 1u;
        return v << amount;
      }
      carry = amount == 32 ? (v & 1u) : 0;
      return 0;
    case Shift::kLsr:
      if (amount < 32) {
        carry = (v >> (amount - 1)) & 1u;
        return v >> amount;
      }
      carry = amount == 32 ? (v >> 31) : 0;
      return 0;
    case Shift::kAsr:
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

// SignedSatQ / UnsignedSatQ: the saturated value; `sat` set when it saturated.
std::uint32_t signed_sat(std::int64_t i, unsigned n, bool &sat) {
  const std::int64_t hi = (std::int64_t{1} << (n - 1)) - 1, lo = -(std::int64_t{1} << (n - 1));
  sat = i > hi || i < lo;
  return static_cast<std::uint32_t>(i > hi ? hi : i < lo ? lo : i);
}
std::uint32_t unsigned_sat(std::int64_t i, unsigned n, bool &sat) {
  const std::int64_t hi = (std::int64_t{1} << n) - 1;
  sat = i > hi || i < 0;
  return static_cast<std::uint32_t>(i > hi ? hi : i < 0 ? 0 : i);
}

std::uint64_t unsigned_product(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} * b; }
std::uint64_t signed_product(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(a)} * static_cast<std::int32_t>(b));
}

std::string exception_label(int number) {
  if (number >= 16) return "interrupt " + std::to_string(number - 16) + " (vector word " + std::to_string(number) + ")";
  return "exception " + std::to_string(number);
}

}  // namespace

struct ArmCore::Executor {
  using Op = ArmCore::Op;

  // ---- operands and results ----

  static bool sets_flags(const ArmCore &c, SetFlags s) { return s == SetFlags::kYes || (s == SetFlags::kOutsideIt && !c.in_it_); }
  static void set_nz(ArmCore &c, std::uint32_t r) {
    c.n_ = r >> 31;
    c.z_ = r == 0;
  }
  // The pipeline refill after a taken branch to `target`.
  static std::uint32_t refill(const ArmCore &c, cycles::Target kind, std::uint32_t target) {
    return c.timing_.refill(kind, target, c.halfword_at(target));
  }
  // A taken branch whose instruction costs `base` cycles before the refill.
  static void branch_to(ArmCore &c, std::uint32_t target, std::uint32_t base = 1,
                        cycles::Target kind = cycles::Target::kForwarded) {
    c.r_[15] = target;
    c.charge(base + refill(c, kind, target));
  }
  // A PC loaded from memory (LDR PC, POP/LDM with the PC): an exception return, or a branch
  // refilled from a loaded address.
  static void load_pc(ArmCore &c, std::uint32_t value) {
    if ((value >> 28) != 0xFu || c.nesting() == 0) c.charge(refill(c, cycles::Target::kLoaded, value & ~1u));
    c.write_pc(value);
  }
  // The register an instruction wrote, for the next one's address dependency.
  static void wrote(ArmCore &c, unsigned d) {
    c.dest_reg_ = d;
    c.dest_at_ = c.instructions_;
  }
  // A result written to Rd; to the PC it is a branch (ALUWritePC).
  static void write_rd(ArmCore &c, unsigned d, std::uint32_t value) {
    if (d == 15) {
      c.r_[15] = value & ~1u;
      c.charge(refill(c, cycles::Target::kRegister, value & ~1u));
      return;
    }
    c.r_[d] = value;
    wrote(c, d);
    if (d == 13) c.sp_written();
  }
  static void write_base(ArmCore &c, unsigned n, std::uint32_t value) {
    c.r_[n] = value;
    wrote(c, n);
    if (n == 13) c.sp_written();
  }
  // The cycles of a single load or store at `addr` through base register `n` (and offset
  // register `m`, or 16): whether it pipelines after the load before it, or waits for an
  // address the instruction before it computed.
  static std::uint32_t access_cycles(const ArmCore &c, bool load, bool reg, unsigned n, unsigned m, std::uint32_t addr) {
    const bool after_previous = c.dest_at_ + 1 == c.instructions_;
    const bool dependent = after_previous && n != 15 && (c.dest_reg_ == n || c.dest_reg_ == m);
    const bool pipelined = c.load_at_ + 1 == c.instructions_;
    const bool device = (addr >> 29) == 2u;  // 0x40000000..0x5FFFFFFF
    return c.timing_.single_access(load, reg, n == 15, pipelined, dependent, device);
  }
  // An access that the architecture requires aligned (LDRD, LDM, LDREX, ...), or any
  // halfword or word access when CCR.UNALIGN_TRP is set: a UsageFault UNALIGNED.
  static void check_aligned(ArmCore &c, std::uint32_t addr, unsigned size) {
    if ((addr & (size - 1)) != 0) {
      c.raise_fault(Fault::kUnaligned, "unaligned " + std::to_string(size * 8) + "-bit access at " + hex(addr), addr);
    }
  }
  static void check_unaligned_trap(ArmCore &c, std::uint32_t addr, unsigned size) {
    if (size > 1 && (addr & (size - 1)) != 0 && c.unaligned_trap()) check_aligned(c, addr, size);
  }
  static std::string encoding_text(const ArmCore &c, std::uint32_t pc, const Op &op) {
    std::ostringstream os;
    os << std::hex << "0x" << c.halfword_at(pc);
    if (op.len == 4) os << " 0x" << c.halfword_at(pc + 2);
    os << " (" << thumb::encoding_name(c.halfword_at(pc), c.halfword_at(pc + 2)) << ") at 0x" << pc;
    return os.str();
  }

  // ---- data processing ----

  // <op>{S} with the second operand as immediate (F 0), register shifted by an immediate (F 1)
  // or register shifted by a register (F 2).
  template <DpOp K, int F>
  static void dp(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::DataProc &f = op.dp;
    c.charge(1);
    std::uint32_t carry = c.c_;
    std::uint32_t b;
    if constexpr (F == 0) {
      b = f.imm32;
      if (f.carry) carry = b >> 31;
    } else if constexpr (F == 1) {
      b = shift_c(c.read_reg(f.m, pc), f.shift_t, f.shift_n, carry);
    } else {
      b = shift_c(c.read_reg(f.m, pc), f.shift_t, c.read_reg(f.s, pc) & 0xFFu, carry);
    }
    std::uint32_t a = (K == DpOp::kMov || K == DpOp::kMvn) ? 0 : c.read_reg(f.n, pc);
    if constexpr ((K == DpOp::kAdd || K == DpOp::kSub) && F == 0) {
      if (f.n == 15) a &= ~3u;
    }
    constexpr bool arith = K == DpOp::kAdd || K == DpOp::kCmn || K == DpOp::kAdc || K == DpOp::kSub ||
                           K == DpOp::kCmp || K == DpOp::kSbc || K == DpOp::kRsb;
    std::uint32_t r = 0;
    if constexpr (arith) {
      std::uint32_t x = a, y = b, cin = 0;  // AddWithCarry(x, y, cin)
      if constexpr (K == DpOp::kAdc) cin = c.c_;
      if constexpr (K == DpOp::kSub || K == DpOp::kCmp) {
        y = ~b;
        cin = 1;
      }
      if constexpr (K == DpOp::kSbc) {
        y = ~b;
        cin = c.c_;
      }
      if constexpr (K == DpOp::kRsb) {
        x = ~a;
        cin = 1;
      }
      std::uint64_t sum = std::uint64_t{x} + y + cin;
      r = static_cast<std::uint32_t>(sum);
      if (sets_flags(c, f.setflags)) {
        set_nz(c, r);
        c.c_ = static_cast<std::uint32_t>(sum >> 32);
        c.v_ = ((~(x ^ y) & (x ^ r)) >> 31) & 1u;
      }
    } else {
      if constexpr (K == DpOp::kAnd || K == DpOp::kTst) r = a & b;
      if constexpr (K == DpOp::kEor || K == DpOp::kTeq) r = a ^ b;
      if constexpr (K == DpOp::kOrr) r = a | b;
      if constexpr (K == DpOp::kOrn) r = a | ~b;
      if constexpr (K == DpOp::kBic) r = a & ~b;
      if constexpr (K == DpOp::kMov) r = b;
      if constexpr (K == DpOp::kMvn) r = ~b;
      if (sets_flags(c, f.setflags)) {
        set_nz(c, r);
        c.c_ = carry;
      }
    }
    if constexpr (K != DpOp::kTst && K != DpOp::kTeq && K != DpOp::kCmp && K != DpOp::kCmn) write_rd(c, f.d, r);
  }

  static void adr(ArmCore &c, const Op &op, std::uint32_t pc) {
    c.charge(1);
    write_rd(c, op.adr.d, ((pc + 4) & ~3u) + op.adr.imm32);
  }
  static void movt(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(1);
    write_rd(c, op.imm16.d, (c.r_[op.imm16.d] & 0xFFFFu) | (std::uint32_t{op.imm16.imm16} << 16));
  }

  // ---- multiply and divide ----

  template <Insn K>
  static void mul(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Multiply &f = op.mul;
    std::uint32_t p = c.read_reg(f.n, pc) * c.read_reg(f.m, pc);
    c.charge(K == Insn::kMul ? 1 : 2);  // MUL 1, MLA/MLS 2 (cycle_model.h)
    std::uint32_t r = K == Insn::kMul ? p : K == Insn::kMla ? c.r_[f.a] + p : c.r_[f.a] - p;
    if (K == Insn::kMul && sets_flags(c, f.setflags)) set_nz(c, r);
    write_rd(c, f.d, r);
  }
  template <Insn K>
  static void mul_long(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Multiply &f = op.mul;  // d: RdHi, a: RdLo
    constexpr bool is_unsigned = K == Insn::kUmull || K == Insn::kUmlal;
    constexpr bool accumulate = K == Insn::kUmlal || K == Insn::kSmlal;
    std::uint64_t r = is_unsigned ? unsigned_product(c.r_[f.n], c.r_[f.m]) : signed_product(c.r_[f.n], c.r_[f.m]);
    if constexpr (accumulate) r += (std::uint64_t{c.r_[f.d]} << 32) | c.r_[f.a];
    c.charge(c.timing_.long_multiply(accumulate, !is_unsigned, c.r_[f.m]));
    c.r_[f.a] = static_cast<std::uint32_t>(r);
    c.r_[f.d] = static_cast<std::uint32_t>(r >> 32);
    wrote(c, f.d);
  }
  template <bool Signed>
  static void div(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Multiply &f = op.mul;
    std::uint32_t a = c.r_[f.n], b = c.r_[f.m];
    std::uint32_t r;
    if (b == 0) {
      if (c.divide_by_zero_trap()) {
        c.charge(1);
        c.raise_fault(Fault::kDivideByZero, std::string(Signed ? "SDIV" : "UDIV") + " by zero at " + hex(c.cur_pc_));
      }
      r = 0;
    } else if (!Signed) {
      r = a / b;
    } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
      r = a;
    } else {
      r = static_cast<std::uint32_t>(static_cast<std::int32_t>(a) / static_cast<std::int32_t>(b));
    }
    c.charge(c.timing_.divide(Signed, a, b));
    write_rd(c, f.d, r);
  }

  // ---- bit fields, saturation, extends, reversals ----

  template <bool Signed>
  static void bitfield_extract(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Bitfield &f = op.bf;
    c.charge(1);
    std::uint32_t v = c.r_[f.n] >> f.lsbit;
    std::uint32_t w = f.widthminus1 + 1u;
    if (w < 32) {
      v &= (1u << w) - 1u;
      if (Signed) v = sign_extend(v, static_cast<int>(w));
    }
    write_rd(c, f.d, v);
  }
  template <bool Clear>
  static void bitfield_insert(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Bitfield &f = op.bf;
    c.charge(1);
    if (f.msbit < f.lsbit) {  // UNPREDICTABLE: taken as undefined
      c.raise_fault(Fault::kUndefinedInstruction, "BFI/BFC with msb < lsb: " + encoding_text(c, pc, op));
    }
    std::uint32_t width = f.msbit - f.lsbit + 1u;
    std::uint32_t mask = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << f.lsbit;
    std::uint32_t src = Clear ? 0 : c.r_[f.n] << f.lsbit;
    write_rd(c, f.d, (c.r_[f.d] & ~mask) | (src & mask));
  }
  template <bool Signed>
  static void saturate(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Saturate &f = op.sat;
    c.charge(1);
    std::uint32_t carry = c.c_;
    auto operand = static_cast<std::int32_t>(shift_c(c.r_[f.n], f.shift_t, f.shift_n, carry));
    bool sat = false;
    std::uint32_t r = Signed ? signed_sat(operand, f.saturate_to, sat) : unsigned_sat(operand, f.saturate_to, sat);
    if (sat) c.q_ = 1;
    write_rd(c, f.d, r);
  }
  template <unsigned Size, bool Signed>
  static void extend(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(1);
    std::uint32_t v = c.r_[op.reg.m];
    if (op.reg.rotation) v = (v >> op.reg.rotation) | (v << (32 - op.reg.rotation));
    std::uint32_t r = Size == 1 ? v & 0xFFu : v & 0xFFFFu;
    if (Signed) r = sign_extend(r, Size * 8);
    write_rd(c, op.reg.d, r);
  }
  template <Insn K>
  static void unary(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(1);
    std::uint32_t v = c.r_[op.reg.m];
    std::uint32_t r;
    if constexpr (K == Insn::kRev) {
      r = __builtin_bswap32(v);
    } else if constexpr (K == Insn::kRev16) {
      r = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    } else if constexpr (K == Insn::kRevsh) {
      r = sign_extend(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16);
    } else if constexpr (K == Insn::kRbit) {
      r = 0;
      for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    } else {
      r = v == 0 ? 32 : static_cast<std::uint32_t>(__builtin_clz(v));
    }
    write_rd(c, op.reg.d, r);
  }

  // ---- loads and stores ----

  // LDR<size>/STR<size> with an immediate offset (Reg false: also the literal forms, Rn = PC)
  // or a register offset.
  template <bool Load, unsigned Size, bool Signed, bool Reg>
  static void load_store(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::LoadStore &f = op.ls;
    std::uint32_t base = f.n == 15 ? (pc + 4) & ~3u : c.r_[f.n];
    std::uint32_t offset = Reg ? c.r_[f.m] << f.shift_n : f.imm32;
    std::uint32_t target = f.add ? base + offset : base - offset;
    std::uint32_t addr = f.index ? target : base;
    c.charge(access_cycles(c, Load, Reg, f.n, Reg ? f.m : 16u, addr));
    check_unaligned_trap(c, addr, Size);
    if constexpr (!Load) {
      std::uint32_t v = f.t == 15 ? pc + 4 : c.r_[f.t];
      c.store(addr, Size == 4 ? v : v & (Size == 1 ? 0xFFu : 0xFFFFu), Size);
      if (f.wback) write_base(c, f.n, target);
    } else {
      const bool dest_is_operand = f.t == f.n || (Reg && f.t == f.m);
      std::uint32_t v = c.load(addr, Size, pc, dest_is_operand ? -1 : f.t);
      if (Signed) v = sign_extend(v, Size * 8);
      if (f.wback) write_base(c, f.n, target);
      c.load_at_ = c.instructions_;
      if (f.t == 15) {
        load_pc(c, v);
      } else {
        write_base(c, f.t, v);
      }
    }
  }
  template <bool Load>
  static void dual(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Dual &f = op.dual;
    std::uint32_t base = f.n == 15 ? (pc + 4) & ~3u : c.r_[f.n];
    std::uint32_t target = f.add ? base + f.imm32 : base - f.imm32;
    std::uint32_t addr = f.index ? target : base;
    c.charge(3);
    check_aligned(c, addr, 4);
    if constexpr (!Load) {
      c.store(addr, c.r_[f.t], 4);
      c.store(addr + 4, c.r_[f.t2], 4);
    } else {
      std::uint32_t lo = c.load(addr, 4, pc);
      std::uint32_t hi = c.load(addr + 4, 4, pc + 1);
      c.r_[f.t] = lo;
      c.r_[f.t2] = hi;
    }
    if (f.wback) write_base(c, f.n, target);
  }
  // LDM/STM (increment after) and LDMDB/STMDB (decrement before); PUSH and POP among them.
  template <bool Load, bool Increment>
  static void multiple(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Multiple &f = op.multi;
    auto count = static_cast<std::uint32_t>(__builtin_popcount(f.registers));
    std::uint32_t base = c.r_[f.n];
    std::uint32_t addr = Increment ? base : base - 4u * count;
    std::uint32_t end = Increment ? base + 4u * count : addr;
    c.charge(1 + count);
    check_aligned(c, addr, 4);
    if constexpr (!Load) {
      if (f.wback && f.n == 13) {  // a push: the new SP is in use from its first store
        c.r_[13] = end;
        c.sp_written();
      }
      for (std::uint32_t m = f.registers; m != 0; m &= m - 1) {
        c.store(addr, c.r_[static_cast<unsigned>(__builtin_ctz(m))], 4);
        addr += 4;
      }
      if (f.wback) c.r_[f.n] = end;
      return;
    }
    // Loaded straight into the registers, in the order of the transfers (a fault part-way
    // leaves some written, which the architecture allows); the base and the PC come last.
    bool base_in_list = ((f.registers >> f.n) & 1u) != 0;
    std::uint32_t base_value = 0, pc_value = 0;
    for (std::uint32_t m = f.registers; m != 0; m &= m - 1) {
      auto i = static_cast<unsigned>(__builtin_ctz(m));
      std::uint32_t v = c.load(addr, 4, pc + i);  // distinct sites: one LDM is never a wait loop
      addr += 4;
      if (i == 15) {
        pc_value = v;
      } else if (i == f.n) {
        base_value = v;
      } else {
        c.r_[i] = v;
      }
    }
    if (f.wback) c.r_[f.n] = end;
    if (base_in_list) c.r_[f.n] = base_value;
    if (f.n == 13 || ((f.registers >> 13) & 1u)) c.sp_written();
    if ((f.registers >> 15) & 1u) load_pc(c, pc_value);
  }

  // ---- exclusives: the local monitor ----

  template <unsigned Size>
  static void load_exclusive(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Exclusive &f = op.ex;
    std::uint32_t addr = c.r_[f.n] + f.imm32;
    c.charge(2);  // as a single load, without pipelining (cycle_model.h)
    check_aligned(c, addr, Size);
    std::uint32_t v = c.load(addr, Size, pc, f.t == f.n ? -1 : f.t);
    c.exclusive_ = true;
    c.exclusive_addr_ = addr;
    c.exclusive_size_ = Size;
    write_base(c, f.t, v);
  }
  template <unsigned Size>
  static void store_exclusive(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Exclusive &f = op.ex;
    std::uint32_t addr = c.r_[f.n] + f.imm32;
    c.charge(2);
    check_aligned(c, addr, Size);
    // The local monitor: the store happens only if the last LDREX was to this address and
    // size and nothing (CLREX, an exception entry or return, a STREX) cleared it since.
    bool pass = c.exclusive_ && c.exclusive_addr_ == addr && c.exclusive_size_ == Size;
    c.exclusive_ = false;
    if (pass) {
      std::uint32_t v = c.r_[f.t];
      c.store(addr, Size == 4 ? v : v & (Size == 1 ? 0xFFu : 0xFFFFu), Size);
    }
    write_base(c, f.d, pass ? 0u : 1u);
  }
  static void clrex(ArmCore &c, const Op &, std::uint32_t) {
    c.charge(1);
    c.exclusive_ = false;
  }

  // ---- branches ----

  static void b(ArmCore &c, const Op &op, std::uint32_t pc) {
    if (op.br.cond != 14 && !condition_passed(op.br.cond, c.n_, c.z_, c.c_, c.v_)) {
      c.charge(1);
      return;
    }
    if (op.br.imm32 == 0xFFFFFFFCu) {  // a branch to itself
      branch_to(c, pc);
      if (c.nesting() > 0) {
        c.halt("entered for " + exception_label(c.active_exception()));
      } else if (c.shortcuts_) {
        c.idle_until_event();  // only an interrupt leaves it
      }
      return;
    }
    branch_to(c, pc + 4 + op.br.imm32);
  }
  static void bl(ArmCore &c, const Op &op, std::uint32_t pc) {
    c.r_[14] = (pc + 4) | 1u;
    branch_to(c, pc + 4 + op.br.imm32);
  }
  template <bool Link>
  static void bx(ArmCore &c, const Op &op, std::uint32_t pc) {
    std::uint32_t target = c.read_reg(op.reg.m, pc);
    if (Link) c.r_[14] = (pc + 2) | 1u;
    c.charge(1);
    // An exception return's refill is the return's own (arm_system.cpp).
    if ((target >> 28) != 0xFu || c.nesting() == 0) c.charge(refill(c, cycles::Target::kRegister, target & ~1u));
    c.write_pc(target);
  }
  static void cbz(ArmCore &c, const Op &op, std::uint32_t pc) {
    if ((c.r_[op.cb.n] == 0) != op.cb.nonzero) {
      branch_to(c, pc + 4 + op.cb.imm32);
    } else {
      c.charge(1);
    }
  }
  template <unsigned Size>
  static void table_branch(ArmCore &c, const Op &op, std::uint32_t pc) {
    std::uint32_t addr = c.read_reg(op.reg.n, pc) + c.r_[op.reg.m] * Size;
    c.charge(2);  // 2 + P, P from the loaded offset
    check_unaligned_trap(c, addr, Size);
    std::uint32_t off = c.load(addr, Size, pc);
    branch_to(c, pc + 4 + 2 * off, 0, cycles::Target::kLoaded);
  }

  // ---- status, system, hints ----

  static void it(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(c.timing_.it());
    c.itstate_ = (std::uint32_t{op.it.firstcond} << 4) | op.it.mask;
  }
  static void cps(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(1);
    c.change_processor_state(op.cps.disable, op.cps.affect_i, op.cps.affect_f);
  }
  static void mrs(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(2);
    write_rd(c, op.sr.d, c.read_special(op.sr.sysm));
  }
  static void msr(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(2);
    c.write_special(op.sr.sysm, c.r_[op.sr.n], op.sr.mask);
  }
  static void nop(ArmCore &c, const Op &, std::uint32_t) { c.charge(1); }
  static void sev(ArmCore &c, const Op &, std::uint32_t) {
    c.charge(1);
    c.event_ = true;
  }
  // WFE: an event since the last one (SEV, an exception return) is consumed; otherwise the
  // processor sleeps as in WFI, until an interrupt it takes.
  static void wfe(ArmCore &c, const Op &, std::uint32_t) {
    c.charge(1);
    if (c.event_) {
      c.event_ = false;
      return;
    }
    c.wait_for_interrupt();
  }
  static void wfi(ArmCore &c, const Op &, std::uint32_t) {
    c.charge(1);
    c.wait_for_interrupt();
  }
  static void svc(ArmCore &c, const Op &op, std::uint32_t) {
    c.charge(1);
    c.supervisor_call(op.hint.imm32);
  }
  static void bkpt(ArmCore &c, const Op &, std::uint32_t pc) {
    c.charge(1);
    c.fault("breakpoint (no debugger attached) at " + hex(pc));
  }
  static void undefined(ArmCore &c, const Op &op, std::uint32_t pc) {
    c.charge(1);
    c.raise_fault(Fault::kUndefinedInstruction, "undefined instruction " + encoding_text(c, pc, op));
  }
  static void no_coprocessor(ArmCore &c, const Op &op, std::uint32_t pc) {
    c.charge(1);
    c.raise_fault(Fault::kNoCoprocessor, "coprocessor instruction " + encoding_text(c, pc, op) + " (no coprocessor)");
  }

  // SUBS Rdn, #1 followed by BNE back to it (SysCtlDelay's loop): the iterations that end
  // before the next event in one step, with their exact cost.
  static void countdown(ArmCore &c, const Op &op, std::uint32_t pc) {
    const unsigned d = op.dp.d;
    std::uint32_t n = c.r_[d];
    if (c.shortcuts_ && c.countdown_shortcut_ && !c.in_it_ && n > 1) {
      // Whole iterations that end before the next event or the limit: (n - 1) at most,
      // each SUBS (1) and a taken BNE (1 + P). The last one runs normally.
      std::uint64_t per = std::uint64_t{2} + refill(c, cycles::Target::kForwarded, pc);
      Time until = std::min(c.sched_.next(), c.limit_);
      Time avail = until > c.sched_.now() ? until - c.sched_.now() - 1 : 0;
      std::uint64_t k = std::min<std::uint64_t>(n - 1, avail / (per * c.sched_.cycle()));
      if (k > 0) {
        c.r_[d] = n - static_cast<std::uint32_t>(k);
        c.instructions_ += 2 * k - 1;
        c.r_[15] = pc;
        c.charge(static_cast<std::uint32_t>(k * per));
        return;
      }
    }
    c.charge(1);
    std::uint32_t r = n - 1;
    if (!c.in_it_) {
      set_nz(c, r);
      c.c_ = n >= 1;
      c.v_ = ((n ^ 1u) & (n ^ r)) >> 31;
    }
    c.r_[d] = r;
  }

  // ---- the instruction's execute function ----

  static constexpr Op::Exec exec_for(Insn i) {
    switch (i) {
      case Insn::kUndefined: return undefined;
      case Insn::kNoCoprocessor: return no_coprocessor;
#define LINECAM_DP(name)                                 \
  case Insn::k##name##Imm: return dp<DpOp::k##name, 0>; \
  case Insn::k##name##Reg: return dp<DpOp::k##name, 1>; \
  case Insn::k##name##Rsr: return dp<DpOp::k##name, 2>;
      LINECAM_THUMB_DP_OPS(LINECAM_DP)
#undef LINECAM_DP
      case Insn::kMul: return mul<Insn::kMul>;
      case Insn::kMla: return mul<Insn::kMla>;
      case Insn::kMls: return mul<Insn::kMls>;
      case Insn::kUmull: return mul_long<Insn::kUmull>;
      case Insn::kSmull: return mul_long<Insn::kSmull>;
      case Insn::kUmlal: return mul_long<Insn::kUmlal>;
      case Insn::kSmlal: return mul_long<Insn::kSmlal>;
      case Insn::kUdiv: return div<false>;
      case Insn::kSdiv: return div<true>;
      case Insn::kAdr: return adr;
      case Insn::kMovt: return movt;
      case Insn::kUbfx: return bitfield_extract<false>;
      case Insn::kSbfx: return bitfield_extract<true>;
      case Insn::kBfi: return bitfield_insert<false>;
      case Insn::kBfc: return bitfield_insert<true>;
      case Insn::kSsat: return saturate<true>;
      case Insn::kUsat: return saturate<false>;
      case Insn::kSxtb: return extend<1, true>;
      case Insn::kSxth: return extend<2, true>;
      case Insn::kUxtb: return extend<1, false>;
      case Insn::kUxth: return extend<2, false>;
      case Insn::kRev: return unary<Insn::kRev>;
      case Insn::kRev16: return unary<Insn::kRev16>;
      case Insn::kRevsh: return unary<Insn::kRevsh>;
      case Insn::kRbit: return unary<Insn::kRbit>;
      case Insn::kClz: return unary<Insn::kClz>;
      case Insn::kLdrImm: return load_store<true, 4, false, false>;
      case Insn::kLdrbImm: return load_store<true, 1, false, false>;
      case Insn::kLdrhImm: return load_store<true, 2, false, false>;
      case Insn::kLdrsbImm: return load_store<true, 1, true, false>;
      case Insn::kLdrshImm: return load_store<true, 2, true, false>;
      case Insn::kStrImm: return load_store<false, 4, false, false>;
      case Insn::kStrbImm: return load_store<false, 1, false, false>;
      case Insn::kStrhImm: return load_store<false, 2, false, false>;
      case Insn::kLdrReg: return load_store<true, 4, false, true>;
      case Insn::kLdrbReg: return load_store<true, 1, false, true>;
      case Insn::kLdrhReg: return load_store<true, 2, false, true>;
      case Insn::kLdrsbReg: return load_store<true, 1, true, true>;
      case Insn::kLdrshReg: return load_store<true, 2, true, true>;
      case Insn::kStrReg: return load_store<false, 4, false, true>;
      case Insn::kStrbReg: return load_store<false, 1, false, true>;
      case Insn::kStrhReg: return load_store<false, 2, false, true>;
      case Insn::kLdrd: return dual<true>;
      case Insn::kStrd: return dual<false>;
      case Insn::kLdm: return multiple<true, true>;
      case Insn::kLdmdb: return multiple<true, false>;
      case Insn::kStm: return multiple<false, true>;
      case Insn::kStmdb: return multiple<false, false>;
      case Insn::kLdrex: return load_exclusive<4>;
      case Insn::kLdrexb: return load_exclusive<1>;
      case Insn::kLdrexh: return load_exclusive<2>;
      case Insn::kStrex: return store_exclusive<4>;
      case Insn::kStrexb: return store_exclusive<1>;
      case Insn::kStrexh: return store_exclusive<2>;
      case Insn::kClrex: return clrex;
      case Insn::kB: return b;
      case Insn::kBl: return bl;
      case Insn::kBx: return bx<false>;
      case Insn::kBlx: return bx<true>;
      case Insn::kCbz: return cbz;
      case Insn::kTbb: return table_branch<1>;
      case Insn::kTbh: return table_branch<2>;
      case Insn::kIt: return it;
      case Insn::kCps: return cps;
      case Insn::kMrs: return mrs;
      case Insn::kMsr: return msr;
      case Insn::kNop: case Insn::kYield: case Insn::kDmb: case Insn::kDsb: case Insn::kIsb: case Insn::kPld:
        return nop;  // nothing is buffered or prefetched here; YIELD has no other thread to yield to
      case Insn::kWfe: return wfe;
      case Insn::kWfi: return wfi;
      case Insn::kSev: return sev;
      case Insn::kBkpt: return bkpt;
      case Insn::kSvc: return svc;
      case Insn::kUdf: return undefined;
      case Insn::kCountdown: return countdown;
      case Insn::kCount: break;
    }
    return undefined;
  }
  static constexpr std::array<Op::Exec, static_cast<std::size_t>(Insn::kCount)> make_table() {
    std::array<Op::Exec, static_cast<std::size_t>(Insn::kCount)> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = exec_for(static_cast<Insn>(i));
    return t;
  }
  static const std::array<Op::Exec, static_cast<std::size_t>(Insn::kCount)> kTable;
};

const std::array<ArmCore::Op::Exec, static_cast<std::size_t>(Insn::kCount)> ArmCore::Executor::kTable =
    ArmCore::Executor::make_table();

void ArmCore::decode_at(std::uint32_t pc) {
  Op &op = ops_[pc >> 1];
  const std::uint32_t h1 = halfword_at(pc), h2 = halfword_at(pc + 2);
  static_cast<thumb::Decoded &>(op) = thumb::decode(h1, h2);
  if (op.len == 4 && pc + 2 >= kFlashSize) {
    // The flash's last halfword begins a 32-bit instruction whose second half is not there.
    op = Op{};
    cur_pc_ = pc;
    raise_fault(Fault::kInstructionBus, "instruction fetch at " + hex(pc + 2) + " (the second half of a 32-bit instruction), outside the flash");
  }
  // SUBS Rdn, #1 (SUB (immediate) T2) followed by BNE back to it: a countdown loop.
  if (op.insn == Insn::kSubImm && op.len == 2 && (h1 >> 11) == 0x07 && op.dp.imm32 == 1 && h2 == 0xD1FDu) {
    op.insn = Insn::kCountdown;
    op.kills_flags = 0;
  }
  op.exec = Executor::kTable[static_cast<std::size_t>(op.insn)];
}

// An instruction outside the flash (SRAM), decoded at each fetch into `op` (fetch_other).
void ArmCore::decode_into(Op &op, std::uint32_t pc) {
  static_cast<thumb::Decoded &>(op) = thumb::decode(halfword_at(pc), halfword_at(pc + 2));
  op.exec = Executor::kTable[static_cast<std::size_t>(op.insn)];
}

}  // namespace sim
