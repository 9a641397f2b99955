// A UART (PL011-derived; UART0 at 0x4000C000, UART1 at 0x4000D000) and the serial terminal at
// its far end.
// (Skeleton: register storage only. The full model -- FIFOs, FR flags, byte timing from the
// divisor and line control, receive overflow -- is being written.)
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/nvic.h"

namespace sim {

class Uart : public Device {
 public:
  struct Byte {
    Time at;           // when the byte's stop bit ended on the wire
    std::uint8_t value;
  };
  using TxListener = std::function<void(std::uint8_t value, Time at)>;

  Uart(int index, Scheduler &sched, Nvic &nvic, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  // ---- the terminal endpoint ----
  // Every byte the device sent, with its time (bounded: the oldest are dropped past the cap).
  const std::deque<Byte> &sent() const { return sent_; }
  std::string sent_text() const;          // the sent bytes as a string
  void clear_sent() { sent_.clear(); }
  void add_tx_listener(TxListener l) { tx_listeners_.push_back(std::move(l)); }
  // Bytes typed at the terminal: they arrive one after the other at the line's byte time.
  void type(const std::string &bytes);

 protected:
  int index_;
  Scheduler &sched_;
  Nvic &nvic_;
  Violations &violations_;
  std::deque<Byte> sent_;
  std::vector<TxListener> tx_listeners_;
  std::uint32_t regs_[0x1000 / 4] = {};
};

}  // namespace sim
