// A minimal board for fuzzing the console on the host: the processor operations of
// sim/hostport/hostport.h implemented over a fake system-control block (UART0 and UART1 present,
// clock gating stored) and a fake UART whose transmit FIFO is never full and whose data
// register collects the bytes sent. No simulator, no threads.
#include "tests/fuzz/fuzz_hostport.h"

#include <cstdio>
#include <cstdlib>

#include "sim/hostport/hostport.h"

namespace fuzzboard {
namespace {
std::string g_output;
std::uint32_t g_rcgc[3] = {};
}  // namespace

std::string &output() { return g_output; }
}  // namespace fuzzboard

namespace hostport {

std::uint32_t read32(std::uint32_t addr) {
  switch (addr) {
    case 0x400FE014: return 0x01071013;  // DC2: UART0, UART1, ...
    case 0x400FE060: return 0x078E3AC0;  // RCC: reset value, 6 MHz crystal
    case 0x400FE104: return fuzzboard::g_rcgc[1];
    case 0x4000C018: case 0x4000D018: return 0x90;  // FR: TXFE | RXFE, never busy
    default: return 0;
  }
}

void write32(std::uint32_t addr, std::uint32_t value) {
  if (addr == 0x4000C000) fuzzboard::g_output.push_back(static_cast<char>(value));
  if (addr >= 0x400FE100 && addr <= 0x400FE108) fuzzboard::g_rcgc[(addr - 0x400FE100) / 4] = value;
}

// A horizon of 0 sends every inlined access to the general entry points below.
Port port{{0, 0}, 0, 0, 0, 0, 0, 0, 0, kNoRead, {}};
std::uint32_t read32_general(std::uint32_t addr, const void *) { return read32(addr); }
void write32_general(std::uint32_t addr, std::uint32_t value) { write32(addr, value); }
std::uint32_t read32_repeat(std::uint32_t) { return 0; }
void memory_general(const void *, unsigned, bool, const void *) {}
void memory_wait(const void *, unsigned, const void *) {}

void memory_access(const void *, unsigned, bool) {}
void memory_read(const void *, unsigned) {}
void memory_write(const void *) {}
void spin_cycles(std::uint32_t) {}
std::uint32_t get_primask() { return 0; }
void set_primask(std::uint32_t) {}
void halt(const char *handler) {
  std::fprintf(stderr, "halted in %s\n", handler);
  std::abort();
}
void runtime_init() {}

}  // namespace hostport
