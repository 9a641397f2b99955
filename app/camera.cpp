// The five shared variables, with their reset values. The run-time start-up gives them these
// values before main runs (initialised data and zero area of the image).
#include "app/camera.h"

constinit Volatile<std::int16_t> Ready = -1;
constinit Volatile<std::uint16_t> InitialWait = 100;
constinit Volatile<std::uint16_t> SleepWait = 3000;
constinit ExposureText ExposureString = {0, 0, 0, 0, 0, 0};
alignas(4) constinit Volatile<std::uint16_t> ADCbuffer[PIXELS];
static_assert(sizeof(ADCbuffer) == PIXELS * 2 && sizeof(ADCbuffer) == FRAME_COPY_BYTES,
              "the readers copy the frame whole");
