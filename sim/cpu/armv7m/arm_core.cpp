#include "sim/cpu/armv7m/arm_core.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "sim/cpu/armv7m/arm_op.h"

namespace sim {

namespace {

std::string hex(std::uint32_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

}  // namespace

// ---- construction, reset, running ----

ArmCore::ArmCore(Scheduler &sched, Bus &bus, Nvic &nvic, Violations &violations, ElfImage image)
    : sched_(sched), bus_(bus), nvic_(nvic), violations_(violations), image_(std::move(image)) {
  check_fits(image_);
  for (const auto &seg : image_.segments()) {
    std::copy(seg.bytes.begin(), seg.bytes.end(), flash_.begin() + seg.load_address);
  }
  ops_.resize(kFlashSize / 2);
  block_of_.assign(kFlashSize / 2, kNotBuilt);
  sram_ops_.resize(kSramSize / 2);
  nvic_.set_reset_listener([this] {  // AIRCR.SYSRESETREQ: the run stops here, the board resets
    limit_ = sched_.now();
    refresh_horizon();
    irq_dirty_ = true;
  });
  auto stack = image_.symbol("StackMem");
  stack_limit_ = stack ? stack->value : kSramBase;
}

void ArmCore::check_fits(const ElfImage &image) {
  for (const auto &seg : image.segments()) {
    if (seg.load_address >= kFlashSize || seg.bytes.size() > kFlashSize - seg.load_address) {
      throw std::runtime_error(image.path() + ": a segment at " + hex(seg.load_address) + " of " +
                               std::to_string(seg.bytes.size()) +
                               " bytes does not fit the 64 KB flash (is it an image for this chip?)");
    }
  }
}

ArmCore::~ArmCore() = default;

void ArmCore::reset(std::function<void()> entry) {
  if (entry) throw std::logic_error("the Cortex-M3 core runs the image from its reset vector only");
  // A system reset leaves SRAM as it was; the image's start-up initialises what it uses.
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, &flash_[0], 4);
  std::memcpy(&pc, &flash_[4], 4);
  r_.fill(0);
  r_[13] = sp & ~3u;
  r_[14] = 0xFFFFFFFFu;
  r_[15] = pc & ~1u;
  nres_ = 0;
  zres_ = 1;
  c_ = v_ = q_ = 0;
  itstate_ = 0;
  exclusive_ = false;
  event_ = false;
  forget_neighbours();
  primask_ = 0;
  basepri_ = 0;
  faultmask_ = 0;
  control_ = 0;
  sp_other_ = 0;
  on_process_stack_ = false;
  nvic_.clear_active();
  powered_ = true;
  halted_ = false;
  set_sleeping(false);
  irq_dirty_ = true;
  stop_ = Stop{};
  fault_reason_.clear();
  refault_pc_ = 0xFFFFFFFFu;
  wl_pc_ = 0xFFFFFFFFu;
  stack_top_ = r_[13];
  min_sp_ = r_[13];
  overflow_reported_ = false;
  if ((pc & 1u) == 0) fault_reason_ = "reset vector " + hex(pc) + " without the Thumb bit";
}

std::uint32_t ArmCore::halfword_at(std::uint32_t addr) const {
  if (addr <= kFlashSize - 2) return flash_[addr] | (flash_[addr + 1] << 8);
  if (addr - kSramBase <= kSramSize - 2) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase);
    return bytes[0] | (bytes[1] << 8);
  }
  return 0;
}

// An instruction outside the flash: SRAM executes (decoded at each fetch, so that code written
// there runs as written); the system region (0xE0000000 and up) is execute-never, a MemManage
// fault; anywhere else nothing answers the fetch, a bus fault.
const ArmCore::Op &ArmCore::fetch_other(std::uint32_t pc) {
  cur_pc_ = pc;
  if (pc - kSramBase <= kSramSize - 2) {
    Op &op = sram_ops_[(pc - kSramBase) >> 1];
    decode_into(op, pc);
    if (op.len == 4 && pc - kSramBase > kSramSize - 4) {
      raise_fault(Fault::kInstructionBus, "instruction fetch at " + hex(pc + 2) + ", past the SRAM");
    }
    return op;
  }
  if (pc >= 0xE0000000u) raise_fault(Fault::kExecuteNever, "instruction fetch at " + hex(pc) + ", in the system region (execute never)");
  raise_fault(Fault::kInstructionBus, "instruction fetch at " + hex(pc) + ", where nothing is mapped");
}

inline const ArmCore::Op &ArmCore::fetch(std::uint32_t pc) {
  if (pc >= kFlashSize) [[unlikely]] return fetch_other(pc);
  const Op &op = ops_[pc >> 1];
  if (op.exec == nullptr) [[unlikely]] decode_at(pc);
  return op;
}

inline void ArmCore::step() {
  std::uint32_t pc = r_[15];
  if (debugger_ != nullptr) [[unlikely]] {
    if (debugger_->stop_before(pc)) {
      request_stop();
      return;
    }
  }
  it_entry_ = itstate_;
  const Op &op = fetch(pc);
  ++instructions_;
  cur_pc_ = pc;
  if (hook_) [[unlikely]] hook_(*this, pc);
  r_[15] = pc + op.len;
  if (itstate_ != 0 && op.insn != thumb::Insn::kIt) {
    if ((itstate_ & 0xFu) == 0) [[unlikely]] {  // EPSR.ICI: an interrupted LDM/STM goes on
      in_it_ = false;
      continue_multiple(op, pc);
      return;
    }
    bool pass = condition_passed(itstate_ >> 4, flag_n(), flag_z(), c_, v_);
    in_it_ = true;
    itstate_ = (itstate_ & 7u) == 0 ? 0 : ((itstate_ & 0xE0u) | ((itstate_ << 1) & 0x1Fu));
    if (!pass) {
      charge(1);
      return;
    }
  } else {
    in_it_ = false;
  }
  op.exec(*this, op, pc);
}

// (Here, beside step(), which it inlines.)
void ArmCore::run_blocks() {
  // A chain, then the instruction it stopped at, one by one; again while nothing needs a look
  // (a device access in the chain may have asked for one).
  do {
    run_chain();
    if (irq_dirty_) [[unlikely]] return;
    step();
  } while (!irq_dirty_ && itstate_ == 0 && blocks_allowed_);
}

void ArmCore::run_until(Time t) {
  if (t <= sched_.now()) return;
  if (!powered_ || halted_) {
    sched_.advance_to(t);
    return;
  }
  limit_ = t;
  debug_stopped_ = false;
  while (sched_.now() < limit_ && !halted_) {
    refresh_horizon();
    if (stop_requested_) [[unlikely]] {
      stop_requested_ = false;
      debug_stopped_ = true;
      return;
    }
    try {
      if (irq_dirty_) {
        irq_dirty_ = false;
        take_interrupt_if_any();
        continue;
      }
      if (sleeping_) {
        // WFI wakes for an exception that would be taken but for PRIMASK.
        if (nvic_.takeable(execution_priority()) != 0) {
          set_sleeping(false);
          charge(timing_.wake_up());
        } else {
          idle_until_event();
        }
        continue;
      }
      // The common case: instructions back to back until something needs a look (an event
      // fell due or the limit came, a device was accessed, PRIMASK dropped, the processor
      // went to sleep or stopped); straight-line code of the flash as decoded blocks, where
      // the block ends short of the horizon (arm_block.cpp).
      do {
        if (itstate_ == 0 && blocks_allowed_) {
          run_blocks();  // (blocks leave irq_dirty_ alone)
        } else {
          step();
        }
      } while (!irq_dirty_);
    } catch (const Abandon &) {
    }
  }
  if (stop_requested_) {  // asked for in the instruction that reached the limit
    stop_requested_ = false;
    debug_stopped_ = true;
    return;
  }
  if (halted_) sched_.advance_to(t);  // the peripherals run on while the processor loops
}

void ArmCore::idle_until_event() {
  // An event that fell within the cycles of the instruction now ending (the wait loop's own
  // load) may have made an interrupt takeable: the wait ends at this instruction, not at the
  // event after it.
  if (nvic_.takeable(masked_priority()) != 0) {
    irq_dirty_ = true;
    return;
  }
  // next_stop: a model that changes without an event (the ADC's lazy end of a conversion)
  // asks a waiting processor to look again then.
  Time t = std::min(sched_.next_stop(), limit_);
  if (t > sched_.now()) sched_.advance_to(t);
  irq_dirty_ = true;
  refresh_horizon();
}

void ArmCore::skip_passes(std::uint64_t instructions, std::uint64_t cycles, std::uint64_t accesses, std::uint64_t first) {
  // An interrupt takeable now (an event within the cycles just charged) is taken after this
  // instruction: no pass is skipped.
  if (nvic_.takeable(masked_priority()) != 0) {
    irq_dirty_ = true;
    return;
  }
  if (cycles == 0) return;
  // The passes end at now + k * per; each must end before the first time anything can change
  // (at it, the events due then fire in that pass's instructions).
  const Time per = sched_.cycles(cycles);
  const Time until = std::min(sched_.next_stop(), limit_);
  const Time now = sched_.now();
  if (until <= now + per) return;
  const std::uint64_t k = (until - now - 1) / per;
  instructions_ += k * instructions;
  accesses_ += k * accesses;  // (the busy cycles and time leave the recognised waits out)
  // The cycle rules' neighbour state set in the last pass moves with its instructions (what a
  // later pass would have set); anything older is equally out of reach either way.
  if (load_at_ != kNoInstruction && load_at_ >= first) load_at_ += k * instructions;
  if (dest_at_ != kNoInstruction && dest_at_ >= first) dest_at_ += k * instructions;
  sched_.advance_to(now + static_cast<Time>(k) * per);
  refresh_horizon();
}

Saved ArmCore::save_state() {
  return Saved::all({
      save_fields(r_, nres_, zres_, c_, v_, q_, itstate_, primask_, basepri_, faultmask_, control_, sp_other_,
                  on_process_stack_, sram_, powered_, halted_, sleeping_, irq_dirty_, limit_, horizon_, cur_pc_, in_it_, it_entry_,
                  exclusive_, exclusive_addr_, exclusive_size_, event_, stop_, fault_reason_, fault_pc_, refault_pc_,
                  refault_instructions_),
      save_fields(stack_top_, stack_limit_, min_sp_, overflow_reported_, wl_pc_, wl_addr_, wl_value_, wl_regs_, wl_flags_,
                  wl_recorded_, wl_time_, wl_instructions_, wl_cycles_, wl_accesses_, instructions_, accesses_, busy_cycles_, block_instructions_, busy_time_, masked_since_,
                  max_masked_cycles_, load_at_, dest_at_, dest_reg_),
  });
}

CoreStats ArmCore::stats() const {
  CoreStats s;
  s.instructions = instructions_;
  s.accesses = accesses_;
  s.busy_cycles = busy_cycles_;
  s.busy_time = busy_time_;
  s.max_masked_cycles = max_masked_cycles_;
  if (primask_ != 0) s.max_masked_cycles = std::max<std::uint64_t>(s.max_masked_cycles, (sched_.now() - masked_since_) / sched_.cycle());
  s.stack_high_water = stack_top_ - min_sp_;
  return s;
}

std::uint32_t ArmCore::address_of(const std::string &symbol) const {
  auto s = image_.symbol(symbol);
  if (!s) throw std::out_of_range("no symbol " + symbol + " in " + image_.path());
  return s->value;
}

std::uint32_t ArmCore::peek(std::uint32_t addr, unsigned size) const {
  std::uint32_t v = 0;
  if (addr < kFlashSize && size <= kFlashSize - addr) {
    std::memcpy(&v, &flash_[addr], size);
  } else if (addr - kSramBase < kSramSize && size <= kSramBase + kSramSize - addr) {
    std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase), size);
  } else {
    throw std::out_of_range("peek at " + hex(addr) + ": neither flash nor SRAM");
  }
  return v;
}

void ArmCore::poke(std::uint32_t addr, std::uint32_t value, unsigned size) {
  if (addr - kSramBase >= kSramSize || size > kSramBase + kSramSize - addr) {
    throw std::out_of_range("poke at " + hex(addr) + ": not SRAM");
  }
  std::memcpy(reinterpret_cast<std::uint8_t *>(sram_.data()) + (addr - kSramBase), &value, size);
}

std::string ArmCore::context() const {
  std::string where = " (pc " + hex(r_[15]) + " in " + image_.function_at(r_[15]) + ")";
  if (nvic_.depth() == 0) return "at thread level" + where;
  return "in the handler of " + exception_name(nvic_.active_exception()) + where;
}

// ---- registers as a debugger sets them ----

void ArmCore::set_reg(int n, std::uint32_t v) {
  if (n == 15) v &= ~1u;
  if (n == 13) v &= ~3u;
  r_[static_cast<std::size_t>(n)] = v;
  if (n == 13) sp_written();
  debugger_wrote();
}

void ArmCore::set_xpsr(std::uint32_t v) {
  set_apsr(v);
  itstate_ = ((v >> 25) & 3u) | (((v >> 10) & 0x3Fu) << 2);
  debugger_wrote();
}

void ArmCore::sp_written() {
  if (on_process_stack_) return;  // the watch is the main stack's; thread stacks are the program's
  std::uint32_t sp = r_[13];
  if (sp >= min_sp_) return;
  min_sp_ = sp;
  if (sp < stack_limit_ && !overflow_reported_ && sp >= kSramBase) {
    overflow_reported_ = true;
    violations_.report(sched_.now(), "CPU",
                       "stack overflow: SP " + hex(sp) + " below the stack's base " + hex(stack_limit_) +
                           " (into the static data), " + context());
  }
}

// ---- memory ----

std::uint32_t *ArmCore::sram_word(std::uint32_t addr) {
  std::uint32_t off = addr - kSramBase;
  if (off >= kSramSize || (off & 3u) != 0) return nullptr;
  return &sram_[off / 4];
}

// The peripheral an access of `size` bytes at `addr` reaches. A bus fault when nothing is
// there, its clock is off or the access is unaligned; a narrower access is done (a byte lane of
// the register) but reported, since the registers are 32 bits wide.
const Bus::Mapping &ArmCore::device_at(std::uint32_t addr, unsigned size, bool write) {
  const std::uint32_t word = addr & ~3u;
  const Bus::Mapping *m = bus_.find(word);
  if (m == nullptr) raise_fault(Fault::kPreciseData, "bus fault: " + bus_.fault_reason(word, write), addr);
  if ((addr & (size - 1)) != 0) {
    raise_fault(Fault::kPreciseData, std::string("bus fault: ") + (write ? "unaligned write at " : "unaligned read at ") + hex(addr),
                addr);
  }
  if ((word >> 12) == 0xE000Eu) {
    const std::uint32_t off = addr - m->base;
    // Unprivileged code reaches none of the system control space but STIR (CCR.USERSETMPEND).
    if (!privileged() && !nvic_.unprivileged_ok(off, write)) {
      raise_fault(Fault::kPreciseData,
                  std::string("bus fault: unprivileged ") + (write ? "write to " : "read of ") + hex(addr) +
                      " in the system control space",
                  addr);
    }
    if (!Nvic::modelled(off & ~3u, write)) {
      violations_.report(sched_.now(), "CPU",
                         std::string(write ? "write to " : "read of ") + hex(word) +
                             ", a system register that nothing models, " + context());
    }
    if (!Nvic::size_allowed(off, size)) {
      violations_.report(sched_.now(), "CPU",
                         std::to_string(size * 8) + (write ? "-bit write to" : "-bit read of") +
                             " the word-only system register at " + hex(addr) + ", " + context());
    }
    return *m;
  }
  if (size != 4) {
    violations_.report(sched_.now(), "CPU",
                       std::to_string(size * 8) + (write ? "-bit write to" : "-bit read of") +
                           " the 32-bit register at " + hex(addr) + ", " + context());
  }
  return *m;
}

std::uint32_t ArmCore::device_read(std::uint32_t addr, unsigned size) {
  const Bus::Mapping &m = device_at(addr, size, false);
  std::uint32_t v;
  if (m.dev == &nvic_) {
    v = nvic_.read_sized(addr - m.base, size);  // byte and halfword lanes as the architecture has them
  } else {
    v = m.dev->read((addr & ~3u) - m.base);
    if (size != 4) v = (v >> (8 * (addr & 3u))) & (size == 1 ? 0xFFu : 0xFFFFu);
  }
  after_device_access();
  return v;
}

void ArmCore::device_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  const Bus::Mapping &m = device_at(addr, size, true);
  if (size == 1) value &= 0xFFu;
  if (size == 2) value &= 0xFFFFu;
  if (m.dev == &nvic_) {
    nvic_.write_sized(addr - m.base, value, size);
  } else {
    if (size != 4) value <<= 8 * (addr & 3u);
    m.dev->write((addr & ~3u) - m.base, value);
  }
  after_device_access();
}

// The bit-band aliases: each word of 0x22000000.. and 0x42000000.. is one bit of the SRAM and
// of the peripheral region; it reads as 0 or 1, and a write of bit 0 sets or clears that bit
// alone (a read-modify-write of the byte in SRAM, of the register's word in a peripheral).
namespace {
constexpr bool bit_band_alias(std::uint32_t addr) {
  return (addr - 0x22000000u) < 0x02000000u || (addr - 0x42000000u) < 0x02000000u;
}
}  // namespace

std::uint32_t ArmCore::bit_band_read(std::uint32_t addr) {
  std::uint32_t off = addr & 0x01FFFFFFu;
  std::uint32_t target = (addr & 0xF0000000u) + (off >> 5);
  unsigned bitno = (off >> 2) & 7u;
  bool dev = false;
  if ((addr >> 28) == 0x2u) return (read_memory(target, 1, &dev) >> bitno) & 1u;
  std::uint32_t word = target & ~3u;
  return (read_memory(word, 4, &dev) >> (8 * (target & 3u) + bitno)) & 1u;
}

void ArmCore::bit_band_write(std::uint32_t addr, std::uint32_t value) {
  std::uint32_t off = addr & 0x01FFFFFFu;
  std::uint32_t target = (addr & 0xF0000000u) + (off >> 5);
  unsigned bitno = (off >> 2) & 7u;
  bool dev = false;
  if ((addr >> 28) == 0x2u) {
    std::uint32_t b = read_memory(target, 1, &dev);
    b = (value & 1u) ? (b | (1u << bitno)) : (b & ~(1u << bitno));
    store(target, b, 1);
    return;
  }
  std::uint32_t word = target & ~3u;
  unsigned shift = 8 * (target & 3u) + bitno;
  std::uint32_t w = read_memory(word, 4, &dev);
  w = (value & 1u) ? (w | (1u << shift)) : (w & ~(1u << shift));
  store(word, w, 4);
}

std::uint32_t ArmCore::read_memory(std::uint32_t addr, unsigned size, bool *device) {
  std::uint32_t v = 0;
  if (addr - kSramBase < kSramSize && size <= kSramBase + kSramSize - addr) {
    std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase), size);
  } else if (addr < kFlashSize && size <= kFlashSize - addr) {
    std::memcpy(&v, &flash_[addr], size);
  } else if ((addr >> 20) == 0x400u || (addr >> 12) == 0xE000Eu) {
    v = device_read(addr, size);
    *device = true;
  } else if (bit_band_alias(addr)) {
    v = bit_band_read(addr);
    *device = (addr >> 28) == 0x4u;
  } else if ((addr >> 12) == 0xE0001u) {  // DWT
    if (!privileged()) raise_fault(Fault::kPreciseData, "bus fault: unprivileged read of " + hex(addr) + " (DWT)", addr);
    v = nvic_.dwt_read(addr & 0xFFFu);
    *device = true;
  } else {
    raise_fault(Fault::kPreciseData, "bus fault: read at " + hex(addr) + ", where nothing is mapped", addr);
  }
  return v;
}

std::uint32_t ArmCore::load(std::uint32_t addr, unsigned size, std::uint32_t pc, int dest) {
  ++accesses_;
  if (debugger_ != nullptr) [[unlikely]] debugger_->accessed(addr, size, false);
  bool device = false;
  std::uint32_t v;
  if (addr - kSramBase <= kSramSize - 4) [[likely]] {
    std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(sram_.data()) + (addr - kSramBase), 4);
    v &= size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
  } else {
    v = read_memory(addr, size, &device);
  }
  if (!shortcuts_) return v;
  // Wait-loop recognition: the same load of the same value with the processor in the same
  // state as one iteration earlier (but the register the load overwrites and the flags that
  // the next instruction overwrites), and no other access in between, can only change after
  // an event: the passes before it are skipped (skip_passes), the one it falls in executed.
  // A device register's poll loop is recognised in its second iteration (the state is
  // recorded at each first device load); a memory load's in its third, which keeps the
  // recording off the far more frequent memory loads.
  // A pass that slept or ran at another clock is not one to repeat: its time must be its cycles'.
  if (pc == wl_pc_ && addr == wl_addr_ && v == wl_value_) [[unlikely]] {
    repeated_load(addr, dest, device);
    return v;
  }
  wl_pc_ = pc;
  wl_addr_ = addr;
  wl_value_ = v;
  wl_recorded_ = false;
  if (device) record_state();
  return v;
}

void ArmCore::repeated_load(std::uint32_t addr, int dest, bool device) {
  if (wl_recorded_ && !stop_requested_ && state_repeats(dest) && (!device || device_stable(addr)) &&
      sched_.now() - wl_time_ == sched_.cycles(busy_cycles_ - wl_cycles_)) {
    skip_passes(instructions_ - wl_instructions_, busy_cycles_ - wl_cycles_, accesses_ - wl_accesses_, wl_instructions_);
  }
  record_state();
}

void ArmCore::record_state() {
  wl_regs_ = r_;
  wl_flags_ = (flag_n() << 3) | (flag_z() << 2) | (c_ << 1) | v_ | (itstate_ << 4);
  wl_recorded_ = true;
  wl_time_ = sched_.now();
  wl_instructions_ = instructions_;
  wl_cycles_ = busy_cycles_;
  wl_accesses_ = accesses_;
}

bool ArmCore::state_repeats(int dest) const {
  std::array<std::uint32_t, 16> regs = r_;
  if (dest >= 0) regs[static_cast<std::size_t>(dest)] = wl_regs_[static_cast<std::size_t>(dest)];
  if (regs != wl_regs_) return false;
  std::uint32_t flags = (flag_n() << 3) | (flag_z() << 2) | (c_ << 1) | v_ | (itstate_ << 4);
  std::uint32_t live = ~0u;
  // The flags that the next instruction sets without reading are dead here (a poll loop's
  // LSLS or TST right after its load): they may differ between the iterations.
  const Op &next = ops_[(r_[15] >> 1) & (kFlashSize / 2 - 1)];
  if (itstate_ == 0) live &= ~static_cast<std::uint32_t>(next.kills_flags);
  return ((flags ^ wl_flags_) & live) == 0;
}

bool ArmCore::device_stable(std::uint32_t addr) const {
  const Bus::Mapping *m = bus_.find(addr & ~3u);
  return m != nullptr && m->stable_at(addr);
}

// What load() and store() do for a word access to an open peripheral page, with the page's
// register handlers called directly. The block has brought the clock to the access's cycle;
// r_[15] is left at the next instruction, as the per-instruction path has it while the
// instruction runs (the wait-loop record holds it). True when the access changed nothing the
// chain relies on (the horizon, the clock's period, no look asked for).
bool ArmCore::block_device_access(const BlockOp &op) {
  const Bus::Mapping &m = *pending_.map;
  const std::uint32_t addr = pending_.addr;
  const Time now = sched_.now(), horizon = horizon_, cycle = sched_.cycle();
  const unsigned t = op.ls.t;
  ++accesses_;
  if (pending_.load) {
    std::uint32_t v = m.direct.read != nullptr ? m.direct.read(m.direct.context, addr, now) : m.dev->read(addr - m.base);
    after_device_access();
    if (shortcuts_) {
      r_[15] = op.pc + op.len;
      if (op.pc == wl_pc_ && addr == wl_addr_ && v == wl_value_) [[unlikely]] {
        v = block_repeated_load(op, addr, v);
      } else {
        wl_pc_ = op.pc;
        wl_addr_ = addr;
        wl_value_ = v;
        record_state();
      }
    }
    load_at_ = instructions_;
    r_[t] = v;
    dest_reg_ = t;
    dest_at_ = instructions_;
  } else {
    wl_pc_ = 0xFFFFFFFFu;
    if (m.direct.write != nullptr) {
      m.direct.write(m.direct.context, addr, r_[t], now);
    } else {
      m.dev->write(addr - m.base, r_[t]);
    }
    after_device_access();
  }
  return !irq_dirty_ && horizon_ == horizon && sched_.cycle() == cycle;
}

// Perhaps a wait loop: when its passes are skipped, the clock is past the block's time and the
// chain ends after this load (a look is asked for; the pass it falls in runs one by one).
std::uint32_t ArmCore::block_repeated_load(const BlockOp &op, std::uint32_t addr, std::uint32_t v) {
  const unsigned t = op.ls.t;
  const bool dest_is_operand = t == op.ls.n || (op.ls.m == t && op.insn == thumb::Insn::kLdrReg);
  const Time before = sched_.now();
  const std::uint64_t number = instructions_;
  repeated_load(addr, dest_is_operand ? -1 : static_cast<int>(t), true);
  if (sched_.now() != before) {
    irq_dirty_ = true;
    // The skipped passes' instructions are not the block's (run_chain counts those by how far
    // the instruction count moved): taken back out of the figure it adds them to.
    block_instructions_ -= instructions_ - number;
  }
  return v;
}

void ArmCore::store(std::uint32_t addr, std::uint32_t value, unsigned size) {
  ++accesses_;
  if (debugger_ != nullptr) [[unlikely]] debugger_->accessed(addr, size, true);
  wl_pc_ = 0xFFFFFFFFu;
  if (addr - kSramBase < kSramSize && size <= kSramBase + kSramSize - addr) {
    std::uint8_t *p = reinterpret_cast<std::uint8_t *>(sram_.data()) + (addr - kSramBase);
    if (size == 4) {
      std::memcpy(p, &value, 4);
    } else if (size == 2) {
      std::memcpy(p, &value, 2);
    } else {
      *p = static_cast<std::uint8_t>(value);
    }
  } else if ((addr >> 20) == 0x400u || (addr >> 12) == 0xE000Eu) {
    device_write(addr, value, size);
  } else if (addr < kFlashSize) {
    violations_.report(sched_.now(), "CPU", "write to flash at " + hex(addr) + " (read-only), " + context());
  } else if (bit_band_alias(addr)) {
    bit_band_write(addr, value);
  } else if ((addr >> 12) == 0xE0001u) {  // DWT
    if (!privileged()) raise_fault(Fault::kPreciseData, "bus fault: unprivileged write to " + hex(addr) + " (DWT)", addr);
    nvic_.dwt_write(addr & 0xFFFu, value);
    after_device_access();
  } else {
    raise_fault(Fault::kPreciseData, "bus fault: write at " + hex(addr) + ", where nothing is mapped", addr);
  }
}

}  // namespace sim
