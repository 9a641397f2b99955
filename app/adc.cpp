// ADC sample sequencers 3 (sensor, channel 1) and 2 (knob, channel 0): one
// processor-triggered, polled sample each. Start and clear registers are written whole with
// one sequencer's bit, never read-modify-written, so the two callers (readout at priority 2,
// button at priority 3) never start or clear each other's sequencer.
#include "app/camera.h"
#include "app/lm3s811.h"

void ADC_InitSWTriggerSeq3(std::uint8_t channelNum) {
  if (channelNum > 3) {
    return;
  }
  SYSCTL_RCGC0_R |= SYSCTL_RCGC0_ADC;
  SYSCTL_RCGC0_R &= ~SYSCTL_RCGC0_ADCSPD_M;
  SYSCTL_RCGC0_R = SYSCTL_RCGC0_R + SYSCTL_RCGC0_ADCSPD500K;
  ADC0_SSPRI_R = ADC_SSPRI_SS3_4TH | ADC_SSPRI_SS2_3RD | ADC_SSPRI_SS1_2ND | ADC_SSPRI_SS0_1ST;
  ADC_ACTSS_R &= ~ADC_ACTSS_ASEN3;
  ADC0_EMUX_R &= ~ADC_EMUX_EM3_M;
  ADC0_EMUX_R = ADC0_EMUX_R + ADC_EMUX_EM3_PROCESSOR;
  ADC0_SSMUX3_R &= ~ADC_SSMUX3_MUX0_M;
  ADC0_SSMUX3_R = ADC0_SSMUX3_R + (static_cast<std::uint32_t>(channelNum) << ADC_SSMUX3_MUX0_S);
  ADC0_SSCTL3_R = ADC_SSCTL3_END0 | ADC_SSCTL3_IE0;
  ADC0_IM_R &= ~ADC_IM_MASK3;
  ADC_ACTSS_R |= ADC_ACTSS_ASEN3;
}

void ADC_InitSWTriggerSeq2(std::uint8_t channelNum) {
  if (channelNum > 3) {
    return;
  }
  SYSCTL_RCGC0_R |= SYSCTL_RCGC0_ADC;
  SYSCTL_RCGC0_R &= ~SYSCTL_RCGC0_ADCSPD_M;
  SYSCTL_RCGC0_R = SYSCTL_RCGC0_R + SYSCTL_RCGC0_ADCSPD500K;
  ADC0_SSPRI_R = ADC_SSPRI_SS3_4TH | ADC_SSPRI_SS2_3RD | ADC_SSPRI_SS1_2ND | ADC_SSPRI_SS0_1ST;
  ADC_ACTSS_R &= ~ADC_ACTSS_ASEN2;
  ADC0_EMUX_R &= ~ADC_EMUX_EM2_M;
  ADC0_EMUX_R = ADC0_EMUX_R + ADC_EMUX_EM2_PROCESSOR;
  ADC0_SSMUX2_R &= ~ADC_SSMUX2_MUX0_M;
  ADC0_SSMUX2_R = ADC0_SSMUX2_R + (static_cast<std::uint32_t>(channelNum) << ADC_SSMUX2_MUX0_S);
  ADC0_SSCTL2_R = ADC_SSCTL2_END0 | ADC_SSCTL2_IE0;
  ADC0_IM_R &= ~ADC_IM_MASK2;
  ADC_ACTSS_R |= ADC_ACTSS_ASEN2;
}

std::uint16_t ADC_InSeq3(void) {
  ADC0_PSSI_R = ADC_PSSI_SS3;
  while ((ADC0_RIS_R & ADC_RIS_INR3) == 0) {
  }
  std::uint16_t result = static_cast<std::uint16_t>(ADC0_SSFIFO3_R & ADC_SSFIFO3_DATA_M);
  ADC0_ISC_R = ADC_ISC_IN3;
  return result;
}

std::uint16_t ADC_InSeq2(void) {
  ADC0_PSSI_R = ADC_PSSI_SS2;
  while ((ADC0_RIS_R & ADC_RIS_INR2) == 0) {
  }
  std::uint16_t result = static_cast<std::uint16_t>(ADC0_SSFIFO2_R & ADC_SSFIFO2_DATA_M);
  ADC0_ISC_R = ADC_ISC_IN2;
  return result;
}
