#include "sim/adc.h"

#include <cstdio>

#include "sim/sysctl.h"

namespace sim {

Adc::Adc(Scheduler &sched, Nvic &nvic, const SysCtl &sysctl, Violations &violations)
    : Device("ADC"), sched_(sched), nvic_(nvic), sysctl_(sysctl), violations_(violations),
      done_(sched, "ADC conversion", [this] { conversion_done(); }) {
  reset();
}

void Adc::reset() {
  actss_ = ris_ = im_ = ostat_ = emux_ = ustat_ = sac_ = 0;
  sspri_ = 0x3210;
  ssmux_.fill(0);
  ssctl_.fill(0);
  for (auto &f : fifo_) f.clear();
  last_read_.fill(0);
  pending_ = 0;
  busy_seq_ = -1;
  done_.disarm();
  count_.fill(0);
  update_irqs();
}

void Adc::update_irqs() {
  for (int n = 0; n < 4; ++n) nvic_.set_line(14 + n, ((ris_ & im_) >> n) & 1u);
}

void Adc::start_next() {
  if (busy_seq_ >= 0 || pending_ == 0) return;
  int best = -1;
  std::uint32_t best_pri = 4;
  for (int n = 0; n < 4; ++n) {
    if (((pending_ >> n) & 1u) == 0) continue;
    std::uint32_t pri = (sspri_ >> (4 * n)) & 3u;
    if (pri < best_pri) {
      best = n;
      best_pri = pri;
    }
  }
  pending_ &= ~(1u << best);
  busy_seq_ = best;
  busy_step_ = 0;
  int channel = static_cast<int>((ssmux_[best] >> (4 * busy_step_)) & 3u);
  sample_ = input_ ? static_cast<std::uint16_t>(input_(channel) & 0x3FFu) : 0;
  ++count_[best];
  for (auto &l : listeners_) l(best, channel);
  done_.arm_in(sysctl_.adc_sample_time());
}

void Adc::conversion_done() {
  int n = busy_seq_;
  std::uint32_t ctl = (ssctl_[n] >> (4 * busy_step_)) & 0xFu;
  if (fifo_[n].size() < kDepth[n]) {
    fifo_[n].push_back(sample_);
  } else {
    ostat_ |= 1u << n;
  }
  if ((ctl & 0x4u) != 0) ris_ |= 1u << n;  // IE
  bool end = (ctl & 0x2u) != 0 || busy_step_ + 1 >= kSteps[n];
  if (!end) {
    ++busy_step_;
    int channel = static_cast<int>((ssmux_[n] >> (4 * busy_step_)) & 3u);
    sample_ = input_ ? static_cast<std::uint16_t>(input_(channel) & 0x3FFu) : 0;
    ++count_[n];
    for (auto &l : listeners_) l(n, channel);
    done_.arm_in(sysctl_.adc_sample_time());
  } else {
    busy_seq_ = -1;
    start_next();
  }
  update_irqs();
}

std::uint32_t Adc::read(std::uint32_t off) {
  if (off >= 0x40 && off < 0xC0) {
    int n = static_cast<int>((off - 0x40) / 0x20);
    switch ((off - 0x40) % 0x20) {
      case 0x0: return ssmux_[n];
      case 0x4: return ssctl_[n];
      case 0x8:
        if (fifo_[n].empty()) {
          ustat_ |= 1u << n;
          return last_read_[n];
        }
        last_read_[n] = fifo_[n].front();
        fifo_[n].pop_front();
        return last_read_[n];
      case 0xC: {
        std::uint32_t s = fifo_[n].empty() ? 0x100u : 0;
        if (fifo_[n].size() >= kDepth[n]) s |= 0x1000u;
        return s;
      }
      default: return 0;
    }
  }
  switch (off) {
    case 0x00: return actss_;
    case 0x04: return ris_;
    case 0x08: return im_;
    case 0x0C: return ris_ & im_;
    case 0x10: return ostat_;
    case 0x14: return emux_;
    case 0x18: return ustat_;
    case 0x20: return sspri_;
    case 0x30: return sac_;
    default: return 0;
  }
}

void Adc::write(std::uint32_t off, std::uint32_t v) {
  if (off >= 0x40 && off < 0xC0) {
    int n = static_cast<int>((off - 0x40) / 0x20);
    switch ((off - 0x40) % 0x20) {
      case 0x0: ssmux_[n] = v & 0x33333333u; break;
      case 0x4: ssctl_[n] = v; break;
      default: break;
    }
    return;
  }
  switch (off) {
    case 0x00: actss_ = v & 0xFu; break;
    case 0x08: im_ = v & 0xFu; update_irqs(); break;
    case 0x0C: ris_ &= ~(v & 0xFu); update_irqs(); break;
    case 0x10: ostat_ &= ~(v & 0xFu); break;
    case 0x14: emux_ = v & 0xFFFFu; break;
    case 0x18: ustat_ &= ~(v & 0xFu); break;
    case 0x20: sspri_ = v & 0x3333u; break;
    case 0x28:
      for (int n = 0; n < 4; ++n) {
        if (((v >> n) & 1u) == 0) continue;
        if (((actss_ >> n) & 1u) == 0) continue;  // a disabled sequencer ignores the trigger
        if (((emux_ >> (4 * n)) & 0xFu) != 0) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "sequencer %d started by the processor but its trigger (EMUX) is 0x%X", n,
                        (emux_ >> (4 * n)) & 0xFu);
          violations_.report(sched_.now(), name(), buf);
          continue;
        }
        pending_ |= 1u << n;
      }
      start_next();
      break;
    case 0x30: sac_ = v & 7u; break;
    default: break;
  }
}

}  // namespace sim
