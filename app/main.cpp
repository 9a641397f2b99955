// Power-up sequence, then the frame dump loop.
#include "app/camera.h"
#include "app/lm3s811.h"

int main(void) {
  ADC_InitSWTriggerSeq3(1);
  ADC_InitSWTriggerSeq2(0);
  for (;;) {
  }
}
