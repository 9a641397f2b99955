// The Cortex-M3 core's exception model and system state: the special registers (the two
// stack pointers, CONTROL, the masks), exception entry and return with all three EXC_RETURN
// values, late arrival and tail-chaining, SVCall, faults with their status bits and their
// escalation, the vector table through VTOR. The exception state itself (pending, active,
// priorities, the system control block) is the NVIC's (sim/intc/nvic.h), shared with the host
// core; the entry points the executor calls are listed in sim/cpu/armv7m/system.h.
#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/arm_op.h"

namespace sim {

namespace {

std::string hex(std::uint32_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

// Each fault kind: the exception it is, and its status bit.
struct FaultInfo {
  int exception;
  std::uint32_t cfsr;
};

FaultInfo fault_info(Fault kind) {
  switch (kind) {
    case Fault::kUndefinedInstruction: return {exc::kUsageFault, fsr::kUndefinstr};
    case Fault::kInvalidState: return {exc::kUsageFault, fsr::kInvstate};
    case Fault::kInvalidPc: return {exc::kUsageFault, fsr::kInvpc};
    case Fault::kNoCoprocessor: return {exc::kUsageFault, fsr::kNocp};
    case Fault::kUnaligned: return {exc::kUsageFault, fsr::kUnaligned};
    case Fault::kDivideByZero: return {exc::kUsageFault, fsr::kDivbyzero};
    case Fault::kExecuteNever: return {exc::kMemManage, fsr::kIaccviol};
    case Fault::kDataAccess: return {exc::kMemManage, fsr::kDaccviol};
    case Fault::kInstructionBus: return {exc::kBusFault, fsr::kIbuserr};
    case Fault::kPreciseData: return {exc::kBusFault, fsr::kPreciserr};
    case Fault::kImpreciseData: return {exc::kBusFault, fsr::kImpreciserr};
  }
  return {exc::kHardFault, 0};
}

constexpr std::uint32_t kReturnHandler = 0xFFFFFFF1u, kReturnThreadMsp = 0xFFFFFFF9u, kReturnThreadPsp = 0xFFFFFFFDu;

}  // namespace

int ArmCore::execution_priority() const {
  int p = nvic_.active_priority();
  // BASEPRI raises it to its group level (0: no effect); PRIMASK and FAULTMASK are counted in
  // masked_priority().
  if (basepri_ != 0) p = std::min(p, nvic_.group_level(basepri_));
  return p;
}

int ArmCore::masked_priority() const {
  int p = execution_priority();
  if (primask_ != 0) p = std::min(p, 0);
  if (faultmask_ != 0) p = std::min(p, -1);
  return p;
}

// ---- status and special registers ----

std::uint32_t ArmCore::xpsr() const {
  auto ipsr = static_cast<std::uint32_t>(nvic_.active_exception());
  return (flag_n() << 31) | (flag_z() << 30) | (c_ << 29) | (v_ << 28) | (q_ << 27) | ((itstate_ & 3u) << 25) | (1u << 24) |
         ((itstate_ >> 2) << 10) | ipsr;
}

void ArmCore::set_apsr(std::uint32_t v) {
  nres_ = v & 0x80000000u;
  zres_ = ((v >> 30) & 1u) ^ 1u;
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

void ArmCore::set_faultmask(std::uint32_t v) {
  v &= 1u;
  if (v == faultmask_) return;
  faultmask_ = v;
  irq_dirty_ = true;
}

// The stack pointer in use: the process stack in thread mode with CONTROL.SPSEL, else the main
// stack. r_[13] is the one in use; the other waits in sp_other_.
void ArmCore::select_stack(bool process) {
  if (process == on_process_stack_) return;
  std::swap(r_[13], sp_other_);
  on_process_stack_ = process;
}

void ArmCore::set_control_value(std::uint32_t v) {
  control_ = (control_ & ~1u) | (v & 1u);
  if (nvic_.depth() == 0) {
    control_ = (control_ & ~2u) | (v & 2u);
    select_stack((control_ & 2u) != 0);
  }
}

std::uint32_t ArmCore::msp() const { return on_process_stack_ ? sp_other_ : r_[13]; }
std::uint32_t ArmCore::psp() const { return on_process_stack_ ? r_[13] : sp_other_; }

std::uint32_t ArmCore::read_special(unsigned sysm) {
  const bool priv = privileged();
  switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: {
      std::uint32_t mask = 0;
      if ((sysm & 4u) == 0) mask |= 0xF8000000u;  // APSR
      if (sysm & 1u) mask |= 0x1FFu;              // IPSR
      return xpsr() & mask;  // the execution state bits read as zero
    }
    // Unprivileged reads of the stack pointers and masks read as zero.
    case 8: return priv ? msp() : 0;
    case 9: return priv ? psp() : 0;
    case 16: return priv ? primask_ : 0;
    case 17: case 18: return priv ? basepri_ : 0;
    case 19: return priv ? faultmask_ : 0;
    case 20: return control_;
    default: raise_fault(Fault::kUndefinedInstruction, "MRS of special register " + std::to_string(sysm));
  }
}

void ArmCore::write_special(unsigned sysm, std::uint32_t v, unsigned mask) {
  if (sysm <= 3) {  // APSR (with IPSR, EPSR: their bits are not written)
    if (mask & 2u) set_apsr(v);
    return;
  }
  if (sysm == 5 || sysm == 6 || sysm == 7) return;
  if (!privileged()) return;  // unprivileged writes to the others are ignored
  switch (sysm) {
    case 8:
      if (on_process_stack_) {
        sp_other_ = v & ~3u;
      } else {
        r_[13] = v & ~3u;
        sp_written();
      }
      break;
    case 9:
      if (on_process_stack_) {
        r_[13] = v & ~3u;
      } else {
        sp_other_ = v & ~3u;
      }
      break;
    case 16: set_primask(v); break;
    case 17: set_basepri(v & 0xE0u); break;  // the chip keeps the top three priority bits
    case 18:                                  // BASEPRI_MAX: only ever raises the level
      v &= 0xE0u;
      if (v != 0 && (basepri_ == 0 || v < basepri_)) set_basepri(v);
      break;
    case 19:  // FAULTMASK: not settable at priority -1 or above (NMI, HardFault)
      if ((v & 1u) == 0 || execution_priority() > -1) set_faultmask(v);
      break;
    case 20:
      control_ = (control_ & ~1u) | (v & 1u);
      if (nvic_.depth() == 0) {  // SPSEL is written in thread mode only
        control_ = (control_ & ~2u) | (v & 2u);
        select_stack((control_ & 2u) != 0);
      }
      break;
    default: raise_fault(Fault::kUndefinedInstruction, "MSR to special register " + std::to_string(sysm));
  }
}

void ArmCore::change_processor_state(bool disable, bool primask, bool faultmask) {
  if (!privileged()) return;  // CPS has no effect unprivileged
  if (primask) set_primask(disable ? 1u : 0u);
  if (faultmask && (!disable || execution_priority() > -1)) set_faultmask(disable ? 1u : 0u);
}

void ArmCore::supervisor_call(unsigned imm) {
  (void)imm;  // the handler reads it from the instruction before the stacked PC
  // Synchronous: taken at once when SVCall's priority is above the current one, else a hard
  // fault (r_[15] is already the instruction after the SVC: the return address).
  ActiveException target = nvic_.fault_target(exc::kSvcall, masked_priority());
  if (target.exception == exc::kHardFault && masked_priority() < 0) {
    fault_reason_ = "SVC at " + hex(cur_pc_) + " at priority " + std::to_string(masked_priority()) + ", " + context();
    halt("lockup: " + fault_reason_);
    throw Abandon{};
  }
  exception_entry(target.exception, target.priority, false);
}

void ArmCore::interrupt_multiple(const Op &op, std::uint32_t pc, std::uint32_t rest, bool base_in_list,
                                 bool write_back_first, std::uint32_t lowest) {
  r_[15] = pc;
  irq_dirty_ = true;
  if (in_it_ || base_in_list || rest == op.multi.registers) {
    itstate_ = it_entry_;  // restarted: in the state it started in (inside an IT block, its IT state)
    return;
  }
  itstate_ = static_cast<std::uint32_t>(__builtin_ctz(rest)) << 4;  // ICI: EPSR[15:12], EPSR[11:10,26:25] zero
  if (write_back_first) {
    r_[op.multi.n] = lowest;
    if (op.multi.n == 13) sp_written();
  }
}

void ArmCore::wait_for_interrupt() {
  set_sleeping(true);
  irq_dirty_ = true;
}

// ---- exceptions ----

void ArmCore::take_interrupt_if_any() {
  int e = nvic_.takeable(masked_priority());
  if (e != 0) exception_entry(e, nvic_.exception_priority(e), false);
}

std::uint32_t ArmCore::vector(int exception) {
  std::uint32_t addr = nvic_.vtor() + 4u * static_cast<std::uint32_t>(exception);
  std::uint32_t v = 0;
  if (addr < kFlashSize - 3) {
    std::memcpy(&v, &flash_[addr], 4);
  } else if (std::uint32_t *w = sram_word(addr)) {
    v = *w;
  } else {
    nvic_.record_hard_fault(fsr::kVecttbl);
    fault_reason_ = "vector table read at " + hex(addr) + " (VTOR " + hex(nvic_.vtor()) + "), where nothing is mapped, " +
                    context();
    violations_.report(sched_.now(), "CPU", "fault: " + fault_reason_);
    halt("lockup: " + fault_reason_);
    throw Abandon{};
  }
  return v;
}

// False when a word of the frame fell outside SRAM (a stacking error): the others are written
// and the stack pointer moves all the same, as on the chip.
bool ArmCore::push_frame(std::uint32_t return_address) {
  std::uint32_t sp = r_[13];
  // The frame is aligned to 8 bytes only with CCR.STKALIGN; xPSR bit 9 says it was padded.
  std::uint32_t frame = sp - 32;
  if (nvic_.stack_align()) frame &= ~7u;
  bool padded = frame != sp - 32;
  std::array<std::uint32_t, 8> words = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_address,
                                        xpsr() | (padded ? 1u << 9 : 0u)};
  // The frame is pushed from the top down.
  bool stacked = true;
  for (int i = 7; i >= 0; --i) {
    std::uint32_t *w = sram_word(frame + 4u * static_cast<std::uint32_t>(i));
    if (w == nullptr) {
      stacked = false;
      continue;
    }
    *w = words[static_cast<std::size_t>(i)];
  }
  accesses_ += 8;
  r_[13] = frame;
  sp_written();
  return stacked;
}

void ArmCore::exception_entry(int exception, int priority, bool tail_chained) {
  if (nvic_.depth() == Nvic::kMaxNesting) throw std::logic_error("exception nesting beyond the model's depth");
  if (sleeping_) {  // woken by it: awake for the entry itself (its cycles count on the DWT's counter)
    set_sleeping(false);
    charge(timing_.wake_up());
  }
  wl_pc_ = 0xFFFFFFFFu;  // a pass with a handler in it is not a wait loop's
  if (!tail_chained) {
    const int before = masked_priority();
    const bool from_thread = nvic_.depth() == 0;
    const bool process = on_process_stack_;
    const std::uint32_t frame_top = r_[13];
    const bool stacked = push_frame(r_[15]);
    r_[14] = !from_thread ? kReturnHandler : process ? kReturnThreadPsp : kReturnThreadMsp;
    select_stack(false);  // handlers run on the main stack
    const bool asynchronous = exception >= exc::kPendSv || exception == exc::kNmi;
    if (stacked && asynchronous && sched_.now() + cycles::Model::kEntry * sched_.cycle() >= horizon_) {
      // Late arrival: an exception of a higher priority that becomes pending while the frame is
      // pushed takes the vector fetch instead (the first stays pending, to be tail-chained after
      // it); its handler starts when both the stacking and its own vector fetch are done.
      // Synchronous ones are not overtaken.
      for (std::uint32_t k = 1, total = cycles::Model::kEntry; k <= total; ++k) {
        charge(1);
        const int late = nvic_.takeable(before);
        if (late != 0 && late != exception && nvic_.exception_priority(late) < priority) {
          exception = late;
          priority = nvic_.exception_priority(late);
          total = cycles::Model::late_arrival(k);
        }
      }
    } else {
      charge(cycles::Model::kEntry);  // nothing can arrive while the frame is pushed
    }
    if (!stacked) {
      // A stacking error (BFSR.STKERR): a derived exception, the BusFault, or the hard fault it
      // escalates to (disabled, or not above the exception being entered), taken instead of
      // that exception, which stays pending (an interrupt, PendSV, SysTick, SVCall). Deriving
      // one while entering the hard fault or NMI is a lockup.
      nvic_.record_fault(fsr::kStkerr);
      fault_reason_ = "stacking error entering " + exception_name(exception) + ": the exception frame below " +
                      hex(frame_top) + " is outside SRAM, " + context();
      violations_.report(sched_.now(), "CPU", "fault: " + fault_reason_);
      if (priority < 0) {
        fault_reason_ = "lockup: " + fault_reason_;
        halt(fault_reason_);
        throw Abandon{};
      }
      if (exception == exc::kSvcall) nvic_.pend(exc::kSvcall);
      const ActiveException derived = nvic_.fault_target(exc::kBusFault, priority);
      exception = derived.exception;
      priority = derived.priority;
    }
  } else {
    charge(cycles::Model::kTailChain);
  }
  nvic_.activate(exception, priority);
  forget_neighbours();
  in_it_ = false;
  it_entry_ = 0;  // a fault at the handler's first instruction: the handler's state
  std::uint32_t vec = vector(exception);
  itstate_ = 0;
  clear_exclusive_monitor();
  wl_pc_ = 0xFFFFFFFFu;
  irq_dirty_ = true;
  if ((vec & 1u) == 0) {
    // The handler's first instruction faults with INVSTATE (EPSR.T is clear).
    r_[15] = vec & ~1u;
    cur_pc_ = r_[15];
    raise_fault(Fault::kInvalidState,
                "vector word " + std::to_string(exception) + " (" + hex(vec) + ") without the Thumb bit");
  }
  r_[15] = vec & ~1u;
}

void ArmCore::exception_return(std::uint32_t exc_return) {
  const int depth = nvic_.depth();
  bool valid = exc_return == kReturnHandler || exc_return == kReturnThreadMsp || exc_return == kReturnThreadPsp;
  bool to_thread = exc_return != kReturnHandler;
  if (!valid || to_thread != (depth == 1)) {
    raise_fault(Fault::kInvalidPc, "exception return " + hex(exc_return) + " does not match the active exceptions");
  }
  ActiveException left = nvic_.deactivate();
  forget_neighbours();
  if (left.exception != exc::kNmi) set_faultmask(0);
  clear_exclusive_monitor();
  event_ = true;  // an exception return is an event (WFE)
  irq_dirty_ = true;
  wl_pc_ = 0xFFFFFFFFu;
  {
    int e = nvic_.takeable(masked_priority());
    if (e != 0) {  // tail-chaining: the frame stays, the new handler returns with this EXC_RETURN
      r_[14] = exc_return;
      exception_entry(e, nvic_.exception_priority(e), true);
      return;
    }
  }
  // Pop pre-emption: an exception that becomes takeable while the frame is popped abandons the
  // pop (the frame stays) and is tail-chained from there.
  const bool pop_charged = sched_.now() + cycles::Model::kPop * sched_.cycle() >= horizon_;
  if (pop_charged) {
    for (std::uint32_t k = 1; k <= cycles::Model::kPop; ++k) {
      charge(1);
      const int e = nvic_.takeable(masked_priority());
      if (e != 0) {
        r_[14] = exc_return;
        exception_entry(e, nvic_.exception_priority(e), true);
        return;
      }
    }
  }
  if (to_thread) {
    bool process = exc_return == kReturnThreadPsp;
    control_ = (control_ & ~2u) | (process ? 2u : 0u);
    select_stack(process);
  }
  std::uint32_t frame = r_[13];
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t *w = sram_word(frame + 4u * static_cast<std::uint32_t>(i));
    if (w == nullptr) {
      nvic_.record_fault(fsr::kUnstkerr);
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
  if (left.exception >= exc::kHardFault && left.exception <= exc::kUsageFault && r_[15] == fault_pc_) {
    refault_pc_ = r_[15];
    refault_instructions_ = instructions_;
  }
  std::uint32_t psr = words[7];
  set_apsr(psr);
  itstate_ = ((psr >> 25) & 3u) | (((psr >> 10) & 0x3Fu) << 2);
  bool realign = ((psr >> 9) & 1u) != 0 && nvic_.stack_align();
  r_[13] = (frame + 32) | (realign ? 4u : 0u);
  sp_written();
  if (pop_charged) {
    charge(timing_.refill(cycles::Target::kLoaded, r_[15], halfword_at(r_[15])));
  } else {
    charge(timing_.exception_return(r_[15], halfword_at(r_[15])));
  }
  // SLEEPONEXIT: back in thread mode, the processor sleeps until the next exception.
  if (to_thread && nvic_.sleep_on_exit()) set_sleeping(true);
}

void ArmCore::raise_fault(Fault kind, const std::string &what, std::uint32_t address) {
  FaultInfo info = fault_info(kind);
  bool address_valid = kind == Fault::kPreciseData || kind == Fault::kDataAccess;
  take_fault(info.exception, info.cfsr, address, address_valid, what);
}

void ArmCore::fault(const std::string &reason) {
  // A cause without a status bit of its own: a bus fault on an access.
  take_fault(exc::kBusFault, fsr::kPreciserr, 0, false, reason);
}

void ArmCore::take_fault(int exception, std::uint32_t cfsr, std::uint32_t address, bool address_valid,
                         const std::string &reason) {
  std::string full = reason + ", " + context();
  // (The count includes the instruction being executed: the faulting one.)
  if (cur_pc_ == refault_pc_ && instructions_ == refault_instructions_ + 1) {
    fault_reason_ = "the fault handler returned to the faulting instruction, which faults again: " + full;
    r_[15] = cur_pc_;
    halt(fault_reason_);
    throw Abandon{};
  }
  violations_.report(sched_.now(), "CPU", "fault: " + full);
  fault_reason_ = full;
  nvic_.record_fault(cfsr, address, address_valid);
  fault_pc_ = cur_pc_;
  if (masked_priority() < 0) {  // nothing can take it: the processor locks up
    fault_reason_ = "lockup: a fault at priority " + std::to_string(masked_priority()) + ": " + full;
    halt(fault_reason_);
    throw Abandon{};
  }
  // The configurable faults are taken as such only when enabled (SHCSR) and allowed by the
  // current priority; otherwise they escalate to a hard fault.
  ActiveException target = nvic_.fault_target(exception, masked_priority());
  r_[15] = cur_pc_;  // a precise fault: the frame returns to the faulting instruction,
  itstate_ = it_entry_;  // in the IT or continuation state it started in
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
    // EPSR.T clears: the fault comes at the target, whose first instruction cannot execute.
    r_[15] = value & ~1u;
    cur_pc_ = r_[15];
    raise_fault(Fault::kInvalidState, "branch to " + hex(value) + " without the Thumb bit (invalid state)");
  }
  r_[15] = value & ~1u;
}

}  // namespace sim
