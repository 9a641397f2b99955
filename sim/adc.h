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

#include "sim/core.h"
#include "sim/nvic.h"

namespace sim {

class SysCtl;

class Adc : public Device {
 public:
  static constexpr int kFirstIrq = 14;
  static constexpr std::array<int, 4> kSteps = {8, 4, 4, 1};  // samples and FIFO entries

  // The analog input of a channel at a time: a 10-bit value. `channel` 0..3. A plain function
  // with the board's context rather than a std::function: it runs once per conversion.
  using Input = std::uint16_t (*)(void *context, int channel);
  // A conversion started: (sequencer, channel).
  using ConversionListener = std::function<void(int sequencer, int channel)>;

  Adc(Scheduler &sched, Nvic &nvic, const SysCtl &sysctl, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;
  bool stable(std::uint32_t offset) const override { return !is_fifo(offset); }  // a FIFO read pops

  void set_input(Input in, void *context) {
    input_ = in;
    input_context_ = context;
  }
  void add_conversion_listener(ConversionListener l) { listeners_.push_back(std::move(l)); }
  // Bits 31:10 of every SSFIFOn read hold this pattern (0 by default). The data sheet calls
  // them reserved, so firmware must mask the result rather than count on zeros there.
  void set_fifo_reserved_bits(std::uint32_t bits) { reserved_bits_ = bits & ~0x3FFu; }

  // The general path: every conversion ends with its own event. The default completes a
  // conversion that nothing can observe before its end (the sequence's last step, no other
  // sequencer waiting, no interrupt to raise) lazily, at the first access at or after its
  // end; the registers and the time a wait loop jumps to are the same.
  void set_fast_paths(bool on) {
    settle();
    if (!on) promote();
    fast_ = on;
  }

  std::uint64_t conversions(int sequencer) const { return count_[sequencer]; }
  bool busy(int sequencer) const { return settled().busy_seq_ == sequencer; }
  bool triggered(int sequencer) const { return ((pending_ >> sequencer) & 1u) != 0; }
  std::size_t fifo_level(int sequencer) const { return settled().fifo_[sequencer].count; }
  std::uint32_t actss() const { return actss_; }
  std::uint32_t im() const { return im_; }
  std::uint32_t ris() const { return settled().ris_; }
  std::uint32_t sspri() const { return sspri_; }
  std::uint32_t emux() const { return emux_; }
  std::uint32_t ssmux(int n) const { return ssmux_[n]; }
  std::uint32_t ssctl(int n) const { return ssctl_[n]; }

 private:
  struct Fifo {
    std::array<std::uint16_t, 8> data{};
    std::uint8_t head = 0;   // next entry to read
    std::uint8_t count = 0;
  };

  static bool is_fifo(std::uint32_t off) { return off >= 0x40 && off < 0xC0 && (off & 0x1Fu) == 0x8; }
  // A conversion completed lazily: finished at its own time by the first look at the model
  // at or after it (an access, an accessor, a reset).
  void settle() {
    if (lazy_ && sched_.now() >= done_at_) [[unlikely]] finish_lazy();
  }
  const Adc &settled() const {
    const_cast<Adc *>(this)->settle();
    return *this;
  }
  [[gnu::noinline]] void finish_lazy();
  void push_result();
  void promote();        // a lazy conversion that something could now observe gets its event
  bool observable() const;
  [[gnu::noinline]] std::uint32_t read_register(std::uint32_t offset) const;
  [[gnu::noinline]] void write_general(std::uint32_t offset, std::uint32_t value);
  void write_register(std::uint32_t offset, std::uint32_t value);
  [[gnu::noinline]] void start(std::uint32_t pssi);  // a PSSI write
  bool start_single(std::uint32_t pssi);
  void start_next();     // the converter is idle: begin the most urgent pending sequence
  void begin_step();     // sample the current step's input and time its conversion
  void conversion_done();
  void update_irqs();
  void control_written(int n);  // SSCTLn changed: find its END step, note unmodelled steps
  void find_single();           // SSCTLn or EMUX changed: which sequencers start_single may take
  [[gnu::cold, gnu::noinline]] void report(const char *format, int a, unsigned b);

  Scheduler &sched_;
  Nvic &nvic_;
  const SysCtl &sysctl_;
  Violations &violations_;
  Event done_;
  Input input_ = nullptr;
  void *input_context_ = nullptr;
  std::vector<ConversionListener> listeners_;

  std::uint32_t actss_ = 0, ris_ = 0, im_ = 0, ostat_ = 0, emux_ = 0, ustat_ = 0, sspri_ = 0, sac_ = 0;
  std::array<std::uint32_t, 4> ssmux_{}, ssctl_{};
  std::array<Fifo, 4> fifo_{};
  std::array<std::uint16_t, 4> last_read_{};
  std::uint32_t pending_ = 0;   // sequencers triggered and waiting for the converter
  int busy_seq_ = -1;           // sequencer being converted
  int busy_step_ = 0;
  int end_step_ = 0;            // last step of the running sequence
  std::array<int, 4> last_step_{};        // per sequencer, from SSCTLn: its first END step, or -1
  std::array<bool, 4> unmodelled_{};      // per sequencer: a step asks for D or TS
  std::uint32_t single_ = 0;    // sequencers of one plain processor-triggered step
  std::uint16_t sample_ = 0;    // value held for the conversion in progress
  bool fast_ = true;
  bool lazy_ = false;           // the conversion in progress ends at done_at_ without an event
  Time done_at_ = 0;
  std::uint32_t lines_ = 0;     // masked flags as last driven onto IRQ 14..17
  std::uint32_t reserved_bits_ = 0;
  std::array<std::uint64_t, 4> count_{};
};

}  // namespace sim
