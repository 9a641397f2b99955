// A UART (PL011-derived; UART0 at 0x4000C000, UART1 at 0x4000D000) and the serial terminal at
// its far end. The LM3S811 has no UART2: 0x4000E000 is not mapped, and an access there is a
// bus fault.
//
// Registers by offset: DR 0x000, RSR/ECR 0x004, FR 0x018, ILPR 0x020, IBRD 0x024, FBRD 0x028,
// LCRH 0x02C, CTL 0x030, IFLS 0x034, IM 0x038, RIS 0x03C, MIS 0x040, ICR 0x044, and the
// PrimeCell identification words at 0xFD0..0xFFC.
//
// What the model does:
//   - 16-entry transmit and receive FIFOs while LCRH.FEN is set; 1-deep holding registers
//     while it is clear. Clearing FEN empties the transmit FIFO.
//   - IBRD, FBRD and LCRH take effect together when LCRH is written (the line settings are
//     latched then). One character on the line lasts (1 start + data bits + parity + stop
//     bits) x 16 x (IBRD + FBRD / 64) system clocks.
//   - Transmission runs while CTL.UARTEN and CTL.TXE are set: the next byte leaves the FIFO
//     for the shift register, and when its stop bit ends it reaches the terminal (sent(),
//     the tx listeners). Clearing UARTEN lets a character in progress finish.
//   - FR: BUSY while the FIFO holds bytes or a character is being shifted (also while the
//     UART is disabled, as the PL011 does), RXFE, TXFF, RXFF, TXFE.
//   - The terminal: type() sends bytes that arrive one after the other, each one character
//     time after the previous one (at the UART's latched line rate, or 115200 baud 8-N-1 if
//     the UART has no valid divisor). A byte that arrives while the UART is not enabled for
//     receiving (UARTEN and RXE) is not received. A byte that arrives with the receive FIFO
//     full (16 unread, or 1 without FEN) is lost: RSR.OE and RIS.OE are set, and the next
//     byte that does enter the FIFO carries the overrun flag (DR bit 11) to mark the gap.
//     type_byte() can send a byte with a framing, parity or break error (DR bits 8..10).
//   - Reading DR takes the oldest byte with its error bits; RSR shows those bits (and OE);
//     any write to ECR clears RSR.
//   - CTL.LBE (loopback) feeds transmitted bytes to the own receiver instead of the terminal.
//   - Interrupts: RX when the receive level reaches the IFLS trigger (1 without FEN), TX when
//     the transmit level falls to the IFLS trigger (holding register empty without FEN), RT
//     when the receive FIFO holds data and nothing arrived for 32 bit times, FE/PE/BE/OE with
//     the byte concerned; ICR clears, MIS = RIS & IM drives IRQ 5 (UART0) or 6 (UART1).
//   - Reported as violations: a DR write with the transmit FIFO full (the byte is lost);
//     IBRD, FBRD or LCRH written while the UART is enabled or still busy; a transmission
//     with IBRD 0 (the byte stays queued); a transmission with divisors written since the
//     last LCRH write (they have not taken effect).
//   - Not modelled: IrDA (SIREN, ILPR), break generation, the receiver's framing against the
//     terminal's rate (the terminal always matches).
//   - A change of the system clock mid-character rescales the time left.
//   - A chip reset empties the FIFOs and drops a character being shifted; bytes the
//     terminal is still sending keep arriving.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class Uart : public Device, public ClockListener {
 public:
  struct Byte {
    Time at;           // when the byte's stop bit ended on the wire
    std::uint8_t value;
  };
  using TxListener = std::function<void(std::uint8_t value, Time at)>;

  static constexpr std::size_t kFifoDepth = 16;
  static constexpr std::size_t kSentCap = 1u << 20;  // bytes kept in sent()
  // Receive error bits as they appear in DR.
  static constexpr std::uint16_t kFramingError = 1u << 8;
  static constexpr std::uint16_t kParityError = 1u << 9;
  static constexpr std::uint16_t kBreakError = 1u << 10;
  static constexpr std::uint16_t kOverrunError = 1u << 11;

  Uart(int index, Scheduler &sched, Nvic &nvic, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  // DR: the receive FIFO's head entry, not popped; the rest as read.
  std::uint32_t peek(std::uint32_t offset) override {
    if (offset == 0x000) return rx_.empty() ? 0 : rx_.front();
    return read(offset);
  }
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;
  void clock_changed(Time old_cycle, Time new_cycle) override;

  // ---- the terminal endpoint ----
  // Every byte the device sent, with its time (bounded: the oldest are dropped past the cap).
  const std::deque<Byte> &sent() const { return sent_; }
  std::string sent_text() const;          // the sent bytes as a string
  void clear_sent() { sent_.clear(); }
  std::uint64_t sent_count() const { return sent_count_; }  // since construction, uncapped
  void add_tx_listener(TxListener l) { tx_listeners_.push_back(std::move(l)); }
  // Bytes typed at the terminal: they arrive one after the other at the line's byte time.
  void type(const std::string &bytes);
  void type_byte(std::uint8_t value, std::uint16_t errors = 0);
  std::size_t typing() const { return typed_.size(); }  // bytes still on their way
  std::uint64_t lost() const { return lost_; }          // typed bytes dropped (overrun or not receiving)

  // ---- views for tests ----
  // Line settings in effect (latched by the last LCRH write).
  std::uint32_t ibrd() const { return ibrd_l_; }
  std::uint32_t fbrd() const { return fbrd_l_; }
  std::uint32_t lcrh() const { return lcrh_l_; }
  std::uint32_t ctl() const { return ctl_; }
  bool fifos_enabled() const { return (lcrh_l_ & kFen) != 0; }
  std::size_t tx_level() const { return tx_.size(); }
  std::size_t rx_level() const { return rx_.size(); }
  // One character time with the latched settings (0 while IBRD is 0).
  Time char_time() const;
  // The bit rate in use (0 while IBRD is 0).
  double baud() const;

  // The state a board snapshot keeps (sim/kernel/snapshot.h), the bytes typed on the terminal
  // side and not yet received included (they are the board's input); the listeners are
  // structure. sent() is a record of the past, up to a megabyte: it is not copied, and a
  // restore drops from it what was sent after the snapshot's time.
  Saved save_state() {
    Saved fields = save_fields(sent_count_, ibrd_, fbrd_, lcrh_, ibrd_l_, fbrd_l_, lcrh_l_, ctl_, ifls_, im_, ris_, rsr_,
                               ilpr_, tx_, shifting_, shift_, rx_, overrun_pending_, reported_zero_divisor_,
                               reported_unlatched_, typed_, lost_);
    const Time at = sched_.now();
    const std::size_t bytes = fields.bytes();
    return Saved(
        [this, at, fields = std::move(fields)] {
          fields.restore();
          while (!sent_.empty() && sent_.back().at > at) sent_.pop_back();
        },
        bytes);
  }

 private:
  static constexpr std::uint32_t kFen = 1u << 4;

  std::size_t depth() const { return fifos_enabled() ? kFifoDepth : 1; }
  int bits_per_char() const;
  void try_start_tx();
  void tx_finished();
  void receive(std::uint16_t word);
  void arrive();
  void schedule_arrival();
  void rx_changed();
  void update_line();
  void violation(const std::string &what);

  int index_;
  Scheduler &sched_;
  Nvic &nvic_;
  Violations &violations_;
  std::deque<Byte> sent_;
  std::uint64_t sent_count_ = 0;
  std::vector<TxListener> tx_listeners_;

  Event tx_done_;
  Event rx_arrival_;
  Event rx_timeout_;

  // Registers.
  std::uint32_t ibrd_ = 0, fbrd_ = 0, lcrh_ = 0;        // as written
  std::uint32_t ibrd_l_ = 0, fbrd_l_ = 0, lcrh_l_ = 0;  // in effect
  std::uint32_t ctl_ = 0x300, ifls_ = 0x12, im_ = 0, ris_ = 0, rsr_ = 0, ilpr_ = 0;

  std::deque<std::uint8_t> tx_;
  bool shifting_ = false;
  std::uint8_t shift_ = 0;
  std::deque<std::uint16_t> rx_;
  bool overrun_pending_ = false;
  bool reported_zero_divisor_ = false;
  bool reported_unlatched_ = false;

  std::deque<std::uint16_t> typed_;  // terminal side, not reset with the chip
  std::uint64_t lost_ = 0;
};

}  // namespace sim
