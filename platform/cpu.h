// The interrupt-mask primitives and the critical sections' block copy (defined in the
// start-up module).
#pragma once

#include <cstdint>

extern "C" {
void DisableInterrupts(void);         // CPSID I
void EnableInterrupts(void);          // CPSIE I
std::int32_t StartCritical(void);     // MRS r0, PRIMASK; CPSID I
void EndCritical(std::int32_t sr);    // MSR PRIMASK, r0

// Copies ulBlocks blocks of 32 bytes from pvSrc to pvDst, both word aligned, eight words per
// multiple load and store (LDM/STM): about 22 cycles a block, so that a frame copied inside
// a critical section keeps the interrupts masked as briefly as the core allows. Every word
// of the source is read once, in ascending order.
void BlockCopy32(void *pvDst, const volatile void *pvSrc, std::uint32_t ulBlocks);
}

constexpr std::uint32_t BLOCK_COPY_BYTES = 32;
