#include "sim/adc.h"

#include <cstdio>

#include "sim/sysctl.h"

namespace sim {

namespace {
// Implemented bits of SSMUXn (a 2-bit input per step) and SSCTLn (a nibble per step).
constexpr std::array<std::uint32_t, 4> kMuxMask = {0x33333333u, 0x3333u, 0x3333u, 0x3u};
constexpr std::array<std::uint32_t, 4> kCtlMask = {0xFFFFFFFFu, 0xFFFFu, 0xFFFFu, 0xFu};
constexpr std::uint32_t kCtlD = 0x1, kCtlEnd = 0x2, kCtlIe = 0x4, kCtlTs = 0x8;
}  // namespace

Adc::Adc(Scheduler &sched, Nvic &nvic, const SysCtl &sysctl, Violations &violations)
    : Device("ADC"), sched_(sched), nvic_(nvic), sysctl_(sysctl), violations_(violations),
      done_(sched, "ADC conversion", [this] { conversion_done(); }) {
  Adc::reset();
}

void Adc::reset() {
  actss_ = ris_ = im_ = ostat_ = emux_ = ustat_ = sac_ = 0;
  sspri_ = 0x3210;
  ssmux_.fill(0);
  ssctl_.fill(0);
  for (int n = 0; n < 4; ++n) control_written(n);
  for (auto &f : fifo_) f = Fifo{};
  last_read_.fill(0);
  pending_ = 0;
  busy_seq_ = -1;
  if (lazy_) sched_.cancel_wake(done_at_);
  lazy_ = false;
  done_.disarm();
  count_.fill(0);
  lines_ = 0;
  for (int n = 0; n < 4; ++n) nvic_.set_line(kFirstIrq + n, false);
}

void Adc::update_irqs() {
  std::uint32_t mis = ris_ & im_;
  std::uint32_t changed = mis ^ lines_;
  if (changed == 0) return;
  lines_ = mis;
  for (int n = 0; n < 4; ++n) {
    if ((changed >> n) & 1u) nvic_.set_line(kFirstIrq + n, (mis >> n) & 1u);
  }
}

void Adc::report(const char *format, int a, unsigned b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  violations_.report(sched_.now(), name(), buf);
}

void Adc::control_written(int n) {
  std::uint32_t ctl = ssctl_[n];
  last_step_[n] = -1;
  unmodelled_[n] = false;
  for (int k = 0; k < kSteps[n]; ++k) {
    std::uint32_t step = (ctl >> (4 * k)) & 0xFu;
    if ((step & (kCtlD | kCtlTs)) != 0) unmodelled_[n] = true;
    if ((step & kCtlEnd) != 0) {
      last_step_[n] = k;
      break;
    }
  }
  find_single();
}

void Adc::find_single() {
  single_ = 0;
  for (int n = 0; n < 4; ++n) {
    if (last_step_[n] == 0 && !unmodelled_[n] && ((emux_ >> (4 * n)) & 0xFu) == 0) single_ |= 1u << n;
  }
}

void Adc::start_next() {
  if (busy_seq_ >= 0 || pending_ == 0) return;
  int best = __builtin_ctz(pending_);
  std::uint32_t best_pri = (sspri_ >> (4 * best)) & 3u;
  bool tie = false;
  // One sequencer waiting (the usual case) needs no arbitration.
  for (int n = best + 1; (pending_ & (pending_ - 1)) != 0 && (pending_ >> n) != 0; ++n) {
    if (((pending_ >> n) & 1u) == 0) continue;
    std::uint32_t pri = (sspri_ >> (4 * n)) & 3u;
    if (pri < best_pri) {
      best = n;
      best_pri = pri;
      tie = false;
    } else if (pri == best_pri) {
      tie = true;
    }
  }
  if (tie) [[unlikely]] {
    report("two triggered sequencers share priority %d (SSPRI 0x%04X)", static_cast<int>(best_pri), sspri_);
  }
  pending_ &= ~(1u << best);
  busy_seq_ = best;
  busy_step_ = 0;

  // The sequence ends at the first step with END set.
  end_step_ = last_step_[best];
  if (end_step_ < 0) [[unlikely]] {
    report("sequencer %d started with no END bit in its SSCTL (0x%08X)", best, ssctl_[best]);
    end_step_ = kSteps[best] - 1;
  }
  begin_step();
}

void Adc::begin_step() {
  int n = busy_seq_;
  std::uint32_t ctl = (ssctl_[n] >> (4 * busy_step_)) & 0xFu;
  if (unmodelled_[n] && (ctl & (kCtlD | kCtlTs)) != 0) [[unlikely]] {
    report((ctl & kCtlTs) != 0 ? "sequencer %d step %u asks for a temperature-sensor sample (not modelled)"
                               : "sequencer %d step %u asks for a differential sample (not modelled)",
           n, static_cast<unsigned>(busy_step_));
  }
  int channel = static_cast<int>((ssmux_[n] >> (4 * busy_step_)) & 3u);
  sample_ = input_ != nullptr ? static_cast<std::uint16_t>(input_(input_context_, channel) & 0x3FFu) : 0;
  ++count_[n];
  if (!listeners_.empty()) [[unlikely]] {
    for (auto &l : listeners_) l(n, channel);
  }
  Time end = sched_.now() + (sysctl_.adc_sample_time() << (sac_ & 7u));
  if (fast_ && busy_step_ == end_step_ && pending_ == 0 && !observable()) {
    lazy_ = true;
    done_at_ = end;
    sched_.wake_at(end);  // a wait loop polling RIS still stops there
  } else {
    done_.arm(end);
  }
}

// Whether the end of the running conversion could be seen other than by reading the ADC:
// an interrupt line that would rise with it.
bool Adc::observable() const {
  std::uint32_t ctl = (ssctl_[busy_seq_] >> (4 * busy_step_)) & 0xFu;
  return (ctl & kCtlIe) != 0 && ((im_ >> busy_seq_) & 1u) != 0;
}

// The running step's result into its FIFO (or lost: overflow), and its raw flag if IE is set.
inline void Adc::push_result() {
  int n = busy_seq_;
  Fifo &f = fifo_[n];
  if (f.count < kSteps[n]) {
    f.data[(f.head + f.count) & (kSteps[n] - 1)] = sample_;
    ++f.count;
  } else {
    ostat_ |= 1u << n;
  }
  if (((ssctl_[n] >> (4 * busy_step_)) & kCtlIe) != 0) ris_ |= 1u << n;
}

// The lazy conversion is a single-step sequence's only step, with no other sequencer waiting
// and no line to raise (begin_step and write see to that): its end is the result in the FIFO
// and the raw flag, nothing else.
void Adc::finish_lazy() {
  lazy_ = false;
  push_result();
  busy_seq_ = -1;
}

// A processor start of one sequencer whose sequence is one plain step, on an idle converter
// with nothing waiting: the common case of a polled conversion, without the arbitration.
bool Adc::start_single(std::uint32_t pssi) {
  std::uint32_t starts = pssi & actss_;
  if (busy_seq_ >= 0 || (pending_ | (starts & (starts - 1))) != 0 || (starts & single_) == 0) return false;
  int n = __builtin_ctz(starts);
  busy_seq_ = n;
  busy_step_ = 0;
  end_step_ = 0;
  // begin_step for this case: no unmodelled step, nothing else waiting.
  int channel = static_cast<int>(ssmux_[n] & 3u);
  sample_ = input_ != nullptr ? static_cast<std::uint16_t>(input_(input_context_, channel) & 0x3FFu) : 0;
  ++count_[n];
  if (!listeners_.empty()) [[unlikely]] {
    for (auto &l : listeners_) l(n, channel);
  }
  Time end = sched_.now() + (sysctl_.adc_sample_time() << (sac_ & 7u));
  if ((ssctl_[n] & kCtlIe) != 0 && ((im_ >> n) & 1u) != 0) {
    done_.arm(end);
  } else {
    lazy_ = true;
    done_at_ = end;
    sched_.wake_at(end);
  }
  return true;
}

void Adc::promote() {
  if (!lazy_) return;
  lazy_ = false;
  done_.arm(done_at_);
}

void Adc::conversion_done() {
  push_result();
  if (busy_step_ < end_step_) {
    ++busy_step_;
    begin_step();
  } else {
    busy_seq_ = -1;
    start_next();
  }
  update_irqs();
}

std::uint32_t Adc::read(std::uint32_t off) {
  settle();
  if (off == 0x04) return ris_;  // the register a conversion wait polls
  if (is_fifo(off)) {
    int n = static_cast<int>((off - 0x40) / 0x20);
    Fifo &f = fifo_[n];
    if (f.count == 0) [[unlikely]] {
      ustat_ |= 1u << n;
    } else {
      last_read_[n] = f.data[f.head];
      f.head = static_cast<std::uint8_t>((f.head + 1) & (kSteps[n] - 1));
      --f.count;
    }
    return last_read_[n] | reserved_bits_;
  }
  return read_register(off);
}

std::uint32_t Adc::read_register(std::uint32_t off) const {
  if (off >= 0x40 && off < 0xC0) {
    int n = static_cast<int>((off - 0x40) / 0x20);
    const Fifo &f = fifo_[n];
    switch ((off - 0x40) % 0x20) {
      case 0x0: return ssmux_[n];
      case 0x4: return ssctl_[n];
      case 0xC: {  // SSFSTATn: FULL, EMPTY, head and tail pointers
        std::uint32_t tail = (f.head + f.count) & static_cast<std::uint32_t>(kSteps[n] - 1);
        std::uint32_t s = (static_cast<std::uint32_t>(f.head) << 4) | tail;
        if (f.count == 0) s |= 0x100u;
        if (f.count == kSteps[n]) s |= 0x1000u;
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
  settle();
  if (fast_) {
    if (off == 0x28) return start(v);
    if (off == 0x0C) {  // ISC: a lazy conversion stays unobservable
      ris_ &= ~(v & 0xFu);
      if ((ris_ & im_) != lines_) update_irqs();
      return;
    }
  }
  write_general(off, v);
}

void Adc::start(std::uint32_t pssi) {
  if (!start_single(pssi)) write_general(0x28, pssi);
}

void Adc::write_general(std::uint32_t off, std::uint32_t v) {
  write_register(off, v);
  // A new trigger or an unmasked flag makes the end of a lazy conversion observable.
  if (lazy_ && (pending_ != 0 || observable())) promote();
}

void Adc::write_register(std::uint32_t off, std::uint32_t v) {
  if (off >= 0x40 && off < 0xC0) {
    int n = static_cast<int>((off - 0x40) / 0x20);
    switch ((off - 0x40) % 0x20) {
      case 0x0: ssmux_[n] = v & kMuxMask[n]; break;
      case 0x4:
        ssctl_[n] = v & kCtlMask[n];
        control_written(n);
        break;
      default: break;
    }
    return;
  }
  switch (off) {
    case 0x00: actss_ = v & 0xFu; break;
    case 0x08: im_ = v & 0xFu; update_irqs(); break;
    case 0x0C: ris_ &= ~(v & 0xFu); update_irqs(); break;
    case 0x10: ostat_ &= ~(v & 0xFu); break;
    case 0x14:
      emux_ = v & 0xFFFFu;
      find_single();
      break;
    case 0x18: ustat_ &= ~(v & 0xFu); break;
    case 0x20: sspri_ = v & 0x3333u; break;
    case 0x28:
      for (std::uint32_t starts = v & actss_; starts != 0; starts &= starts - 1) {  // a disabled
        int n = __builtin_ctz(starts);                                             // sequencer ignores it
        if (((emux_ >> (4 * n)) & 0xFu) != 0) [[unlikely]] {
          report("sequencer %d started by the processor but its trigger (EMUX) is 0x%X", n, (emux_ >> (4 * n)) & 0xFu);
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
