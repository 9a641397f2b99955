/* A compiled program for the differential test: integer, 64-bit, bit, saturating, atomic,
   string, sort, switch and floating-point code as GCC makes it at each optimisation level,
   printed through newlib nano's printf. */
#include <arm_acle.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Computes a fixed series of results and prints them as labelled text lines, so two runs can be
   compared by their output. Test data comes from constants or from lcg, whose one shared state
   advances on each call. The order of calls is therefore part of the expected output: adding,
   removing or moving a draw changes the data of the sections after it. */
static uint32_t lcg_state = 12345;
static uint32_t lcg(void) {
  lcg_state = lcg_state * 1664525u + 1013904223u;
  return lcg_state;
}

static uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  while (n--) {
    crc ^= *p++;
    /* The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
       polynomial is applied without a branch. */
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static int compare(const void *a, const void *b) {
  int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
  /* Subtracting the values instead could overflow for operands of opposite sign. */
  return (x > y) - (x < y);
}

static uint8_t clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : (uint8_t)v; }

static int16_t saturate16(int32_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : (int16_t)v; }

struct packed {
  unsigned a : 3, b : 7, c : 12, d : 10;
};

static const char *name(unsigned k) {
  switch (k) {
    case 0: return "zero";
    case 1: return "one";
    case 2: return "two";
    case 3: return "three";
    case 5: return "five";
    case 8: return "eight";
    case 13: return "thirteen";
    default: return "many";
  }
}

/* Split into 32-bit halves because newlib nano's printf lacks 64-bit integer conversions. */
static void hex64(const char *label, uint64_t v) { printf("%s %08lx%08lx\n", label, (unsigned long)(v >> 32), (unsigned long)v); }

static atomic_uint counter;

int main(void) {
  uint8_t buf[200];
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (uint8_t)lcg();
  printf("crc %08lx\n", (unsigned long)crc32(buf, sizeof buf));

  int32_t v[40];
  for (int i = 0; i < 40; ++i) v[i] = (int32_t)lcg() >> (i % 7);
  qsort(v, 40, sizeof v[0], compare);
  int64_t sum = 0;
  for (int i = 0; i < 40; ++i) sum += (int64_t)v[i] * (i + 1);
  hex64("weighted", (uint64_t)sum);
  printf("min %ld max %ld\n", (long)v[0], (long)v[39]);

  /* Setting bit 0 keeps the divisor b nonzero. */
  uint64_t a = ((uint64_t)lcg() << 32) | lcg(), b = (lcg() | 1u);
  hex64("div", a / b);
  hex64("mod", a % b);
  int64_t sa = (int64_t)a;
  hex64("sdiv", (uint64_t)(sa / -7));
  hex64("shift", (a << 13) ^ (a >> 7) ^ (uint64_t)((int64_t)a >> 40));

  unsigned bits = 0;
  for (int i = 0; i < 20; ++i) {
    /* Bit 31 is set so that both shifted values stay nonzero; ctz and clz are undefined for zero. */
    uint32_t x = lcg() | 1u << 31;
    bits += (unsigned)__builtin_ctz(x >> (i % 31)) + (unsigned)__builtin_clz(x >> (i % 17)) +
            (unsigned)__builtin_popcount(x);
  }
  printf("bits %u\n", bits);

  unsigned clamped = 0;
  int32_t sat = 0;
  for (int i = -300; i < 600; i += 37) {
    clamped += clamp(i) * (unsigned)(i & 7);
    sat += saturate16(i * 977);
  }
  printf("clamp %u sat %ld\n", clamped, (long)sat);
  int32_t acle = 0;
  /* The limits are -524288..524287 and 0..4095: i = 6 gives 600018, cut to 524287, and 47514, cut
     to 4095. */
  for (int i = -40; i < 40; ++i) acle += __ssat(i * 100003, 20) + (int32_t)__usat(i * 7919, 12);
  printf("acle %ld\n", (long)acle);

  struct packed p = {0};
  for (unsigned i = 0; i < 50; ++i) {
    /* Each field wraps at its own width: a adds up to 1225 and ends as 1225 mod 8 = 1. */
    p.a += i;
    p.b ^= i * 3;
    p.c += i * 91;
    p.d -= i;
  }
  printf("fields %u %u %u %u\n", p.a, p.b, p.c, p.d);

  for (unsigned i = 0; i < 100; ++i) atomic_fetch_add(&counter, i);
  unsigned expected = 4950;
  /* 0 to 99 sum to 4950, so the exchange succeeds and 7 is printed. */
  atomic_compare_exchange_strong(&counter, &expected, 7u);
  printf("atomic %u\n", atomic_load(&counter));

  char text[64];
  snprintf(text, sizeof text, "%s-%s-%s", name(lcg() % 16), name(3), name(13));
  char copy[64];
  memmove(copy, text, strlen(text) + 1);
  /* Source and destination overlap. The text has at least 18 characters, so the terminator
     survives. */
  memmove(copy + 2, copy, 10);
  printf("text %s %u %d\n", copy, (unsigned)strlen(copy), strcmp(text, copy) > 0);

  float f = 1.0f;
  double d = 0.5;
  for (int i = 1; i < 30; ++i) {
    f = f * 1.37f + (float)i / 3.0f;
    d = d * d * 0.25 + 1.0 / i;
  }
  printf("float %ld %ld\n", (long)(f * 1000.0f), (long)(d * 1e9));
  printf("fmt %.3f %e\n", (double)f, d);

  int q = 0;
  /* i | 1 is odd, hence never a zero divisor; i = -50 adds 1020 + 1. */
  for (int i = -50; i < 50; i += 3) q += (i * 1000 + 7) / (i | 1) - (i % 7);
  printf("int %d\n", q);
  return 0;
}
