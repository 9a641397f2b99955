#include "sim/intc/nvic.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

std::string exception_name(int number) {
  if (number >= exc::kFirstIrq) {
    return "interrupt " + std::to_string(number - exc::kFirstIrq) + " (vector word " + std::to_string(number) + ")";
  }
  return "exception " + std::to_string(number);
}

void Nvic::activate(int exception, int priority) {
  if (depth_ == kMaxNesting) throw std::logic_error("exception nesting beyond the model's depth");
  stack_[static_cast<std::size_t>(depth_++)] = ActiveException{exception, priority};
  if (exception >= exc::kFirstIrq) enter(exception - exc::kFirstIrq);
}

ActiveException Nvic::deactivate() {
  ActiveException e = stack_[static_cast<std::size_t>(--depth_)];
  if (e.exception >= exc::kFirstIrq) leave(e.exception - exc::kFirstIrq);
  return e;
}

ActiveException Nvic::fault_target(int fault, int current) const {
  // The enable bits in SHCSR: MEMFAULTENA 16, BUSFAULTENA 17, USGFAULTENA 18; the priorities
  // in SHPR1's bytes 0..2.
  int n = fault - exc::kMemManage;
  if (n >= 0 && n < 3) {
    int prio = static_cast<int>((shpr_[0] >> (8 * n + 5)) & 7u);
    if ((shcsr_ & (1u << (16 + n))) != 0 && prio < current) return ActiveException{fault, prio};
  }
  return ActiveException{exc::kHardFault, -1};
}

void Nvic::reset() {
  enabled_ = active_ = 0;
  // Lines follow their peripherals, which the board resets first: one still high is pending.
  pending_ = lines_;
  prio_.fill(0);
  shcsr_ = 0;
  vtor_ = 0;
  shpr_.fill(0);
  systick_.fill(0);
  depth_ = 0;
  track();
}

int Nvic::takeable(int current) const {
  std::uint64_t ready = pending_ & enabled_;
  int best = -1;
  int best_prio = current;
  while (ready != 0) {
    int irq = __builtin_ctzll(ready);
    ready &= ready - 1;
    int p = prio_[irq] >> 5;
    if (p < best_prio) {  // equal priority never preempts; lower number wins, then lower IRQ
      best = irq;
      best_prio = p;
    }
  }
  return best;
}

int Nvic::best_pending_priority() const {
  std::uint64_t ready = pending_ & enabled_;
  int best = Scheduler::kNoInterrupt;
  while (ready != 0) {
    int irq = __builtin_ctzll(ready);
    ready &= ready - 1;
    best = std::min(best, prio_[irq] >> 5);
  }
  return best;
}

void Nvic::enter(int irq) {
  pending_ &= ~(1ull << irq);
  active_ |= 1ull << irq;
  track();
}

void Nvic::leave(int irq) {
  std::uint64_t bit = 1ull << irq;
  active_ &= ~bit;
  if ((lines_ & bit) != 0) pending_ |= bit;
  track();
}

namespace {
std::uint32_t word_bits(std::uint64_t v, std::uint32_t word) { return static_cast<std::uint32_t>(v >> (32 * word)); }
std::uint64_t to_bits(std::uint32_t v, std::uint32_t word) { return static_cast<std::uint64_t>(v) << (32 * word); }
}  // namespace

bool Nvic::modelled(std::uint32_t off, bool write) {
  if (off >= 0x010 && off <= 0x01C) return true;                          // SysTick
  if (off >= 0x100 && off < 0x108) return true;                           // ISER
  if (off >= 0x180 && off < 0x188) return true;                           // ICER
  if (off >= 0x200 && off < 0x208) return true;                           // ISPR
  if (off >= 0x280 && off < 0x288) return true;                           // ICPR
  if (off >= 0x300 && off < 0x308) return !write;                         // IABR
  if (off >= 0x400 && off < 0x400 + kIrqs) return true;                   // IPR
  if (off == 0xD08 || (off >= 0xD18 && off <= 0xD24)) return true;       // VTOR, SHPR, SHCSR
  if (off == 0x004 || off == 0xD00) return !write;                        // ICTR, CPUID
  return off == 0xF00 && write;                                           // STIR
}

std::uint32_t Nvic::read(std::uint32_t off) {
  if (off >= 0x010 && off <= 0x01C) return systick_[(off - 0x010) / 4];
  if (off >= 0x100 && off < 0x108) return word_bits(enabled_, (off - 0x100) / 4);
  if (off >= 0x180 && off < 0x188) return word_bits(enabled_, (off - 0x180) / 4);
  if (off >= 0x200 && off < 0x208) return word_bits(pending_, (off - 0x200) / 4);
  if (off >= 0x280 && off < 0x288) return word_bits(pending_, (off - 0x280) / 4);
  if (off >= 0x300 && off < 0x308) return word_bits(active_, (off - 0x300) / 4);
  if (off >= 0x400 && off < 0x400 + kIrqs) {
    std::uint32_t n = off - 0x400;
    return prio_[n] | (prio_[n + 1] << 8) | (prio_[n + 2] << 16) | (static_cast<std::uint32_t>(prio_[n + 3]) << 24);
  }
  switch (off) {
    case 0x004: return 1;                 // ICTR: lines in groups of 32, two groups
    case 0xD00: return 0x411FC231;        // CPUID, Cortex-M3 r1p1
    case 0xD08: return vtor_;
    case 0xD18: case 0xD1C: case 0xD20: return shpr_[(off - 0xD18) / 4];
    case 0xD24: return shcsr_;
    default: return 0;
  }
}

void Nvic::write(std::uint32_t off, std::uint32_t v) {
  write_register(off, v);
  track();
}

void Nvic::write_register(std::uint32_t off, std::uint32_t v) {
  if (off >= 0x010 && off <= 0x01C) {
    systick_[(off - 0x010) / 4] = v;  // SysTick is never started by this firmware; kept as storage
    return;
  }
  if (off >= 0x100 && off < 0x108) { enabled_ |= to_bits(v, (off - 0x100) / 4) & kAll; return; }
  if (off >= 0x180 && off < 0x188) { enabled_ &= ~to_bits(v, (off - 0x180) / 4); return; }
  if (off >= 0x200 && off < 0x208) { pending_ |= to_bits(v, (off - 0x200) / 4) & kAll; return; }
  if (off >= 0x280 && off < 0x288) {
    // A line that is high keeps its interrupt pending unless the handler is running.
    pending_ &= ~(to_bits(v, (off - 0x280) / 4) & ~(lines_ & ~active_));
    return;
  }
  if (off >= 0x400 && off < 0x400 + kIrqs) {
    std::uint32_t n = off - 0x400;
    for (std::uint32_t b = 0; b < 4; ++b) prio_[n + b] = static_cast<std::uint8_t>((v >> (8 * b)) & 0xE0u);
    return;
  }
  switch (off) {
    case 0xD08: vtor_ = v; break;
    case 0xD18: case 0xD1C: case 0xD20: shpr_[(off - 0xD18) / 4] = v & 0xE0E0E0E0u; break;
    case 0xD24: shcsr_ = v; break;
    case 0xF00: if ((v & 0x1FFu) < kIrqs) pending_ |= 1ull << (v & 0x1FFu); break;  // STIR
    default: break;
  }
}

}  // namespace sim
