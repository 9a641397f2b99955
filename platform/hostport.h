// The host build's view of the processor: the few operations through which firmware code
// reaches the simulated board. The firmware declares them; sim/ implements them. Nothing
// here includes a simulator header, so the firmware sources stay the board's own.
#pragma once

#if !defined(LINECAM_HOST)
#error "hostport.h is for the host build only"
#endif

#include <cstdint>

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

// A memory-mapped register at a fixed address (value type: HWREG(a) builds one per use).
// Always inlined, so that each access in the firmware source is its own call site: the
// simulator recognises a wait loop as the same site reading the same value again.
#define HOSTPORT_INLINE [[gnu::always_inline]] inline

struct Reg {
  std::uint32_t addr;
  HOSTPORT_INLINE operator std::uint32_t() const { return read32(addr); }  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(misc-unconventional-assign-operator): mirrors a volatile store
  HOSTPORT_INLINE void operator=(std::uint32_t v) const { write32(addr, v); }
  HOSTPORT_INLINE void operator|=(std::uint32_t v) const { write32(addr, read32(addr) | v); }
  HOSTPORT_INLINE void operator&=(std::uint32_t v) const { write32(addr, read32(addr) & v); }
  HOSTPORT_INLINE void operator^=(std::uint32_t v) const { write32(addr, read32(addr) ^ v); }
  HOSTPORT_INLINE void operator+=(std::uint32_t v) const { write32(addr, read32(addr) + v); }
};

// A variable every access of which reaches memory, as `volatile T` on the target.
// Constant-initialisable, so it lives in the image's initialised data or zero area
// and is restored by runtime_init like any other firmware variable.
template <class T>
class Volatile {
 public:
  constexpr Volatile() : v_() {}
  constexpr Volatile(T v) : v_(v) {}  // NOLINT(google-explicit-constructor): as `volatile T x = v;`
  Volatile(const Volatile &) = delete;

  HOSTPORT_INLINE operator T() const {  // NOLINT(google-explicit-constructor)
    memory_read(&v_, sizeof(T));
    return v_;
  }
  HOSTPORT_INLINE Volatile &operator=(T v) {
    memory_write(&v_);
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
