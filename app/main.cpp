// Power-up sequence, then the frame dump loop.
//
// Power-up brings the board from reset to the running camera: 50 MHz clock, console, display,
// sensor pins, both ADC sequencers, Timer 0's clock, the button interrupt, both halves of
// Timer 0, the power-up exposure text, the serial banner and the splash.
//
// Timer 0's clock is switched on (and read back) before the button is armed: from the moment
// GPIO_UserbuttonInit returns, a press runs the button handler, which writes Timer 0A's
// prescale and interval load, and without the clock that access would be a bus fault. A press
// before Timer0A_Init only loads registers of the stopped timer, which Timer0A_Init then
// overwrites with the 120 Hz values; a press before the exposure text is written has its text
// replaced by the 7 % text.
//
// The frame dump loop then runs for ever at thread level: wait for a ready frame, prompt, wait
// for a carriage return, copy the frame with interrupts masked, print it outside the mask as
// 128 tab-separated numbers and an 8-row chart, and mark the frame as used.
#include "app/camera.h"
#include "app/lm3s811.h"
#include "drivers/display96x16x1.h"
#include "platform/sysctl.h"
#include "utils/uartstdio.h"

namespace {

constexpr std::uint32_t kClock50MHz = 0x01C002C0;  // PLL from the 6 MHz crystal, divided by 4
constexpr std::uint32_t kUart0Pins = 0x03;         // PA0 receive, PA1 transmit
constexpr std::uint32_t kSensorAndProbePins = 0xE0;  // PC5 probe, PC6 start, PC7 clock
constexpr std::int32_t kFullScale = 1023;          // largest 10-bit sample: the chart's top
constexpr char kEnter = 13;                        // carriage return
constexpr char kTab = 9;

constexpr char kExposureAtPowerUp[6] = {' ', ' ', '7', '%', ' ', '\0'};

// Chart row i (PRINTROWS down to 1) marks samples above (i x 1023) / (PRINTROWS + 1).
constexpr std::int32_t RowThreshold(std::int32_t i) { return (i * kFullScale) / (PRINTROWS + 1); }
static_assert(RowThreshold(PRINTROWS) == 909 && RowThreshold(7) == 795 && RowThreshold(6) == 682 &&
              RowThreshold(5) == 568 && RowThreshold(4) == 454 && RowThreshold(3) == 341 &&
              RowThreshold(2) == 227 && RowThreshold(1) == 113);

}  // namespace

int main(void) {
  [[maybe_unused]] VolatileLocal<std::uint32_t> delay;  // receives the clock-gating read-backs
  alignas(4) std::uint16_t ADCprintBuffer[PIXELS];
  std::int32_t i;
  std::int32_t j;
  std::int32_t sr;

  // ---- power-up ----
  SysCtlClockSet(kClock50MHz);
  SYSCTL_RCGC2_R |= SYSCTL_RCGC2_GPIOA | SYSCTL_RCGC2_GPIOC;
  delay = SYSCTL_RCGC2_R;
  UARTStdioInit(0);
  Display96x16x1Init(false);
  GPIO_PORTA_AFSEL_R |= kUart0Pins;
  GPIO_PORTC_DIR_R |= kSensorAndProbePins;
  GPIO_PORTC_DEN_R |= kSensorAndProbePins;
  GPIO_PORTC5 = 0;
  GPIO_PORTC6 = 0;
  GPIO_PORTC7 = 0;
  ADC_InitSWTriggerSeq3(1);
  ADC_InitSWTriggerSeq2(0);
  SYSCTL_RCGC1_R |= SYSCTL_RCGC1_TIMER0;  // before the button can reach Timer 0
  delay = SYSCTL_RCGC1_R;
  GPIO_UserbuttonInit(3);
  Timer0A_Init(DIVIDER120HZ, CLOCKS120HZ, 2);
  Timer0B_Init(DIVIDER10HZ, CLOCKS10HZ, 3);
  // The button is armed: a press taken between these byte stores would leave a text of two
  // halves (" 57% "), so the text is written with the press held off.
  sr = StartCritical();
  for (i = 0; i < 6; i++) {
    ExposureString[i] = static_cast<unsigned char>(kExposureAtPowerUp[i]);
  }
  EndCritical(sr);
  UARTprintf("\n\nBrexovantur Test Program");
  Display96x16x1StringDraw("Brexovantur", 0, 0);
  Display96x16x1StringDraw("Test Program", 0, 1);

  // ---- frame dump loop ----
  for (;;) {
    while (Ready < 1) {
    }
    UARTprintf("\nPress ENTER to display most recent data from the buffer.\n");
    while (UARTgetc() != kEnter) {
    }
    // The whole frame, samples 0 to 127, by multiple transfers, so that the mask is held
    // for as few cycles as the copy allows.
    static_assert(sizeof(ADCprintBuffer) == FRAME_COPY_BYTES, "one frame");
    sr = StartCritical();
    FrameCopy(ADCprintBuffer, ADCbuffer);
    EndCritical(sr);
    UARTprintf("%d", ADCprintBuffer[0]);
    for (i = 1; i < PIXELS; i++) {
      UARTprintf("%c%d", kTab, ADCprintBuffer[i]);
    }
    UARTprintf("\n\n");
    for (i = PRINTROWS; i > 0; i--) {
      std::int32_t threshold = RowThreshold(i);
      for (j = 0; j < PIXELS; j++) {
        if (ADCprintBuffer[j] > threshold) {
          UARTprintf("*");
        } else {
          UARTprintf(" ");
        }
      }
      UARTprintf("\n");
    }
    Ready = 0;
  }
}
