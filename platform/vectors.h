// Layout of the exception and interrupt vector table at address 0 of the flash.
// Word 0 is the initial stack pointer, words 1..63 are handler addresses (Thumb bit set by the
// toolchain) or 0 for reserved words. The simulated core takes handlers from the same object.
#pragma once

#include <cstddef>
#include <cstdint>

using Handler = void (*)(void);

constexpr std::size_t kVectorWords = 64;     // 16 system words + 48 interrupts
constexpr std::size_t kFirstIrqWord = 16;

struct VectorTable {
  std::uint32_t *stack_top;                  // word 0
  Handler entries[kVectorWords - 1];          // words 1 .. 63
};

extern "C" const VectorTable __Vectors;      // NOLINT(bugprone-reserved-identifier)
