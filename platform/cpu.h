// The interrupt-mask primitives and the critical sections' block copy (defined in the
// start-up module).
#pragma once

#include <cstdint>

extern "C" {
void DisableInterrupts(void);         // CPSID I
void EnableInterrupts(void);          // CPSIE I
std::int32_t StartCritical(void);     // MRS r0, PRIMASK; CPSID I
void EndCritical(std::int32_t sr);    // MSR PRIMASK, r0

// Copies FRAME_COPY_BYTES from pvSrc to pvDst, both word aligned, with interrupts masked
// (PRIMASK) over the transfers only and restored afterwards: eight pairs of eight-word
// multiple loads and stores (LDM/STM), unrolled, 8 x (9 + 9) cycles masked; the registers are
// saved and restored, and the call made, outside the mask. No interrupt handler runs during
// the copy, so it holds one whole frame. Every word of the source is read once, in ascending
// order.
void MaskedFrameCopy(void *pvDst, const volatile void *pvSrc);
}

constexpr std::uint32_t FRAME_COPY_BYTES = 256;
