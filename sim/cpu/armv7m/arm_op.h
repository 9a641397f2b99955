// The Cortex-M3 core's decoded instruction: the decoder's fields and the instruction's execute
// function (sim/cpu/armv7m/arm_execute.cpp). One per halfword of the flash, decoded on first
// execution.
#pragma once

#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/thumb_decode.h"

namespace sim {

struct ArmCore::Op : thumb::Decoded {
  using Exec = void (*)(ArmCore &, const Op &, std::uint32_t pc);
  Exec exec = nullptr;  // nullptr: not decoded yet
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

}  // namespace sim
