// The ADC (0x40038000): four sample sequencers with FIFOs of 8, 4, 4 and 1 entries, one
// converter shared by them, the processor trigger (PSSI), sequencer priorities (SSPRI), raw
// and masked interrupt flags. IRQ 14..17 follow the masked flags.
//
// A sequence samples its steps one after the other, each taking the conversion time of the
// RCGC0 sample-rate setting (2 us at 500 ksps); the input is sampled when its conversion
// starts. When several sequencers are triggered, the one with the lowest SSPRI value runs
// first and the others wait. A result pushed into a full FIFO is lost (OSTAT overflow); a
// read of an empty FIFO returns the last value and sets USTAT. Only the processor trigger
// (EMUX 0) is modelled: another trigger source selected for a sequencer that is then
// started is reported.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/core.h"
#include "sim/nvic.h"

namespace sim {

class SysCtl;

class Adc : public Device {
 public:
  // The analog input of a channel at a time: a 10-bit value. `channel` 0..3.
  using Input = std::function<std::uint16_t(int channel)>;
  // A conversion started: (sequencer, channel, time).
  using ConversionListener = std::function<void(int sequencer, int channel)>;

  Adc(Scheduler &sched, Nvic &nvic, const SysCtl &sysctl, Violations &violations);

  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value) override;
  void reset() override;

  void set_input(Input in) { input_ = std::move(in); }
  void add_conversion_listener(ConversionListener l) { listeners_.push_back(std::move(l)); }

  std::uint64_t conversions(int sequencer) const { return count_[sequencer]; }
  std::uint32_t actss() const { return actss_; }
  std::uint32_t im() const { return im_; }
  std::uint32_t ris() const { return ris_; }
  std::uint32_t sspri() const { return sspri_; }
  std::uint32_t emux() const { return emux_; }
  std::uint32_t ssmux(int n) const { return ssmux_[n]; }
  std::uint32_t ssctl(int n) const { return ssctl_[n]; }

 private:
  void start_next();     // the converter is idle: begin the most urgent pending sequence
  void conversion_done();
  void update_irqs();

  static constexpr std::array<std::size_t, 4> kDepth = {8, 4, 4, 1};
  static constexpr std::array<int, 4> kSteps = {8, 4, 4, 1};

  Scheduler &sched_;
  Nvic &nvic_;
  const SysCtl &sysctl_;
  Violations &violations_;
  Event done_;
  Input input_;
  std::vector<ConversionListener> listeners_;

  std::uint32_t actss_ = 0, ris_ = 0, im_ = 0, ostat_ = 0, emux_ = 0, ustat_ = 0, sspri_ = 0, sac_ = 0;
  std::array<std::uint32_t, 4> ssmux_{}, ssctl_{};
  std::array<std::deque<std::uint16_t>, 4> fifo_{};
  std::array<std::uint16_t, 4> last_read_{};
  std::uint32_t pending_ = 0;   // sequencers triggered and waiting for the converter
  int busy_seq_ = -1;           // sequencer being converted
  int busy_step_ = 0;
  std::uint16_t sample_ = 0;    // value held for the conversion in progress
  std::array<std::uint64_t, 4> count_{};
};

}  // namespace sim
