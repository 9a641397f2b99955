/*
 * Simulates a serial port and the terminal wired to it, driven by register accesses and scheduler
 * events. A DR write queues a byte in tx_, try_start_tx() moves it to shift_, and tx_finished()
 * hands it on one character time later and starts the next. In the other direction typed_ holds
 * the terminal's bytes, arrive() takes them one by one, and receive() stores them in rx_ for DR
 * reads. Timing uses the latched line settings, so a new divisor has no effect before the next
 * LCRH write. Interrupt causes collect in ris_, and update_line() turns them into the NVIC level.
 */
#include "sim/periph/uart.h"

#include <cstdio>

namespace sim {

namespace {
constexpr std::uint32_t kUartEn = 1u << 0;
constexpr std::uint32_t kLbe = 1u << 7;
constexpr std::uint32_t kTxe = 1u << 8;
constexpr std::uint32_t kRxe = 1u << 9;
constexpr std::uint32_t kPen = 1u << 1;
constexpr std::uint32_t kStp2 = 1u << 3;

constexpr std::uint32_t kFrBusy = 1u << 3, kFrRxfe = 1u << 4, kFrTxff = 1u << 5, kFrRxff = 1u << 6,
                        kFrTxfe = 1u << 7;
constexpr std::uint32_t kIntRx = 1u << 4, kIntTx = 1u << 5, kIntRt = 1u << 6, kIntOe = 1u << 10;
constexpr std::uint32_t kIntMask = 0x7F0u;

// The terminal's own rate when the UART has no divisor: 115200 baud, 10 bits a character.
constexpr Time kDefaultCharTime = 10 * kSecond / 115200;

// IFLS trigger levels (in entries of 16) for field values 0..4: 1/8, 1/4, 1/2, 3/4, 7/8.
constexpr std::size_t kTrigger[8] = {2, 4, 8, 12, 14, 14, 14, 14};

// PrimeCell identification (0xFD0..0xFFC), as the Stellaris UARTs report it.
constexpr std::uint32_t kIds[12] = {0, 0, 0, 0, 0x11, 0x00, 0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};
}  // namespace

Uart::Uart(int index, Scheduler &sched, Nvic &nvic, Violations &violations)
    : Device("UART" + std::to_string(index)), index_(index), sched_(sched), nvic_(nvic), violations_(violations),
      tx_done_(sched, name() + " tx character", [this] { tx_finished(); }),
      rx_arrival_(sched, name() + " rx character", [this] { arrive(); }),
      rx_timeout_(sched, name() + " rx time-out", [this] {
        if (!rx_.empty()) {
          ris_ |= kIntRt;
          update_line();
        }
      }) {
  sched_.add_clock_listener(this);
  Uart::reset();
}

void Uart::reset() {
  ibrd_ = fbrd_ = lcrh_ = 0;
  ibrd_l_ = fbrd_l_ = lcrh_l_ = 0;
  // 0x300 sets TXE and RXE but leaves UARTEN clear, so no byte is sent or received until CTL is
  // written.
  ctl_ = 0x300;
  ifls_ = 0x12;
  im_ = ris_ = rsr_ = ilpr_ = 0;
  tx_.clear();
  rx_.clear();
  shifting_ = false;
  overrun_pending_ = false;
  reported_zero_divisor_ = reported_unlatched_ = false;
  // The character in shift_ is dropped here; if its event stayed armed, tx_finished() would still
  // deliver it.
  tx_done_.disarm();
  rx_timeout_.disarm();
  update_line();
  // The terminal goes on sending what it was sending.
  if (!typed_.empty() && !rx_arrival_.armed()) schedule_arrival();
}

void Uart::violation(const std::string &what) { violations_.report(sched_.now(), name(), what); }

int Uart::bits_per_char() const {
  // LCRH bits 5..6 hold the data length minus 5. For example 0x60 gives 8 data bits and 1 + 8 + 0
  // + 1 = 10 bits, while 0x6A adds parity and a second stop bit for 12.
  int data = 5 + static_cast<int>((lcrh_l_ >> 5) & 3u);
  return 1 + data + ((lcrh_l_ & kPen) != 0 ? 1 : 0) + ((lcrh_l_ & kStp2) != 0 ? 2 : 1);
}

Time Uart::char_time() const {
  if (ibrd_l_ == 0) return 0;
  // bits x 16 x (IBRD + FBRD / 64) clocks = bits x (64 IBRD + FBRD) / 4 clocks
  std::uint64_t div64 = 64 * std::uint64_t{ibrd_l_} + fbrd_l_;
  // Dividing by 4 last keeps the quarter clocks of the fraction. With IBRD 27, FBRD 8 and 10 bits,
  // div64 is 1736 and a character lasts 10 x 1736 / 4 = 4340 clocks.
  return static_cast<Time>(bits_per_char()) * div64 * sched_.cycle() / 4;
}

double Uart::baud() const {
  if (ibrd_l_ == 0) return 0;
  return static_cast<double>(sched_.hz()) * 4.0 / (64.0 * ibrd_l_ + fbrd_l_);
}

std::string Uart::sent_text() const {
  std::string s;
  for (const Byte &b : sent_) s.push_back(static_cast<char>(b.value));
  return s;
}

void Uart::clock_changed(Time old_cycle, Time new_cycle) {
  if (!tx_done_.armed()) return;
  Time left = tx_done_.when() - sched_.now();
  // The time left is counted in whole old cycles, then stretched to new ones: 50 cycles left stay
  // 50 cycles, whatever their new length. A partial cycle is dropped by the division.
  tx_done_.arm(sched_.now() + left / old_cycle * new_cycle);
}

// ---- transmit ----

void Uart::try_start_tx() {
  if (shifting_ || tx_.empty()) return;
  if ((ctl_ & kUartEn) == 0 || (ctl_ & kTxe) == 0) return;
  if (ibrd_l_ == 0) {
    // The byte stays in tx_, and the LCRH write that latches a usable divisor starts it. The flag
    // limits the report to one until the next LCRH write or reset.
    if (!reported_zero_divisor_) violation("transmission with a baud-rate divisor of 0 (IBRD): nothing is sent");
    reported_zero_divisor_ = true;
    return;
  }
  if ((ibrd_ != ibrd_l_ || fbrd_ != fbrd_l_) && !reported_unlatched_) {
    reported_unlatched_ = true;
    violation("transmission with IBRD/FBRD written but not latched by a following LCRH write");
  }
  shift_ = tx_.front();
  tx_.pop_front();
  shifting_ = true;
  std::size_t trig = fifos_enabled() ? kTrigger[ifls_ & 7u] : 0;
  // Equality is enough because each start removes one byte, so a falling level passes through the
  // trigger exactly. With a trigger of 8, going from 9 to 8 sets TX; a queue that never rose above
  // 8 does not.
  if (tx_.size() == trig) ris_ |= kIntTx;  // the level fell to the trigger
  update_line();
  tx_done_.arm_in(char_time());
}

void Uart::tx_finished() {
  // This has to be cleared before try_start_tx() below, which returns at once while a character is
  // being shifted; otherwise the queue would stall.
  shifting_ = false;
  std::uint8_t v = shift_;
  if ((ctl_ & kLbe) != 0) {
    receive(v);
  } else {
    if (sent_.size() >= kSentCap) sent_.pop_front();
    sent_.push_back({sched_.now(), v});
    ++sent_count_;
    for (auto &l : tx_listeners_) l(v, sched_.now());
  }
  try_start_tx();
}

// ---- receive ----

void Uart::type(const std::string &bytes) {
  for (char c : bytes) type_byte(static_cast<std::uint8_t>(c));
}

void Uart::type_byte(std::uint8_t value, std::uint16_t errors) {
  // The mask admits only the framing, parity and break bits. The overrun bit is left to receive(),
  // which sets it from its own record of lost bytes.
  typed_.push_back(static_cast<std::uint16_t>(value | (errors & 0x700u)));
  // An armed arrival already serves the head of typed_, and arrive() schedules the next one
  // itself. Arming again here would push back the byte on its way.
  if (!rx_arrival_.armed()) schedule_arrival();
}

void Uart::schedule_arrival() {
  Time t = char_time();
  rx_arrival_.arm_in(t != 0 ? t : kDefaultCharTime);
}

void Uart::arrive() {
  if (typed_.empty()) return;
  std::uint16_t w = typed_.front();
  typed_.pop_front();
  if ((ctl_ & kUartEn) != 0 && (ctl_ & kRxe) != 0) receive(w);
  else ++lost_;
  if (!typed_.empty()) schedule_arrival();
}

void Uart::receive(std::uint16_t word) {
  if (rx_.size() >= depth()) {
    ++lost_;
    overrun_pending_ = true;
    rsr_ |= 1u << 3;
    ris_ |= kIntOe;
    update_line();
    return;
  }
  if (overrun_pending_) {
    word |= kOverrunError;
    overrun_pending_ = false;
  }
  rx_.push_back(word);
  ris_ |= (word & 0x700u) >> 1;  // FE/PE/BE: DR bits 8..10 -> RIS bits 7..9
  rx_changed();
  // One bit time is the character time divided by its bits. It is 0 without a divisor, and the
  // terminal's default rate then stands in, so the time-out never has zero length.
  Time bit = char_time() / static_cast<Time>(bits_per_char());
  rx_timeout_.arm_in(32 * (bit != 0 ? bit : kDefaultCharTime / 10));
}

void Uart::rx_changed() {
  // RX follows the fill level in both directions, so reading below the trigger clears it without
  // ICR. IFLS 0x12 has 2 in bits 3..5, which gives a trigger of 8 entries.
  std::size_t trig = fifos_enabled() ? kTrigger[(ifls_ >> 3) & 7u] : 1;
  if (rx_.size() >= trig) ris_ |= kIntRx;
  else ris_ &= ~kIntRx;
  if (rx_.empty()) {
    ris_ &= ~kIntRt;
    rx_timeout_.disarm();
  }
  update_line();
}

// The line is a level computed from ris_ and im_, so any code that changes either must call this
// afterwards or the NVIC keeps the old level.
void Uart::update_line() { nvic_.set_line(5 + index_, (ris_ & im_ & kIntMask) != 0); }

// ---- registers ----

std::uint32_t Uart::read(std::uint32_t off) {
  switch (off) {
    case 0x000: {
      if (rx_.empty()) return 0;
      std::uint16_t w = rx_.front();
      rx_.pop_front();
      // The overrun bit stays until ECR is written, while the other three are replaced by those of
      // the byte just read: an entry of 0x241 puts 2 in the low bits.
      rsr_ = (rsr_ & (1u << 3)) | ((w >> 8) & 7u);
      if ((w & kOverrunError) != 0) rsr_ |= 1u << 3;
      rx_changed();
      if (!rx_.empty()) {
        Time bit = char_time() / static_cast<Time>(bits_per_char());
        rx_timeout_.arm_in(32 * (bit != 0 ? bit : kDefaultCharTime / 10));
      }
      return w;
    }
    case 0x004: return rsr_;
    case 0x018: {
      std::uint32_t fr = 0;
      if (shifting_ || !tx_.empty()) fr |= kFrBusy;
      if (rx_.empty()) fr |= kFrRxfe;
      // With FEN clear depth() is 1, so a single waiting byte already reads as full, even though
      // another may be in the shift register.
      if (tx_.size() >= depth()) fr |= kFrTxff;
      if (rx_.size() >= depth()) fr |= kFrRxff;
      if (tx_.empty()) fr |= kFrTxfe;
      return fr;
    }
    case 0x020: return ilpr_;
    case 0x024: return ibrd_;
    case 0x028: return fbrd_;
    case 0x02C: return lcrh_;
    case 0x030: return ctl_;
    case 0x034: return ifls_;
    case 0x038: return im_;
    case 0x03C: return ris_;
    case 0x040: return ris_ & im_;
    default:
      if (off >= 0xFD0 && off <= 0xFFC) return kIds[(off - 0xFD0) / 4];
      return 0;
  }
}

void Uart::write(std::uint32_t off, std::uint32_t v) {
  auto check_idle = [&](const char *reg) {
    if ((ctl_ & kUartEn) != 0 || shifting_) {
      // This only reports; the register write that follows still takes place.
      violation(std::string(reg) + " written while the UART is " + ((ctl_ & kUartEn) != 0 ? "enabled" : "busy"));
    }
  };
  switch (off) {
    case 0x000:
      if (tx_.size() >= depth()) {
        violation("DR written with the transmit FIFO full: byte 0x" + [&] {
          char b[4];
          std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
          return std::string(b);
        }() + " lost");
        return;
      }
      tx_.push_back(static_cast<std::uint8_t>(v));
      // TX must be cleared before try_start_tx(), which may set it again. With FEN clear and the
      // line idle, the byte raises the level to 1 and then leaves for the shift register, so TX
      // ends up set.
      if (tx_.size() > (fifos_enabled() ? kTrigger[ifls_ & 7u] : 0)) ris_ &= ~kIntTx;
      update_line();
      try_start_tx();
      break;
    case 0x004: rsr_ = 0; break;
    case 0x020: ilpr_ = v & 0xFFu; break;
    case 0x024:
      check_idle("IBRD");
      ibrd_ = v & 0xFFFFu;
      break;
    case 0x028:
      check_idle("FBRD");
      fbrd_ = v & 0x3Fu;
      break;
    case 0x02C: {
      check_idle("LCRH");
      // The old FEN state is needed for the flush below and has to be read before the latch
      // overwrites it.
      bool fen_was = (lcrh_l_ & kFen) != 0;
      lcrh_ = lcrh_l_ = v & 0xFFu;
      ibrd_l_ = ibrd_;
      fbrd_l_ = fbrd_;
      reported_zero_divisor_ = reported_unlatched_ = false;
      if (fen_was && (lcrh_l_ & kFen) == 0) tx_.clear();  // clearing FEN flushes the transmit FIFO
      // A change of FEN moves the receive trigger. Three unread bytes under a trigger of 8 raise
      // no RX, but once FEN is clear the trigger is 1 and they do.
      rx_changed();
      try_start_tx();
      break;
    }
    case 0x030:
      ctl_ = v & 0x387u;
      // Bytes may have been queued while the UART or its transmitter was disabled, and enabling it
      // has to start them.
      try_start_tx();
      break;
    case 0x034: ifls_ = v & 0x3Fu; break;
    case 0x038:
      im_ = v & kIntMask;
      update_line();
      break;
    case 0x044:
      ris_ &= ~(v & kIntMask);
      update_line();
      break;
    default: break;
  }
}

}  // namespace sim
