// The ADC (0x40038000): four sample sequencers with FIFOs of 8, 4, 4 and 1 entries, one
// converter shared by them, the processor trigger (PSSI), sequencer priorities (SSPRI), raw
// and masked interrupt flags. IRQ 14..17 follow the masked flags.
//
// A sequence samples its steps one after the other, each taking the conversion time of the
// RCGC0 sample-rate setting (2 us at 500 ksps; 2^AVG times that with hardware averaging,
// SAC), the input sampled when its conversion starts. Each step's nibble of SSCTLn: END ends
// the sequence after the step, IE sets the sequencer's raw flag when the step's result is in
// the FIFO. When several sequencers are triggered, the one with the lowest SSPRI value runs
// first and the others wait their turn; a sequence that has started always runs to its end.
// A result pushed into a full FIFO is lost (OSTAT overflow); a read of an empty FIFO returns
// the last value again and sets USTAT.
//
// Reported as broken rules: a processor start of a sequencer whose trigger (EMUX) is not the
// processor (no other trigger source is modelled), a sequence without an END bit within its
// steps, a step that asks for a differential or temperature-sensor sample (not modelled), and
// two triggered sequencers with the same priority (priorities must be unique; unconfirmed on
// the LM3S811). A start of a sequencer that is not enabled (ACTSS) is ignored, as on the chip.
//
// Model assumptions where the LM3S811's own figures are unconfirmed: FIFO depths 8/4/4/1;
// one conversion per 2 us at 500 ksps; SSPRI resets to 0x3210; the ADC converts whatever the
// system clock (the recalled need for a running PLL is not enforced).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/kernel/deadline.h"
#include "sim/kernel/device.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/violations.h"
#include "sim/intc/nvic.h"
#include "sim/kernel/snapshot.h"

namespace sim {

class SysCtl;

class Adc final : public Device {
 public:
  static constexpr int kFirstIrq = 14;
  static constexpr std::array<int, 4> kSteps = {8, 4, 4, 1};  // samples and FIFO entries

  // The analog input of a channel at a time: a 10-bit value. `channel` 0..3. A plain function
  // with the board's context rather than a std::function: it runs once per conversion.
  using Input = std::uint16_t (*)(void *context, int channel);
  // A conversion started: (sequencer, channel).
  using ConversionListener = std::function<void(int sequencer, int channel)>;

  Adc(Scheduler &sched, Nvic &nvic, const SysCtl &sysctl, Violations &violations);

  // The register entry points. What a polled conversion does (RIS, a FIFO pop, a flag clear, a
  // start of one plain step) is inline here, a few instructions each; everything else is out
  // of line. A deadline's end is due only where it could show: in RIS, in an empty FIFO (its
  // entry comes after those there) and on a busy converter.
  // read_at and write_at: the same at the time `now` (the host core's page handlers pass it).
  std::uint32_t read(std::uint32_t off) override { return read_at(off, sched_.now()); }
  std::uint32_t read_at(std::uint32_t off, Time now) {
    if (off == kRis) {  // the register a conversion wait polls
      settle(now);
      return ris_;
    }
    if (is_fifo(off)) {
      Fifo &f = fifo_[fifo_index(off)];
      if (f.rd != f.wr) [[likely]] return pop(f);
    }
    return read_other(off);
  }
  void write(std::uint32_t off, std::uint32_t v) override { write_at(off, v, sched_.now()); }
  void write_at(std::uint32_t off, std::uint32_t v, Time now) {
    if (busy_seq_ < 0) [[likely]] {  // nothing converting: nothing to settle
      if (off == kIsc) return clear_flags(v);
      if (off == kPssi) {
        unsigned n = quick_[v & 0xFu];
        if (n < fifo_.size() && fifo_[n].level() < fifo_[n].depth) return start_quick(static_cast<int>(n), now);
      }
    }
    write_other(off, v);
  }
  void reset() override;
  bool stable(std::uint32_t offset) const override { return !is_fifo(offset); }  // a FIFO read pops
  // A FIFO's head entry (or, empty, the last value) without popping it or flagging an underflow.
  std::uint32_t peek(std::uint32_t off) override {
    settle();
    if (!is_fifo(off)) return read_register(off);
    const Fifo &f = fifo_[fifo_index(off)];
    return (f.rd != f.wr ? f.data[f.rd & f.mask] : f.last) | reserved_bits_;
  }

  void set_input(Input in, void *context) {
    input_ = in != nullptr ? in : no_input;
    input_context_ = context;
  }
  // System-clock cycles a sequence's first conversion takes beyond the conversion time, from
  // the trigger to its flag (the board sets it from its reading of the timing assumptions,
  // cycles::adc_trigger_cycles; 0 by default). Configuration, like the image: not in save_state.
  void set_trigger_cycles(unsigned n) { trigger_cycles_ = n; }
  void add_conversion_listener(ConversionListener l) {
    listeners_.push_back(std::move(l));
    find_quick();
  }
  // Bits 31:10 of every SSFIFOn read hold this pattern (0 by default). The data sheet calls
  // them reserved, so firmware must mask the result rather than count on zeros there.
  void set_fifo_reserved_bits(std::uint32_t bits) { reserved_bits_ = bits & ~0x3FFu; }

  std::uint64_t conversions(int sequencer) const { return count_[sequencer]; }
  // Up to date as of now, like a register read.
  bool busy(int sequencer) {
    settle();
    return busy_seq_ == sequencer;
  }
  bool triggered(int sequencer) const { return ((pending_ >> sequencer) & 1u) != 0; }
  std::size_t fifo_level(int sequencer) {
    settle();
    return fifo_[sequencer].level();
  }
  std::uint32_t actss() const { return actss_; }
  std::uint32_t im() const { return im_; }
  std::uint32_t ris() {
    settle();
    return ris_;
  }
  std::uint32_t sspri() const { return sspri_; }
  std::uint32_t emux() const { return emux_; }
  std::uint32_t ssmux(int n) const { return ssmux_[n]; }
  std::uint32_t ssctl(int n) const { return ssctl_[n]; }

  // The state a board snapshot keeps (sim/kernel/snapshot.h); the event's time and the
  // deadline are the scheduler's, the input and the listeners structure.
  Saved save_state() {
    return save_fields(ris_, im_, lines_, lazy_ris_, reserved_bits_, busy_seq_, busy_step_, end_step_, quick_, quick_ris_,
                       conv_rcgc0_, conv_time_, fifo_, actss_, ostat_, emux_, ustat_, sspri_, sac_, ssmux_, ssctl_,
                       pending_, last_step_, unmodelled_, sample_, count_);
  }

 private:
  static constexpr std::uint32_t kRis = 0x04, kIsc = 0x0C, kPssi = 0x28;
  static constexpr std::uint64_t kNoRcgc0 = ~std::uint64_t{0};  // no RCGC0 value: work it out

  // 32 bytes: the entries, the free-running read and write counts (the entries in it are their
  // difference, an entry's index the count masked), and the value an empty read repeats.
  struct alignas(32) Fifo {
    std::array<std::uint16_t, 8> data{};
    std::uint32_t rd = 0, wr = 0;
    std::uint32_t mask = 0;  // depth - 1 (the depths are powers of two)
    std::uint16_t last = 0;  // the last value read
    std::uint8_t depth = 0;  // kSteps of its sequencer
    std::uint32_t level() const { return wr - rd; }
  };

  // SSFIFO0..3 at 0x48, 0x68, 0x88, 0xA8.
  static bool is_fifo(std::uint32_t off) { return ((off - 0x48u) & ~0x60u) == 0; }
  static std::size_t fifo_index(std::uint32_t off) { return static_cast<std::size_t>(off - 0x48u) >> 5; }
  static std::uint16_t no_input(void * /*context*/, int /*channel*/) { return 0; }

  // A conversion that nothing sees end (the sequence's last step, no other sequencer waiting,
  // no interrupt to raise, room in its FIFO) ends at a deadline (sim/kernel/deadline.h), its
  // result already in its FIFO's next free entry, where nothing can read it: its end only
  // counts the entry and sets the raw flag worked out at its start (lazy_end). Brought up to
  // date by every access, accessor and reset.
  void settle() { settle(sched_.now()); }
  void settle(Time now) {
    if (end_.due(now)) [[unlikely]] {
      end_.take();
      lazy_end();
    }
  }
  void lazy_end() {
    ++fifo_[busy_seq_].wr;
    ris_ |= lazy_ris_;
    busy_seq_ = -1;
  }
  // The lines follow the masked flags; a change that moves none costs a comparison.
  void update_irqs() {
    if ((ris_ & im_) != lines_) [[unlikely]] drive_lines();
  }
  [[gnu::noinline]] void drive_lines();
  [[gnu::noinline]] void start_quick(int n, Time now);
  std::uint16_t &go_lazy(int n, std::uint32_t flag, Time end);
  // The conversion time of a step: the sample rate's from RCGC0, 2^SAC times.
  Time conversion_time();
  [[gnu::noinline]] void time_conversions(std::uint64_t rcgc0);
  void push_result();
  void promote();        // a lazy conversion that something could now observe gets its event
  bool observable() const;
  std::uint32_t pop(Fifo &f) {
    f.last = f.data[f.rd & f.mask];
    ++f.rd;
    return f.last | reserved_bits_;
  }
  // A flag clear moves no line unless one was up for a cleared flag.
  void clear_flags(std::uint32_t v) {
    ris_ &= ~(v & 0xFu);
    update_irqs();
  }
  [[gnu::noinline]] std::uint32_t read_other(std::uint32_t offset);
  [[gnu::noinline]] void write_other(std::uint32_t offset, std::uint32_t value);
  std::uint32_t read_register(std::uint32_t offset) const;
  void write_general(std::uint32_t offset, std::uint32_t value);
  void write_register(std::uint32_t offset, std::uint32_t value);
  void start_next();     // the converter is idle: begin the most urgent pending sequence
  void begin_step();     // sample the current step's input and time its conversion
  std::uint16_t sample(int n, int step);  // the step's input, counted and told to the listeners
  [[gnu::cold, gnu::noinline]] void tell_listeners(int n, int channel);
  void conversion_done();
  void control_written(int n);  // SSCTLn changed: find its END step, note unmodelled steps
  void find_quick();            // which PSSI values start_quick may take
  [[gnu::cold, gnu::noinline]] void report(const char *format, int a, unsigned b);

  Scheduler &sched_;
  Nvic &nvic_;
  const SysCtl &sysctl_;
  Violations &violations_;
  Event done_;     // the end of a step that something sees
  Deadline end_;   // the end of one that nothing sees
  Input input_ = no_input;
  void *input_context_ = nullptr;
  std::vector<ConversionListener> listeners_;

  // The state a polled conversion touches, together.
  std::uint32_t ris_ = 0, im_ = 0;
  std::uint32_t lines_ = 0;     // masked flags as last driven onto IRQ 14..17
  std::uint32_t lazy_ris_ = 0;  // the raw flag the lazy conversion sets at its end (or 0)
  std::uint32_t reserved_bits_ = 0;
  int busy_seq_ = -1;           // sequencer being converted; none also means none waiting
  int busy_step_ = 0;
  int end_step_ = 0;            // last step of the running sequence
  // Per PSSI value (bits 3:0): the sequencer start_quick may take for it (the only enabled one
  // it starts, one plain processor-triggered step without a raised line), or kNoQuick.
  static constexpr std::uint8_t kNoQuick = 0xFF;
  std::array<std::uint8_t, 16> quick_{};
  std::array<std::uint32_t, 4> quick_ris_{};  // per sequencer: the raw flag its quick start sets
  std::uint64_t conv_rcgc0_ = kNoRcgc0;  // RCGC0 as conv_time_ was worked out for
  Time conv_time_ = 0;
  unsigned trigger_cycles_ = 0;
  std::array<Fifo, 4> fifo_{};

  std::uint32_t actss_ = 0, ostat_ = 0, emux_ = 0, ustat_ = 0, sspri_ = 0, sac_ = 0;
  std::array<std::uint32_t, 4> ssmux_{}, ssctl_{};
  std::uint32_t pending_ = 0;   // sequencers triggered and waiting for the converter
  std::array<int, 4> last_step_{};        // per sequencer, from SSCTLn: its first END step, or -1
  std::array<bool, 4> unmodelled_{};      // per sequencer: a step asks for D or TS
  std::uint16_t sample_ = 0;    // value held for the conversion in progress (with an event)
  std::array<std::uint64_t, 4> count_{};
};

}  // namespace sim
