// The state the host build's inlined accesses (sim/hostport/hostport.h) share with the simulator:
// plain data, so that the simulator's headers can hold it without the firmware's view.
#pragma once

#include <cstdint>

namespace hostport {

struct Clock {
  std::uint64_t now;      // picoseconds
  std::uint64_t horizon;  // the first time at which a step is more than a step
};
// A page's register handlers. `now` is the time of the access, as the clock holds it: passed
// along in a register, so that a model need not load it back through its scheduler.
struct Page {
  std::uint32_t (*read)(void *context, std::uint32_t addr, std::uint64_t now);
  void (*write)(void *context, std::uint32_t addr, std::uint32_t value, std::uint64_t now);
  void *context;
};
constexpr std::uint64_t kNoRead = ~std::uint64_t{0};
// An access instruction and the register it reads, as one word: the instruction's address,
// the register's address in the upper half. The instructions of one program lie within 4 GB
// of each other, so two that differ in their lower half are different, and two equal there
// are the same instruction and differ only where the register's address is.
inline std::uint64_t site_key(const void *site, std::uint64_t addr) {
  return reinterpret_cast<std::uintptr_t>(site) ^ (addr << 32);
}
constexpr std::uint32_t kPages = 258;  // 0x40000000..0x400FFFFF, the PPB page, nothing mapped
struct Port {
  Clock clock;
  std::uint64_t bus_ps;  // the cost of a register access, and of a variable's
  std::uint64_t mem_ps;
  // The accesses counted as they happen: those of the general path and of waits, and the
  // quiet steps to variables. A quiet register access is not counted: it moves the clock by
  // exactly bus_ps, so the simulator works their number out from the time (Cpu::accesses).
  std::uint64_t accesses;
  std::uint64_t memory_steps;
  // The last read, for wait-loop recognition: the instruction and register (site_key), the
  // variable's address (a variable's read), the value, and the time its step ended. Every
  // access moves the clock, so a read that begins at last_end follows that one with nothing
  // in between, and writes need to record nothing; kNoRead: nothing to follow.
  std::uint64_t last_key;
  std::uint64_t last_addr;
  std::uint64_t last_value;
  std::uint64_t last_end;
  Page pages[kPages];  // NOLINT(modernize-avoid-c-arrays): plain data, indexed by page_of
};
}  // namespace hostport
