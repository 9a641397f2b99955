// Two threads in round robin on the process stack: an example image of the Cortex-M3's
// exception model (SysTick, SVC, PendSV, PSP, unprivileged thread mode), with the board's
// own platform and display code.
//
// SysTick interrupts every millisecond at the 50 MHz clock; every tenth tick it pends PendSV,
// whose handler saves the running thread's R4-R11 on its process stack and switches to the
// other one. SVC #0, made once by main on the main stack, starts the first thread: it returns
// to thread mode on the process stack (EXC_RETURN 0xFFFFFFFD), unprivileged. The threads ask
// for the rest by SVC, whose handler runs above SysTick and PendSV, so that a line or a drawing
// is never cut by a switch (a tick still counts): SVC #1 yields (pends PendSV), SVC #2 prints a line on UART0, SVC #3
// draws a text on a row of the OLED. Thread A prints "thread A n", thread B "thread B n ticks
// t"; each draws its count on its own row, then yields.
#include <cstdint>

#include "drivers/display96x16x1.h"
#include "platform/hw.h"
#include "platform/sysctl.h"
#include "platform/uart.h"
#include "platform/vectors.h"

namespace {

constexpr std::uint32_t kClock50MHz = 0x01C002C0;  // PLL from the 6 MHz crystal, divided by 4
constexpr std::uint32_t kUart0 = 0x4000C000;
constexpr std::uint32_t kRcgc1 = 0x400FE104, kRcgc2 = 0x400FE108;
constexpr std::uint32_t kPortAAfsel = 0x40004420, kPortADen = 0x4000451C;
constexpr std::uint32_t kStCtrl = 0xE000E010, kStReload = 0xE000E014, kStCurrent = 0xE000E018;
constexpr std::uint32_t kIcsr = 0xE000ED04, kShpr2 = 0xE000ED1C, kShpr3 = 0xE000ED20;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kTicksPerSlice = 10;
constexpr std::uint32_t kThreadStackWords = 128;

struct Thread {
  std::uint32_t *sp;  // the saved process stack pointer (R4-R11 below the hardware frame)
};

__attribute__((section(".stack"), aligned(8), used)) std::uint32_t StackMem[256];
alignas(8) std::uint32_t g_stacks[2][kThreadStackWords];
Thread g_threads[2];
volatile std::uint32_t g_current;  // the running thread, read by PendSV
volatile std::uint32_t g_ticks;

void Put(const char *s) {
  while (*s != '\0') UARTCharPut(kUart0, static_cast<std::uint8_t>(*s++));
}

// "n" in decimal into `out` (at least one digit); returns the end.
char *Decimal(std::uint32_t n, char *out) {
  char digits[10];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) *out++ = digits[--k];
  *out = '\0';
  return out;
}

void Yield() { __asm volatile("svc #1" ::: "memory"); }

void Print(const char *text) {
  register const char *r0 __asm("r0") = text;
  __asm volatile("svc #2" : : "r"(r0) : "memory");
}

void DrawRow(const char *text, std::uint32_t row) {
  register const char *r0 __asm("r0") = text;
  register std::uint32_t r1 __asm("r1") = row;
  __asm volatile("svc #3" : : "r"(r0), "r"(r1) : "memory");
}

void Line(char name, std::uint32_t n, bool with_ticks) {
  char text[40] = "thread ";
  char *p = text + 7;
  *p++ = name;
  *p++ = ' ';
  p = Decimal(n, p);
  if (with_ticks) {
    const char *t = " ticks ";
    while (*t != '\0') *p++ = *t++;
    p = Decimal(g_ticks, p);
  }
  *p++ = '\r';
  *p++ = '\n';
  *p = '\0';
  Print(text);
}

void Draw(char name, std::uint32_t n, std::uint32_t row) {
  char text[12] = {name, ' ', '\0'};
  Decimal(n, text + 2);
  DrawRow(text, row);
}

[[noreturn]] void ThreadA() {
  for (std::uint32_t n = 0;; ++n) {
    Line('A', n, false);
    Draw('A', n, 0);
    Yield();
  }
}

[[noreturn]] void ThreadB() {
  for (std::uint32_t n = 0;; ++n) {
    Line('B', n, true);
    Draw('B', n, 1);
    Yield();
  }
}

// A thread's first frame, as if PendSV had saved it: R4-R11, then the hardware frame whose
// return address is the thread's entry (xPSR: the Thumb bit).
void Prepare(Thread &t, std::uint32_t *stack_top, void (*entry)()) {
  std::uint32_t *sp = stack_top - 16;
  for (int i = 0; i < 16; ++i) sp[i] = 0;
  sp[8 + 5] = 0xFFFFFFFFu;                                // LR: a thread never returns
  sp[8 + 6] = reinterpret_cast<std::uint32_t>(entry) & ~1u;  // PC
  sp[8 + 7] = 0x01000000u;                                // xPSR
  t.sp = sp;
}

}  // namespace

extern "C" {

std::uint32_t *RoundRobinSwitch(std::uint32_t *saved) {
  g_threads[g_current].sp = saved;
  g_current = g_current ^ 1u;
  return g_threads[g_current].sp;
}

std::uint32_t *RoundRobinFirst() { return g_threads[0].sp; }

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  if (g_ticks % kTicksPerSlice == 0) HWREG(kIcsr) = kPendSvSet;
}

// PendSV: save R4-R11 of the running thread on its process stack, switch, restore the other's.
__attribute__((naked)) void PendSV_Handler() {
  __asm volatile(
      "  mrs   r0, psp\n"
      "  stmdb r0!, {r4-r11}\n"
      "  bl    RoundRobinSwitch\n"
      "  ldmia r0!, {r4-r11}\n"
      "  msr   psp, r0\n"
      "  ldr   r0, =0xFFFFFFFD\n"
      "  bx    r0\n");
}

// The services of SVC #1..3, with the caller's stacked R0 and R1.
void RoundRobinService(const std::uint32_t *frame, std::uint32_t number) {
  switch (number) {
    case 1: HWREG(kIcsr) = kPendSvSet; break;
    case 2: Put(reinterpret_cast<const char *>(frame[0])); break;
    case 3: Display96x16x1StringDraw(reinterpret_cast<const char *>(frame[0]), 0, frame[1]); break;
    default: break;
  }
}

// SVC #0: start the first thread on the process stack, unprivileged; the others are services.
__attribute__((naked)) void SVC_Handler() {
  __asm volatile(
      "  mrs   r0, psp\n"
      "  tst   lr, #4\n"
      "  it    eq\n"
      "  mrseq r0, msp\n"
      "  ldr   r1, [r0, #24]\n"      // the stacked PC, after the SVC
      "  ldrb  r1, [r1, #-2]\n"      // its number
      "  cbnz  r1, 1f\n"
      "  bl    RoundRobinFirst\n"
      "  ldmia r0!, {r4-r11}\n"
      "  msr   psp, r0\n"
      "  movs  r0, #3\n"            // nPRIV, SPSEL
      "  msr   control, r0\n"
      "  isb\n"
      "  ldr   r0, =0xFFFFFFFD\n"
      "  bx    r0\n"
      "1:\n"
      "  push  {r4, lr}\n"
      "  bl    RoundRobinService\n"
      "  pop   {r4, pc}\n");
}

[[noreturn]] void Fault_Handler() {
  for (;;) {
  }
}

int main() {
  SysCtlClockSet(kClock50MHz);
  HWREG(kRcgc1) |= 1u;   // UART0
  HWREG(kRcgc2) |= 1u;   // GPIO A
  (void)HWREG(kRcgc2);
  HWREG(kPortAAfsel) |= 3u;
  HWREG(kPortADen) |= 3u;
  UARTConfigSetExpClk(kUart0, SysCtlClockGet(), 115200, UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
  UARTEnable(kUart0);
  Display96x16x1Init(false);
  Put("\r\nround robin: two threads on SysTick, SVC and PendSV\r\n");
  Prepare(g_threads[0], &g_stacks[0][kThreadStackWords], ThreadA);
  Prepare(g_threads[1], &g_stacks[1][kThreadStackWords], ThreadB);
  // PendSV the least urgent (7), so that a switch waits for any service under way; SVCall (5)
  // above it; SysTick (4) above both, so that no tick is lost while a line is printed.
  HWREG(kShpr3) = 0x80E00000u;
  HWREG(kShpr2) = 0xA0000000u;
  HWREG(kStReload) = SysCtlClockGet() / 1000 - 1;
  HWREG(kStCurrent) = 0;
  HWREG(kStCtrl) = 7;  // core clock, interrupt, enable
  __asm volatile("svc #0" ::: "memory");
  for (;;) {
  }
}

void Reset_Handler() {
  extern std::uint32_t __data_start__, __data_end__, __data_load__, __bss_start__, __bss_end__;
  const std::uint32_t *src = &__data_load__;
  for (std::uint32_t *dst = &__data_start__; dst < &__data_end__;) *dst++ = *src++;
  for (std::uint32_t *dst = &__bss_start__; dst < &__bss_end__;) *dst++ = 0;
  main();
  for (;;) {
  }
}

__attribute__((section(".isr_vector"), used)) const VectorTable __Vectors = {
    &StackMem[256],
    {
        Reset_Handler, Fault_Handler, Fault_Handler, Fault_Handler, Fault_Handler, Fault_Handler,  // 1..6
        nullptr, nullptr, nullptr, nullptr,                                                            // 7..10
        SVC_Handler, nullptr, nullptr, PendSV_Handler, SysTick_Handler,                                // 11..15
    }};

}  // extern "C"
