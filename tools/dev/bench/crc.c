/* The compute bench's program: CRC-32 (bitwise, reflected) over a 256-byte buffer,
   ITERATIONS times, then the result on UART0. */
#include <stdint.h>
#include <stdio.h>

static uint8_t buf[256];

static uint32_t crc32(uint32_t crc, const uint8_t *p, unsigned n) {
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

int main(void) {
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (uint8_t)(i * 37u + 11u);
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned i = 0; i < ITERATIONS; ++i) crc = crc32(crc, buf, sizeof buf);
  printf("crc %08lx\n", (unsigned long)~crc);
  return 0;
}
