/*
 * Connects a gdb session to the simulated Cortex-M3 and lets it run the board forwards and
 * backwards. resume() arms a forward run and run_until() executes it, while stop_before() and
 * accessed() decide whether the core stops. The reason waits in pending_ until after_run() hands
 * it to the session through halt(). Runs and outside changes are logged in the timeline; going
 * back restores a checkpoint and replays that log with replaying_ set, when the hooks repeat or
 * look for old stops and raise no new ones. Register and memory writes therefore have to pass
 * through input().
 */
#include "tools/lib/gdb/arm_target.h"

#include "tools/lib/cli.h"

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
  // __cxa_demangle returns a malloc'ed buffer, so std::free releases it. A name that is not
  // mangled, such as main, gives a nonzero status and is kept as it is.
  std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? std::string(d.get()) : symbol;
  return name.substr(0, name.find('('));
}

// Half-open ranges: a 4-byte access at 0x20000000 touches a 1-byte watch at 0x20000003 but not one
// at 0x20000004.
bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
  return a < b + blen && b < a + alen;
}

}  // namespace

ArmTarget::ArmTarget(sim::Board &board, Timeline::Limits history)
    : board_(board),
      core_([&]() -> sim::ArmCore & {
        // The cast is checked before the constructor body sets any hook, so a throw leaves the
        // board as it was.
        auto *c = dynamic_cast<sim::ArmCore *>(&board.core());
        if (c == nullptr) throw std::invalid_argument("the debugger needs the Cortex-M3 core (--core arm)");
        return *c;
      }()),
      timeline_(history) {
  core_.set_debugger(this);
  // A broken hardware rule stops the program in the debugger, the rule named on its console.
  chained_ = board_.violations().on_report;
  board_.violations().on_report = [this](const sim::Violation &v) {
    if (replaying_) return;  // reported the first time; the replay stops where that run stopped
    if (chained_) chained_(v);
    // While halted, the report still reaches the earlier handler, but there is no run to stop.
    if (holding_) return;
    Stop s;
    const bool fault = v.source == "CPU" && v.what.starts_with("fault: ");
    s.signal = fault ? kSigSegv : kSigTrap;
    s.message = "linecam-sim: " + std::string(fault ? "" : "rule violation: ") + "at " + sim::format_time(v.at) +
                ": " + v.source + ": " + v.what + "\n";
    // The first cause in a run is the one gdb hears of; a later one does not replace it.
    if (!pending_) pending_ = s;
    stop_during();
  };
}

// Undoes what the constructor hooked up: the violation handler captures this and must not remain
// on the board after the target is gone.
ArmTarget::~ArmTarget() {
  core_.set_debugger(nullptr);
  set_shortcuts(true);
  board_.violations().on_report = chained_;
}

// ---- run control ----

bool ArmTarget::stop_before(std::uint32_t pc) {
  // In a replay, breakpoints stop nothing. The core stops at the place sought or, without one,
  // where the logged run stopped; this is what makes the replay end in the same state.
  if (replaying_) [[unlikely]] {
    const std::uint64_t n = core_.instructions();
    if (seek_ != nullptr) {
      if (seek_->kind == RunEnd::Kind::kBefore && n == seek_->count) {
        reached_ = true;
        return true;
      }
    } else if (reproduce_.kind == RunEnd::Kind::kBefore && n == reproduce_.count) {
      return true;  // where the recorded run stopped; the next run passes here again
    }
    const bool soft = soft_.contains(pc);
    // Each hit overwrites last_hit_, so the scan ends with the latest one. The comparison is
    // strict because a breakpoint on the instruction the board now stands before has not been
    // passed yet.
    if (scanning_ && global_of(n) < scan_until_ && (soft || hard_.contains(pc))) {
      Place p{scan_entry_, n, RunEnd::Kind::kBefore, global_of(n), Stop{}};
      p.stop.kind = soft ? Stop::Kind::kSoftwareBreak : Stop::Kind::kHardwareBreak;
      last_hit_ = p;
    }
    return false;
  }
  if (stop_here(pc)) {
    // Noted for the log, so that a replay can stop at the same instruction count. A kind other
    // than kLimit means that an earlier cause is already recorded.
    if (in_run_ && run_end_.kind == RunEnd::Kind::kLimit) run_end_ = {RunEnd::Kind::kBefore, core_.instructions()};
    return true;
  }
  return false;
}

// For stops raised while an instruction is under way: the log gets kDuring, and the core is asked
// to stop instead of being refused its next instruction.
void ArmTarget::stop_during() {
  if (in_run_ && run_end_.kind == RunEnd::Kind::kLimit) run_end_ = {RunEnd::Kind::kDuring, core_.instructions()};
  core_.request_stop();
}

bool ArmTarget::stop_here(std::uint32_t pc) {
  // resume() sets executed_ to 0, so first marks the instruction the run starts with. A step lets
  // that one pass and stops before the second.
  const bool first = executed_++ == 0;
  if (holding_) return true;  // halted from outside a run: not one instruction more
  switch (mode_) {
    case Resume::kStep:
      if (!first) {
        // A reason already pending, such as a watchpoint hit by the stepped instruction, is kept;
        // otherwise a plain stop is reported.
        pending_ = pending_.value_or(Stop{});
        return true;
      }
      break;
    case Resume::kRange:
      // The range is [range_start_, range_end_). While pc stays inside, the breakpoint test below
      // still applies, so a breakpoint in the middle of a stepped line is honoured.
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
  if (replaying_) [[unlikely]] {
    const std::uint64_t n = core_.instructions();
    if (scanning_ && global_of(n) <= scan_until_) {
      for (const Watch &w : watches_) {
        // Type 2 watches writes, 3 reads and 4 both, as in insert_point().
        if (!overlaps(addr, size, w.addr, w.len) || (w.type == 2 && !write) || (w.type == 3 && write)) continue;
        Place p{scan_entry_, n, RunEnd::Kind::kDuring, global_of(n), Stop{}};
        p.stop.kind = Stop::Kind::kWatch;
        p.stop.access = w.type == 2 ? Stop::Access::kWrite : w.type == 3 ? Stop::Access::kRead : Stop::Access::kAccess;
        p.stop.address = w.addr;
        last_hit_ = p;
        break;
      }
    }
    // The replayed run ended inside an instruction, so it is stopped again at the access with the
    // same count. reached_ is set only for a sought place; run_entry() checks it.
    const RunEnd::Kind kind = seek_ != nullptr ? seek_->kind : reproduce_.kind;
    const std::uint64_t at = seek_ != nullptr ? seek_->count : reproduce_.count;
    if (kind == RunEnd::Kind::kDuring && n == at) {
      reached_ = seek_ != nullptr;
      core_.request_stop();
    }
    return;
  }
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
    stop_during();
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
  // Reverse execution happens entirely within this call and ends in halt(). The forward modes
  // below only set state, and nothing executes until run_until().
  if (how == Resume::kReverseStep || how == Resume::kReverseContinue) {
    holding_ = false;
    if (how == Resume::kReverseStep) reverse_step();
    else reverse_continue();
    return;
  }
  if (how == Resume::kStep && after_watch) {
    holding_ = false;
    halt(Stop{});
    return;
  }
  mode_ = how;
  range_start_ = start;
  range_end_ = end;
  executed_ = 0;
  // Leftovers of the previous stop would otherwise be reported as the reason for the next one.
  pending_.reset();
  interrupted_ = false;
  // A loop's passes skipped in one step would be one instruction: stepping executes each.
  set_shortcuts(how == Resume::kContinue);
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
  // Already halted: a remembered interrupt would stop the next run before it began.
  if (holding_) return;
  interrupted_ = true;
  core_.request_stop();
}

// shortcuts_ keeps the setting for live runs. Replays change the core's setting directly, and
// replay() restores it from this field.
void ArmTarget::set_shortcuts(bool on) {
  shortcuts_ = on;
  core_.set_shortcuts(on);
}

// ---- the past ----

void ArmTarget::run_until(sim::Time end, bool report) {
  if (end <= board_.now()) {  // nothing runs: the models are brought up to date
    board_.run_until(end);
    if (report) after_run();
    return;
  }
  // The first checkpoint is taken before anything runs; it is the earliest state reverse execution
  // can return to.
  if (!timeline_.started()) timeline_.checkpoint(board_, true);
  Timeline::Entry x;
  x.until = end;
  x.shortcuts = shortcuts_;
  x.start = core_.instructions();
  run_end_ = RunEnd{};
  if (interrupted_) run_end_.kind = RunEnd::Kind::kAtOnce;  // the request is the core's already
  in_run_ = true;
  board_.run_until(end);
  in_run_ = false;
  x.stop = core_.instructions();
  if (core_.debug_stopped()) {
    x.end = run_end_;
    if (x.end.kind == RunEnd::Kind::kLimit) x.end = {RunEnd::Kind::kDuring, x.stop};  // a stop asked for from elsewhere
  }
  // Logged before after_run() tells the session of the stop, so the run is already part of the
  // past by then. The checkpoint has to come after it, because after_run() is what sets holding_.
  timeline_.record_run(x);
  if (report) after_run();
  timeline_.checkpoint(board_, holding_);  // and one at each stop, where stepping back starts
}

// The callable is kept and called again on each replay, so it must own its data and act on the
// board alone. Changes made before the first checkpoint need no entry: its snapshot contains them.
void ArmTarget::input(const std::function<void()> &apply) {
  apply();
  if (!in_run_ && !replaying_ && timeline_.started()) timeline_.record_input(apply);
}

// Finds the run that executed instruction n, counted over the whole timeline. A run with global
// 100 that executed 50 instructions covers 101 to 150. The search goes from the newest entry back
// and gives up at the first run that ended before n.
std::optional<std::size_t> ArmTarget::entry_of(std::uint64_t n) const {
  for (std::size_t e = timeline_.size(); e-- > timeline_.first();) {
    const Timeline::Entry &x = timeline_.entry(e);
    if (x.input) continue;
    if (x.global < n && n <= x.global + x.executed()) return e;
    if (x.global + x.executed() < n) break;
  }
  return std::nullopt;
}

void ArmTarget::run_entry(std::size_t e, const Place *seek) {
  const Timeline::Entry &x = timeline_.entry(e);
  reproduce_ = x.end;
  seek_ = seek;
  reached_ = false;
  scan_entry_ = e;
  // The core's count and the timeline's differ by a constant within one run; this is that
  // difference.
  replay_base_ = x.global - x.start;
  // Going to a place inside a skipped loop: every pass is executed (the shortcuts are exact).
  core_.set_shortcuts(seek != nullptr ? false : x.shortcuts);
  if (seek == nullptr && x.end.kind == RunEnd::Kind::kAtOnce) core_.request_stop();
  board_.run_until(x.until);
  // A sought place must have been reached; a run replayed in full must end on the logged
  // instruction count. Anything else means the replay did not repeat the past.
  if (seek != nullptr ? !reached_ : core_.instructions() != x.stop) diverged(e);
  seek_ = nullptr;
}

void ArmTarget::diverged(std::size_t e) {
  // Only the first divergence is kept, since later ones may merely follow from it.
  // finish_reverse() puts the text in front of the stop's message and clears it.
  if (divergence_.empty()) {
    divergence_ = "linecam-sim: the replay of the board's past went another way in run " + std::to_string(e) +
                  " of the log (at " + sim::format_time(board_.now()) + "); the board stands where the replay stopped\n";
  }
}

// Restores c and repeats the log entries from c.entry up to, but not including, to. Inputs are
// called directly and not through input(), so they are not logged twice. until matters only while
// scanning_ is set.
void ArmTarget::replay(const Timeline::Checkpoint &c, std::size_t to, const Place *seek, std::uint64_t until) {
  replaying_ = true;
  scan_until_ = until;
  board_.restore(c.snapshot);
  for (std::size_t e = c.entry; e < to; ++e) {
    const Timeline::Entry &x = timeline_.entry(e);
    if (x.input) {
      x.input();
      continue;
    }
    run_entry(e, seek != nullptr && seek->entry == e ? seek : nullptr);
  }
  replaying_ = false;
  core_.set_shortcuts(shortcuts_);
}

void ArmTarget::go_to(const Place &place) {
  const Timeline::Checkpoint &c = timeline_.checkpoint_before(place.entry, place.global);
  replay(c, place.entry + 1, &place, 0);
  // The entry is copied and cut to end at the place, then replaces the original, and what lay
  // after it is dropped: running forward from here writes a new future. Shortcuts are off in the
  // copy because the place was reached without them.
  Timeline::Entry x = timeline_.entry(place.entry);
  x.end = {place.kind, place.count};
  x.stop = place.count;
  x.shortcuts = false;
  timeline_.truncate(place.entry, x);
  timeline_.checkpoint(board_, true);
}

// Nothing lies further back: the board returns to the oldest checkpoint, the log is cut to match,
// and gdb is told that the history ended.
void ArmTarget::at_history_start() {
  const Timeline::Checkpoint &c = timeline_.checkpoints().front();
  replaying_ = true;
  board_.restore(c.snapshot);
  replaying_ = false;
  timeline_.truncate_to_first();
  Stop s;
  s.kind = Stop::Kind::kHistoryEnd;
  finish_reverse(s);
}

void ArmTarget::finish_reverse(Stop s) {
  s.message = divergence_ + s.message;
  divergence_.clear();
  pending_.reset();
  interrupted_ = false;
  halt(s);
}

void ArmTarget::reverse_step() {
  const std::uint64_t now = timeline_.global_now();
  // Without a run that holds the last executed instruction there is nothing to step back over, and
  // the oldest state is shown instead.
  const std::optional<std::size_t> e = now > timeline_.global_first() ? entry_of(now) : std::nullopt;
  if (!e) {
    at_history_start();
    return;
  }
  const Timeline::Entry &x = timeline_.entry(*e);
  // Going back one instruction means stopping before the last one. With global 1000, start 400 and
  // now 1050, the place is core count 449, global 1049.
  Place p{*e, x.start + (now - 1 - x.global), RunEnd::Kind::kBefore, now - 1, Stop{}};
  go_to(p);
  finish_reverse(p.stop);
}

// Backward from checkpoint to checkpoint: each stretch replayed once, its last breakpoint or
// watchpoint hit kept; the first stretch with one holds the place to go to.
void ArmTarget::reverse_continue() {
  last_hit_.reset();
  std::size_t to = timeline_.size();
  std::uint64_t until = timeline_.global_now();
  // replay() adds and drops no checkpoints, so this reference and the index stay good through the
  // loop. The log is cut only afterwards, in go_to() or at_history_start().
  const auto &cps = timeline_.checkpoints();
  for (std::size_t k = cps.size(); k-- > 0;) {
    const Timeline::Checkpoint &c = cps[k];
    // With a log of 9 entries and checkpoints at 0, 5 and 9, the last is skipped, then entries 5
    // to 8 are scanned, then 0 to 4.
    if (c.entry >= to) continue;  // taken at the end of the stretch: nothing after it to look at
    scanning_ = true;
    replay(c, to, nullptr, until);
    scanning_ = false;
    if (last_hit_) break;
    to = c.entry;
    until = c.global;
  }
  if (!last_hit_) {
    at_history_start();
    return;
  }
  // Copied first, because go_to() replays again and rewrites the log. The scan has left the board
  // at the end of its stretch, not at the hit.
  const Place p = *last_hit_;
  last_hit_.reset();
  go_to(p);
  finish_reverse(p.stop);
}

// The session is told last, when the target's own state already says halted and it can answer
// questions or accept a new resume.
void ArmTarget::halt(const Stop &why) {
  holding_ = true;
  last_was_watch_ = why.kind == Stop::Kind::kWatch;
  set_shortcuts(true);
  if (session_ != nullptr) session_->stopped(why);
}

void ArmTarget::after_run() {
  if (holding_) return;
  if (core_.debug_stopped() || interrupted_) {
    Stop s = pending_.value_or(Stop{});
    // A breakpoint or watchpoint met before the interrupt took effect is the better reason, so
    // SIGINT is reported only when nothing else is pending.
    if (interrupted_ && !pending_) s.signal = kSigInt;
    pending_.reset();
    interrupted_ = false;
    halt(s);
    return;
  }
  const sim::Stop &st = board_.stop();
  // run_until() may be called again and again while the processor stays stopped; the flag limits
  // this to one report until the board runs again.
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
  set_shortcuts(true);
}

void ArmTarget::detach() { release(); }

// Halts like halt() but sends no stop to the session.
void ArmTarget::hold() {
  holding_ = true;
  set_shortcuts(true);
}

// Lets the board run for a monitor command while gdb still believes it halted. run_until() called
// with report false leaves the reason in pending_, where end_monitor_run() collects it; no value
// there means the run was not stopped by the debugger.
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
  return "halted at " + hex32(pc) + " (" + cli::escape(plain_name(core_.image().function_at(pc)), 200) + ")";
}

std::string ArmTarget::monitor(const std::string &command) {
  if (command == "history") return history();
  std::string out = on_monitor ? on_monitor(command) : "no monitor commands here\n";
  if (command.empty() || command == "help") out += "  history             the past reverse execution can reach, and what it holds\n";
  return out;
}

std::string ArmTarget::history() const {
  char b[512];
  const auto &cps = timeline_.checkpoints();
  if (cps.empty()) return "no history yet: it starts with the first run\n";
  const double mib = 1024.0 * 1024.0;
  std::snprintf(b, sizeof b,
                "history from %s to %s: %zu checkpoints and %zu log entries in %.1f MiB of %.0f MiB; a snapshot is "
                "%zu bytes, taken in %.1f us on average\n",
                sim::format_time(cps.front().snapshot.at).c_str(), sim::format_time(board_.now()).c_str(), cps.size(),
                timeline_.size() - timeline_.first(), static_cast<double>(timeline_.bytes()) / mib,
                static_cast<double>(timeline_.limits().memory) / mib, cps.back().snapshot.bytes(),
                timeline_.mean_save_us());
  return b;
}

// ---- registers ----

std::optional<std::uint32_t> ArmTarget::read_register(int n) {
  if (n >= 0 && n <= kPc) return core_.reg(n);
  switch (n) {
    case kXpsr: return core_.xpsr_value();
    case kMsp: return core_.msp();
    case kPsp: return core_.psp();
    case kPrimask: return core_.primask();
    case kBasepri: return core_.basepri();
    case kFaultmask: return core_.faultmask();
    case kControl: return core_.control();
    default: return std::nullopt;
  }
}

// True means that the number is known, and the write goes through input() so that a replay repeats
// it. set_register() alone would change the board without the log knowing.
bool ArmTarget::write_register(int n, std::uint32_t value) {
  if (n < 0 || n >= kRegisterCount) return false;
  input([this, n, value] { set_register(n, value); });
  return true;
}

// As MSR writes them (privilege aside): sp, msp and psp word-aligned; CONTROL's stack select
// only in thread mode.
void ArmTarget::set_register(int n, std::uint32_t value) {
  if (n >= 0 && n <= kPc) {
    core_.set_reg(n, value);
    return;
  }
  switch (n) {
    case kXpsr: core_.set_xpsr(value); break;
    case kMsp: core_.set_msp(value); break;
    case kPsp: core_.set_psp(value); break;
    case kPrimask: core_.set_primask_value(value); break;
    case kBasepri: core_.set_basepri_value(value); break;
    case kFaultmask: core_.set_faultmask_value(value); break;
    case kControl: core_.set_control_value(value); break;
    default: break;
  }
  core_.debugger_wrote();
}

// ---- memory ----

std::optional<std::uint32_t> ArmTarget::read_byte(std::uint32_t addr) {
  // The unsigned subtraction tests both ends of the SRAM: an address below its base wraps to a
  // large number and fails.
  if (addr < sim::ArmCore::kFlashSize || addr - sim::ArmCore::kSramBase < sim::ArmCore::kSramSize) {
    return core_.peek(addr, 1);
  }
  const sim::Bus::Mapping *m = board_.bus().find(addr & ~3u);
  if (m == nullptr) return std::nullopt;
  const std::uint32_t word = m->dev->peek((addr & ~3u) - m->base);
  // Little-endian: the byte at 0x40000006 is bits 16 to 23 of the word at 0x40000004.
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
      // With the loop's own increment this moves on by the four bytes just added.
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
  // The length test is reached only with addr inside the SRAM, so the subtraction cannot wrap. A
  // write that would run past the end is refused whole.
  const bool sram =
      addr - sim::ArmCore::kSramBase < sim::ArmCore::kSramSize && n <= sim::ArmCore::kSramBase + sim::ArmCore::kSramSize - addr;
  // Peripheral and system registers: whole aligned words, as the processor writes them.
  bool registers = !sram && (addr >> 28) >= 4 && (addr & 3u) == 0 && n % 4 == 0 && n > 0;
  // Each word is looked up before anything is stored: store_memory() uses the mapping without a
  // null test, and a refused write must change nothing.
  for (std::size_t i = 0; registers && i < n; i += 4) {
    if (board_.bus().find(addr + static_cast<std::uint32_t>(i)) == nullptr) registers = false;
  }
  // The flash is read-only (the memory map says so); nothing is mapped elsewhere.
  if (!sram && !registers) return false;
  // The bytes are copied into the callable, since the log keeps it longer than the caller's view
  // lasts.
  input([this, addr, data = std::string(bytes)] { store_memory(addr, data); });
  return true;
}

void ArmTarget::store_memory(std::uint32_t addr, const std::string &bytes) {
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])); };
  if (addr - sim::ArmCore::kSramBase < sim::ArmCore::kSramSize) {
    for (std::size_t i = 0; i < n; ++i) core_.poke(addr + static_cast<std::uint32_t>(i), byte(i), 1);
  } else {
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
      const sim::Bus::Mapping *m = board_.bus().find(a);
      // Bytes 78 56 34 12 are written as one word, 0x12345678. i + 3 stays in range because
      // write_memory() accepts only multiples of four here.
      m->dev->write(a - m->base, byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24);
    }
  }
  core_.debugger_wrote();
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

// Removing a breakpoint succeeds even if none was set. A watchpoint must match in address, length
// and type, and one entry goes per call, so equal ones need as many removals.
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

// gdb uses hardware breakpoints in a rom region and by default refuses accesses outside the listed
// regions, so the peripheral and system areas must appear too. The lengths are literals and have
// to follow the core's flash and SRAM sizes.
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
