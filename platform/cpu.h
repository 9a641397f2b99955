// The interrupt-mask primitives (defined in the start-up module).
#pragma once

#include <cstdint>

extern "C" {
void DisableInterrupts(void);         // CPSID I
void EnableInterrupts(void);          // CPSIE I
std::int32_t StartCritical(void);     // MRS r0, PRIMASK; CPSID I
void EndCritical(std::int32_t sr);    // MSR PRIMASK, r0
}
