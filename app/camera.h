// Camera state shared between the readout, the display refresh, the button handler and
// the main loop, the application's compile-time constants, and its entry points.
//
// Declaration choice: every shared variable is Volatile<T> (plain `volatile T` on the ARM
// build), so each access in the source is exactly one access in the program: a wait loop
// re-reads `Ready` on every pass, and nothing is cached across StartCritical/EndCritical.
// The 16-bit variables are naturally aligned halfwords, so each load or store is a single
// LDRH/STRH and no reader can see half of a write. ExposureString is only shared between the
// two priority-3 handlers (which never preempt each other) and main before the first tick;
// it is `volatile` on the target and a plain array on the host, where it needs no
// interrupt point of its own.
#pragma once

#include <cstdint>

#include "platform/cpu.h"
#include "platform/hw.h"

constexpr int PIXELS = 128;
constexpr int PRINTROWS = 8;
constexpr std::uint32_t DIVIDER120HZ = 8;
constexpr std::uint32_t CLOCKS120HZ = 52083;
constexpr std::uint32_t DIVIDER10HZ = 80;
constexpr std::uint32_t CLOCKS10HZ = 62500;

static_assert(DIVIDER120HZ * CLOCKS120HZ == 416664u, "8.333 ms at 50 MHz");
static_assert(DIVIDER10HZ * CLOCKS10HZ == 5000000u, "100 ms at 50 MHz");

#if defined(LINECAM_HOST)
using ExposureText = unsigned char[6];
#else
using ExposureText = volatile unsigned char[6];
#endif

extern Volatile<std::int16_t> Ready;
extern Volatile<std::uint16_t> InitialWait;
extern Volatile<std::uint16_t> SleepWait;
extern ExposureText ExposureString;
// Word aligned, so that the readers copy it with FrameCopy.
alignas(4) extern Volatile<std::uint16_t> ADCbuffer[PIXELS];

// ADC sample sequencers.
void ADC_InitSWTriggerSeq3(std::uint8_t channelNum);
void ADC_InitSWTriggerSeq2(std::uint8_t channelNum);
std::uint16_t ADC_InSeq3(void);
std::uint16_t ADC_InSeq2(void);

// Timer and button interrupt set-up.
void Timer0A_Init(std::uint32_t divider, std::uint32_t clocks, std::uint16_t priority);
void Timer0B_Init(std::uint32_t divider, std::uint32_t clocks, std::uint16_t priority);
void GPIO_UserbuttonInit(std::uint16_t priority);

// Interrupt handlers, bound by the vector table.
extern "C" {
void Timer0A_Handler(void);
void Timer0B_Handler(void);
void GPIOPortC_Handler(void);
}
