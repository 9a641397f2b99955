/* Start-up, UART0 output and the system calls newlib nano needs, for the differential test's
   compiled programs: the same image runs on QEMU's lm3s811evb and on the simulated board.
   Output goes raw on UART0; after main returns, an end mark; a fault prints "FLT!" and the
   exception number. */
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack, end;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
int main(void);
void reset_handler(void);
void fault_handler(void);

__attribute__((section(".vectors"), used)) void (*const vectors[64])(void) = {
    (void (*)(void))&_estack, reset_handler, [2 ... 63] = fault_handler};

#define REG(a) (*(volatile uint32_t *)(a))
#define UART0 0x4000C000u

static void uart_init(void) {
  REG(0x400FE104) = 1;         /* RCGC1: UART0 */
  REG(0x400FE108) = 1;         /* RCGC2: GPIO A */
  REG(0x40004420) = 3;         /* PA0/PA1 alternate function */
  REG(0x4000451C) = 3;         /* digital enable */
  REG(UART0 + 0x30) = 0;
  REG(UART0 + 0x24) = 1;       /* 3.125 Mbaud at 50 MHz */
  REG(UART0 + 0x28) = 0;
  REG(UART0 + 0x2C) = 0x60;    /* 8 bits */
  REG(UART0 + 0x30) = 0x301;
}

static void uart_put(uint8_t c) {
  while (REG(UART0 + 0x18) & 0x20) {
  }
  REG(UART0) = c;
}

static const uint8_t end_mark[] = {0xA5, 0x5A, 0xC3, 0x3C, 'E', 'N', 'D', '!'};

void reset_handler(void) {
  uint32_t *src = &_sidata;
  for (uint32_t *p = &_sdata; p < &_edata; ++p) *p = *src++;
  for (uint32_t *p = &_sbss; p < &_ebss; ++p) *p = 0;
  uart_init();
  for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
  main();
  for (unsigned i = 0; i < sizeof end_mark; ++i) uart_put(end_mark[i]);
  for (;;) {
  }
}

void fault_handler(void) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  const char *m = "FLT!";
  while (*m) uart_put((uint8_t)*m++);
  for (int i = 0; i < 4; ++i) uart_put((uint8_t)(ipsr >> (8 * i)));
  for (;;) {
  }
}

int _write(int fd, const char *buf, int len) {
  (void)fd;
  for (int i = 0; i < len; ++i) uart_put((uint8_t)buf[i]);
  return len;
}

void *_sbrk(int incr) {
  static char *brk = (char *)&end;
  char *sp;
  __asm volatile("mov %0, sp" : "=r"(sp));
  if (brk + incr > sp - 512) {
    errno = ENOMEM;
    return (void *)-1;
  }
  char *old = brk;
  brk += incr;
  return old;
}

int _close(int fd) { (void)fd; return -1; }
int _read(int fd, char *buf, int len) { (void)fd; (void)buf; (void)len; return 0; }
int _lseek(int fd, int off, int whence) { (void)fd; (void)off; (void)whence; return 0; }
int _fstat(int fd, struct stat *st) { (void)fd; st->st_mode = S_IFCHR; return 0; }
int _isatty(int fd) { (void)fd; return 1; }
void _exit(int code) { (void)code; for (;;) { } }
int _kill(int pid, int sig) { (void)pid; (void)sig; errno = EINVAL; return -1; }
int _getpid(void) { return 1; }
