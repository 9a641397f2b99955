// The Cortex-M3 core's decoded blocks: straight-line code of the flash decoded once into a run
// of instructions with their block execute functions (arm_execute.cpp, "the block versions"),
// ending at the first branch (included) or at the first instruction that only the
// per-instruction path runs (not included).
//
// A block runs only when nothing can happen within it that the per-instruction path would
// notice at an instruction boundary: no IT block in progress, no instruction hook or debugger,
// and the clock after the block's most cycles (its bound) still short of the horizon (the next
// event or the run's limit). Then no event falls due, no interrupt can become takeable and the
// limit is not reached inside it; each instruction's time is its own business, and the block
// adds the cycles they took at its end. A word access to an open peripheral page is made in
// the block with the clock brought to its own cycle (and a wait loop's jump there); the block
// stops after it when it asked for a look, changed the clock's period or brought the horizon
// before the block's end. An
// instruction that needs the per-instruction path after all (a fault, a system register, a
// memory wait loop's repeated load, a new low of the main stack, an exception return) stops the
// block before it, with the time of those before it accounted; the run loop then steps it. So
// every observer (devices, the NVIC, the violations, the figures) sees the same as instruction
// by instruction.
//
// The flash does not change while the core runs (a store to it is a violation), so its blocks
// stay valid; SRAM code is not cached (decoded at each fetch). drop_decoded() empties the cache.
#include <stdexcept>

#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/arm_op.h"

namespace sim {

namespace {
constexpr std::uint32_t kMaxBlockLength = 32;  // instructions
}  // namespace

void ArmCore::drop_decoded() {
  std::fill(ops_.begin(), ops_.end(), Op{});
  drop_blocks();
}

void ArmCore::drop_blocks() {
  std::fill(block_of_.begin(), block_of_.end(), kNotBuilt);
  block_ops_.clear();
}

std::uint32_t ArmCore::worst_cycles(const Op &op) {
  using thumb::Insn;
  static const cycles::Model worst(cycles::Reading::kWorst);
  const std::uint32_t refill = worst.refill(cycles::Target::kLoaded, 2, 0xF000u);  // the longest
  switch (op.insn) {
    case Insn::kLdrImm: case Insn::kLdrbImm: case Insn::kLdrhImm: case Insn::kLdrsbImm: case Insn::kLdrshImm:
    case Insn::kLdrReg: case Insn::kLdrbReg: case Insn::kLdrhReg: case Insn::kLdrsbReg: case Insn::kLdrshReg:
    case Insn::kStrImm: case Insn::kStrbImm: case Insn::kStrhImm: case Insn::kStrReg: case Insn::kStrbReg:
    case Insn::kStrhReg: {
      const bool load = op.insn <= Insn::kLdrshImm || (op.insn >= Insn::kLdrReg && op.insn <= Insn::kLdrshReg);
      const bool reg = op.insn >= Insn::kLdrReg;
      // A dependent address to a peripheral (made in the block when it is a register's word)
      // is the slowest case of a single access; a literal is in the flash.
      return worst.single_access(load, reg, op.ls.n == 15, false, true, op.ls.n != 15);
    }
    case Insn::kUmull: case Insn::kSmull: return worst.long_multiply(false, false, 0xFFFFFFFFu);
    case Insn::kUmlal: case Insn::kSmlal: return worst.long_multiply(true, false, 0xFFFFFFFFu);
    case Insn::kUdiv: case Insn::kSdiv: return worst.divide(false, 0xFFFFFFFFu, 1);
    case Insn::kB: case Insn::kBl: case Insn::kBx: case Insn::kBlx: case Insn::kCbz:
    case Insn::kTbb: case Insn::kTbh:
      return worst.static_cycles(op) + refill;
    case Insn::kLdm: case Insn::kLdmdb:
      return worst.static_cycles(op) + (((op.multi.registers >> 15) & 1u) ? refill : 0);
    default: return worst.static_cycles(op);
  }
}

std::int32_t ArmCore::build_block(std::uint32_t pc) {
  const std::size_t head = block_ops_.size();
  block_ops_.emplace_back();  // the head, written below
  std::uint32_t count = 0, bound = 0;
  const std::uint32_t start = pc;
  while (count < kMaxBlockLength && pc < kFlashSize) {
    if (ops_[pc >> 1].exec == nullptr && !decode_flash(pc)) break;
    BlockOp bop;
    static_cast<Op &>(bop) = ops_[pc >> 1];
    bop.pc = pc;
    if (bop.insn == thumb::Insn::kIt) break;
    // What the block knows of the PC: a literal's base, ADR's value, a branch's target.
    switch (bop.insn) {
      case thumb::Insn::kAdr: bop.known = ((pc + 4) & ~3u) + bop.adr.imm32; break;
      case thumb::Insn::kB: case thumb::Insn::kBl: bop.known = pc + 4 + bop.br.imm32; break;
      case thumb::Insn::kCbz: bop.known = pc + 4 + bop.cb.imm32; break;
      case thumb::Insn::kTbb: case thumb::Insn::kTbh: bop.known = pc + 4; break;
      case thumb::Insn::kUbfx: case thumb::Insn::kSbfx: bop.known = extract_shifts(bop.bf); break;  // the field's shifts
      default: bop.known = (pc + 4) & ~3u;  // Align(PC, 4): the literal loads' base
    }
    bop.fast = fast_for(bop);
    if (bop.fast == nullptr) break;
    // The refill of a branch to a known place in the flash, which does not change; a branch
    // to anywhere else runs one by one.
    if (bop.insn == thumb::Insn::kB || bop.insn == thumb::Insn::kBl || bop.insn == thumb::Insn::kCbz) {
      if (bop.known > kFlashSize - 2) break;
      bop.refill = timing_.refill(cycles::Target::kForwarded, bop.known, halfword_at(bop.known));
    }
    bound += worst_cycles(bop);
    block_ops_.push_back(bop);
    ++count;
    pc += bop.len;
    if (bop.insn == thumb::Insn::kB || bop.insn == thumb::Insn::kBl || bop.insn == thumb::Insn::kBx ||
        bop.insn == thumb::Insn::kBlx || bop.insn == thumb::Insn::kCbz || bop.insn == thumb::Insn::kTbb ||
        bop.insn == thumb::Insn::kTbh || ((bop.insn == thumb::Insn::kLdm) && ((bop.multi.registers >> 15) & 1u))) {
      break;  // the PC changes: the block ends
    }
  }
  std::int32_t id = kNoBlock;
  if (count > 0) {
    id = static_cast<std::int32_t>(head);
    BlockOp &h = block_ops_[head];
    h.pc = pc;
    h.known = bound;
    h.refill = count;
    BlockOp end;  // after the last instruction: returns the block's cycles
    end.fast = block_end();
    end.pc = pc;
    block_ops_.push_back(end);
  } else {
    block_ops_.pop_back();
  }
  block_of_[start >> 1] = id;
  return id;
}

void ArmCore::run_chain() {
  const Time start = sched_.now();
  if (horizon_ <= start) return;
  const Time cycle = sched_.cycle();
  // The horizon as cycles from now, rounded up: a block runs when cycles + bound < budget,
  // that is when its last cycle ends short of the horizon.
  // (A device access in the chain may bring the horizon closer: chain_device_access.)
  chain_start_ = start;
  chain_budget_ = (horizon_ - start + cycle - 1) / cycle;
  std::uint64_t cycles = 0;
  const std::uint64_t first_number = instructions_;
  std::uint32_t last = 0;  // the last instruction run (block_ops_ may grow in the chain)
  in_it_ = false;  // as the per-instruction path has it for each instruction outside an IT block
  for (;;) {
    const std::uint32_t pc = r_[15];
    if (pc >= kFlashSize) break;
    std::int32_t id = block_of_[pc >> 1];
    if (id < 0) [[unlikely]] {
      if (id == kNoBlock) break;
      id = build_block(pc);
      if (id < 0) break;
    }
    const BlockOp *const head = block_ops_.data() + id;
    const std::uint32_t bound = head->known;
    // Nothing falls due before the block's last cycle: the per-instruction path would only
    // have stored the time at each of its instructions.
    if (cycles + bound >= chain_budget_) break;
    chain_cycles_ = cycles;  // for a device access in the block (chain_device_access)
    chain_bound_ = bound;
    const BlockOp *const begin = head + 1;
    r_[15] = head->pc;  // the branches at the end set it themselves
    // The instructions run one after the other, each jumping to the next (the instruction
    // count moves with each, as the cycle rules that look at the instruction before read it).
    std::uint32_t took = begin->fast(*this, begin, 0);
    const bool stopped = (took & kStopped) != 0;
    took &= ~kStopped;
    if (took > bound) [[unlikely]] throw std::logic_error("a decoded block took more cycles than its bound");
    cycles += took;
    // Stopped before an instruction for the per-instruction path (or after a device access
    // that asked for a look: stop_at_ is the one after it).
    if (stopped) [[unlikely]] {
      if (stop_at_ != begin) last = static_cast<std::uint32_t>(stop_at_ - 1 - block_ops_.data());
      r_[15] = stop_at_->pc;
      break;
    }
    last = static_cast<std::uint32_t>(id) + head->refill;
  }
  const std::uint64_t count = instructions_ - first_number;
  if (count == 0) return;
  cur_pc_ = block_ops_[last].pc;
  block_instructions_ += count;
  busy_cycles_ += cycles;
  const Time d = static_cast<Time>(cycles) * cycle;
  busy_time_ += d;
  // (Past it when the chain ends at a wait loop's jump.)
  if (start + d > sched_.now()) sched_.clock().now = start + d;
}

// A device access in a block (ArmCore::Executor::threaded_access), `took` cycles into it:
// made at its own cycle, as the per-instruction path makes it (charged before the access;
// short of the horizon, as the block's bound is). True when the block may go on: the access
// changed nothing the chain relies on, or the block still fits before a closer horizon.
bool ArmCore::chain_device_access(const BlockOp &op, std::uint32_t took) {
  const Time cycle = sched_.cycle();
  const std::uint64_t so_far = chain_cycles_ + took;
  // The busy cycles too as the per-instruction path has them there (the wait-loop record
  // reads them); the chain adds its own at its end.
  sched_.clock().now = chain_start_ + static_cast<Time>(so_far) * cycle;
  busy_cycles_ += so_far;
  const std::uint32_t pc = r_[15];  // the block's end (the access sets it to the next instruction)
  const bool same = block_device_access(op);
  busy_cycles_ -= so_far;
  r_[15] = pc;
  if (same) return true;
  // The access may have armed an earlier event, made an interrupt takeable or changed the
  // clock: the block stops after this instruction unless it still fits.
  if (irq_dirty_ || sched_.cycle() != cycle || horizon_ <= chain_start_) return false;
  chain_budget_ = (horizon_ - chain_start_ + cycle - 1) / cycle;
  return chain_cycles_ + chain_bound_ < chain_budget_;
}

}  // namespace sim
