/*
 * Turns device mappings and clock gates into a table with one pair of register handlers per page,
 * so that an access through it needs no gate check of its own. map_device fills a Mapping per page
 * and resolve derives its table entry. The entries go stale when a gate word changes, so
 * refresh_gates, also run by set_gates and set_fault_page, derives them all again. bind_pages
 * moves the table elsewhere with its contents.
 */
#include "sim/kernel/bus.h"

#include <algorithm>
#include <cstdio>

namespace sim {

const Bus::Mapping *Bus::page(std::uint32_t addr) const {
  if (addr >= 0x40000000u && addr < 0x40100000u) return &pages_[(addr - 0x40000000u) / kPage];
  if (addr >= 0xE000E000u && addr < 0xE000F000u) return &pages_[kPeripheralPages];
  return nullptr;
}

std::uint32_t Bus::read_virtual(void *context, std::uint32_t addr, Time /*now*/) {
  const auto *m = static_cast<const Mapping *>(context);
  return m->dev->read(addr - m->base);
}

void Bus::write_virtual(void *context, std::uint32_t addr, std::uint32_t value, Time /*now*/) {
  const auto *m = static_cast<const Mapping *>(context);
  m->dev->write(addr - m->base, value);
}

void Bus::resolve(Mapping &m) {
  m.gate_word = (m.gate.reg >= 0 && rcgc_ != nullptr) ? rcgc_ + m.gate.reg : nullptr;
  // Every bit of the mask must be set: with mask 0x3, a gate word of 0x1 leaves the page closed.
  m.open = m.dev != nullptr && (m.gate_word == nullptr || (*m.gate_word & m.gate.mask) == m.gate.mask);
  // The slot is the mapping's position in pages_, so m must be an element of that array, not a
  // copy.
  auto index = static_cast<std::size_t>(&m - pages_.data());
  fast_[index] = m.open ? (m.direct.read != nullptr ? m.direct : hostport::Page{&read_virtual, &write_virtual, &m})
                        : fault_page_;
}

void Bus::refresh_gates() {
  for (Mapping &m : pages_) resolve(m);
}

void Bus::set_fault_page(const hostport::Page &p) {
  fault_page_ = p;
  fast_[hostport::kPages - 1] = p;
  refresh_gates();
}

void Bus::bind_pages(hostport::Page *table) {
  if (table == nullptr) table = own_pages_.data();
  if (table == fast_) return;
  // Copied before the switch, so that devices mapped earlier keep their handlers.
  std::copy(fast_, fast_ + hostport::kPages, table);
  fast_ = table;
}

void Bus::map_device(std::uint32_t base, std::uint32_t size, Device *dev, Gate gate, const hostport::Page &direct) {
  // The direct handlers take the offset within one page at a page boundary.
  bool one_page = (base & (kPage - 1)) == 0 && size == kPage;
  for (std::uint32_t a = base; a < base + size; a += kPage) {
    auto *m = const_cast<Mapping *>(page(a));
    if (m == nullptr) continue;
    *m = Mapping{dev, base, gate, nullptr, false, one_page ? direct : hostport::Page{}, {}};
    std::uint32_t page_start = a & ~(kPage - 1);
    for (std::uint32_t word = 0; word < kPage / 4; ++word) {
      std::uint32_t addr = page_start + 4 * word;
      if (addr < base || addr - base >= size) continue;
      // The bit follows the word's place in the page, not in the device: page offset 0x118 is word
      // 70, bit 6 of unstable[1].
      if (!dev->stable(addr - base)) m->unstable[word >> 6] |= 1ull << (word & 63u);
    }
    resolve(*m);
  }
}

void Bus::set_gates(const std::uint32_t *rcgc) {
  rcgc_ = rcgc;
  refresh_gates();
}

std::string Bus::fault_reason(std::uint32_t addr, bool write) const {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%s of 0x%08X: ", write ? "write" : "read", addr);
  std::string why(buf, static_cast<std::size_t>(n));
  // page ignores the gate, unlike find, so a device whose clock is off can still be named below.
  const Mapping *m = page(addr);
  if (m == nullptr || m->dev == nullptr) return why + "no peripheral at this address on the LM3S811";
  if ((addr & 3u) != 0) return why + "unaligned register access";
  if (m->gate_word != nullptr && (*m->gate_word & m->gate.mask) != m->gate.mask) {
    std::snprintf(buf, sizeof buf, " is not clocked (RCGC%d bit 0x%08X clear)", m->gate.reg, m->gate.mask);
    return why + m->dev->name() + buf;
  }
  return why + "no fault";
}

}  // namespace sim
