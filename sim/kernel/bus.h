// The bus: address decoding for the peripheral region and the core's private peripheral bus,
// the clock-gating rule, and the register handlers per page for the host core's inlined
// accesses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "sim/hostport/hostbus.h"
#include "sim/kernel/device.h"
#include "sim/kernel/time.h"

namespace sim {

// Address decoding for the peripheral region and the core's private peripheral bus, with the
// clock-gating rule: an access to a peripheral whose clock is off, an unaligned access, or an
// access to an address where this chip has no peripheral, is a bus fault. Assumed where the
// LM3S811's data sheet is unconfirmed: a gated-off peripheral faults, and the first access
// after its clock is switched on already works (no wait of a few clocks is required).
class Bus {
 public:
  struct Gate {
    int reg = -1;             // RCGC register 0..2, or -1: always clocked
    std::uint32_t mask = 0;
  };
  struct Mapping {
    Device *dev = nullptr;
    std::uint32_t base = 0;
    Gate gate;
    const std::uint32_t *gate_word = nullptr;  // the RCGC register itself, once resolved
    bool open = false;  // a peripheral is here and its clock is on (refresh_gates keeps it)
    hostport::Page direct{};  // the device's handlers when open
    // Device::stable for each word of the page, asked once when the device is mapped (it is a
    // property of the register, not of the device's state).
    std::array<std::uint64_t, 16> unstable{};
    bool stable_at(std::uint32_t addr) const {
      std::uint32_t word = (addr & 0xFFFu) >> 2;
      return ((unstable[word >> 6] >> (word & 63u)) & 1u) == 0;
    }
  };

  // A device of a known class gets handlers that call it directly (one 4 KB page); any other
  // is called through Device.
  template <class D>
  void map(std::uint32_t base, std::uint32_t size, D *dev, Gate gate = Gate{-1, 0}) {
    hostport::Page direct{};
    if constexpr (!std::is_same_v<D, Device>) {
      direct = hostport::Page{&read_of<D>, &write_of<D>, dev};
    }
    map_device(base, size, dev, gate, direct);
  }
  // Register handlers per page, for the host core's inlined access: the device's when it is
  // mapped and clocked, else those of the fault (set_fault_page, from the processor).
  void set_fault_page(const hostport::Page &p);
  // Keep the handlers in `table` from now on (the host core's, at a fixed address), or in the
  // bus's own table again (nullptr).
  void bind_pages(hostport::Page *table);

  Bus() = default;
  Bus(const Bus &) = delete;  // the handlers point into the bus
  Bus &operator=(const Bus &) = delete;
  // The clock-gating registers, RCGC0..2 (the system-control model's, which owns them): a
  // mapping's Gate names a register of these and its bits. The owner calls refresh_gates
  // whenever they change, so that an access checks one cached flag. nullptr: all clocked.
  void set_gates(const std::uint32_t *rcgc);
  void refresh_gates();

  // The mapping an access reaches, or nullptr when it faults (fault_reason says why).
  const Mapping *find(std::uint32_t addr) const {
    std::uint32_t p = (addr - 0x40000000u) >> 12;
    const Mapping *m;
    if (p < kPeripheralPages) {
      m = &pages_[p];
    } else if ((addr >> 12) == 0xE000Eu) {
      m = &pages_[kPeripheralPages];
    } else {
      return nullptr;
    }
    if (!m->open || (addr & 3u) != 0) return nullptr;
    return m;
  }
  std::string fault_reason(std::uint32_t addr, bool write) const;

  // The mapping of an address that has just been accessed without a fault.
  const Mapping &mapping(std::uint32_t addr) const {
    std::uint32_t p = (addr - 0x40000000u) >> 12;
    return pages_[p < kPeripheralPages ? p : kPeripheralPages];
  }

  // find() with the reason, for callers that want both at once.
  const Mapping *decode(std::uint32_t addr, bool write, std::string *why) const {
    const Mapping *m = find(addr);
    if (m == nullptr && why != nullptr) *why = fault_reason(addr, write);
    return m;
  }

 private:
  static constexpr std::uint32_t kPage = 0x1000;
  static constexpr std::uint32_t kPeripheralPages = 0x100;  // 0x40000000 .. 0x400FFFFF
  // Calls through the concrete class, for the devices of one page at a page boundary.
  template <class D>
  // A class with read_at / write_at takes the access's time from the handler.
  static std::uint32_t read_of(void *context, std::uint32_t addr, Time now) {
    D *d = static_cast<D *>(context);
    if constexpr (requires { d->read_at(addr, now); }) {
      return d->read_at(addr & (kPage - 1), now);
    } else {
      return d->D::read(addr & (kPage - 1));
    }
  }
  template <class D>
  static void write_of(void *context, std::uint32_t addr, std::uint32_t value, Time now) {
    D *d = static_cast<D *>(context);
    if constexpr (requires { d->write_at(addr, value, now); }) {
      d->write_at(addr & (kPage - 1), value, now);
    } else {
      d->D::write(addr & (kPage - 1), value);
    }
  }
  static std::uint32_t read_virtual(void *context, std::uint32_t addr, Time now);
  static void write_virtual(void *context, std::uint32_t addr, std::uint32_t value, Time now);
  void map_device(std::uint32_t base, std::uint32_t size, Device *dev, Gate gate, const hostport::Page &direct);
  void resolve(Mapping &m);
  const Mapping *page(std::uint32_t addr) const;
  std::array<Mapping, kPeripheralPages + 1> pages_{};  // + the PPB page
  std::array<hostport::Page, hostport::kPages> own_pages_{};  // + the page of everything unmapped
  hostport::Page *fast_ = own_pages_.data();
  hostport::Page fault_page_{};
  const std::uint32_t *rcgc_ = nullptr;
};

}  // namespace sim
