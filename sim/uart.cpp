/*
 * Keeps register words and logs each write to offset 0 as a timestamped byte, which the listeners
 * get at once.
 */
#include "sim/uart.h"

namespace sim {

Uart::Uart(int index, Scheduler &sched, Nvic &nvic, Violations &violations)
    : Device("UART" + std::to_string(index)), index_(index), sched_(sched), nvic_(nvic), violations_(violations) {
  reset();
}

// Restores the registers only; sent bytes and listeners survive.
void Uart::reset() {
  for (auto &r : regs_) r = 0;
  regs_[0x18 / 4] = 0x90;
  regs_[0x30 / 4] = 0x300;
}

std::string Uart::sent_text() const {
  std::string s;
  for (const Byte &b : sent_) s.push_back(static_cast<char>(b.value));
  return s;
}

void Uart::type(const std::string &) {}

// The byte offset must be below 0x1000; 0x18 reads word 6.
std::uint32_t Uart::read(std::uint32_t off) { return regs_[off / 4]; }

void Uart::write(std::uint32_t off, std::uint32_t value) {
  if (off == 0) {
    sent_.push_back({sched_.now(), static_cast<std::uint8_t>(value)});
    for (auto &l : tx_listeners_) l(static_cast<std::uint8_t>(value), sched_.now());
    // The sent byte skips regs_, so offset 0 does not read it back.
    return;
  }
  regs_[off / 4] = value;
}

}  // namespace sim
