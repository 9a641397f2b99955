// The host build's view of the processor: the few operations through which firmware code
// reaches the simulated board. The firmware declares them; sim/ implements them. Nothing
// here includes a simulator header, so the firmware sources stay the board's own.
#pragma once

#if !defined(LINECAM_HOST)
#error "hostport.h is for the host build only"
#endif

#include <cstdint>
#include <cstring>

#include "sim/hostport/hostbus.h"

namespace hostport {

// One 32-bit bus access. Costs a few system-clock cycles; a due interrupt may be taken
// before it. A read of a gated or absent peripheral raises a bus fault.
std::uint32_t read32(std::uint32_t addr);
void write32(std::uint32_t addr, std::uint32_t value);

// One access to a firmware variable that must reach memory (see Volatile below), made just
// before the load or store itself: `where` and `size` name the location. Volatile uses the
// two halves directly (a store needs neither the size nor the call site).
void memory_access(const void *where, unsigned size, bool write);
void memory_read(const void *where, unsigned size);
void memory_write(const void *where);

// The processor spends `n` cycles without touching the bus (a calibrated delay loop).
void spin_cycles(std::uint32_t n);

// PRIMASK, as CPSID/CPSIE and MRS/MSR PRIMASK see it.
std::uint32_t get_primask();
void set_primask(std::uint32_t value);

// A handler that loops forever: the simulated processor stops here until a reset.
[[noreturn]] void halt(const char *handler);

// The run-time start-up's data copy and zero fill, taken from the linked image.
void runtime_init();

// ---- the quiet access, inlined into the firmware ----
// Most accesses are a time step at which nothing falls due and nothing could be taken: the
// simulator keeps a horizon before which that holds, and the devices' register handlers per
// 4 KB page, so that such an access costs a comparison, a store and a call of its device.
// Everything else goes out of line: the horizon reached or an unaligned address to the
// general boundary, a read repeating the one before (perhaps a wait loop) to read32_repeat,
// which makes the read itself (`addr`, the step taken). The simulator owns the
// state below (sim/cpu/host/host_core.cpp); nothing here needs its headers.
extern Port port;

std::uint32_t read32_general(std::uint32_t addr, const void *site);
void write32_general(std::uint32_t addr, std::uint32_t value);
std::uint32_t read32_repeat(std::uint32_t addr);
void memory_general(const void *where, unsigned size, bool write, const void *site);
void memory_wait(const void *where, unsigned size, const void *site);

#define HOSTPORT_INLINE [[gnu::always_inline]] inline

constexpr std::uint32_t page_of(std::uint32_t addr) {
  std::uint32_t p = (addr - 0x40000000u) >> 12;
  if (p < 0x100u) return p;
  return (addr >> 12) == 0xE000Eu ? 0x100u : 0x101u;
}

// The address of the access instruction itself: its own identity in a wait loop, as the
// return address of a call would be. Each inlined copy is an instruction of its own.
#if defined(__x86_64__)
#define HOSTPORT_SITE "lea 0(%%rip), %0"
#elif defined(__aarch64__)
#define HOSTPORT_SITE "adr %0, ."
#endif
#if defined(HOSTPORT_SITE)
HOSTPORT_INLINE const void *here() {
  const void *pc;
  asm volatile(HOSTPORT_SITE : "=r"(pc));  // NOLINT(hicpp-no-assembler)
  return pc;
}
#endif

#if defined(HOSTPORT_SITE)
// The quiet step touches as little memory as it can: what bounds the host here is the memory
// traffic on each access's path (a word every access updates, a load the clock waits for),
// far more than the number of instructions.
HOSTPORT_INLINE std::uint32_t read32_at(std::uint32_t addr, const void *site) {
  Port &p = port;
  const std::uint64_t before = p.clock.now;
  const std::uint64_t t = before + p.bus_ps;
  if (t >= p.clock.horizon || (addr & 3u) != 0) [[unlikely]] return read32_general(addr, site);
  p.clock.now = t;
  // The same instruction and address again, nothing in between: perhaps a wait loop.
  const std::uint64_t key = site_key(site, addr);
  if (key == p.last_key && before == p.last_end) [[unlikely]] return read32_repeat(addr);
  const Page &pg = p.pages[page_of(addr)];
  std::uint32_t v = pg.read(pg.context, addr, t);
  p.last_key = key;
  p.last_value = v;
  p.last_end = t;
  return v;
}
HOSTPORT_INLINE std::uint32_t read32_inline(std::uint32_t addr) { return read32_at(addr, here()); }
HOSTPORT_INLINE void write32_inline(std::uint32_t addr, std::uint32_t value) {
  Port &p = port;
  std::uint64_t t = p.clock.now + p.bus_ps;
  if (t >= p.clock.horizon || (addr & 3u) != 0) [[unlikely]] return write32_general(addr, value);
  p.clock.now = t;
  const Page &pg = p.pages[page_of(addr)];
  pg.write(pg.context, addr, value, t);
}
template <class T>
HOSTPORT_INLINE void memory_read_inline(const T *where) {
  const void *site = here();
  Port &p = port;
  const std::uint64_t before = p.clock.now;
  const std::uint64_t t = before + p.mem_ps;
  if (t >= p.clock.horizon) [[unlikely]] return memory_general(where, sizeof(T), false, site);
  p.clock.now = t;
  ++p.memory_steps;
  // The value the load is about to return, zero-extended as the general path records it.
  std::uint64_t v = 0;
  std::memcpy(&v, where, sizeof(T));
  const auto addr = reinterpret_cast<std::uintptr_t>(where);
  const std::uint64_t key = site_key(site, addr);
  if (key == p.last_key && before == p.last_end && addr == p.last_addr && v == p.last_value) [[unlikely]] {
    return memory_wait(where, sizeof(T), site);
  }
  p.last_key = key;
  p.last_addr = addr;
  p.last_value = v;
  p.last_end = t;
}
HOSTPORT_INLINE void memory_write_inline(const void *where) {
  Port &p = port;
  std::uint64_t t = p.clock.now + p.mem_ps;
  if (t >= p.clock.horizon) [[unlikely]] return memory_general(where, 0, true, nullptr);
  p.clock.now = t;
  ++p.memory_steps;
}
#else
// Without a way to name the instruction, each access is a call whose return address does.
HOSTPORT_INLINE std::uint32_t read32_inline(std::uint32_t addr) { return read32(addr); }
HOSTPORT_INLINE void write32_inline(std::uint32_t addr, std::uint32_t value) { write32(addr, value); }
template <class T>
HOSTPORT_INLINE void memory_read_inline(const T *where) {
  memory_read(where, sizeof(T));
}
HOSTPORT_INLINE void memory_write_inline(const void *where) { memory_write(where); }
#endif

// A memory-mapped register at a fixed address (value type: HWREG(a) builds one per use).
// Always inlined, so that each access in the firmware source is its own instruction: the
// simulator recognises a wait loop as the same instruction reading the same value again.

struct Reg {
  std::uint32_t addr;
  HOSTPORT_INLINE operator std::uint32_t() const { return read32_inline(addr); }  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(misc-unconventional-assign-operator): mirrors a volatile store
  HOSTPORT_INLINE void operator=(std::uint32_t v) const { write32_inline(addr, v); }
  HOSTPORT_INLINE void operator|=(std::uint32_t v) const { write32_inline(addr, read32_inline(addr) | v); }
  HOSTPORT_INLINE void operator&=(std::uint32_t v) const { write32_inline(addr, read32_inline(addr) & v); }
  HOSTPORT_INLINE void operator^=(std::uint32_t v) const { write32_inline(addr, read32_inline(addr) ^ v); }
  HOSTPORT_INLINE void operator+=(std::uint32_t v) const { write32_inline(addr, read32_inline(addr) + v); }
};

// A variable every access of which reaches memory, as `volatile T` on the target. Shared:
// other contexts (handlers) may change it, so a loop reading it may be a wait. Not shared: a
// local that no other context can see (a delay loop's counter); its reads cost the same step
// but never end a wait, so they record nothing for wait-loop recognition.
// Constant-initialisable, so it lives in the image's initialised data or zero area
// and is restored by runtime_init like any other firmware variable.
template <class T, bool Shared = true>
class Volatile {
 public:
  constexpr Volatile() : v_() {}
  constexpr Volatile(T v) : v_(v) {}  // NOLINT(google-explicit-constructor): as `volatile T x = v;`
  Volatile(const Volatile &) = delete;

  HOSTPORT_INLINE operator T() const {  // NOLINT(google-explicit-constructor)
    if constexpr (Shared) {
      memory_read_inline(&v_);
    } else {
      memory_write_inline(&v_);  // the same step, and no wait loop is ever made of it
    }
    return v_;
  }
  HOSTPORT_INLINE Volatile &operator=(T v) {
    memory_write_inline(&v_);
    v_ = v;
    return *this;
  }
  HOSTPORT_INLINE Volatile &operator=(const Volatile &o) { return *this = static_cast<T>(o); }
  HOSTPORT_INLINE Volatile &operator++() { return *this = static_cast<T>(static_cast<T>(*this) + 1); }
  HOSTPORT_INLINE Volatile &operator--() { return *this = static_cast<T>(static_cast<T>(*this) - 1); }
  HOSTPORT_INLINE T operator++(int) {
    T old = *this;
    *this = static_cast<T>(old + 1);
    return old;
  }
  HOSTPORT_INLINE T operator--(int) {
    T old = *this;
    *this = static_cast<T>(old - 1);
    return old;
  }

  // For tests and tools that inspect the device from outside the processor: no bus cycle.
  T peek() const { return v_; }
  void poke(T v) { v_ = v; }

 private:
  T v_;
};

}  // namespace hostport
