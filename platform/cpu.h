// The interrupt-mask primitives and the critical sections' block copy (defined in the
// start-up module).
#pragma once

#include <cstdint>

extern "C" {
void DisableInterrupts(void);         // CPSID I
void EnableInterrupts(void);          // CPSIE I
std::int32_t StartCritical(void);     // MRS r0, PRIMASK; CPSID I
void EndCritical(std::int32_t sr);    // MSR PRIMASK, r0

// Copies FRAME_COPY_BYTES (one frame) from pvSrc to pvDst, both word aligned: eight pairs of
// eight-word multiple loads and stores (LDM/STM), unrolled, so that a critical section around
// it keeps the interrupts masked as briefly as the core allows (8 x (9 + 9) cycles and the
// saving of four registers; no loop). Every word of the source is read once, in ascending
// order.
void FrameCopy(void *pvDst, const volatile void *pvSrc);
}

constexpr std::uint32_t FRAME_COPY_BYTES = 256;
