// The Cortex-M3 core's execute functions: one per instruction of the decoder
// (sim/cpu/armv7m/thumb_decode.h), each the manual's pseudocode for its instruction with the
// cycles it costs (the rules of cycle_model.h, under the core's reading) charged before its
// memory access. What an instruction does to the exception model and the special registers
// goes through the entry points of sim/cpu/armv7m/system.h.
#include <array>
#include <cstring>
#include <initializer_list>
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

using arm_alu::shift_c;
using arm_alu::sign_extend;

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

  // The cycles of an instruction with no memory access: charged now on the per-instruction
  // path; in a block, handed to the block (the block version returns them).
  template <bool InBlock>
  static void tick(ArmCore &c, std::uint32_t cycles) {
    if constexpr (InBlock) {
      c.block_cycles_ = cycles;
    } else {
      c.charge(cycles);
    }
  }

  static bool sets_flags(const ArmCore &c, SetFlags s) { return s == SetFlags::kYes || (s == SetFlags::kOutsideIt && !c.in_it_); }
  static void set_nz(ArmCore &c, std::uint32_t r) {
    c.nres_ = r;
    c.zres_ = r;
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

  // The operation of a data-processing instruction on its operands: the result, with the
  // carry out (AddWithCarry's, or the shifter's `carry` kept) and the overflow (arithmetic
  // only) for the flags.
  template <DpOp K>
  [[gnu::always_inline]] static std::uint32_t alu(std::uint32_t a, std::uint32_t b, std::uint32_t c_in, std::uint32_t &carry,
                                                  std::uint32_t &overflow) {
    if constexpr (arithmetic<K>()) {
      std::uint32_t x = a, y = b, cin = 0;  // AddWithCarry(x, y, cin)
      if constexpr (K == DpOp::kAdc) cin = c_in;
      if constexpr (K == DpOp::kSub || K == DpOp::kCmp) {
        y = ~b;
        cin = 1;
      }
      if constexpr (K == DpOp::kSbc) {
        y = ~b;
        cin = c_in;
      }
      if constexpr (K == DpOp::kRsb) {
        x = ~a;
        cin = 1;
      }
      std::uint64_t sum = std::uint64_t{x} + y + cin;
      auto r = static_cast<std::uint32_t>(sum);
      carry = static_cast<std::uint32_t>(sum >> 32);
      overflow = ((~(x ^ y) & (x ^ r)) >> 31) & 1u;
      return r;
    } else {
      (void)overflow;
      if constexpr (K == DpOp::kAnd || K == DpOp::kTst) return a & b;
      if constexpr (K == DpOp::kEor || K == DpOp::kTeq) return a ^ b;
      if constexpr (K == DpOp::kOrr) return a | b;
      if constexpr (K == DpOp::kOrn) return a | ~b;
      if constexpr (K == DpOp::kBic) return a & ~b;
      if constexpr (K == DpOp::kMov) return b;
      if constexpr (K == DpOp::kMvn) return ~b;
    }
  }
  template <DpOp K>
  static constexpr bool arithmetic() {
    return K == DpOp::kAdd || K == DpOp::kCmn || K == DpOp::kAdc || K == DpOp::kSub || K == DpOp::kCmp ||
           K == DpOp::kSbc || K == DpOp::kRsb;
  }
  template <DpOp K>
  static constexpr bool writes_result() {
    return K != DpOp::kTst && K != DpOp::kTeq && K != DpOp::kCmp && K != DpOp::kCmn;
  }
  template <DpOp K>
  [[gnu::always_inline]] static void set_dp_flags(ArmCore &c, std::uint32_t r, std::uint32_t carry, std::uint32_t overflow) {
    set_nz(c, r);
    c.c_ = carry;
    if constexpr (arithmetic<K>()) c.v_ = overflow;
  }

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
    std::uint32_t overflow = 0;
    std::uint32_t r = alu<K>(a, b, c.c_, carry, overflow);
    if (sets_flags(c, f.setflags)) set_dp_flags<K>(c, r, carry, overflow);
    if constexpr (writes_result<K>()) write_rd(c, f.d, r);
  }

  static void adr(ArmCore &c, const Op &op, std::uint32_t pc) {
    c.charge(1);
    write_rd(c, op.adr.d, ((pc + 4) & ~3u) + op.adr.imm32);
  }
  template <bool InBlock>
  static void movt(ArmCore &c, const Op &op, std::uint32_t) {
    tick<InBlock>(c, 1);
    write_rd(c, op.imm16.d, (c.r_[op.imm16.d] & 0xFFFFu) | (std::uint32_t{op.imm16.imm16} << 16));
  }

  // ---- multiply and divide ----

  template <Insn K, bool InBlock>
  static void mul(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Multiply &f = op.mul;
    std::uint32_t p = c.read_reg(f.n, pc) * c.read_reg(f.m, pc);
    tick<InBlock>(c, K == Insn::kMul ? 1 : 2);  // MUL 1, MLA/MLS 2 (cycle_model.h)
    std::uint32_t r = K == Insn::kMul ? p : K == Insn::kMla ? c.r_[f.a] + p : c.r_[f.a] - p;
    if (K == Insn::kMul && sets_flags(c, f.setflags)) set_nz(c, r);
    write_rd(c, f.d, r);
  }
  template <Insn K, bool InBlock>
  static void mul_long(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Multiply &f = op.mul;  // d: RdHi, a: RdLo
    constexpr bool is_unsigned = K == Insn::kUmull || K == Insn::kUmlal;
    constexpr bool accumulate = K == Insn::kUmlal || K == Insn::kSmlal;
    std::uint64_t r = is_unsigned ? unsigned_product(c.r_[f.n], c.r_[f.m]) : signed_product(c.r_[f.n], c.r_[f.m]);
    if constexpr (accumulate) r += (std::uint64_t{c.r_[f.d]} << 32) | c.r_[f.a];
    tick<InBlock>(c, c.timing_.long_multiply(accumulate, !is_unsigned, c.r_[f.m]));
    c.r_[f.a] = static_cast<std::uint32_t>(r);
    c.r_[f.d] = static_cast<std::uint32_t>(r >> 32);
    wrote(c, f.d);
  }
  // The divider's result for a nonzero divisor; the one signed overflow, 0x80000000 / -1,
  // gives 0x80000000 as the architecture says.
  template <bool Signed>
  static std::uint32_t quotient(std::uint32_t a, std::uint32_t b) {
    if (!Signed) return a / b;
    if (a == 0x80000000u && b == 0xFFFFFFFFu) return a;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(a) / static_cast<std::int32_t>(b));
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
    } else {
      r = quotient<Signed>(a, b);
    }
    c.charge(c.timing_.divide(Signed, a, b));
    write_rd(c, f.d, r);
  }

  // ---- bit fields, saturation, extends, reversals ----

  template <bool Signed, bool InBlock>
  static void bitfield_extract(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Bitfield &f = op.bf;
    tick<InBlock>(c, 1);
    write_rd(c, f.d, extracted<Signed>(c.r_[f.n], f));
  }
  template <bool Signed>
  static std::uint32_t extracted(std::uint32_t v, const thumb::Bitfield &f) {
    v >>= f.lsbit;
    std::uint32_t w = f.widthminus1 + 1u;
    if (w < 32) {
      v &= (1u << w) - 1u;
      if (Signed) v = sign_extend(v, static_cast<int>(w));
    }
    return v;
  }
  template <bool Clear, bool InBlock>
  static void bitfield_insert(ArmCore &c, const Op &op, std::uint32_t pc) {
    const thumb::Bitfield &f = op.bf;
    tick<InBlock>(c, 1);
    if (f.msbit < f.lsbit) {  // UNPREDICTABLE: taken as undefined
      c.raise_fault(Fault::kUndefinedInstruction, "BFI/BFC with msb < lsb: " + encoding_text(c, pc, op));
    }
    std::uint32_t width = f.msbit - f.lsbit + 1u;
    std::uint32_t mask = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << f.lsbit;
    std::uint32_t src = Clear ? 0 : c.r_[f.n] << f.lsbit;
    write_rd(c, f.d, (c.r_[f.d] & ~mask) | (src & mask));
  }
  template <bool Signed, bool InBlock>
  static void saturate(ArmCore &c, const Op &op, std::uint32_t) {
    const thumb::Saturate &f = op.sat;
    tick<InBlock>(c, 1);
    std::uint32_t carry = c.c_;
    auto operand = static_cast<std::int32_t>(shift_c(c.r_[f.n], f.shift_t, f.shift_n, carry));
    bool sat = false;
    std::uint32_t r = Signed ? signed_sat(operand, f.saturate_to, sat) : unsigned_sat(operand, f.saturate_to, sat);
    if (sat) c.q_ = 1;
    write_rd(c, f.d, r);
  }
  template <unsigned Size, bool Signed, bool InBlock>
  static void extend(ArmCore &c, const Op &op, std::uint32_t) {
    tick<InBlock>(c, 1);
    write_rd(c, op.reg.d, extended<Size, Signed>(c.r_[op.reg.m], op.reg.rotation));
  }
  template <unsigned Size, bool Signed>
  static std::uint32_t extended(std::uint32_t v, unsigned rotation) {
    if (rotation) v = (v >> rotation) | (v << (32 - rotation));
    std::uint32_t r = Size == 1 ? v & 0xFFu : v & 0xFFFFu;
    if (Signed) r = sign_extend(r, Size * 8);
    return r;
  }
  template <Insn K, bool InBlock>
  static void unary(ArmCore &c, const Op &op, std::uint32_t) {
    tick<InBlock>(c, 1);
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
    multiple_from<Load, Increment>(c, op, pc, 0);
  }
  // The same from register `from` of the list on (0: the whole list), which is how an
  // interrupted one continues (EPSR.ICI). The instruction takes 1 + N cycles, register k of its
  // transfers done at the end of its cycle k + 1; an interrupt that becomes takeable at the end
  // of one of its first N cycles stops it there, before the transfer of that cycle's end, and is
  // taken at once (c.interrupt_multiple). Its base register keeps its value until the end, but
  // a decrementing one with writeback, which is written back when it is interrupted: then its
  // base holds the lowest address of the transfer, and a frame pushed on the same stack lands
  // below the data (a PUSH's registers stay; a POP's are not yet freed).
  template <bool Load, bool Increment>
  static void multiple_from(ArmCore &c, const Op &op, std::uint32_t pc, unsigned from) {
    const thumb::Multiple &f = op.multi;
    const auto count = static_cast<std::uint32_t>(__builtin_popcount(f.registers));
    const std::uint32_t todo = f.registers & ~((1u << from) - 1u);
    const auto left = static_cast<std::uint32_t>(__builtin_popcount(todo));
    const std::uint32_t base = c.r_[f.n];
    // A continued decrementing one with writeback has its base written back already.
    const std::uint32_t lowest = Increment || (from != 0 && f.wback) ? base : base - 4u * count;
    const std::uint32_t written_back = Increment ? base + 4u * count : lowest;
    std::uint32_t addr = lowest + 4u * (count - left);
    // The transfers it makes: all of them, or those before an interrupt.
    std::uint32_t done = left;
    if (c.sched_.now() + static_cast<Time>(1 + left) * c.sched_.cycle() < c.horizon_ || left == 0) [[likely]] {
      c.charge(1 + left);  // nothing can fall due within it
    } else {
      for (std::uint32_t k = 0; k < left; ++k) {
        c.charge(1);
        if (c.nvic_.takeable(c.masked_priority()) != 0) {
          done = k;
          break;
        }
      }
      if (done == left) c.charge(1);
    }
    check_aligned(c, addr, 4);
    std::uint32_t m = todo;
    if constexpr (!Load) {
      for (std::uint32_t i = 0; i < done; ++i, m &= m - 1) {
        c.store(addr, c.r_[static_cast<unsigned>(__builtin_ctz(m))], 4);
        addr += 4;
      }
      if (done < left) {
        c.interrupt_multiple(op, pc, m, f.wback && ((f.registers >> f.n) & 1u) != 0, !Increment && f.wback, lowest);
        return;
      }
      if (f.wback) write_back_multiple(c, f.n, written_back);
      return;
    }
    // Loaded straight into the registers, in the order of the transfers (a fault part-way
    // leaves some written, which the architecture allows); the base and the PC come last.
    const bool base_in_list = ((f.registers >> f.n) & 1u) != 0;
    std::uint32_t base_value = 0, pc_value = 0;
    for (std::uint32_t i = 0; i < done; ++i, m &= m - 1) {
      auto r = static_cast<unsigned>(__builtin_ctz(m));
      std::uint32_t v = c.load(addr, 4, pc + r);  // distinct sites: one LDM is never a wait loop
      addr += 4;
      if (r == 15) {
        pc_value = v;
      } else if (r == f.n) {
        base_value = v;
      } else {
        c.r_[r] = v;
      }
    }
    if (done < left) {
      c.interrupt_multiple(op, pc, m, base_in_list, !Increment && f.wback, lowest);
      return;
    }
    if (f.wback) c.r_[f.n] = written_back;
    if (base_in_list) c.r_[f.n] = base_value;
    if (f.n == 13 || ((f.registers >> 13) & 1u)) c.sp_written();
    if ((f.registers >> 15) & 1u) load_pc(c, pc_value);
  }
  static void write_back_multiple(ArmCore &c, unsigned n, std::uint32_t value) {
    c.r_[n] = value;
    if (n == 13) c.sp_written();
  }
  // An interrupted LDM/STM continued from EPSR.ICI, or an instruction the ICI bits do not fit.
  static void continue_multiple(ArmCore &c, const Op &op, std::uint32_t pc) {
    const unsigned from = c.itstate_ >> 4;
    c.itstate_ = 0;
    const bool multi = op.insn == Insn::kLdm || op.insn == Insn::kLdmdb || op.insn == Insn::kStm || op.insn == Insn::kStmdb;
    if (!multi || ((op.multi.registers >> from) & 1u) == 0) {
      c.raise_fault(Fault::kInvalidState, "continuation state (EPSR.ICI, register " + std::to_string(from) +
                                              ") on return to " + encoding_text(c, pc, op) +
                                              ", not a load or store multiple of that register");
    }
    switch (op.insn) {
      case Insn::kLdm: multiple_from<true, true>(c, op, pc, from); break;
      case Insn::kLdmdb: multiple_from<true, false>(c, op, pc, from); break;
      case Insn::kStm: multiple_from<false, true>(c, op, pc, from); break;
      default: multiple_from<false, false>(c, op, pc, from); break;
    }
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
    if (op.br.cond != 14 && !condition_passed(op.br.cond, c.flag_n(), c.flag_z(), c.c_, c.v_)) {
      c.charge(1);
      return;
    }
    if (op.br.imm32 == 0xFFFFFFFCu) {  // a branch to itself
      const std::uint64_t first = c.instructions_, before = c.busy_cycles_;
      branch_to(c, pc);
      if (c.nesting() > 0) {
        c.halt("entered for " + exception_label(c.active_exception()));
      } else if (c.shortcuts_ && !c.in_it_) {
        c.skip_passes(1, c.busy_cycles_ - before, 0, first);  // only an interrupt leaves it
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
    if (c.shortcuts_ && !c.in_it_ && n > 1) {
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

  // ---- the block versions (arm_block.cpp runs them) ----
  //
  // Each does what the instruction's per-instruction version does, for the forms fast_for
  // admits into a block: no PC among the operands or results (a PC operand is the block's
  // `known` value), no exception entry or fault possible, memory in SRAM or the flash (or a
  // peripheral register's word: device_block), and no time read. Time is the block's: each
  // returns its cycles (cycle_model.h's, as its per-instruction version charges them), and
  // the block adds them up. The instruction count moves with each instruction (its threaded
  // form does it), and each records what the cycle rules look at in the instruction after it
  // (the register it wrote, a single load) as its per-instruction version does.
  // Where the instruction needs the per-instruction path after all (a system register or an
  // unmapped address, a trap, a memory wait loop's repeated load, a new low of the main stack,
  // an exception return), it returns 0 before it has changed anything, and the block stops
  // before it.

  using BlockOp = ArmCore::BlockOp;

  // The main stack's watch (sp_written) reports a new low with its time: the per-instruction
  // path does that.
  static bool new_stack_low(const ArmCore &c, std::uint32_t sp) { return sp < c.min_sp_ && !c.on_process_stack_; }

  // F 3: a register operand without a shift; F 4..7: shifted by an immediate, LSL, LSR, ASR, ROR.
  template <DpOp K, int F, bool S, bool Sp>
  static std::uint32_t dp_block(ArmCore &c, const BlockOp &op) {
    const thumb::DataProc &f = op.dp;
    std::uint32_t carry = c.c_;
    std::uint32_t b;
    if constexpr (F == 0) {
      b = f.imm32;
      if (S && f.carry) carry = b >> 31;
    } else if constexpr (F == 1) {
      b = shift_c(c.r_[f.m], f.shift_t, f.shift_n, carry);
    } else if constexpr (F >= 4) {
      constexpr Shift kType = F == 4 ? Shift::kLsl : F == 5 ? Shift::kLsr : F == 6 ? Shift::kAsr : Shift::kRor;
      b = shift_c(c.r_[f.m], kType, f.shift_n, carry);
    } else if constexpr (F == 2) {
      b = shift_c(c.r_[f.m], f.shift_t, c.r_[f.s] & 0xFFu, carry);
    } else {
      b = c.r_[f.m];
    }
    std::uint32_t a = (K == DpOp::kMov || K == DpOp::kMvn) ? 0 : c.r_[f.n];
    std::uint32_t overflow = 0;
    std::uint32_t r = alu<K>(a, b, c.c_, carry, overflow);
    if constexpr (writes_result<K>()) {
      if (Sp && new_stack_low(c, r)) [[unlikely]] return 0;
      c.r_[f.d] = r;
      wrote(c, f.d);
    }
    if constexpr (S) set_dp_flags<K>(c, r, carry, overflow);
    return 1;  // as dp charges
  }
  static std::uint32_t constant_block(ArmCore &c, const BlockOp &op) {  // ADR: the value is known
    c.r_[op.adr.d] = op.known;
    wrote(c, op.adr.d);
    return 1;  // as adr charges
  }
  // An instruction whose per-instruction version only computes registers (no PC, no SP among
  // them, which fast_for checks): that version (InBlock), its cycles handed over by tick().
  template <void (*F)(ArmCore &, const Op &, std::uint32_t)>
  [[gnu::always_inline]] static std::uint32_t plain_block(ArmCore &c, const BlockOp &op) {
    F(c, op, op.pc);
    return c.block_cycles_;
  }
  template <bool Signed>
  [[gnu::always_inline]] static std::uint32_t div_block(ArmCore &c, const BlockOp &op) {
    const thumb::Multiply &f = op.mul;
    std::uint32_t a = c.r_[f.n], b = c.r_[f.m];
    std::uint32_t r;
    if (b == 0) {
      if (c.divide_by_zero_trap()) return 0;
      r = 0;
    } else {
      r = quotient<Signed>(a, b);
    }
    c.r_[f.d] = r;
    wrote(c, f.d);
    return c.timing_.divide(Signed, a, b);
  }
  static std::uint32_t nop_block(ArmCore &, const BlockOp &) { return 1; }  // as nop charges
  // UBFX/SBFX and the extends, the most frequent of the plain ones, written for the block.
  // The field as two shifts, worked out when the block is decoded (extract_shifts): up to
  // its top bit, then down to bit 0.
  static std::uint32_t extract_shifts(const thumb::Bitfield &f) {
    const unsigned width = f.widthminus1 + 1u;
    return (32u - f.lsbit - width) | ((32u - width) << 8);
  }
  template <bool Signed>
  static std::uint32_t extract_block(ArmCore &c, const BlockOp &op) {
    const std::uint32_t up = c.r_[op.bf.n] << (op.known & 0xFFu);
    const unsigned down = op.known >> 8;
    c.r_[op.bf.d] = Signed ? static_cast<std::uint32_t>(static_cast<std::int32_t>(up) >> down) : up >> down;
    wrote(c, op.bf.d);
    return 1;  // as bitfield_extract charges
  }
  template <unsigned Size, bool Signed>
  static std::uint32_t extend_block(ArmCore &c, const BlockOp &op) {
    c.r_[op.reg.d] = extended<Size, Signed>(c.r_[op.reg.m], op.reg.rotation);
    wrote(c, op.reg.d);
    return 1;  // as extend charges
  }

  // Memory as a block reaches it: SRAM, and the flash for loads; nullptr elsewhere.
  static const std::uint8_t *block_readable(const ArmCore &c, std::uint32_t addr, unsigned size) {
    if (addr - kSramBase <= kSramSize - size) return reinterpret_cast<const std::uint8_t *>(c.sram_.data()) + (addr - kSramBase);
    if (addr <= kFlashSize - size) return &c.flash_[addr];
    return nullptr;
  }
  static std::uint8_t *block_writable(ArmCore &c, std::uint32_t addr, unsigned size) {
    if (addr - kSramBase <= kSramSize - size) return reinterpret_cast<std::uint8_t *>(c.sram_.data()) + (addr - kSramBase);
    return nullptr;
  }
  template <unsigned Size>
  static std::uint32_t read_bytes(const std::uint8_t *p) {
    if constexpr (Size == 4) {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    } else if constexpr (Size == 2) {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    } else {
      return *p;
    }
  }
  // A memory load that load() would take for a wait loop's repeat (its own path decides).
  static bool load_repeats(const ArmCore &c, std::uint32_t site, std::uint32_t addr, std::uint32_t v) {
    return c.shortcuts_ && site == c.wl_pc_ && addr == c.wl_addr_ && v == c.wl_value_;
  }
  // What load() does for a memory load that is not a wait loop's repeat: the access counted
  // and recorded for the wait-loop recognition. False (nothing done) when it would be a repeat.
  static bool block_load_seen(ArmCore &c, std::uint32_t site, std::uint32_t addr, std::uint32_t v) {
    if (load_repeats(c, site, addr, v)) [[unlikely]] return false;
    ++c.accesses_;
    if (!c.shortcuts_) return true;
    c.wl_pc_ = site;
    c.wl_addr_ = addr;
    c.wl_value_ = v;
    c.wl_recorded_ = false;
    return true;
  }
  static void block_store_seen(ArmCore &c) {
    ++c.accesses_;
    c.wl_pc_ = 0xFFFFFFFFu;
  }

  // A single access that reaches neither SRAM nor the flash: a word access to a peripheral
  // whose page is open (clocked, aligned), without writeback, is made in the block
  // (ArmCore::block_device_access, a wait loop's jump included); anything else (a fault, a
  // narrow access the bus reports, the system control space) on the per-instruction path.
  template <bool Load, unsigned Size>
  [[gnu::noinline]] static std::uint32_t device_block(ArmCore &c, const BlockOp &op, std::uint32_t addr, std::uint32_t cycles) {
    if constexpr (Size != 4) {
      return 0;
    } else {
      if (op.ls.wback || (addr >> 20) != 0x400u) return 0;
      const Bus::Mapping *m = c.bus_.find(addr);
      if (m == nullptr) return 0;
      c.pending_ = PendingAccess{m, addr, Load};
      return cycles | kDeviceAccess;
    }
  }

  // Form: the addressing as the block found it. kIndexed: [Rn, offset] added, no writeback (by
  // far the most frequent); kLiteral: the same from the PC ([PC, #imm], the block's known
  // base); kAny: everything else (subtracted, pre- or post-indexed with writeback).
  enum class Form { kIndexed, kLiteral, kAny };
  template <bool Load, unsigned Size, bool Signed, bool Reg, Form F>
  static std::uint32_t load_store_block(ArmCore &c, const BlockOp &op) {
    const thumb::LoadStore &f = op.ls;
    constexpr bool kPlain = F != Form::kAny;
    const std::uint32_t base = F == Form::kLiteral ? op.known : F == Form::kIndexed ? c.r_[f.n] : f.n == 15 ? op.known : c.r_[f.n];
    const std::uint32_t offset = Reg ? c.r_[f.m] << f.shift_n : f.imm32;
    const std::uint32_t target = kPlain || f.add ? base + offset : base - offset;
    const std::uint32_t addr = kPlain || f.index ? target : base;
    if (Size > 1 && (addr & (Size - 1)) != 0 && c.unaligned_trap()) return 0;
    if (!kPlain && f.wback && f.n == 13 && new_stack_low(c, target)) [[unlikely]] return 0;
    const std::uint32_t cycles = access_cycles(c, Load, Reg, F == Form::kLiteral ? 15u : f.n, Reg ? f.m : 16u, addr);
    if constexpr (!Load) {
      std::uint8_t *p = block_writable(c, addr, Size);
      if (p == nullptr) return device_block<false, Size>(c, op, addr, cycles);
      block_store_seen(c);
      std::uint32_t v = c.r_[f.t];
      if constexpr (Size == 4) {
        std::memcpy(p, &v, 4);
      } else if constexpr (Size == 2) {
        auto h = static_cast<std::uint16_t>(v);
        std::memcpy(p, &h, 2);
      } else {
        *p = static_cast<std::uint8_t>(v);
      }
      if (!kPlain && f.wback) {
        c.r_[f.n] = target;
        wrote(c, f.n);
      }
    } else {
      const std::uint8_t *p = block_readable(c, addr, Size);
      if (p == nullptr) return device_block<true, Size>(c, op, addr, cycles);
      std::uint32_t v = read_bytes<Size>(p);
      if (!block_load_seen(c, op.pc, addr, v)) return 0;
      if (Signed) v = sign_extend(v, Size * 8);
      if (!kPlain && f.wback) {
        c.r_[f.n] = target;
        wrote(c, f.n);
      }
      c.load_at_ = c.instructions_;
      c.r_[f.t] = v;
      wrote(c, f.t);
    }
    return cycles;
  }
  template <bool Load>
  [[gnu::always_inline]] static std::uint32_t dual_block(ArmCore &c, const BlockOp &op) {
    const thumb::Dual &f = op.dual;
    std::uint32_t base = c.r_[f.n];
    std::uint32_t target = f.add ? base + f.imm32 : base - f.imm32;
    std::uint32_t addr = f.index ? target : base;
    if ((addr & 3u) != 0) return 0;
    if (f.wback && f.n == 13 && new_stack_low(c, target)) [[unlikely]] return 0;
    if constexpr (!Load) {
      std::uint8_t *p = block_writable(c, addr, 8);
      if (p == nullptr) return 0;
      block_store_seen(c);
      block_store_seen(c);
      std::memcpy(p, &c.r_[f.t], 4);
      std::memcpy(p + 4, &c.r_[f.t2], 4);
    } else {
      const std::uint8_t *p = block_readable(c, addr, 8);
      if (p == nullptr) return 0;
      std::uint32_t lo = read_bytes<4>(p), hi = read_bytes<4>(p + 4);
      if (!block_load_seen(c, op.pc, addr, lo)) return 0;
      block_load_seen(c, op.pc + 1, addr + 4, hi);  // a different site: never a repeat
      c.r_[f.t] = lo;
      c.r_[f.t2] = hi;
    }
    if (f.wback) {
      c.r_[f.n] = target;
      wrote(c, f.n);
    }
    return 3;  // as dual charges
  }
  // LDM/STM, PUSH and POP (a POP of the PC among them: the block's last instruction).
  template <bool Load, bool Increment>
  [[gnu::always_inline]] static std::uint32_t multiple_block(ArmCore &c, const BlockOp &op) {
    const thumb::Multiple &f = op.multi;
    auto count = static_cast<std::uint32_t>(__builtin_popcount(f.registers));
    std::uint32_t base = c.r_[f.n];
    std::uint32_t addr = Increment ? base : base - 4u * count;
    std::uint32_t end = Increment ? base + 4u * count : addr;
    if ((addr & 3u) != 0) return 0;
    if constexpr (!Load) {
      if (f.wback && f.n == 13 && new_stack_low(c, end)) [[unlikely]] return 0;
      std::uint8_t *p = block_writable(c, addr, 4 * count);
      if (p == nullptr || count == 0) return 0;
      if (f.wback && f.n == 13) c.r_[13] = end;  // a push: the new SP is in use from its first store
      for (std::uint32_t m = f.registers; m != 0; m &= m - 1) {
        block_store_seen(c);
        std::memcpy(p, &c.r_[static_cast<unsigned>(__builtin_ctz(m))], 4);
        p += 4;
      }
      if (f.wback) c.r_[f.n] = end;
    } else {
      if (f.wback && f.n == 13 && new_stack_low(c, end)) [[unlikely]] return 0;
      const std::uint8_t *p = block_readable(c, addr, 4 * count);
      if (p == nullptr || count == 0) return 0;
      const auto first = static_cast<unsigned>(__builtin_ctz(f.registers));
      if (load_repeats(c, op.pc + first, addr, read_bytes<4>(p))) return 0;
      std::uint32_t pc_value = 0;
      if ((f.registers >> 15) & 1u) {
        pc_value = read_bytes<4>(p + 4 * (count - 1));
        // An exception return or a branch to an even address: the per-instruction path.
        if (((pc_value >> 28) == 0xFu && c.nvic_.depth() > 0) || (pc_value & 1u) == 0) return 0;
        if (!flash_target(pc_value & ~1u)) return 0;
      }
      for (std::uint32_t m = f.registers; m != 0; m &= m - 1) {
        auto i = static_cast<unsigned>(__builtin_ctz(m));
        std::uint32_t v = read_bytes<4>(p);
        block_load_seen(c, op.pc + i, addr, v);  // distinct sites: only the first can repeat
        p += 4;
        addr += 4;
        if (i != 15) c.r_[i] = v;
      }
      if (f.wback) c.r_[f.n] = end;
      if ((f.registers >> 15) & 1u) {
        c.r_[15] = pc_value & ~1u;
        return 1 + count + flash_refill(c, cycles::Target::kLoaded, pc_value & ~1u);  // as multiple and load_pc charge
      }
    }
    return 1 + count;  // as multiple charges
  }

  // Branches end a block: each leaves r_[15] at the next instruction.
  template <unsigned Cond>
  static std::uint32_t b_block(ArmCore &c, const BlockOp &op) {
    if (Cond != 14 && !condition_passed(Cond, c.flag_n(), c.flag_z(), c.c_, c.v_)) {
      c.r_[15] = op.pc + op.len;
      return 1;  // as b charges
    }
    c.r_[15] = op.known;
    return 1 + known_refill(c, op);  // as branch_to charges
  }
  // The refill of a branch to the block's known target, in the flash: worked out when the
  // block was decoded.
  static std::uint32_t known_refill(const ArmCore &, const BlockOp &op) { return op.refill; }
  // A branch target that a block follows: in the flash (a branch elsewhere, to SRAM, stops
  // the block before it, for the per-instruction path), so that its refill reads the flash
  // here without a call.
  static bool flash_target(std::uint32_t target) { return target <= kFlashSize - 2; }
  static std::uint32_t flash_refill(const ArmCore &c, cycles::Target kind, std::uint32_t target) {
    return c.timing_.refill(kind, target, c.flash_[target] | (c.flash_[target + 1] << 8));
  }
  static std::uint32_t bl_block(ArmCore &c, const BlockOp &op) {
    c.r_[14] = (op.pc + 4) | 1u;
    c.r_[15] = op.known;
    return 1 + known_refill(c, op);
  }
  template <bool Link>
  static std::uint32_t bx_block(ArmCore &c, const BlockOp &op) {
    std::uint32_t target = c.r_[op.reg.m];
    if (((target >> 28) == 0xFu && c.nvic_.depth() > 0) || (target & 1u) == 0) return 0;
    if (!flash_target(target & ~1u)) return 0;
    if (Link) c.r_[14] = (op.pc + 2) | 1u;
    c.r_[15] = target & ~1u;
    return 1 + flash_refill(c, cycles::Target::kRegister, target & ~1u);  // as bx charges
  }
  static std::uint32_t cbz_block(ArmCore &c, const BlockOp &op) {
    if ((c.r_[op.cb.n] == 0) != op.cb.nonzero) {
      c.r_[15] = op.known;
      return 1 + known_refill(c, op);
    }
    c.r_[15] = op.pc + op.len;
    return 1;  // as cbz charges
  }
  template <unsigned Size>
  [[gnu::always_inline]] static std::uint32_t table_branch_block(ArmCore &c, const BlockOp &op) {
    std::uint32_t addr = (op.reg.n == 15 ? op.known : c.r_[op.reg.n]) + c.r_[op.reg.m] * Size;
    if (Size > 1 && (addr & (Size - 1)) != 0 && c.unaligned_trap()) return 0;
    const std::uint8_t *p = block_readable(c, addr, Size);
    if (p == nullptr) return 0;
    std::uint32_t off = read_bytes<Size>(p);
    if (!flash_target(op.pc + 4 + 2 * off)) return 0;
    if (!block_load_seen(c, op.pc, addr, off)) return 0;
    c.r_[15] = op.pc + 4 + 2 * off;
    return 2 + flash_refill(c, cycles::Target::kLoaded, c.r_[15]);  // as table_branch charges
  }

  // The threaded form of a block version: the instruction counted, its body F run, and on to
  // the next instruction of the block through its pointer (a jump: each instruction's own
  // indirect jump predicts its successor), with the cycles so far in `took`. The block's last
  // entry (block_end) returns them; a body that returns 0 stops the block before its
  // instruction: the cycles of those before it, with kStopped and the place in stop_at_.
  using Body = std::uint32_t (*)(ArmCore &, const BlockOp &);
  template <Body F>
  static std::uint32_t threaded(ArmCore &c, const BlockOp *op, std::uint32_t took) {
    ++c.instructions_;
    const std::uint32_t t = F(c, *op);
    if (t == 0) [[unlikely]] {
      --c.instructions_;
      c.stop_at_ = op;
      return took | kStopped;
    }
    took += t;
    ++op;
    return op->fast(c, op, took);
  }
  static std::uint32_t block_end(ArmCore &, const BlockOp *, std::uint32_t took) { return took; }
  // The threaded form of a single load or store, which may also return its cycles with
  // kDeviceAccess set: a peripheral register's word, made here at its own cycle (the cycles so
  // far are the access's time in the chain: ArmCore::chain_device_access). Then on to the next
  // instruction, or, when the access asked for a look, the block stops after it (stop_at_ the
  // next entry, with the cycles up to and including this one).
  template <Body F>
  static std::uint32_t threaded_access(ArmCore &c, const BlockOp *op, std::uint32_t took) {
    ++c.instructions_;
    const std::uint32_t t = F(c, *op);
    // 0 (the per-instruction path) or kDeviceAccess set, in one comparison.
    if (t - 1 >= kDeviceAccess - 1) [[unlikely]] {
      if (t == 0) {
        --c.instructions_;
        c.stop_at_ = op;
        return took | kStopped;
      }
      took += t - kDeviceAccess;
      if (!c.chain_device_access(*op, took)) {
        c.stop_at_ = op + 1;
        return took | kStopped;
      }
    } else {
      took += t;
    }
    ++op;
    return op->fast(c, op, took);
  }

  template <DpOp K, int F>
  static FastExec dp_for(const BlockOp &op) {
    const thumb::DataProc &f = op.dp;
    const bool sp = writes_result<K>() && f.d == 13;
    if (f.setflags == SetFlags::kNo) {
      return sp ? threaded<dp_block<K, F, false, true>> : threaded<dp_block<K, F, false, false>>;
    }
    // kOutsideIt: a block holds no IT block
    return sp ? threaded<dp_block<K, F, true, true>> : threaded<dp_block<K, F, true, false>>;
  }
  // Whether a data-processing instruction's registers keep it out of the PC.
  template <DpOp K, int F>
  static bool dp_fits(const thumb::DataProc &f) {
    if (writes_result<K>() && f.d == 15) return false;
    if (K != DpOp::kMov && K != DpOp::kMvn && f.n == 15) return false;
    if (F >= 1 && f.m == 15) return false;
    if (F == 2 && f.s == 15) return false;
    return true;
  }
  template <DpOp K, int F>
  static FastExec dp_block_for(const BlockOp &op) {
    if (!dp_fits<K, F>(op.dp)) return nullptr;
    if constexpr (F == 1) {
      switch (op.dp.shift_n == 0 ? Shift::kRrx : op.dp.shift_t) {
        case Shift::kLsl: return dp_for<K, 4>(op);
        case Shift::kLsr: return dp_for<K, 5>(op);
        case Shift::kAsr: return dp_for<K, 6>(op);
        case Shift::kRor: return dp_for<K, 7>(op);
        default: break;
      }
      if (op.dp.shift_t == Shift::kLsl) return dp_for<K, 3>(op);  // LSL #0: the register itself
    }
    return dp_for<K, F>(op);
  }

  static bool no_pc(std::initializer_list<unsigned> regs) {
    for (unsigned r : regs) {
      if (r == 15) return false;
    }
    return true;
  }
  static bool plain_result(unsigned d) { return d < 13; }

  static FastExec block_exec_for(const BlockOp &op) {
    using I = Insn;
    switch (op.insn) {
#define LINECAM_DP(name)                                                     \
  case I::k##name##Imm: return dp_block_for<DpOp::k##name, 0>(op);          \
  case I::k##name##Reg: return dp_block_for<DpOp::k##name, 1>(op);          \
  case I::k##name##Rsr: return dp_block_for<DpOp::k##name, 2>(op);
      LINECAM_THUMB_DP_OPS(LINECAM_DP)
#undef LINECAM_DP
      case I::kAdr: return plain_result(op.adr.d) ? threaded<constant_block> : nullptr;
      case I::kMovt: return plain_result(op.imm16.d) ? threaded<plain_block<movt<true>>> : nullptr;
      case I::kMul: case I::kMla: case I::kMls: {
        const thumb::Multiply &f = op.mul;
        if (!plain_result(f.d) || !no_pc({f.n, f.m, f.a})) return nullptr;
        if (op.insn == I::kMul) return threaded<plain_block<mul<I::kMul, true>>>;
        if (op.insn == I::kMla) return threaded<plain_block<mul<I::kMla, true>>>;
        return threaded<plain_block<mul<I::kMls, true>>>;
      }
      case I::kUmull: case I::kSmull: case I::kUmlal: case I::kSmlal: {
        const thumb::Multiply &f = op.mul;
        if (!plain_result(f.d) || !plain_result(f.a) || !no_pc({f.n, f.m})) return nullptr;
        if (op.insn == I::kUmull) return threaded<plain_block<mul_long<I::kUmull, true>>>;
        if (op.insn == I::kSmull) return threaded<plain_block<mul_long<I::kSmull, true>>>;
        if (op.insn == I::kUmlal) return threaded<plain_block<mul_long<I::kUmlal, true>>>;
        return threaded<plain_block<mul_long<I::kSmlal, true>>>;
      }
      case I::kUdiv: case I::kSdiv:
        if (!plain_result(op.mul.d) || !no_pc({op.mul.n, op.mul.m})) return nullptr;
        return op.insn == I::kUdiv ? threaded<div_block<false>> : threaded<div_block<true>>;
      case I::kUbfx: case I::kSbfx: case I::kBfi: case I::kBfc: {
        const thumb::Bitfield &f = op.bf;
        if (!plain_result(f.d) || f.n == 15) return nullptr;
        if (op.insn == I::kUbfx || op.insn == I::kSbfx) {
          // A field past bit 31 (UNPREDICTABLE) as the per-instruction path has it; else the
          // two shifts of op.known (build_block).
          if (f.lsbit + f.widthminus1 > 31) {
            return op.insn == I::kUbfx ? threaded<plain_block<bitfield_extract<false, true>>>
                                       : threaded<plain_block<bitfield_extract<true, true>>>;
          }
          return op.insn == I::kUbfx ? threaded<extract_block<false>> : threaded<extract_block<true>>;
        }
        if (f.msbit < f.lsbit) return nullptr;  // the undefined case: its fault
        if (op.insn == I::kBfi) return threaded<plain_block<bitfield_insert<false, true>>>;
        return threaded<plain_block<bitfield_insert<true, true>>>;
      }
      case I::kSsat: case I::kUsat:
        if (!plain_result(op.sat.d) || op.sat.n == 15) return nullptr;
        return op.insn == I::kSsat ? threaded<plain_block<saturate<true, true>>>
                                   : threaded<plain_block<saturate<false, true>>>;
      case I::kSxtb: case I::kSxth: case I::kUxtb: case I::kUxth:
      case I::kRev: case I::kRev16: case I::kRevsh: case I::kRbit: case I::kClz:
        if (!plain_result(op.reg.d) || op.reg.m == 15) return nullptr;
        switch (op.insn) {
          case I::kSxtb: return threaded<extend_block<1, true>>;
          case I::kSxth: return threaded<extend_block<2, true>>;
          case I::kUxtb: return threaded<extend_block<1, false>>;
          case I::kUxth: return threaded<extend_block<2, false>>;
          case I::kRev: return threaded<plain_block<unary<I::kRev, true>>>;
          case I::kRev16: return threaded<plain_block<unary<I::kRev16, true>>>;
          case I::kRevsh: return threaded<plain_block<unary<I::kRevsh, true>>>;
          case I::kRbit: return threaded<plain_block<unary<I::kRbit, true>>>;
          default: return threaded<plain_block<unary<I::kClz, true>>>;
        }
#define LINECAM_LS(insn, load, size, sgn, reg) \
  case I::insn: return load_store_for<load, size, sgn, reg>(op);
      LINECAM_LS(kLdrImm, true, 4, false, false)
      LINECAM_LS(kLdrbImm, true, 1, false, false)
      LINECAM_LS(kLdrhImm, true, 2, false, false)
      LINECAM_LS(kLdrsbImm, true, 1, true, false)
      LINECAM_LS(kLdrshImm, true, 2, true, false)
      LINECAM_LS(kStrImm, false, 4, false, false)
      LINECAM_LS(kStrbImm, false, 1, false, false)
      LINECAM_LS(kStrhImm, false, 2, false, false)
      LINECAM_LS(kLdrReg, true, 4, false, true)
      LINECAM_LS(kLdrbReg, true, 1, false, true)
      LINECAM_LS(kLdrhReg, true, 2, false, true)
      LINECAM_LS(kLdrsbReg, true, 1, true, true)
      LINECAM_LS(kLdrshReg, true, 2, true, true)
      LINECAM_LS(kStrReg, false, 4, false, true)
      LINECAM_LS(kStrbReg, false, 1, false, true)
      LINECAM_LS(kStrhReg, false, 2, false, true)
#undef LINECAM_LS
      case I::kLdrd: case I::kStrd: {
        const thumb::Dual &f = op.dual;
        if (!no_pc({f.n, f.t, f.t2}) || f.t == 13 || f.t2 == 13) return nullptr;
        if (op.insn == I::kLdrd && (f.wback && (f.n == f.t || f.n == f.t2))) return nullptr;
        return op.insn == I::kLdrd ? threaded<dual_block<true>> : threaded<dual_block<false>>;
      }
      case I::kLdm: case I::kLdmdb: case I::kStm: case I::kStmdb: {
        const thumb::Multiple &f = op.multi;
        const bool load = op.insn == I::kLdm || op.insn == I::kLdmdb;
        if (f.n == 15 || ((f.registers >> 13) & 1u) || ((f.registers >> f.n) & 1u)) return nullptr;
        if (!load && ((f.registers >> 15) & 1u)) return nullptr;
        if (load && f.n == 13 && !f.wback) return nullptr;
        if (op.insn == I::kLdm) return threaded<multiple_block<true, true>>;
        if (op.insn == I::kLdmdb) return threaded<multiple_block<true, false>>;
        if (op.insn == I::kStm) return threaded<multiple_block<false, true>>;
        return threaded<multiple_block<false, false>>;
      }
      case I::kB: {
        if (op.br.imm32 == 0xFFFFFFFCu) return nullptr;  // a branch to itself waits
        static constexpr FastExec kByCondition[] = {
            threaded<b_block<0>>,  threaded<b_block<1>>,  threaded<b_block<2>>,  threaded<b_block<3>>,
            threaded<b_block<4>>,  threaded<b_block<5>>,  threaded<b_block<6>>,  threaded<b_block<7>>,
            threaded<b_block<8>>,  threaded<b_block<9>>,  threaded<b_block<10>>, threaded<b_block<11>>,
            threaded<b_block<12>>, threaded<b_block<13>>, threaded<b_block<14>>};
        return op.br.cond <= 14 ? kByCondition[op.br.cond] : nullptr;
      }
      case I::kBl: return threaded<bl_block>;
      case I::kBx: return op.reg.m == 15 ? nullptr : threaded<bx_block<false>>;
      case I::kBlx: return op.reg.m == 15 ? nullptr : threaded<bx_block<true>>;
      case I::kCbz: return threaded<cbz_block>;
      case I::kTbb: return op.reg.m == 15 ? nullptr : threaded<table_branch_block<1>>;
      case I::kTbh: return op.reg.m == 15 ? nullptr : threaded<table_branch_block<2>>;
      case I::kNop: case I::kYield: case I::kDmb: case I::kDsb: case I::kIsb: case I::kPld: return threaded<nop_block>;
      default: return nullptr;  // the per-instruction path only: system, exclusives, IT, hints that wait, faults
    }
  }
  template <bool Load, unsigned Size, bool Signed, bool Reg>
  static FastExec load_store_for(const BlockOp &op) {
    const thumb::LoadStore &f = op.ls;
    if (!load_store_fits(op, Load, Reg)) return nullptr;
    if (!f.index || !f.add || f.wback) return threaded_access<load_store_block<Load, Size, Signed, Reg, Form::kAny>>;
    if (f.n == 15) return threaded_access<load_store_block<Load, Size, Signed, Reg, Form::kLiteral>>;
    return threaded_access<load_store_block<Load, Size, Signed, Reg, Form::kIndexed>>;
  }
  static bool load_store_fits(const BlockOp &op, bool load, bool reg) {
    const thumb::LoadStore &f = op.ls;
    if (f.t == 15 || f.t == 13) return false;  // a load of the PC or the SP; a store of the PC
    if (reg && (f.m == 15 || f.n == 15)) return false;
    if (f.n == 15 && f.wback) return false;
    if (load && f.wback && f.n == f.t) return false;
    return true;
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
      case Insn::kMul: return mul<Insn::kMul, false>;
      case Insn::kMla: return mul<Insn::kMla, false>;
      case Insn::kMls: return mul<Insn::kMls, false>;
      case Insn::kUmull: return mul_long<Insn::kUmull, false>;
      case Insn::kSmull: return mul_long<Insn::kSmull, false>;
      case Insn::kUmlal: return mul_long<Insn::kUmlal, false>;
      case Insn::kSmlal: return mul_long<Insn::kSmlal, false>;
      case Insn::kUdiv: return div<false>;
      case Insn::kSdiv: return div<true>;
      case Insn::kAdr: return adr;
      case Insn::kMovt: return movt<false>;
      case Insn::kUbfx: return bitfield_extract<false, false>;
      case Insn::kSbfx: return bitfield_extract<true, false>;
      case Insn::kBfi: return bitfield_insert<false, false>;
      case Insn::kBfc: return bitfield_insert<true, false>;
      case Insn::kSsat: return saturate<true, false>;
      case Insn::kUsat: return saturate<false, false>;
      case Insn::kSxtb: return extend<1, true, false>;
      case Insn::kSxth: return extend<2, true, false>;
      case Insn::kUxtb: return extend<1, false, false>;
      case Insn::kUxth: return extend<2, false, false>;
      case Insn::kRev: return unary<Insn::kRev, false>;
      case Insn::kRev16: return unary<Insn::kRev16, false>;
      case Insn::kRevsh: return unary<Insn::kRevsh, false>;
      case Insn::kRbit: return unary<Insn::kRbit, false>;
      case Insn::kClz: return unary<Insn::kClz, false>;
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

bool ArmCore::decode_flash(std::uint32_t pc) {
  Op &op = ops_[pc >> 1];
  const std::uint32_t h1 = halfword_at(pc), h2 = halfword_at(pc + 2);
  static_cast<thumb::Decoded &>(op) = thumb::decode(h1, h2);
  // The flash's last halfword begins a 32-bit instruction whose second half is not there.
  if (op.len == 4 && pc + 2 >= kFlashSize) {
    op = Op{};
    return false;
  }
  // SUBS Rdn, #1 (SUB (immediate) T2) followed by BNE back to it: a countdown loop.
  if (op.insn == Insn::kSubImm && op.len == 2 && (h1 >> 11) == 0x07 && op.dp.imm32 == 1 && h2 == 0xD1FDu) {
    op.insn = Insn::kCountdown;
    op.kills_flags = 0;
  }
  op.exec = Executor::kTable[static_cast<std::size_t>(op.insn)];
  return true;
}

void ArmCore::decode_at(std::uint32_t pc) {
  if (!decode_flash(pc)) {
    cur_pc_ = pc;
    raise_fault(Fault::kInstructionBus, "instruction fetch at " + hex(pc + 2) + " (the second half of a 32-bit instruction), outside the flash");
  }
}

ArmCore::FastExec ArmCore::fast_for(const BlockOp &op) { return Executor::block_exec_for(op); }
ArmCore::FastExec ArmCore::block_end() { return Executor::block_end; }
std::uint32_t ArmCore::extract_shifts(const thumb::Bitfield &f) { return Executor::extract_shifts(f); }

void ArmCore::continue_multiple(const Op &op, std::uint32_t pc) { Executor::continue_multiple(*this, op, pc); }

// An instruction outside the flash (SRAM), decoded at each fetch into `op` (fetch_other).
void ArmCore::decode_into(Op &op, std::uint32_t pc) {
  static_cast<thumb::Decoded &>(op) = thumb::decode(halfword_at(pc), halfword_at(pc + 2));
  op.exec = Executor::kTable[static_cast<std::size_t>(op.insn)];
}

}  // namespace sim
