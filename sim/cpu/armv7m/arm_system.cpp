// The Cortex-M3 core's exception model and system state: the special registers, exception
// entry and return, faults and their escalation. The exceptions being handled are the NVIC's
// (sim/intc/nvic.h), shared with the host core; the entry points the executor calls are
// listed in sim/cpu/armv7m/system.h.
#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sim/cpu/armv7m/arm_core.h"

namespace sim {

namespace {

std::string hex(std::uint32_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

}  // namespace

int ArmCore::execution_priority() const {
  int p = nvic_.active_priority();
  // BASEPRI raises it to its level (0: no effect); PRIMASK is checked on its own where it
  // matters (it masks everything but the hard fault).
  if (basepri_ != 0) p = std::min(p, static_cast<int>(basepri_ >> 5));
  return p;
}

// ---- status and special registers ----

std::uint32_t ArmCore::xpsr() const {
  auto ipsr = static_cast<std::uint32_t>(nvic_.active_exception());
  return (n_ << 31) | (z_ << 30) | (c_ << 29) | (v_ << 28) | (q_ << 27) | ((itstate_ & 3u) << 25) | (1u << 24) |
         ((itstate_ >> 2) << 10) | ipsr;
}

void ArmCore::set_apsr(std::uint32_t v) {
  n_ = v >> 31;
  z_ = (v >> 30) & 1u;
  c_ = (v >> 29) & 1u;
  v_ = (v >> 28) & 1u;
  q_ = (v >> 27) & 1u;
}

void ArmCore::set_primask(std::uint32_t v) {
  v &= 1u;
  if (v == primask_) return;
  if (v != 0) {
    masked_since_ = sched_.now();
  } else {
    max_masked_cycles_ = std::max<std::uint64_t>(max_masked_cycles_, (sched_.now() - masked_since_) / sched_.cycle());
    irq_dirty_ = true;
  }
  primask_ = v;
}

void ArmCore::set_basepri(std::uint32_t v) {
  if (v == basepri_) return;
  basepri_ = v;
  irq_dirty_ = true;  // a lower level may let a pending interrupt in
}

std::uint32_t ArmCore::read_special(unsigned sysm) {
  switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: {
      std::uint32_t mask = 0;
      if ((sysm & 4u) == 0) mask |= 0xF8000000u;  // APSR
      if (sysm & 1u) mask |= 0x1FFu;              // IPSR
      return xpsr() & mask;  // the execution state bits read as zero
    }
    case 8: return r_[13];
    case 16: return primask_;
    case 17: case 18: return basepri_;
    // PSP, FAULTMASK, CONTROL: the firmware runs privileged on the main stack and never
    // sets the others.
    case 9: case 19: case 20: return 0;
    default: fault("MRS of special register " + std::to_string(sysm));
  }
}

void ArmCore::write_special(unsigned sysm, std::uint32_t v, unsigned mask) {
  switch (sysm) {
    case 0: case 1: case 2: case 3:
      if (mask & 2u) set_apsr(v);
      break;
    case 5: case 6: case 7: break;  // IPSR, EPSR: writes ignored
    case 8:
      r_[13] = v & ~3u;
      sp_written();
      break;
    case 16: set_primask(v); break;
    case 17: set_basepri(v & 0xE0u); break;  // the chip keeps the top three priority bits
    case 18:                                  // BASEPRI_MAX: only ever raises the level
      v &= 0xE0u;
      if (v != 0 && (basepri_ == 0 || v < basepri_)) set_basepri(v);
      break;
    default: fault("MSR to special register " + std::to_string(sysm) + ", which nothing models");
  }
}

void ArmCore::change_processor_state(bool disable, bool primask, bool faultmask) {
  if (faultmask) fault("CPS on FAULTMASK, which nothing models");
  if (primask) set_primask(disable ? 1u : 0u);
}

void ArmCore::supervisor_call(unsigned imm) {
  (void)imm;
  fault("SVC (the firmware has no SVCall handler) at " + hex(cur_pc_));
}

void ArmCore::wait_for_interrupt() {
  sleeping_ = true;
  irq_dirty_ = true;
}

// ---- exceptions ----

void ArmCore::take_interrupt_if_any() {
  if (primask_ != 0) return;
  int irq = nvic_.takeable(execution_priority());
  if (irq >= 0) exception_entry(exc::kFirstIrq + irq, nvic_.priority(irq), false);
}

void ArmCore::exception_entry(int exception, int priority, bool tail_chained) {
  if (nvic_.depth() == Nvic::kMaxNesting) throw std::logic_error("exception nesting beyond the model's depth");
  if (!tail_chained) {
    std::uint32_t sp = r_[13];
    std::uint32_t frame = (sp - 32) & ~7u;  // 8-byte aligned frame (CCR.STKALIGN)
    bool padded = frame != sp - 32;
    std::array<std::uint32_t, 8> words = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], r_[15],
                                          xpsr() | (padded ? 1u << 9 : 0u)};
    // The frame is pushed from the top down.
    for (int i = 7; i >= 0; --i) {
      std::uint32_t a = frame + 4u * static_cast<std::uint32_t>(i);
      std::uint32_t *w = sram_word(a);
      if (w == nullptr) {
        halt("lockup: the exception frame at " + hex(a) + " is outside SRAM, " + context());
        throw Abandon{};
      }
      *w = words[static_cast<std::size_t>(i)];
    }
    accesses_ += 8;
    r_[13] = frame;
    sp_written();
    r_[14] = nvic_.depth() == 0 ? 0xFFFFFFF9u : 0xFFFFFFF1u;
    charge(costs_.exception_entry);
  } else {
    charge(costs_.tail_chain);
  }
  nvic_.activate(exception, priority);
  std::uint32_t vector = 0;
  std::memcpy(&vector, &flash_[static_cast<std::size_t>(exception) * 4], 4);
  itstate_ = 0;
  sleeping_ = false;
  clear_exclusive_monitor();
  wl_pc_ = 0xFFFFFFFFu;
  irq_dirty_ = true;
  if ((vector & 1u) == 0) {
    r_[15] = vector;
    fault("vector word " + std::to_string(exception) + " (" + hex(vector) + ") without the Thumb bit");
  }
  r_[15] = vector & ~1u;
}

void ArmCore::exception_return(std::uint32_t exc_return) {
  const int depth = nvic_.depth();
  if (depth == 0) fault("exception return " + hex(exc_return) + " at thread level");
  bool to_thread = (exc_return & 0xFu) == 0x9u;
  bool to_handler = (exc_return & 0xFu) == 0x1u;
  if ((!to_thread && !to_handler) || to_thread != (depth == 1)) {
    fault("exception return " + hex(exc_return) + " does not match the active exceptions");
  }
  nvic_.deactivate();
  clear_exclusive_monitor();
  event_ = true;  // an exception return is an event (WFE)
  irq_dirty_ = true;
  wl_pc_ = 0xFFFFFFFFu;
  if (primask_ == 0) {
    int irq = nvic_.takeable(execution_priority());
    if (irq >= 0) {  // tail-chaining: the frame stays, the new handler returns with this EXC_RETURN
      r_[14] = exc_return;
      exception_entry(exc::kFirstIrq + irq, nvic_.priority(irq), true);
      return;
    }
  }
  std::uint32_t frame = r_[13];
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t *w = sram_word(frame + 4u * static_cast<std::uint32_t>(i));
    if (w == nullptr) {
      halt("lockup: the exception frame at " + hex(frame) + " is outside SRAM");
      throw Abandon{};
    }
    words[i] = *w;
  }
  accesses_ += 8;
  r_[0] = words[0];
  r_[1] = words[1];
  r_[2] = words[2];
  r_[3] = words[3];
  r_[12] = words[4];
  r_[14] = words[5];
  r_[15] = words[6] & ~1u;
  std::uint32_t psr = words[7];
  set_apsr(psr);
  itstate_ = ((psr >> 25) & 3u) | (((psr >> 10) & 0x3Fu) << 2);
  r_[13] = frame + 32 + (((psr >> 9) & 1u) ? 4u : 0u);
  charge(costs_.exception_return);
}

void ArmCore::raise_fault(Fault kind, const std::string &what, std::uint32_t address) {
  (void)kind;
  (void)address;
  fault(what);
}

void ArmCore::fault(const std::string &reason) {
  std::string full = reason + ", " + context();
  violations_.report(sched_.now(), "CPU", "fault: " + full);
  fault_reason_ = full;
  if (execution_priority() < 0) {
    halt("lockup: a fault in the hard fault handler: " + full);
    throw Abandon{};
  }
  // A bus fault, or the hard fault it escalates to (sim/intc/nvic.h).
  ActiveException target = nvic_.fault_target(exc::kBusFault, execution_priority());
  r_[15] = cur_pc_;  // a precise fault: the frame returns to the faulting instruction
  exception_entry(target.exception, target.priority, false);
  throw Abandon{};
}

void ArmCore::halt(const std::string &reason) {
  halted_ = true;
  irq_dirty_ = true;
  stop_.stopped = true;
  stop_.at = sched_.now();
  stop_.handler = image_.function_at(r_[15]);
  if (!fault_reason_.empty()) {
    stop_.reason = fault_reason_;
  } else {
    stop_.reason = reason;
  }
}

void ArmCore::write_pc(std::uint32_t value) {
  if ((value >> 28) == 0xFu && nvic_.depth() > 0) {
    exception_return(value);
    return;
  }
  if ((value & 1u) == 0) {
    fault("branch to " + hex(value) + " without the Thumb bit (invalid state)");
  }
  r_[15] = value & ~1u;
}

}  // namespace sim
