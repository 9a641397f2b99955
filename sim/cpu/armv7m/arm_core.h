// The Cortex-M3 core: runs the ARM image (build/target/linecam.elf) instruction by
// instruction on the board's scheduler, bus and NVIC.
//
// Instructions are decoded once per flash halfword, from the architecture's encoding tables
// (thumb_decode.h), into an operation with its execute function (arm_execute.cpp); each costs
// approximate Cortex-M3 cycles (see docs/simulation.md), charged before its memory access so
// that a peripheral sees the access at its cycle. Straight-line code in the flash also runs as
// decoded blocks (arm_block.cpp): when nothing can fall due within a block, its instructions
// run back to back and its time is added once; a word access to a peripheral register runs in
// the block at its own cycle, and anything else that needs the exact cycle (a fault, a
// system register) leaves the block for the per-instruction path before it. The exception model
// is the ARMv7-M one as far as this firmware needs it: vector table in flash, 8-word frame on
// the main stack, EXC_RETURN, IPSR, tail-chaining, PRIMASK, HardFault on a bus fault or an
// undefined instruction; the NVIC's state is sim::Nvic's. A wait loop (the processor's whole
// state repeating around one load of an unchanged value) and a branch to itself skip their
// whole passes up to the last one before the next event (the clock stands where executing
// them would leave it), WFI sleeps to the next event, and a countdown loop (subs rN, #1 / bne to itself) is skipped in one step with its exact cost.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/bus.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/snapshot.h"
#include "sim/kernel/violations.h"
#include "sim/cpu/armv7m/cycle_model.h"
#include "sim/cpu/armv7m/elf_image.h"
#include "sim/cpu/armv7m/system.h"
#include "sim/intc/nvic.h"
#include "sim/cpu/processor.h"

namespace sim {

class ArmCore final : public Processor {
 public:
  static constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 64 * 1024;
  static constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 8 * 1024;

  // Throws std::runtime_error when the image cannot be loaded or does not fit the flash.
  ArmCore(Scheduler &sched, Bus &bus, Nvic &nvic, Violations &violations, ElfImage image);
  ~ArmCore() override;

  void reset(std::function<void()> entry = {}) override;
  void run_until(Time t) override;
  const Stop &stop() const override { return stop_; }
  std::uint32_t primask() const override { return primask_; }
  int execution_priority() const override;
  int nesting() const override { return nvic_.depth(); }
  std::uint64_t accesses() const override { return accesses_; }
  CoreStats stats() const override;
  CoreKind kind() const override { return CoreKind::kArm; }

  // ---- inspection, for tests and reports ----
  const ElfImage &image() const { return image_; }
  // Throws std::runtime_error naming the image when a segment does not fit the flash: what the
  // constructor checks, for a tool that checks its inputs before it builds a board.
  static void check_fits(const ElfImage &image);
  // The address of a firmware variable or function; throws std::out_of_range for an unknown name.
  std::uint32_t address_of(const std::string &symbol) const;
  // Memory as the processor sees it (flash or SRAM only; throws std::out_of_range elsewhere).
  std::uint32_t peek(std::uint32_t addr, unsigned size) const;
  void poke(std::uint32_t addr, std::uint32_t value, unsigned size);
  std::uint32_t reg(int n) const { return r_[static_cast<std::size_t>(n)]; }
  std::uint32_t pc() const { return r_[15]; }
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t cycles_executed() const { return busy_cycles_; }
  // The reading of the cycle rules the core charges (sim/cpu/armv7m/cycle_model.h; default
  // typical). Set before a run; it changes what every later instruction costs (the decoded
  // blocks, which hold the refills of their branches, are decoded again).
  void set_timing(cycles::Reading r) {
    timing_ = cycles::Model(r);
    drop_blocks();
  }
  const cycles::Model &timing() const { return timing_; }
  // The instructions that ran in decoded blocks (the rest ran one by one), of instructions().
  std::uint64_t block_instructions() const { return block_instructions_; }
  // Idle-loop shortcuts (the passes of wait loops, branches to themselves and countdown loops
  // skipped): on by default; off executes every pass, for the test that proves both ways equal
  // and for a debugger that steps or seeks an instruction by its number (the counts are the
  // same both ways). WFI sleeps to the next event either way.
  void set_shortcuts(bool on) {
    shortcuts_ = on;
    wl_pc_ = 0xFFFFFFFFu;  // a wait loop is seen afresh
  }
  // Decoded blocks (on by default); off runs every instruction through the per-instruction
  // path, for the tests that prove both ways equal. Blocks are not used while an instruction
  // hook or a debugger is attached either.
  void set_block_cache(bool on) {
    block_cache_ = on;
    update_blocks_allowed();
  }
  // Drops every decoded instruction and block (a pure cache: they are decoded again at their
  // next execution), for whoever replaces the memory or the state under the core.
  void drop_decoded();
  std::uint32_t basepri() const { return basepri_; }
  std::uint32_t faultmask() const { return faultmask_; }
  std::uint32_t control() const { return control_; }
  std::uint32_t msp() const;
  std::uint32_t psp() const;
  // The exception being handled (16 + IRQ), 0 at thread level.
  int active_exception() const { return nvic_.active_exception(); }

  // ---- per-instruction observation (timing and stack measurements) ----
  // Called before each instruction executes, after any exception entry, with its address: the
  // scheduler's now() is the cycle it starts at, cycles_executed() what ran before it, and
  // primask(), execution_priority(), active_exception() and reg(13) are as it sees them. The
  // passes of a loop that a shortcut skips are not called (a countdown loop skipped in one step
  // is one call); with set_shortcuts(false) every instruction is called. Empty (the default): nothing is called.
  using InstructionHook = std::function<void(const ArmCore &, std::uint32_t pc)>;
  void set_instruction_hook(InstructionHook hook) {
    hook_ = std::move(hook);
    update_blocks_allowed();
  }

  // ---- a debugger ----
  // While one is attached, it is asked before each instruction (after any exception entry,
  // before the instruction hook) whether the processor stops there, the instruction not
  // executed; and it is shown each load and store that instructions make (not the exception
  // frames), as it happens. Either may ask for a stop (request_stop, also from outside a run):
  // the run then ends at the next instruction boundary, the instruction in flight completed
  // and no wait-loop jump made after the request. A run that ends at a stop leaves the clock
  // where the processor stopped (debug_stopped(), until the next run). Detached (the default)
  // it costs a test of one pointer per instruction and per access.
  class Debugger {
   public:
    virtual ~Debugger() = default;
    virtual bool stop_before(std::uint32_t pc) = 0;
    virtual void accessed(std::uint32_t addr, unsigned size, bool write) = 0;
  };
  void set_debugger(Debugger *d) {
    debugger_ = d;
    update_blocks_allowed();
  }
  void request_stop() {
    stop_requested_ = true;
    irq_dirty_ = true;
  }
  bool debug_stopped() const { return debug_stopped_; }
  // The registers as a debugger sees and sets them. set_reg(15) is a jump (the Thumb bit
  // ignored); set_xpsr takes the flags and the IT state (the exception number is the core's
  // own). After any write (memory included) the core looks at its interrupts and wait loops
  // afresh.
  std::uint32_t xpsr_value() const { return xpsr(); }
  void set_reg(int n, std::uint32_t v);
  void set_xpsr(std::uint32_t v);
  void set_primask_value(std::uint32_t v) { set_primask(v); }
  void set_basepri_value(std::uint32_t v) { set_basepri(v & 0xE0u); }
  // The special registers as MSR writes them, privilege aside: the stack pointers word-aligned,
  // CONTROL's stack select in thread mode only.
  void set_faultmask_value(std::uint32_t v) { set_faultmask(v); }
  void set_control_value(std::uint32_t v);
  void set_msp(std::uint32_t v) { (on_process_stack_ ? sp_other_ : r_[13]) = v & ~3u; }
  void set_psp(std::uint32_t v) { (on_process_stack_ ? r_[13] : sp_other_) = v & ~3u; }
  void debugger_wrote() {
    irq_dirty_ = true;
    wl_pc_ = 0xFFFFFFFFu;
  }

  // The state a board snapshot keeps (sim/kernel/snapshot.h): the registers and special
  // registers, SRAM, the sleep, stop and fault state, the exclusive monitor, the wait-loop
  // record, the neighbour state of the cycle rules, the stack watch and the figures. The flash
  // is the image's, and its decoded instructions and blocks are a cache of it; the hooks, the debugger and the shortcut settings are the
  // tool's, not the processor's.
  Saved save_state();

  struct Op;  // a decoded instruction (arm_op.h)
  struct BlockOp;  // an instruction of a decoded block (arm_op.h)
  // An instruction of a block in its threaded form (arm_execute.cpp): it runs, then jumps to
  // the next one's; the block's last entry returns the cycles they took (`took` so far), with
  // kStopped when an instruction stopped the block before it (at stop_at_).
  using FastExec = std::uint32_t (*)(ArmCore &, const BlockOp *, std::uint32_t took);
  static constexpr std::uint32_t kStopped = 0x80000000u;

 private:
  // A fault in the middle of an instruction: the instruction is abandoned (its registers are
  // not written) and the processor continues in the fault handler.
  struct Abandon {};

  struct Executor;  // the execute functions (arm_execute.cpp)
  friend struct Executor;

  [[gnu::always_inline]] inline void step();
  // ---- decoded blocks (arm_block.cpp) ----
  // A block in block_ops_: its head (pc: the address after its last instruction, known: its
  // bound, the most cycles its instructions can take, refill: their number), the
  // instructions, and the entry after them (block_end). block_of_ holds the head's index.
  static constexpr std::int32_t kNotBuilt = -1, kNoBlock = -2;
  void update_blocks_allowed() { blocks_allowed_ = block_cache_ && !hook_ && debugger_ == nullptr; }
  // The block that starts at pc (flash), decoded on first use; kNoBlock when its first
  // instruction cannot run in a block.
  [[gnu::noinline]] std::int32_t build_block(std::uint32_t pc);
  // Runs decoded blocks back to back from r_[15], while the next one starts in the flash and
  // ends short of the horizon; then r_[15] is the instruction for the per-instruction path.
  void run_chain();
  // Chains of blocks, each with the instruction it stopped at stepped, until the run loop needs
  // a look (irq_dirty_), an IT block begins, or blocks are off.
  void run_blocks();
  // A block instruction's word access to a peripheral register (arm_execute.cpp decides it
  // may run in the block): its block version returns its cycles with kDeviceAccess set (its
  // own return, not the threaded form's, whose kStopped is the same bit) and leaves the access
  // in pending_; its threaded form (threaded_access) has chain_device_access bring the clock up
  // to the access's cycle and make it (block_device_access), then goes on while nothing needs a
  // look. The chain's start, its cycles before the running block, that block's bound and the
  // horizon as a cycle budget are kept for it.
  static constexpr std::uint32_t kDeviceAccess = 1u << 31;
  bool chain_device_access(const BlockOp &op, std::uint32_t took);
  Time chain_start_ = 0;
  std::uint64_t chain_cycles_ = 0, chain_budget_ = 0;
  std::uint32_t chain_bound_ = 0;
  struct PendingAccess {
    const Bus::Mapping *map = nullptr;
    std::uint32_t addr = 0;
    bool load = false;
  };
  PendingAccess pending_;
  bool block_device_access(const BlockOp &op);
  [[gnu::noinline]] std::uint32_t block_repeated_load(const BlockOp &op, std::uint32_t addr, std::uint32_t v);
  // Decodes the flash instruction at pc into ops_ (no fault: false for a 32-bit instruction
  // cut off by the flash's end).
  bool decode_flash(std::uint32_t pc);
  static FastExec fast_for(const BlockOp &op);  // arm_execute.cpp
  static FastExec block_end();                  // the entry after a block's last instruction
  static std::uint32_t extract_shifts(const thumb::Bitfield &f);  // UBFX/SBFX's in a block
  // The most cycles a block's instruction can take: its cost under the worst reading of the
  // cycle rules (every range at its high end), which bounds the other readings.
  static std::uint32_t worst_cycles(const Op &op);
  void drop_blocks();
  // A register as an operand: the PC reads as the instruction's address + 4.
  std::uint32_t read_reg(unsigned n, std::uint32_t pc) const { return n == 15 ? pc + 4 : r_[n]; }
  [[gnu::always_inline]] inline const Op &fetch(std::uint32_t pc);
  [[gnu::noinline]] const Op &fetch_other(std::uint32_t pc);
  // Decodes the instruction at pc into its Op (arm_execute.cpp).
  [[gnu::noinline]] void decode_at(std::uint32_t pc);
  void decode_into(Op &op, std::uint32_t pc);  // an instruction in SRAM (arm_execute.cpp)
  // Time passes by `cycles`. Short of the horizon (the next event or the run's limit) that is
  // a store; at it, events fire and the run loop takes a look (irq_dirty_).
  [[gnu::always_inline]] void charge(std::uint32_t cycles) {
    busy_cycles_ += cycles;
    Time d = static_cast<Time>(cycles) * sched_.cycle();
    busy_time_ += d;
    Time t = sched_.now() + d;
    if (t < horizon_) {
      sched_.clock().now = t;
    } else {
      sched_.advance_to(t);
      irq_dirty_ = true;
      refresh_horizon();
    }
  }
  // Whatever may arm an earlier event (a device access, events firing) refreshes it.
  void refresh_horizon() { horizon_ = std::min(sched_.next(), limit_); }
  // A device access may have armed an event or raised an interrupt line.
  void after_device_access() {
    refresh_horizon();
    if (nvic_.any_pending_enabled() && (primask_ == 0 || nvic_.nmi_pending())) irq_dirty_ = true;
  }
  void idle_until_event();  // time jumps to the next event or the run's limit
  // A loop whose passes repeat exactly (`instructions`, `cycles` and `accesses` each, the last
  // pass's first instruction numbered `first`): the whole passes that end before anything can
  // change what the loop sees (an event, a deadline, the run's limit; none while an interrupt
  // is takeable) are skipped, the clock, the instruction and access counts and the cycle
  // rules' neighbour state moved where executing them would leave them (the busy cycles leave
  // a recognised wait out); the pass in which something can change runs instruction by
  // instruction.
  void skip_passes(std::uint64_t instructions, std::uint64_t cycles, std::uint64_t accesses, std::uint64_t first);
  // The processor goes to sleep or wakes up (the DWT's cycle counter stops while it sleeps).
  void set_sleeping(bool s) {
    if (s == sleeping_) return;
    sleeping_ = s;
    nvic_.set_core_asleep(s);
  }
  std::uint32_t halfword_at(std::uint32_t addr) const;  // an instruction halfword of the flash or SRAM

  // The local exclusive monitor (LDREX/STREX), cleared by CLREX, a STREX and an exception
  // entry or return.
  void clear_exclusive_monitor() { exclusive_ = false; }

  // memory
  // `pc` names the load for the wait-loop recognition; `dest`, the register it overwrites.
  std::uint32_t load(std::uint32_t addr, unsigned size, std::uint32_t pc, int dest = -1);
  std::uint32_t read_memory(std::uint32_t addr, unsigned size, bool *device);
  // The wait-loop shortcut at a load that repeats the last one (site, address and value): its
  // passes skipped when the state and the pass's time repeat too, and the state recorded.
  void repeated_load(std::uint32_t addr, int dest, bool device);
  bool state_repeats(int dest) const;
  void record_state();
  bool device_stable(std::uint32_t addr) const;
  void store(std::uint32_t addr, std::uint32_t value, unsigned size);
  const Bus::Mapping &device_at(std::uint32_t addr, unsigned size, bool write);
  std::uint32_t device_read(std::uint32_t addr, unsigned size);
  void device_write(std::uint32_t addr, std::uint32_t value, unsigned size);
  std::uint32_t *sram_word(std::uint32_t addr);
  std::uint32_t bit_band_read(std::uint32_t addr);
  void bit_band_write(std::uint32_t addr, std::uint32_t value);

  // ---- the exception model and system state (arm_system.cpp; sim/cpu/armv7m/system.h) ----
  // What instructions call:
  std::uint32_t read_special(unsigned sysm);
  void write_special(unsigned sysm, std::uint32_t value, unsigned mask);
  void change_processor_state(bool disable, bool primask, bool faultmask);
  void supervisor_call(unsigned imm);
  void write_pc(std::uint32_t value);  // BX/POP/LDR semantics: EXC_RETURN or a Thumb address
  [[noreturn]] void raise_fault(Fault kind, const std::string &what, std::uint32_t address = 0);
  void wait_for_interrupt();
  // An LDM/STM stopped by an interrupt before its transfers of `rest` (arm_execute.cpp): the
  // frame returns to it (r_[15] = pc). It continues there from its first register of `rest`,
  // that register's number in EPSR.ICI; or it starts again from the beginning where the
  // architecture has it restarted: inside an IT block (the IT state is the instruction's), with
  // the base in the list of a load (or of a store with writeback), when it stopped before any
  // transfer. A decrementing one with writeback being continued has its base written back
  // (`lowest`, when `write_back_first`). The interrupt is taken next, at once.
  void interrupt_multiple(const Op &op, std::uint32_t pc, std::uint32_t rest, bool base_in_list, bool write_back_first,
                          std::uint32_t lowest);
  // The instruction at pc with EPSR.ICI set: an interrupted LDM/STM continued (arm_execute.cpp).
  void continue_multiple(const Op &op, std::uint32_t pc);
  // CCR's traps, for the executor: every unaligned access faults (UNALIGN_TRP); a division by
  // zero faults (DIV_0_TRP).
  bool unaligned_trap() const { return nvic_.unalign_trap(); }
  bool divide_by_zero_trap() const { return nvic_.div0_trap(); }
  // Privileged: in a handler, or in thread mode with CONTROL.nPRIV clear.
  bool privileged() const { return (control_ & 1u) == 0 || nvic_.depth() > 0; }
  // The model's own:
  int masked_priority() const;  // the execution priority with PRIMASK and FAULTMASK
  [[noreturn]] void take_fault(int exception, std::uint32_t cfsr, std::uint32_t address, bool address_valid,
                               const std::string &reason);
  std::uint32_t vector(int exception);  // the handler address, through VTOR
  bool push_frame(std::uint32_t return_address);
  void select_stack(bool process);
  void set_faultmask(std::uint32_t v);
  void take_interrupt_if_any();
  void exception_entry(int exception, int priority, bool tail_chained);
  void exception_return(std::uint32_t exc_return);
  [[noreturn]] void fault(const std::string &reason);
  void halt(const std::string &reason);
  void set_primask(std::uint32_t v);
  void set_basepri(std::uint32_t v);
  std::uint32_t xpsr() const;
  void set_apsr(std::uint32_t v);

  void sp_written();
  std::string context() const;

  Scheduler &sched_;
  Bus &bus_;
  Nvic &nvic_;
  Violations &violations_;
  ElfImage image_;
  cycles::Model timing_;

  std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(kFlashSize, 0xFF);
  std::vector<std::uint32_t> sram_ = std::vector<std::uint32_t>(kSramSize / 4, 0xA5A5A5A5u);
  std::vector<Op> ops_;  // one per flash halfword
  std::vector<std::int32_t> block_of_;  // per flash halfword: the head of the block starting there, kNotBuilt, kNoBlock
  std::vector<BlockOp> block_ops_;
  bool block_cache_ = true;
  bool blocks_allowed_ = true;

  std::array<std::uint32_t, 16> r_{};
  // The flags: N is nres_'s sign bit and Z is whether zres_ is 0, so that an instruction that
  // sets them from its result stores the result twice instead of working them out (MSR and
  // exception returns store 0x80000000 or 0 and 0 or 1); C and V are 0 or 1.
  std::uint32_t nres_ = 0, zres_ = 1, c_ = 0, v_ = 0;
  std::uint32_t flag_n() const { return nres_ >> 31; }
  std::uint32_t flag_z() const { return zres_ == 0 ? 1u : 0u; }
  std::uint32_t q_ = 0;  // the sticky saturation flag (APSR.Q)
  std::uint32_t itstate_ = 0;
  std::uint32_t primask_ = 0;
  std::uint32_t basepri_ = 0;  // priority byte, top three bits kept; 0: off
  std::uint32_t faultmask_ = 0;
  std::uint32_t control_ = 0;  // CONTROL: bit 0 nPRIV, bit 1 SPSEL
  std::uint32_t sp_other_ = 0;        // the stack pointer not in use (r_[13] is the one in use)
  bool on_process_stack_ = false;     // r_[13] is the process stack pointer
  std::vector<Op> sram_ops_;          // instructions fetched from SRAM, decoded at each fetch
  bool powered_ = false;
  bool halted_ = false;
  bool sleeping_ = false;
  bool irq_dirty_ = true;
  bool shortcuts_ = true;
  InstructionHook hook_;
  Debugger *debugger_ = nullptr;
  bool stop_requested_ = false, debug_stopped_ = false;
  Time limit_ = 0;
  Time horizon_ = 0;  // min(next event, limit_)
  std::uint32_t cur_pc_ = 0;  // the instruction being executed
  bool in_it_ = false;        // it is inside an IT block
  std::uint32_t it_entry_ = 0;  // EPSR's IT/ICI bits as it started (a fault's or a restart's frame holds them)
  bool exclusive_ = false;    // the local monitor: Exclusive Access state for the address below
  std::uint32_t exclusive_addr_ = 0;
  unsigned exclusive_size_ = 0;
  bool event_ = false;  // the event register (SEV sets it; WFE consumes it)
  Stop stop_;
  std::string fault_reason_;
  // A fault handler that returns to the faulting instruction without changing anything makes
  // it fault again, for ever: the return's pc and the instruction count at that moment; a
  // fault there with no other instruction executed since stops the processor.
  std::uint32_t fault_pc_ = 0;
  std::uint32_t refault_pc_ = 0xFFFFFFFFu;
  std::uint64_t refault_instructions_ = 0;

  // stack watch
  std::uint32_t stack_top_ = 0, stack_limit_ = 0, min_sp_ = 0;
  bool overflow_reported_ = false;

  // wait-loop recognition: the last load and the state around it
  std::uint32_t wl_pc_ = 0xFFFFFFFFu, wl_addr_ = 0, wl_value_ = 0;
  std::array<std::uint32_t, 16> wl_regs_{};
  std::uint32_t wl_flags_ = 0;
  bool wl_recorded_ = false;
  // where the recorded pass began: its time, its load's instruction number, the cycles and
  // accesses so far
  Time wl_time_ = 0;
  std::uint64_t wl_instructions_ = 0, wl_cycles_ = 0, wl_accesses_ = 0;

  // the cycle rules' view of the instruction before this one: the number (instructions_) of
  // the last single load, and of the last instruction that wrote a register, with that register
  // (kNoInstruction: none, as after an exception entry or return).
  static constexpr std::uint64_t kNoInstruction = ~std::uint64_t{0} - 1;
  std::uint64_t load_at_ = kNoInstruction, dest_at_ = kNoInstruction;
  unsigned dest_reg_ = 16;
  void forget_neighbours() { load_at_ = dest_at_ = kNoInstruction; }

  // figures
  std::uint64_t instructions_ = 0, accesses_ = 0, busy_cycles_ = 0, block_instructions_ = 0;
  std::uint32_t block_cycles_ = 0;  // an instruction's cycles, from its execute function to its block
  const BlockOp *stop_at_ = nullptr;  // the instruction that stopped a block (kStopped)
  Time busy_time_ = 0;
  Time masked_since_ = 0;
  std::uint64_t max_masked_cycles_ = 0;
};

}  // namespace sim
