// The Cortex-M3 nested vectored interrupt controller and the few system-control-block
// registers the firmware could touch, at 0xE000E000.
//
// 48 interrupt lines. Each line is level-sensitive, as on the chip: a rising line sets the
// interrupt pending; a line still high when its handler returns sets it pending again.
// Priorities keep the top three bits of each byte (8 levels, 0 most urgent); an interrupt
// preempts only code running at a numerically higher priority. PRIMASK lives in the CPU.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core.h"

namespace sim {

class Nvic : public Device {
 public:
  static constexpr int kIrqs = 48;
  static constexpr int kThreadPriority = 256;

  Nvic() : Device("NVIC") {}

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  // Peripheral side.
  void set_line(int irq, bool level);
  bool line(int irq) const { return lines_[irq]; }

  // CPU side.
  bool any_pending_enabled() const { return (pending_ & enabled_) != 0; }
  // The interrupt to take now at execution priority `current`, or -1.
  int takeable(int current) const;
  void enter(int irq);   // pending -> active
  void leave(int irq);   // active -> inactive; re-pend if the line is still high
  int priority(int irq) const { return prio_[irq] >> 5; }  // 0..7
  int priority_byte(int irq) const { return prio_[irq]; }
  bool enabled(int irq) const { return (enabled_ >> irq) & 1u; }
  bool pending(int irq) const { return (pending_ >> irq) & 1u; }
  bool active(int irq) const { return (active_ >> irq) & 1u; }
  std::uint32_t shcsr() const { return shcsr_; }

 private:
  std::uint64_t enabled_ = 0, pending_ = 0, active_ = 0;
  std::array<bool, kIrqs> lines_{};
  std::array<std::uint8_t, kIrqs> prio_{};
  std::uint32_t shcsr_ = 0;
  std::uint32_t vtor_ = 0;
  std::array<std::uint32_t, 3> shpr_{};
  std::uint32_t systick_[4] = {};
};

}  // namespace sim
