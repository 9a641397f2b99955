// Interrupt set-up of the two halves of Timer 0 and of the user button on PC4, written at
// register level.
//
// Each routine masks all interrupts for its whole body and unmasks them unconditionally at
// the end, so none of them may be called inside a critical section. A priority above 7 makes
// a routine return before it touches anything, the interrupt mask included. After a
// peripheral's clock is switched on, the clock-gating register is read once more into
// `delay`, which lets a few clocks pass before the peripheral's own registers are touched.
#include "app/camera.h"
#include "app/lm3s811.h"

namespace {

constexpr std::uint16_t kMaxPriority = 7;
constexpr std::uint32_t kButtonPin = 0x10;  // PC4

// The chip implements the top three bits of each 8-bit NVIC priority field.
constexpr std::uint32_t kPri4Int19Mask = 0xFF000000u;  // IRQ 19: byte 3 of PRI4
constexpr std::uint32_t kPri4Int19Shift = 29;
constexpr std::uint32_t kPri5Int20Mask = 0x000000FFu;  // IRQ 20: byte 0 of PRI5
constexpr std::uint32_t kPri5Int20Shift = 5;
constexpr std::uint32_t kPri0Int2Mask = 0x00FF0000u;  // IRQ 2: byte 2 of PRI0
constexpr std::uint32_t kPri0Int2Shift = 21;

static_assert((7u << kPri4Int19Shift) == 0xE0000000u);
static_assert((7u << kPri5Int20Shift) == 0x000000E0u);
static_assert((7u << kPri0Int2Shift) == 0x00E00000u);
static_assert(NVIC_EN0_INT2 == 1u << 2 && NVIC_EN0_INT19 == 1u << 19 && NVIC_EN0_INT20 == 1u << 20);

}  // namespace

void Timer0A_Init(std::uint32_t divider, std::uint32_t clocks, std::uint16_t priority) {
  if (priority > kMaxPriority) {
    return;
  }
  DisableInterrupts();
  SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
  [[maybe_unused]] std::uint32_t delay = SYSCTL_RCGC1_R;
  TIMER0_CTL_R &= ~TIMER_CTL_TAEN;
  TIMER0_CFG_R = TIMER_CFG_16_BIT;
  TIMER0_TAMR_R = TIMER_TAMR_TAMR_PERIOD;
  TIMER0_TAPR_R = (divider - 1) & 0xFFu;
  TIMER0_TAILR_R = (clocks - 1) & TIMER_TAILR_TAILRL_M;
  TIMER0_IMR_R |= TIMER_IMR_TATOIM;
  TIMER0_ICR_R = TIMER_ICR_TATOCINT;
  TIMER0_CTL_R |= TIMER_CTL_TAEN;
  NVIC_PRI4_R = (NVIC_PRI4_R & ~kPri4Int19Mask) | (static_cast<std::uint32_t>(priority) << kPri4Int19Shift);
  NVIC_EN0_R |= NVIC_EN0_INT19;
  EnableInterrupts();
}

void Timer0B_Init(std::uint32_t divider, std::uint32_t clocks, std::uint16_t priority) {
  if (priority > kMaxPriority) {
    return;
  }
  DisableInterrupts();
  SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;
  [[maybe_unused]] std::uint32_t delay = SYSCTL_RCGC1_R;
  TIMER0_CTL_R &= ~TIMER_CTL_TBEN;
  TIMER0_CFG_R = TIMER_CFG_16_BIT;  // the value it already holds once Timer A is set up
  TIMER0_TBMR_R = TIMER_TBMR_TBMR_PERIOD;
  TIMER0_TBPR_R = (divider - 1) & 0xFFu;
  TIMER0_TBILR_R = (clocks - 1) & TIMER_TBILR_TBILRL_M;
  TIMER0_IMR_R |= TIMER_IMR_TBTOIM;
  TIMER0_ICR_R = TIMER_ICR_TBTOCINT;
  TIMER0_CTL_R |= TIMER_CTL_TBEN;
  NVIC_PRI5_R = (NVIC_PRI5_R & ~kPri5Int20Mask) | (static_cast<std::uint32_t>(priority) << kPri5Int20Shift);
  NVIC_EN0_R |= NVIC_EN0_INT20;
  EnableInterrupts();
}

// PC4 sits high while the button is released and falls when it is pressed; the board's
// button circuit provides that idle level, so no pad pull-up is enabled here.
void GPIO_UserbuttonInit(std::uint16_t priority) {
  if (priority > kMaxPriority) {
    return;
  }
  DisableInterrupts();
  SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOC;
  [[maybe_unused]] std::uint32_t delay = SYSCTL_RCGC2_R;
  GPIO_PORTC_DIR_R &= ~kButtonPin;
  GPIO_PORTC_DEN_R |= kButtonPin;
  GPIO_PORTC_IS_R &= ~kButtonPin;
  GPIO_PORTC_IBE_R &= ~kButtonPin;
  GPIO_PORTC_IEV_R &= ~kButtonPin;
  GPIO_PORTC_ICR_R = kButtonPin;  // an edge latched earlier is discarded
  GPIO_PORTC_IM_R |= kButtonPin;
  NVIC_PRI0_R = (NVIC_PRI0_R & ~kPri0Int2Mask) | (static_cast<std::uint32_t>(priority) << kPri0Int2Shift);
  NVIC_EN0_R |= NVIC_EN0_INT2;
  EnableInterrupts();
}
