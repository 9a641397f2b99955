// The Cortex-M3 core's decoded instruction: the decoder's fields and the instruction's execute
// function (sim/cpu/armv7m/arm_execute.cpp). One per halfword of the flash, decoded on first
// execution. Also what the execute functions share: the condition test and the shifter (the
// cycles are cycle_model.h's).
#pragma once

#include <cstdint>

#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/thumb_decode.h"

namespace sim {

struct ArmCore::Op : thumb::Decoded {
  using Exec = void (*)(ArmCore &, const Op &, std::uint32_t pc);
  Exec exec = nullptr;  // nullptr: not decoded yet
};

// An instruction of a decoded block (arm_block.cpp): the decoded instruction, its address, a
// value the block knows at decode time (a literal's address, ADR's result, a branch's target,
// the PC as TBB/TBH read it, UBFX/SBFX's two shifts), the pipeline refill of a branch whose
// target the block knows (cycle_model.h's, under the core's reading), and its execute function
// for blocks in the threaded form (ArmCore::FastExec): it runs the instruction, adds its cycles
// to `took` and jumps to the next entry's; the entry after the block's last instruction returns
// the sum. A single word access to a peripheral register is made there at its cycle
// (ArmCore::chain_device_access); when it asks for a look, the sum up to it returns with
// kStopped and the next entry in stop_at_. An instruction that needs the per-instruction path
// here (a fault, a system register, a memory wait loop's load) does nothing and returns the sum
// so far with kStopped: the block stops before it.
struct ArmCore::BlockOp : Op {
  using Fast = ArmCore::FastExec;
  Fast fast = nullptr;
  std::uint32_t pc = 0;
  std::uint32_t known = 0;
  std::uint32_t refill = 0;
};

// ConditionPassed: the condition code `cond` against the flags.
inline bool condition_passed(std::uint32_t cond, std::uint32_t n, std::uint32_t z, std::uint32_t c, std::uint32_t v) {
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

namespace arm_alu {

constexpr std::uint32_t sign_extend(std::uint32_t v, int width) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v << (32 - width)) >> (32 - width));
}

// Shift_C(value, type, amount, carry_in): the result, and the carry out in `carry`.
[[gnu::always_inline]] inline std::uint32_t shift_c(std::uint32_t v, thumb::Shift type, std::uint32_t amount,
                                                    std::uint32_t &carry) {
  using thumb::Shift;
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

}  // namespace arm_alu

}  // namespace sim
