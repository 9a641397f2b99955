#include "sim/periph/adc.h"

#include <cstdio>

#include "sim/periph/sysctl.h"

namespace sim {

namespace {
// Implemented bits of SSMUXn (a 2-bit input per step) and SSCTLn (a nibble per step).
constexpr std::array<std::uint32_t, 4> kMuxMask = {0x33333333u, 0x3333u, 0x3333u, 0x3u};
constexpr std::array<std::uint32_t, 4> kCtlMask = {0xFFFFFFFFu, 0xFFFFu, 0xFFFFu, 0xFu};
constexpr std::uint32_t kCtlD = 0x1, kCtlEnd = 0x2, kCtlIe = 0x4, kCtlTs = 0x8;
}  // namespace

Adc::Adc(Scheduler &sched, Nvic &nvic, const SysCtl &sysctl, Violations &violations)
    : Device("ADC"), sched_(sched), nvic_(nvic), sysctl_(sysctl), violations_(violations),
      done_(sched, "ADC conversion", [this] { conversion_done(); }),
      end_(sched, *this, "ADC conversion's end", [](void *adc, Time /*at*/) { static_cast<Adc *>(adc)->lazy_end(); }, this) {
  Adc::reset();
}

void Adc::reset() {
  actss_ = ris_ = im_ = ostat_ = emux_ = ustat_ = sac_ = 0;
  sspri_ = 0x3210;
  ssmux_.fill(0);
  ssctl_.fill(0);
  for (int n = 0; n < 4; ++n) control_written(n);
  for (int n = 0; n < 4; ++n) {
    fifo_[n] = Fifo{};
    fifo_[n].depth = static_cast<std::uint8_t>(kSteps[n]);
    fifo_[n].mask = static_cast<std::uint32_t>(kSteps[n] - 1);
  }
  pending_ = 0;
  busy_seq_ = -1;
  conv_rcgc0_ = kNoRcgc0;
  end_.clear();
  done_.disarm();
  count_.fill(0);
  lines_ = 0;
  for (int n = 0; n < 4; ++n) nvic_.set_line(kFirstIrq + n, false);
  find_quick();
}

void Adc::drive_lines() {
  std::uint32_t mis = ris_ & im_;
  std::uint32_t changed = mis ^ lines_;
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
}

// A PSSI value may take start_quick when it starts exactly one enabled sequencer whose
// sequence is one plain step triggered by the processor, whose end raises no line, with the
// nobody listening to conversions. Kept whenever a register or a setting it
// depends on changes (every register write but RIS, the FIFOs, ISC and PSSI goes through
// write_general, which calls this).
void Adc::find_quick() {
  for (std::uint32_t v = 0; v < quick_.size(); ++v) {
    std::uint32_t starts = v & actss_;
    int n = starts != 0 ? __builtin_ctz(starts) : 0;
    bool plain = starts != 0 && (starts & (starts - 1)) == 0 && last_step_[n] == 0 && !unmodelled_[n] &&
                 ((emux_ >> (4 * n)) & 0xFu) == 0;
    bool raises = (ssctl_[n] & kCtlIe) != 0 && ((im_ >> n) & 1u) != 0;
    quick_[v] = listeners_.empty() && plain && !raises ? static_cast<std::uint8_t>(n) : kNoQuick;
  }
  for (int n = 0; n < 4; ++n) quick_ris_[n] = (ssctl_[n] & kCtlIe) != 0 ? 1u << n : 0u;
}

// Kept for the RCGC0 value it was worked out for (SAC writes and resets forget it): a start
// compares one word instead of decoding the sample-rate field.
inline Time Adc::conversion_time() {
  std::uint32_t rcgc0 = sysctl_.rcgc(0);
  if (rcgc0 != conv_rcgc0_) [[unlikely]] time_conversions(rcgc0);
  return conv_time_;
}

void Adc::time_conversions(std::uint64_t rcgc0) {
  conv_rcgc0_ = rcgc0;
  conv_time_ = sysctl_.adc_sample_time() << sac_;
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

std::uint16_t Adc::sample(int n, int step) {
  int channel = static_cast<int>((ssmux_[n] >> (4 * step)) & 3u);
  auto value = static_cast<std::uint16_t>(input_(input_context_, channel) & 0x3FFu);
  ++count_[n];
  if (!listeners_.empty()) [[unlikely]] tell_listeners(n, channel);
  return value;
}

void Adc::tell_listeners(int n, int channel) {
  for (auto &l : listeners_) l(n, channel);
}

void Adc::begin_step() {
  int n = busy_seq_;
  std::uint32_t ctl = (ssctl_[n] >> (4 * busy_step_)) & 0xFu;
  if (unmodelled_[n] && (ctl & (kCtlD | kCtlTs)) != 0) [[unlikely]] {
    report((ctl & kCtlTs) != 0 ? "sequencer %d step %u asks for a temperature-sensor sample (not modelled)"
                               : "sequencer %d step %u asks for a differential sample (not modelled)",
           n, static_cast<unsigned>(busy_step_));
  }
  sample_ = sample(n, busy_step_);
  Time end = sched_.now() + conversion_time() + (busy_step_ == 0 ? sched_.cycles(trigger_cycles_) : 0);
  if (busy_step_ == end_step_ && pending_ == 0 && !observable() && fifo_[n].level() < fifo_[n].depth) {
    go_lazy(n, (ctl & kCtlIe) != 0 ? 1u << n : 0u, end) = sample_;
  } else {
    done_.arm(end);
  }
}

// The running step of sequencer n ends at `end` without an event, its result goes into the
// FIFO's next free entry (the caller's part), unseen until the end counts it: a pop does not
// move that entry, and nothing else pushes while the converter is busy. `flag` is the raw
// flag it sets then (a later SSCTL write promotes the conversion). A wait loop polling RIS
// still stops at `end`. Returns the entry.
inline std::uint16_t &Adc::go_lazy(int n, std::uint32_t flag, Time end) {
  lazy_ris_ = flag;
  end_.set(end, false);
  Fifo &f = fifo_[n];
  return f.data[f.wr & f.mask];
}

// A processor start of a sequencer that quick_ allows, on an idle converter, its FIFO not
// full: begin_step and go_lazy for a one-step sequence, without the arbitration and with
// nobody listening. The sample goes straight into the FIFO entry (promote takes it from
// there if the conversion gets its event after all).
void Adc::start_quick(int n, Time now) {
  busy_seq_ = n;
  busy_step_ = 0;
  end_step_ = 0;
  ++count_[n];
  Time end = now + conversion_time() + sched_.cycles(trigger_cycles_);
  std::uint16_t &entry = go_lazy(n, quick_ris_[n], end);
  entry = static_cast<std::uint16_t>(input_(input_context_, static_cast<int>(ssmux_[n] & 3u)) & 0x3FFu);
}

// Whether the end of the running conversion could be seen other than by reading the ADC:
// an interrupt line that would rise with it.
bool Adc::observable() const {
  std::uint32_t ctl = (ssctl_[busy_seq_] >> (4 * busy_step_)) & 0xFu;
  return (ctl & kCtlIe) != 0 && ((im_ >> busy_seq_) & 1u) != 0;
}

// The running step's result into its FIFO (or lost: overflow), and its raw flag if IE is set.
void Adc::push_result() {
  int n = busy_seq_;
  Fifo &f = fifo_[n];
  if (f.level() < f.depth) {
    f.data[f.wr & f.mask] = sample_;
    ++f.wr;
  } else {
    ostat_ |= 1u << n;
  }
  if (((ssctl_[n] >> (4 * busy_step_)) & kCtlIe) != 0) ris_ |= 1u << n;
}

// The lazy conversion ends with its event after all, at the same time, and its end is then
// worked out as for any step (push_result writes the same entry again).
void Adc::promote() {
  if (!end_.pending()) return;
  const Fifo &f = fifo_[busy_seq_];
  sample_ = f.data[f.wr & f.mask];
  Time end = end_.when();
  end_.clear();
  done_.arm(end);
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

// A read that is not RIS nor a pop of a FIFO with entries.
std::uint32_t Adc::read_other(std::uint32_t off) {
  settle();
  if (is_fifo(off)) {
    std::size_t n = fifo_index(off);
    Fifo &f = fifo_[n];
    if (f.rd != f.wr) return pop(f);  // the lazy conversion's entry
    ustat_ |= 1u << n;                // empty: the last value again, and an underflow
    return f.last | reserved_bits_;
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
        std::uint32_t s = (static_cast<std::uint32_t>(f.rd & f.mask) << 4) | (f.wr & f.mask);
        if (f.level() == 0) s |= 0x100u;
        if (f.level() == f.depth) s |= 0x1000u;
        return s;
      }
      default: return 0;
    }
  }
  switch (off) {
    case 0x00: return actss_;
    case kRis: return ris_;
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

// A write that write() leaves: a flag clear or a start while converting, or any other.
void Adc::write_other(std::uint32_t off, std::uint32_t v) {
  settle();
  if (off == kIsc) return clear_flags(v);  // the end of a lazy conversion stays unobservable
  write_general(off, v);
}

// Every write but a flag clear and a start that start_quick takes. A lazy conversion gets its
// event: the write may make its end observable (a new trigger, an unmasked flag) or change
// it (its step's IE).
void Adc::write_general(std::uint32_t off, std::uint32_t v) {
  write_register(off, v);
  promote();
  find_quick();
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
    case kIsc: ris_ &= ~(v & 0xFu); update_irqs(); break;
    case 0x10: ostat_ &= ~(v & 0xFu); break;
    case 0x14: emux_ = v & 0xFFFFu; break;
    case 0x18: ustat_ &= ~(v & 0xFu); break;
    case 0x20: sspri_ = v & 0x3333u; break;
    case kPssi:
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
    case 0x30:
      sac_ = v & 7u;
      conv_rcgc0_ = kNoRcgc0;
      break;
    default: break;
  }
}

}  // namespace sim
