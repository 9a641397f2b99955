#include "tools/lib/gdb/arm_target.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace linecam::gdb {

namespace {

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// "UARTCharGet" for _Z11UARTCharGetm: the name as the source has it, without the parameters.
std::string plain_name(const std::string &symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? std::string(d.get()) : symbol;
  return name.substr(0, name.find('('));
}

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
  return a < b + blen && b < a + alen;
}

}  // namespace

ArmTarget::ArmTarget(sim::Board &board)
    : board_(board),
      core_([&]() -> sim::ArmCore & {
        auto *c = dynamic_cast<sim::ArmCore *>(&board.core());
        if (c == nullptr) throw std::invalid_argument("the debugger needs the Cortex-M3 core (--core arm)");
        return *c;
      }()) {
  core_.set_debugger(this);
  // A broken hardware rule stops the program in the debugger, the rule named on its console.
  chained_ = board_.violations().on_report;
  board_.violations().on_report = [this](const sim::Violation &v) {
    if (chained_) chained_(v);
    if (holding_) return;
    Stop s;
    const bool fault = v.source == "CPU" && v.what.starts_with("fault: ");
    s.signal = fault ? kSigSegv : kSigTrap;
    s.message = "linecam-sim: " + std::string(fault ? "" : "rule violation: ") + "at " + sim::format_time(v.at) +
                ": " + v.source + ": " + v.what + "\n";
    if (!pending_) pending_ = s;
    core_.request_stop();
  };
}

ArmTarget::~ArmTarget() {
  core_.set_debugger(nullptr);
  core_.set_countdown_shortcut(true);
  board_.violations().on_report = chained_;
}

// ---- run control ----

bool ArmTarget::stop_before(std::uint32_t pc) {
  const bool first = executed_++ == 0;
  if (holding_) return true;  // halted from outside a run: not one instruction more
  switch (mode_) {
    case Resume::kStep:
      if (!first) {
        pending_ = pending_.value_or(Stop{});
        return true;
      }
      break;
    case Resume::kRange:
      if (!first && (pc < range_start_ || pc >= range_end_)) {
        pending_ = pending_.value_or(Stop{});
        return true;
      }
      break;
    default: break;
  }
  // The breakpoint the run resumes from is passed over once.
  if (first) return false;
  const bool soft = soft_.contains(pc);
  if (soft || hard_.contains(pc)) {
    Stop s;
    s.kind = soft ? Stop::Kind::kSoftwareBreak : Stop::Kind::kHardwareBreak;
    pending_ = s;
    return true;
  }
  return false;
}

void ArmTarget::accessed(std::uint32_t addr, unsigned size, bool write) {
  for (const Watch &w : watches_) {
    if (!overlaps(addr, size, w.addr, w.len)) continue;
    if ((w.type == 2 && !write) || (w.type == 3 && write)) continue;
    if (!pending_) {
      Stop s;
      s.kind = Stop::Kind::kWatch;
      s.access = w.type == 2 ? Stop::Access::kWrite : w.type == 3 ? Stop::Access::kRead : Stop::Access::kAccess;
      s.address = w.addr;
      pending_ = s;
    }
    core_.request_stop();
    return;
  }
}

void ArmTarget::resume(Resume how, std::uint32_t start, std::uint32_t end) {
  // gdb takes a watchpoint's stop for one before the access (as on ARM's own debug hardware)
  // and steps once, the watchpoint removed, before it compares the values. Here the access has
  // happened already, so that step is answered where the processor stands: the stop shows the
  // instruction after the access, and no instruction more runs.
  const bool after_watch = last_was_watch_;
  last_was_watch_ = false;
  if (how == Resume::kStep && after_watch) {
    holding_ = false;
    halt(Stop{});
    return;
  }
  mode_ = how;
  range_start_ = start;
  range_end_ = end;
  executed_ = 0;
  pending_.reset();
  interrupted_ = false;
  // A countdown loop skipped in one step would be one instruction: stepping executes each.
  core_.set_countdown_shortcut(how == Resume::kContinue);
  holding_ = false;
  if (board_.stop().stopped) {  // the processor loops in a fault handler: nothing will run
    Stop s;
    s.signal = kSigSegv;
    s.message = "linecam-sim: the processor is stopped in " + board_.stop().handler + " (" + board_.stop().reason +
                "); monitor reset starts it again\n";
    halt(s);
  }
}

void ArmTarget::interrupt() {
  if (holding_) return;
  interrupted_ = true;
  core_.request_stop();
}

void ArmTarget::halt(const Stop &why) {
  holding_ = true;
  last_was_watch_ = why.kind == Stop::Kind::kWatch;
  core_.set_countdown_shortcut(true);
  if (session_ != nullptr) session_->stopped(why);
}

void ArmTarget::after_run() {
  if (holding_) return;
  if (core_.debug_stopped() || interrupted_) {
    Stop s = pending_.value_or(Stop{});
    if (interrupted_ && !pending_) s.signal = kSigInt;
    pending_.reset();
    interrupted_ = false;
    halt(s);
    return;
  }
  const sim::Stop &st = board_.stop();
  if (st.stopped && !fault_reported_) {  // a fault handler's loop, or a lockup
    fault_reported_ = true;
    Stop s;
    s.signal = kSigSegv;
    s.message = "linecam-sim: the processor stopped at " + sim::format_time(st.at) + " in " + st.handler + " (" +
                st.reason + ")\n";
    halt(s);
  }
  if (!st.stopped) fault_reported_ = false;
}

void ArmTarget::release() {
  holding_ = false;
  mode_ = Resume::kContinue;
  executed_ = 1;
  soft_.clear();
  hard_.clear();
  watches_.clear();
  pending_.reset();
  core_.set_countdown_shortcut(true);
}

void ArmTarget::detach() { release(); }

void ArmTarget::hold() {
  holding_ = true;
  core_.set_countdown_shortcut(true);
}

void ArmTarget::begin_monitor_run() {
  holding_ = false;
  mode_ = Resume::kContinue;
  executed_ = 0;
  pending_.reset();
}

std::optional<Stop> ArmTarget::end_monitor_run() {
  holding_ = true;
  if (!core_.debug_stopped()) return std::nullopt;
  Stop s = pending_.value_or(Stop{});
  pending_.reset();
  return s;
}

void ArmTarget::kill() {
  killed_ = true;
  release();
  if (on_kill) on_kill();
}

std::string ArmTarget::status() const {
  if (!holding_) return "";
  const std::uint32_t pc = core_.pc();
  return "halted at " + hex32(pc) + " (" + plain_name(core_.image().function_at(pc)) + ")";
}

std::string ArmTarget::monitor(const std::string &command) {
  if (on_monitor) return on_monitor(command);
  return "no monitor commands here\n";
}

// ---- registers ----

std::optional<std::uint32_t> ArmTarget::read_register(int n) {
  if (n >= 0 && n <= kPc) return core_.reg(n);
  switch (n) {
    case kXpsr: return core_.xpsr_value();
    case kMsp: return core_.reg(13);  // the firmware runs on the main stack only
    case kPrimask: return core_.primask();
    case kBasepri: return core_.basepri();
    // The process stack pointer, FAULTMASK and CONTROL read as the firmware's MRS reads them on
    // this core: zero (it runs privileged, on the main stack, and never sets them). Writes are
    // refused until the core models them.
    case kPsp: case kFaultmask: case kControl: return 0;
    default: return std::nullopt;
  }
}

bool ArmTarget::write_register(int n, std::uint32_t value) {
  if (n >= 0 && n <= kPc) {
    core_.set_reg(n, value);
    return true;
  }
  switch (n) {
    case kXpsr: core_.set_xpsr(value); return true;
    case kMsp: core_.set_reg(13, value); return true;
    case kPrimask: core_.set_primask_value(value); core_.debugger_wrote(); return true;
    case kBasepri: core_.set_basepri_value(value); core_.debugger_wrote(); return true;
    default: return false;
  }
}

// ---- memory ----

std::optional<std::uint32_t> ArmTarget::read_byte(std::uint32_t addr) {
  if (addr < sim::ArmCore::kFlashSize || addr - sim::ArmCore::kSramBase < sim::ArmCore::kSramSize) {
    return core_.peek(addr, 1);
  }
  const sim::Bus::Mapping *m = board_.bus().find(addr & ~3u);
  if (m == nullptr) return std::nullopt;
  const std::uint32_t word = m->dev->peek((addr & ~3u) - m->base);
  return (word >> (8 * (addr & 3u))) & 0xFFu;
}

std::optional<std::string> ArmTarget::read_memory(std::uint32_t addr, std::size_t len) {
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    // A register is read once per word, not once per byte.
    if ((a >> 28) >= 4 && (a & 3u) == 0 && len - i >= 4) {
      const sim::Bus::Mapping *m = board_.bus().find(a);
      if (m == nullptr) return out.empty() ? std::nullopt : std::optional(out);
      const std::uint32_t w = m->dev->peek(a - m->base);
      for (int b = 0; b < 4; ++b) out += static_cast<char>((w >> (8 * b)) & 0xFFu);
      i += 3;
      continue;
    }
    auto b = read_byte(a);
    if (!b) return out.empty() ? std::nullopt : std::optional(out);  // a partial read ends where memory does
    out += static_cast<char>(*b);
  }
  return out;
}

bool ArmTarget::write_memory(std::uint32_t addr, std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])); };
  if (addr - sim::ArmCore::kSramBase < sim::ArmCore::kSramSize && n <= sim::ArmCore::kSramBase + sim::ArmCore::kSramSize - addr) {
    for (std::size_t i = 0; i < n; ++i) core_.poke(addr + static_cast<std::uint32_t>(i), byte(i), 1);
    core_.debugger_wrote();
    return true;
  }
  // Peripheral and system registers: whole aligned words, as the processor writes them.
  if ((addr >> 28) >= 4 && (addr & 3u) == 0 && n % 4 == 0 && n > 0) {
    for (std::size_t i = 0; i < n; i += 4) {
      const sim::Bus::Mapping *m = board_.bus().find(addr + static_cast<std::uint32_t>(i));
      if (m == nullptr) return false;
    }
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
      const sim::Bus::Mapping *m = board_.bus().find(a);
      m->dev->write(a - m->base, byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24);
    }
    core_.debugger_wrote();
    return true;
  }
  return false;  // the flash is read-only (the memory map says so); nothing is mapped elsewhere
}

// ---- breakpoints and watchpoints ----

std::optional<bool> ArmTarget::insert_point(int type, std::uint32_t addr, std::uint32_t len) {
  switch (type) {
    case 0: soft_.insert(addr & ~1u); return true;
    case 1: hard_.insert(addr & ~1u); return true;
    case 2: case 3: case 4:
      if (len == 0 || len > 64) return false;
      watches_.push_back({addr, len, type});
      return true;
    default: return std::nullopt;
  }
}

std::optional<bool> ArmTarget::remove_point(int type, std::uint32_t addr, std::uint32_t len) {
  switch (type) {
    case 0: soft_.erase(addr & ~1u); return true;
    case 1: hard_.erase(addr & ~1u); return true;
    case 2: case 3: case 4:
      for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->addr == addr && it->len == len && it->type == type) {
          watches_.erase(it);
          return true;
        }
      }
      return false;
    default: return std::nullopt;
  }
}

// ---- descriptions ----

std::string ArmTarget::target_xml() const {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int i = 0; i <= 12; ++i) {
    x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
  }
  x += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
       "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
       "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
       "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n</feature>\n"
       "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
       "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
       "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
       "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
       "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
       "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
       "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
       "</feature>\n</target>\n";
  return x;
}

std::string ArmTarget::memory_map_xml() const {
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
         "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
         "<memory-map>\n"
         "<memory type=\"rom\" start=\"0x00000000\" length=\"0x10000\"/>\n"
         "<memory type=\"ram\" start=\"0x20000000\" length=\"0x2000\"/>\n"
         "<memory type=\"ram\" start=\"0x40000000\" length=\"0x100000\"/>\n"
         "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
         "</memory-map>\n";
}

}  // namespace linecam::gdb
