// The state the host build's inlined accesses (platform/hostport.h) share with the simulator:
// plain data, so that the simulator's headers can hold it without the firmware's view.
#pragma once

#include <cstdint>

namespace hostport {

struct Clock {
  std::uint64_t now;      // picoseconds
  std::uint64_t horizon;  // the first time at which a step is more than a step
};
struct Page {
  std::uint32_t (*read)(void *context, std::uint32_t addr);
  void (*write)(void *context, std::uint32_t addr, std::uint32_t value);
  void *context;
};
constexpr std::uint32_t kPages = 258;  // 0x40000000..0x400FFFFF, the PPB page, nothing mapped
struct Port {
  Clock *clock;
  std::uint64_t bus_ps;  // the cost of a register access, and of a variable's
  std::uint64_t mem_ps;
  std::uint64_t accesses;
  // The last read, for wait-loop recognition: the instruction, the location, the value.
  const void *last_site;
  std::uint64_t last_addr;
  std::uint64_t last_value;
  Page pages[kPages];  // NOLINT(modernize-avoid-c-arrays): plain data, indexed by page_of
};
}  // namespace hostport
