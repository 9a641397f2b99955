// Start-up: the vector table at address 0, the reset entry, the handlers for faults and
// for interrupts the application does not serve, the stack, and the interrupt-mask
// primitives.
//
// Every interrupt source of the family has a handler name here, as a weak alias of
// IntDefaultHandler; the application's own definitions of GPIOPortC_Handler,
// Timer0A_Handler and Timer0B_Handler replace three of them at link time.
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"
#include "platform/hw.h"
#include "platform/vectors.h"

// The stack: zero-filled with the rest of the zero area, placed after the initialised
// variables and after the frame buffer (the linker script puts section .stack last).
constexpr std::size_t kStackBytes = 1024;
extern "C" {
__attribute__((section(".stack"), aligned(8), used)) std::uint32_t StackMem[kStackBytes / 4];
}

// A handler that loops forever. On the board it is one branch to itself; in the host build
// the simulated processor stops there and reports the handler by name.
#if defined(LINECAM_HOST)
#define HANG_HERE(name) ::hostport::halt(name)
#else
#define HANG_HERE(name)         \
  for (;;) {                    \
    __asm volatile("" ::: "memory"); \
  }
#endif

extern "C" {

int main(void);

void IntDefaultHandler(void) { HANG_HERE("IntDefaultHandler"); }

__attribute__((weak)) void NMI_Handler(void) { HANG_HERE("NMI_Handler"); }
__attribute__((weak)) void HardFault_Handler(void) { HANG_HERE("HardFault_Handler"); }
__attribute__((weak)) void MemManage_Handler(void) { HANG_HERE("MemManage_Handler"); }
__attribute__((weak)) void BusFault_Handler(void) { HANG_HERE("BusFault_Handler"); }
__attribute__((weak)) void UsageFault_Handler(void) { HANG_HERE("UsageFault_Handler"); }
__attribute__((weak)) void SVC_Handler(void) { HANG_HERE("SVC_Handler"); }
__attribute__((weak)) void DebugMon_Handler(void) { HANG_HERE("DebugMon_Handler"); }
__attribute__((weak)) void PendSV_Handler(void) { HANG_HERE("PendSV_Handler"); }
__attribute__((weak)) void SysTick_Handler(void) { HANG_HERE("SysTick_Handler"); }

#define DEFAULT_IRQ(name) void name(void) __attribute__((weak, alias("IntDefaultHandler")))
DEFAULT_IRQ(GPIOPortA_Handler);
DEFAULT_IRQ(GPIOPortB_Handler);
DEFAULT_IRQ(GPIOPortC_Handler);
DEFAULT_IRQ(GPIOPortD_Handler);
DEFAULT_IRQ(GPIOPortE_Handler);
DEFAULT_IRQ(UART0_Handler);
DEFAULT_IRQ(UART1_Handler);
DEFAULT_IRQ(SSI0_Handler);
DEFAULT_IRQ(I2C0_Handler);
DEFAULT_IRQ(PWMFault_Handler);
DEFAULT_IRQ(PWM0_Handler);
DEFAULT_IRQ(PWM1_Handler);
DEFAULT_IRQ(PWM2_Handler);
DEFAULT_IRQ(Quadrature0_Handler);
DEFAULT_IRQ(ADC0_Handler);
DEFAULT_IRQ(ADC1_Handler);
DEFAULT_IRQ(ADC2_Handler);
DEFAULT_IRQ(ADC3_Handler);
DEFAULT_IRQ(WDT_Handler);
DEFAULT_IRQ(Timer0A_Handler);
DEFAULT_IRQ(Timer0B_Handler);
DEFAULT_IRQ(Timer1A_Handler);
DEFAULT_IRQ(Timer1B_Handler);
DEFAULT_IRQ(Timer2A_Handler);
DEFAULT_IRQ(Timer2B_Handler);
DEFAULT_IRQ(Comp0_Handler);
DEFAULT_IRQ(Comp1_Handler);
DEFAULT_IRQ(Comp2_Handler);
DEFAULT_IRQ(SysCtl_Handler);
DEFAULT_IRQ(FlashCtl_Handler);
DEFAULT_IRQ(GPIOPortF_Handler);
DEFAULT_IRQ(GPIOPortG_Handler);
DEFAULT_IRQ(GPIOPortH_Handler);
DEFAULT_IRQ(UART2_Handler);
DEFAULT_IRQ(SSI1_Handler);
DEFAULT_IRQ(Timer3A_Handler);
DEFAULT_IRQ(Timer3B_Handler);
DEFAULT_IRQ(I2C1_Handler);
DEFAULT_IRQ(Quadrature1_Handler);
DEFAULT_IRQ(CAN0_Handler);
DEFAULT_IRQ(CAN1_Handler);
DEFAULT_IRQ(CAN2_Handler);
DEFAULT_IRQ(Ethernet_Handler);
DEFAULT_IRQ(Hibernate_Handler);
DEFAULT_IRQ(USB0_Handler);
DEFAULT_IRQ(PWM3_Handler);
DEFAULT_IRQ(uDMA_Handler);
DEFAULT_IRQ(uDMA_Error);
#undef DEFAULT_IRQ

void Reset_Handler(void);

__attribute__((section(".isr_vector"), used)) const VectorTable __Vectors = {
    &StackMem[kStackBytes / 4],
    {
        Reset_Handler,       // 1  reset
        NMI_Handler,         // 2  NMI
        HardFault_Handler,   // 3  hard fault
        MemManage_Handler,   // 4  memory management fault
        BusFault_Handler,    // 5  bus fault
        UsageFault_Handler,  // 6  usage fault
        nullptr, nullptr, nullptr, nullptr,  // 7..10 reserved
        SVC_Handler,         // 11 SVCall
        DebugMon_Handler,    // 12 debug monitor
        nullptr,             // 13 reserved
        PendSV_Handler,      // 14 PendSV
        SysTick_Handler,     // 15 SysTick
        GPIOPortA_Handler,   // IRQ 0
        GPIOPortB_Handler,   // IRQ 1
        GPIOPortC_Handler,   // IRQ 2
        GPIOPortD_Handler,   // IRQ 3
        GPIOPortE_Handler,   // IRQ 4
        UART0_Handler,       // IRQ 5
        UART1_Handler,       // IRQ 6
        SSI0_Handler,        // IRQ 7
        I2C0_Handler,        // IRQ 8
        PWMFault_Handler,    // IRQ 9
        PWM0_Handler,        // IRQ 10
        PWM1_Handler,        // IRQ 11
        PWM2_Handler,        // IRQ 12
        Quadrature0_Handler, // IRQ 13
        ADC0_Handler,        // IRQ 14
        ADC1_Handler,        // IRQ 15
        ADC2_Handler,        // IRQ 16
        ADC3_Handler,        // IRQ 17
        WDT_Handler,         // IRQ 18
        Timer0A_Handler,     // IRQ 19
        Timer0B_Handler,     // IRQ 20
        Timer1A_Handler,     // IRQ 21
        Timer1B_Handler,     // IRQ 22
        Timer2A_Handler,     // IRQ 23
        Timer2B_Handler,     // IRQ 24
        Comp0_Handler,       // IRQ 25
        Comp1_Handler,       // IRQ 26
        Comp2_Handler,       // IRQ 27
        SysCtl_Handler,      // IRQ 28
        FlashCtl_Handler,    // IRQ 29
        GPIOPortF_Handler,   // IRQ 30
        GPIOPortG_Handler,   // IRQ 31
        GPIOPortH_Handler,   // IRQ 32
        UART2_Handler,       // IRQ 33
        SSI1_Handler,        // IRQ 34
        Timer3A_Handler,     // IRQ 35
        Timer3B_Handler,     // IRQ 36
        I2C1_Handler,        // IRQ 37
        Quadrature1_Handler, // IRQ 38
        CAN0_Handler,        // IRQ 39
        CAN1_Handler,        // IRQ 40
        CAN2_Handler,        // IRQ 41
        Ethernet_Handler,    // IRQ 42
        Hibernate_Handler,   // IRQ 43
        USB0_Handler,        // IRQ 44
        PWM3_Handler,        // IRQ 45
        uDMA_Handler,        // IRQ 46
        uDMA_Error,          // IRQ 47
    },
};

static_assert(sizeof(__Vectors.entries) / sizeof(__Vectors.entries[0]) == kVectorWords - 1,
              "the stack pointer word and 63 handler words");

#if defined(LINECAM_HOST)

void Reset_Handler(void) {
  hostport::runtime_init();
  main();
}

void DisableInterrupts(void) { hostport::set_primask(1); }
void EnableInterrupts(void) { hostport::set_primask(0); }
std::int32_t StartCritical(void) {
  std::int32_t sr = static_cast<std::int32_t>(hostport::get_primask());
  hostport::set_primask(1);
  return sr;
}
void EndCritical(std::int32_t sr) { hostport::set_primask(static_cast<std::uint32_t>(sr)); }

// One memory access per word, as the multiple transfers make on the chip.
void FrameCopy(void *pvDst, const volatile void *pvSrc) {
  auto *pucDst = static_cast<unsigned char *>(pvDst);
  const auto *pucSrc = const_cast<const unsigned char *>(static_cast<const volatile unsigned char *>(pvSrc));
  for (std::uint32_t i = 0; i < FRAME_COPY_BYTES; i += 4) {
    hostport::memory_access(pucSrc + i, 4, false);
    std::memcpy(pucDst + i, pucSrc + i, 4);
  }
}

#else

static_assert(sizeof(VectorTable) == kVectorWords * 4, "64 words at address 0");

// __data_load__, __data_start__, __data_end__, __bss_start__ and __bss_end__ come from the
// linker script: the initialised data's load and run addresses, and the zero area.
// Runs before any RAM is valid, and zeroes the stack it would otherwise use, so it is
// written without a stack frame: set SP again, copy the data, zero the rest, call main.
__attribute__((naked, noreturn)) void Reset_Handler(void) {
  __asm volatile(
      "  ldr   r0, =StackMem + 1024\n"
      "  mov   sp, r0\n"
      "  ldr   r0, =__data_load__\n"
      "  ldr   r1, =__data_start__\n"
      "  ldr   r2, =__data_end__\n"
      "1: cmp  r1, r2\n"
      "  bhs   2f\n"
      "  ldr   r3, [r0], #4\n"
      "  str   r3, [r1], #4\n"
      "  b     1b\n"
      "2: ldr  r1, =__bss_start__\n"
      "  ldr   r2, =__bss_end__\n"
      "  movs  r3, #0\n"
      "3: cmp  r1, r2\n"
      "  bhs   4f\n"
      "  str   r3, [r1], #4\n"
      "  b     3b\n"
      "4: bl   main\n"
      "5: b    5b\n"
      ".ltorg\n");
}
static_assert(kStackBytes == 1024, "Reset_Handler loads StackMem + 1024");

__attribute__((naked)) void DisableInterrupts(void) { __asm volatile("cpsid i\n bx lr"); }
__attribute__((naked)) void EnableInterrupts(void) { __asm volatile("cpsie i\n bx lr"); }
__attribute__((naked)) std::int32_t StartCritical(void) {
  __asm volatile("mrs r0, primask\n cpsid i\n bx lr");
}
__attribute__((naked)) void EndCritical(std::int32_t) { __asm volatile("msr primask, r0\n bx lr"); }

// r0 destination, r1 source. 1 + 8 cycles per LDM and per STM; r2, r3 and r12 are free to
// use, r4-r8 are saved.
__attribute__((naked)) void FrameCopy(void *, const volatile void *) {
  __asm volatile(
      "  push  {r4-r8}\n"
      "  .rept 8\n"
      "  ldmia r1!, {r2-r8, r12}\n"
      "  stmia r0!, {r2-r8, r12}\n"
      "  .endr\n"
      "  pop   {r4-r8}\n"
      "  bx    lr\n");
}
static_assert(FRAME_COPY_BYTES == 8 * 32, "eight LDM/STM pairs of eight words");

#endif

}  // extern "C"
