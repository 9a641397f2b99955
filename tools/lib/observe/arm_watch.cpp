/*
 * Measures a simulated ARM core from its instruction hook and turns the results into reports.
 * on_instruction() charges the cycles since its last call to the context and call path that were
 * current, then compares the exception nesting with what it last saw and closes or opens levels
 * through leave() and enter(). Within a level, track_call() keeps a stack of function frames, and
 * cache_top() holds the top one's bounds so that most instructions skip that work. finish()
 * charges the last cycles and closes what is still open, so it belongs before reading the results.
 * The functions at the end write them as JSON, text or an lcov trace.
 */
#include "tools/lib/observe/arm_watch.h"

#include "tools/lib/cli.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace observe {

namespace {

// Stands for "no return address" and "no handler". It is odd, so it equals no instruction address.
constexpr std::uint32_t kNoReturn = 0xFFFFFFFFu;
constexpr std::uint32_t kFrameBytes = 32;  // the basic exception frame: r0-r3, r12, lr, pc, xPSR
constexpr sim::Time kCounterEvery = sim::kMillisecond;

}  // namespace

// An empty distribution gives 0 here and in max() and median().
std::uint64_t Distribution::min() const {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}
std::uint64_t Distribution::max() const {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}
std::uint64_t Distribution::median() const {
  if (values.empty()) return 0;
  // A copy, since nth_element reorders. With an even count the upper middle value is taken: 1, 2,
  // 3, 4 gives 3.
  std::vector<std::uint64_t> v = values;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

ArmWatch::ArmWatch(sim::ArmCore &core, sim::Scheduler &sched, sim::Nvic &nvic, std::shared_ptr<const ImageInfo> image,
                   WatchParts parts)
    : core_(core), sched_(sched), nvic_(nvic), image_(std::move(image)), parts_(parts) {
  // nodes_ and node_cycles_ share their index and must grow together.
  nodes_.push_back({-1, -1});  // the root: above every context
  node_cycles_.push_back(0);
  // One counter per halfword of flash, the smallest Thumb instruction, indexed by pc >> 1.
  if (parts_.coverage) counts_.assign(sim::ArmCore::kFlashSize / 2, 0);
  initial_sp_ = image_->initial_sp();
  const int reset = image_->handler(1);
  if (reset >= 0) reset_pc_ = image_->functions()[static_cast<std::size_t>(reset)].start;
  last_now_ = window_start_ = sched_.now();
  next_counter_ = window_start_ + kCounterEvery;
  // Cycles executed before the watch began are left out.
  last_cycles_ = start_cycles_ = core_.cycles_executed();
  depth_ = core_.nesting();
  exception_ = core_.active_exception();
  levels_.push_back(Level{});  // thread level; deeper levels as they are seen
  if (parts_.trace != nullptr) {
    TraceSink &t = *parts_.trace;
    t.track_name(kTrackExceptions, "handlers (nested as they preempt)", 1);
    t.track_name(kTrackThread, "thread level (executing)", 2);
    t.track_name(kTrackMasked, "PRIMASK set", 3);
  }
  // The hook holds `this`, so the watch must stay where it is until the hook is taken off by
  // finish() or the destructor.
  core_.set_instruction_hook([this](const sim::ArmCore &c, std::uint32_t pc) { on_instruction(c, pc); });
}

// After finish() the hook is gone already, and the core may be too (its board ended first).
ArmWatch::~ArmWatch() {
  if (!finished_) core_.set_instruction_hook({});
}

void ArmWatch::set_trace(TraceSink *trace) {
  parts_.trace = trace;
  // The counter window starts again at the last instruction seen, so the first sample does not
  // cover time before this trace.
  window_start_ = last_now_;
  next_counter_ = window_start_ + kCounterEvery;
}

std::uint32_t ArmWatch::handler_start(int exception) const {
  const int f = image_->handler(exception);
  return f >= 0 ? image_->functions()[static_cast<std::size_t>(f)].start : kNoReturn;
}

std::string ArmWatch::handler_name(int exception) const {
  const int f = image_->handler(exception);
  std::string name = f >= 0 ? image_->functions()[static_cast<std::size_t>(f)].name : "exception";
  // Many exceptions can share the default handler, so the number tells them apart:
  // "IntDefaultHandler (exception 20)".
  if (f < 0 || name == "IntDefaultHandler") name += " (exception " + std::to_string(exception) + ")";
  return name;
}

// Indexed by exception number. Entries made by growing past a number keep an empty name, which is
// how handlers() knows to skip them.
HandlerTiming &ArmWatch::timing_of(int exception) {
  const auto e = static_cast<std::size_t>(exception);
  if (timing_.size() <= e) timing_.resize(e + 1);
  HandlerTiming &h = timing_[e];
  if (h.name.empty()) {
    h.name = handler_name(exception);
    h.exception = exception;
  }
  return h;
}

// The node for `func` called from `parent`, made on first use, so the same call path comes back to
// the same node. The key has the parent in the upper 32 bits and func + 1 in the lower: parent 2
// and func 5 give 0x200000006, and an unknown function (-1) gives 0 there.
int ArmWatch::child(int parent, int func) {
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent)) << 32) |
                            static_cast<std::uint32_t>(func + 1);
  auto [it, added] = children_.try_emplace(key, static_cast<int>(nodes_.size()));
  if (added) {
    nodes_.push_back({parent, func});
    node_cycles_.push_back(0);
  }
  return it->second;
}

// Must run after every change to the top level or its frames: on_instruction() charges cycles to
// cur_node_ and decides from these bounds whether to call track_call().
void ArmWatch::cache_top() {
  const Level &l = levels_.back();
  if (l.frames.empty()) {
    // An empty range: every pc is at or above 0, so the next instruction goes to track_call().
    fn_lo_ = 1;
    fn_hi_ = 0;
    top_ret_ = kNoReturn;
    cur_node_ = 0;
    return;
  }
  const Frame &f = l.frames.back();
  if (f.func >= 0) {
    const Function &fn = image_->functions()[static_cast<std::size_t>(f.func)];
    fn_lo_ = fn.start;
    fn_hi_ = fn.end;
  } else {
    fn_lo_ = 1;
    fn_hi_ = 0;
  }
  top_ret_ = f.ret;
  cur_node_ = f.node;
}

// The slice is named after the function in which execution began, even if it moves to others
// before the slice closes.
void ArmWatch::open_thread(sim::Time now, std::uint32_t pc) {
  thread_open_ = true;
  thread_start_ = now;
  thread_cycles_ = 0;
  thread_func_ = image_->function_at(pc);
}

void ArmWatch::close_thread(sim::Time end) {
  if (!thread_open_) return;
  thread_open_ = false;
  const std::string name =
      thread_func_ >= 0 ? image_->functions()[static_cast<std::size_t>(thread_func_)].name : std::string("thread");
  const std::string args = "\"cycles\":" + std::to_string(thread_cycles_);
  parts_.trace->slice(kTrackThread, name, thread_start_, end, args);
}

void ArmWatch::enter(int exception, std::uint32_t pc, std::uint32_t sp, sim::Time now, std::uint64_t dc) {
  Level l;
  l.exception = exception;
  l.start = now;
  // The hardware has pushed its frame by now, so the stack pointer before the exception was 32
  // bytes higher: 0x20000FE0 now means 0x20001000 then. The handler's own stack use therefore
  // includes the frame.
  l.entry_sp = sp + kFrameBytes;
  l.min_sp = sp;
  // From the first instruction boundary that saw it pending; one that arrived while the
  // processor waited, or within the instruction before, from that instruction's start.
  if (exception >= 16 && exception < 16 + sim::Nvic::kIrqs) {
    const int irq = exception - 16;
    if ((pending_seen_ >> irq) & 1u) {
      l.latency = (now - pending_since_[static_cast<std::size_t>(irq)]) / sched_.cycle();
      // Cleared so that the next request of the same interrupt is timed from its own start.
      pending_seen_ &= ~(1ull << irq);
    } else {
      l.latency = dc;
    }
  }
  if (parts_.profile) {
    const int f = image_->function_at(pc);
    // The handler hangs from the root, not from the function it interrupted, so its cycles add up
    // in one place wherever it struck.
    l.frames.push_back({f, kNoReturn, child(0, f)});
  }
  levels_.push_back(std::move(l));
  cache_top();
}

// Closes the top level. The duration is the time from entry to exit and includes handlers that
// preempted this one; self_cycles has just what ran at this level. A handler lasting 1000 cycles
// with a 300-cycle one nested in it, and no waiting, has duration 1000 and executed 700. `open`
// marks a handler cut off by finish(): it goes to the trace but not into the statistics, which it
// would distort.
void ArmWatch::leave(sim::Time now, bool open) {
  Level l = std::move(levels_.back());
  levels_.pop_back();
  const double cycle = static_cast<double>(sched_.cycle());
  const auto duration = static_cast<std::uint64_t>(std::llround(static_cast<double>(now - l.start) / cycle));
  if (!open && parts_.timing) {
    HandlerTiming &h = timing_of(l.exception);
    h.duration.add(duration);
    h.executed.add(l.self_cycles);
    if (l.exception >= 16) h.latency.add(l.latency);
    // own_stack counts from the handler's entry, deepest from the initial stack pointer, so the
    // latter includes whatever was interrupted.
    h.own_stack = std::max(h.own_stack, l.entry_sp > l.min_sp ? l.entry_sp - l.min_sp : 0u);
    h.deepest = std::max(h.deepest, initial_sp_ > l.min_sp ? initial_sp_ - l.min_sp : 0u);
  }
  if (parts_.trace != nullptr) {
    const auto e = static_cast<std::size_t>(l.exception);
    const std::string name = handler_name(l.exception);
    if (track_named_.size() <= e) track_named_.resize(e + 1);
    // The track is named when the first slice for it is written.
    if (!track_named_[e]) {
      track_named_[e] = true;
      parts_.trace->track_name(kTrackHandlerBase + l.exception, name, 10 + l.exception);
    }
    std::string args = "\"cycles\":" + std::to_string(l.self_cycles);
    if (l.exception >= 16) args += ",\"latency_cycles\":" + std::to_string(l.latency);
    args += ",\"stack_bytes\":" + std::to_string(l.entry_sp > l.min_sp ? l.entry_sp - l.min_sp : 0u);
    if (open) args += ",\"open\":true";
    // Written twice: on the shared track, where nesting shows, and on the handler's own.
    parts_.trace->slice(kTrackExceptions, name, l.start, now, args);
    parts_.trace->slice(kTrackHandlerBase + l.exception, name, l.start, now, args);
  }
  // The interrupted level is on top again, and its function and node must be current for the next
  // cycles.
  cache_top();
}

// Called when PRIMASK differs from the last instruction's. on_instruction() updates last_pc_ after
// this call, so it still names the instruction before.
void ArmWatch::masked_changed(bool set, sim::Time now) {
  masked_ = set;
  if (set) {
    masked_start_ = now;
    masked_pc_ = last_pc_;  // the instruction that set it
    return;
  }
  const std::uint64_t cycles = (now - masked_start_) / sched_.cycle();
  masked_windows_.add(cycles);
  // Strictly greater: among equally long windows the first keeps its place.
  if (cycles > longest_masked_) {
    longest_masked_ = cycles;
    longest_masked_pc_ = masked_pc_;
  }
  if (parts_.trace != nullptr) {
    const int f = image_->function_at(masked_pc_);
    const std::string name = f >= 0 ? image_->functions()[static_cast<std::size_t>(f)].name : "masked";
    parts_.trace->slice(kTrackMasked, name, masked_start_, now, "\"cycles\":" + std::to_string(cycles));
  }
}

// Samples carry the time of the window's start and describe what followed it. With 250 us of
// execution in a 1 ms window, "busy %" is 25. The stack minimum starts again at `sp`, so every
// window shows its own depth.
void ArmWatch::emit_counters(sim::Time now, std::uint32_t sp) {
  TraceSink &t = *parts_.trace;
  const std::uint32_t deepest = initial_sp_ > window_min_sp_ ? initial_sp_ - window_min_sp_ : 0;
  t.counter("stack bytes", window_start_, deepest);
  const double share = now > window_start_ ? 100.0 * static_cast<double>(window_busy_) /
                                                 static_cast<double>(now - window_start_)
                                           : 0.0;
  t.counter("busy %", window_start_, std::min(share, 100.0));
  window_start_ = now;
  next_counter_ = now + kCounterEvery;
  window_busy_ = 0;
  window_min_sp_ = sp;
}

// Follows calls without decoding instructions: the pc, the link register and the previous pc tell
// a return, a call and a tail call apart.
void ArmWatch::track_call(const sim::ArmCore &c, std::uint32_t pc) {
  Level &l = levels_.back();
  // A return: to the address some frame was called from (the top one, or deeper when frames
  // in between were left without a return seen).
  for (std::size_t i = l.frames.size(); i-- > 0;) {
    if (l.frames[i].ret == pc) {
      // Drops the frame that returned and everything above it.
      l.frames.resize(i);
      break;
    }
  }
  const int f = image_->function_at(pc);
  // Bit 0 of the link register is the Thumb flag, not part of the address. A 4-byte BL at 0x1000
  // leaves 0x1005, which becomes 0x1004, last_pc_ + 4; a 2-byte BLX gives last_pc_ + 2.
  const std::uint32_t lr = c.reg(14) & ~1u;
  const bool linked = lr == last_pc_ + 4 || lr == last_pc_ + 2;
  const bool at_start = f >= 0 && pc == image_->functions()[static_cast<std::size_t>(f)].start;
  if (pc == reset_pc_ && levels_.size() == 1) l.frames.clear();  // a reset starts the stack again
  if (l.frames.empty()) {
    l.frames.push_back({f, kNoReturn, child(0, f)});
  } else if (linked && at_start) {  // BL / BLX: a call
    l.frames.push_back({f, lr, child(l.frames.back().node, f)});
  } else if (f != l.frames.back().func) {  // a branch into another function: a tail call
    // The frame keeps its return address, and its node becomes a sibling: when A calls B and B
    // branches to C, the path is A;C, and the return into A removes C.
    Frame &top = l.frames.back();
    const int parent = nodes_[static_cast<std::size_t>(top.node)].parent;
    top.func = f;
    top.node = child(parent, f);
  }
  cache_top();
}

void ArmWatch::on_instruction(const sim::ArmCore &c, std::uint32_t pc) {
  const sim::Time now = sched_.now();
  const std::uint64_t cycles = c.cycles_executed();
  const std::uint64_t dc = cycles - last_cycles_;
  // `busy` is the time the executed cycles account for, `gap` the time that passed; a larger gap
  // means the processor waited.
  const sim::Time busy = static_cast<sim::Time>(dc) * sched_.cycle();
  const sim::Time gap = now - last_now_;

  // What ran since the last instruction counts to where it ran.
  levels_.back().self_cycles += dc;
  node_cycles_[static_cast<std::size_t>(cur_node_)] += dc;
  if (parts_.coverage) ++counts_[pc >> 1];
  const bool trace = parts_.trace != nullptr;
  if (trace) {
    window_busy_ += std::min(busy, gap);
    if (thread_open_) {
      thread_cycles_ += dc;
      // With 2 cycles executed in a gap of 10, the slice ends 2 cycles after the last instruction
      // and the waiting stays outside it. One cycle of difference is tolerated.
      if (gap > busy + sched_.cycle()) close_thread(last_now_ + busy);  // it waited
    }
  }

  // The context.
  const int depth = c.nesting();
  const int exception = c.active_exception();
  const std::uint32_t sp = c.reg(13);
  // The same exception taken again straight after its own return leaves depth and number
  // unchanged; arriving at the handler's first instruction gives it away. An instruction repeated
  // at that address does not count.
  const bool reentered = depth > 0 && depth == depth_ && exception == exception_ && last_pc_ != pc &&
                         pc == handler_start(exception);
  if (depth != depth_ || exception != exception_ || reentered) {
    if (trace && depth_ == 0 && depth > 0) close_thread(std::min(now, last_now_ + busy));
    // The levels that stay: those both depths share, less the top one when another exception
    // (or the same one again) took its place.
    int keep = std::min(depth, depth_);
    // levels_[0] is the thread level, so levels_[keep] is the top one that might stay. Going from
    // exception 20 to 21 at depth 1 lowers keep to 0: 20 is left and 21 entered. Going from depth
    // 2 to 1, back into the interrupted handler, keeps level 1.
    if (keep > 0 && keep == depth &&
        (reentered || levels_[static_cast<std::size_t>(keep)].exception != exception)) {
      --keep;
    }
    while (static_cast<int>(levels_.size()) - 1 > keep) leave(now);
    while (static_cast<int>(levels_.size()) - 1 < depth) {
      // The core names just the active exception, so levels passed over in one jump get number 0.
      const bool top = static_cast<int>(levels_.size()) == depth;
      enter(top ? exception : 0, pc, sp, now, dc);
    }
    depth_ = depth;
    exception_ = exception;
  }
  if (trace && depth == 0 && !thread_open_) open_thread(now, pc);

  // Work is needed when the pc leaves the function, reaches the return address, or is at the
  // function's start. The last two catch recursion, whose calls and returns stay inside the range.
  if (parts_.profile && (pc < fn_lo_ || pc >= fn_hi_ || pc == top_ret_ || pc == fn_lo_)) track_call(c, pc);

  if (parts_.timing || trace) {
    Level &l = levels_.back();
    if (sp < l.min_sp) l.min_sp = sp;
    if (sp < min_sp_) min_sp_ = sp;
    if (sp < window_min_sp_) window_min_sp_ = sp;
    const bool masked = c.primask() != 0;
    if (masked != masked_) masked_changed(masked, now);
  }
  // The quick test spares the loop over all interrupts on instructions where nothing is pending.
  if (parts_.timing && nvic_.any_pending_enabled()) {
    for (int irq = 0; irq < sim::Nvic::kIrqs; ++irq) {
      // The first sighting stands until enter() clears the bit, so the latency covers the whole
      // wait.
      if (((pending_seen_ >> irq) & 1u) == 0 && nvic_.pending(irq) && nvic_.enabled(irq)) {
        pending_seen_ |= 1ull << irq;
        pending_since_[static_cast<std::size_t>(irq)] = now;
      }
    }
  }
  if (trace && now >= next_counter_) emit_counters(now, sp);

  // Updated last: the steps above compare against the previous instruction.
  last_pc_ = pc;
  last_cycles_ = cycles;
  last_now_ = now;
}

void ArmWatch::finish() {
  if (finished_) return;
  finished_ = true;
  core_.set_instruction_hook({});
  const sim::Time now = sched_.now();
  // The hook charges an instruction's cycles when the next one comes, so the last one's are still
  // due.
  const std::uint64_t dc = core_.cycles_executed() - last_cycles_;
  levels_.back().self_cycles += dc;
  node_cycles_[static_cast<std::size_t>(cur_node_)] += dc;
  last_cycles_ += dc;
  if (parts_.trace != nullptr) {
    thread_cycles_ += dc;
    close_thread(now);
    // A window still open counts as ending now. This comes before the levels are closed below.
    if (masked_) masked_changed(false, now);
    emit_counters(now, window_min_sp_);
  } else if (masked_) {
    masked_changed(false, now);
  }
  while (levels_.size() > 1) leave(now, true);
}

// Every cycle is charged to one node, the root included, so the sum is the cycles counted since
// the watch began.
std::uint64_t ArmWatch::profiled_cycles() const {
  std::uint64_t sum = 0;
  for (std::uint64_t c : node_cycles_) sum += c;
  return sum;
}

// One line per call path with its own cycles, not those of its callees, such as "main;update;draw
// 1234". The map sorts the lines and merges paths that read the same.
std::string ArmWatch::collapsed_stacks() const {
  std::vector<std::string> names(nodes_.size());
  std::map<std::string, std::uint64_t> lines;
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    const Node &n = nodes_[i];
    // A frame's name escaped, its ';' too: a symbol of the image never splits a frame or a line.
    std::string own = "[unknown]";
    if (n.func >= 0) {
      own.clear();
      for (char c : linecam::cli::escape(image_->functions()[static_cast<std::size_t>(n.func)].name)) {
        own += c == ';' ? std::string("\\x3b") : std::string(1, c);
      }
    }
    // Parents come before their children in nodes_.
    names[i] = n.parent > 0 ? names[static_cast<std::size_t>(n.parent)] + ";" + own : own;
    // A node without cycles gets no line, but its name is still needed by its children.
    if (node_cycles_[i] > 0) lines[names[i]] += node_cycles_[i];
  }
  if (node_cycles_[0] > 0) lines["[before the first instruction]"] += node_cycles_[0];
  std::string out;
  for (const auto &[stack, cycles] : lines) out += stack + " " + std::to_string(cycles) + "\n";
  return out;
}

std::vector<HandlerTiming> ArmWatch::handlers() const {
  std::vector<HandlerTiming> out;
  for (const HandlerTiming &h : timing_) {
    if (!h.name.empty()) out.push_back(h);
  }
  return out;
}

// Names the function that set the mask, not the one that cleared it; empty when the address
// belongs to no known function.
std::string ArmWatch::longest_masked_in() const {
  const int f = image_->function_at(longest_masked_pc_);
  return f >= 0 ? image_->functions()[static_cast<std::size_t>(f)].name : "";
}

// Buckets double in width and are named by their lower bound: 5 goes to 4 (4 to 7), 1 to 1, and 0
// has a bucket of its own. Empty buckets do not appear.
std::vector<std::pair<std::uint64_t, std::uint64_t>> histogram(const Distribution &d) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buckets;  // (lower bound, count)
  for (std::uint64_t v : d.values) {
    std::uint64_t lo = 1;
    while (lo * 2 <= v) lo *= 2;
    if (v == 0) lo = 0;
    auto it = std::find_if(buckets.begin(), buckets.end(), [lo](const auto &b) { return b.first == lo; });
    if (it == buckets.end()) {
      buckets.emplace_back(lo, 1);
    } else {
      ++it->second;
    }
  }
  std::sort(buckets.begin(), buckets.end());
  return buckets;
}

namespace {

nlohmann::ordered_json dist_json(const Distribution &d, double cycle_ns) {
  nlohmann::ordered_json j;
  j["min"] = d.min();
  j["median"] = d.median();
  j["max"] = d.max();
  // 80 cycles of 12.5 ns make 1 us.
  j["max_us"] = static_cast<double>(d.max()) * cycle_ns / 1000.0;
  return j;
}

}  // namespace

std::string timing_json(const ArmWatch &w, double cycle_ns) {
  nlohmann::ordered_json j;
  j["cycle_ns"] = cycle_ns;
  nlohmann::ordered_json hs = nlohmann::ordered_json::array();
  for (const HandlerTiming &h : w.handlers()) {
    nlohmann::ordered_json o;
    o["handler"] = h.name;
    o["exception"] = h.exception;
    o["count"] = h.duration.values.size();
    o["duration_cycles"] = dist_json(h.duration, cycle_ns);
    o["executed_cycles"] = dist_json(h.executed, cycle_ns);
    // Latency is recorded for interrupts, numbers 16 and up; for the system exceptions the key is
    // left out.
    if (h.exception >= 16) o["latency_cycles"] = dist_json(h.latency, cycle_ns);
    o["stack_own_bytes"] = h.own_stack;
    o["stack_deepest_bytes"] = h.deepest;
    hs.push_back(o);
  }
  j["handlers"] = hs;
  nlohmann::ordered_json m;
  m["count"] = w.masked().values.size();
  m["cycles"] = dist_json(w.masked(), cycle_ns);
  m["longest_in"] = w.longest_masked_in();
  nlohmann::ordered_json hist = nlohmann::ordered_json::array();
  for (const auto &[lo, n] : histogram(w.masked())) {
    nlohmann::ordered_json b;
    b["from_cycles"] = lo;
    // An exclusive bound: bucket 4 ends below 8, bucket 0 below 1. timing_text() prints the
    // inclusive one, 4..7.
    b["below_cycles"] = lo == 0 ? 1 : 2 * lo;
    b["count"] = n;
    hist.push_back(b);
  }
  m["histogram"] = hist;
  j["masked"] = m;
  j["stack_deepest_bytes"] = w.deepest_stack();
  return j.dump(2) + "\n";
}

std::string timing_text(const ArmWatch &w, double cycle_ns) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-24s %7s %27s %27s %20s %6s\n", "handler", "count",
                "duration min/median/max", "executed min/median/max", "latency min/med/max", "stack");
  out += line;
  auto triple = [](const Distribution &d) {
    return std::to_string(d.min()) + "/" + std::to_string(d.median()) + "/" + std::to_string(d.max());
  };
  for (const HandlerTiming &h : w.handlers()) {
    // The strings made by triple() and escape() live until the end of this statement, so their
    // c_str() pointers hold for the call.
    std::snprintf(line, sizeof line, "%-24s %7zu %27s %27s %20s %6u\n", linecam::cli::escape(h.name, 200).c_str(), h.duration.values.size(),
                  triple(h.duration).c_str(), triple(h.executed).c_str(),
                  h.exception >= 16 ? triple(h.latency).c_str() : "-", h.own_stack);
    out += line;
  }
  // Five characters of the number: 12.5 is printed as "12.50".
  out += "(cycles at " + std::to_string(cycle_ns).substr(0, 5) + " ns; stack: the handler's own bytes, frame included)\n";
  std::snprintf(line, sizeof line, "masked windows: %zu, min/median/max %s cycles, longest set in %s\n",
                w.masked().values.size(), triple(w.masked()).c_str(), linecam::cli::escape(w.longest_masked_in(), 200).c_str());
  out += line;
  for (const auto &[lo, n] : histogram(w.masked())) {
    std::snprintf(line, sizeof line, "  %6llu..%-6llu %8llu\n", static_cast<unsigned long long>(lo),
                  static_cast<unsigned long long>(lo == 0 ? 0 : 2 * lo - 1), static_cast<unsigned long long>(n));
    out += line;
  }
  std::snprintf(line, sizeof line, "deepest stack: %u bytes\n", w.deepest_stack());
  out += line;
  return out;
}

std::string lcov_tracefile(const ImageInfo &image, const std::vector<std::uint64_t> &counts, const std::string &test) {
  auto count_at = [&](std::uint32_t addr) -> std::uint64_t {
    const std::size_t i = addr >> 1;
    // An address beyond the counters, or an empty `counts`, reads as not executed.
    return i < counts.size() ? counts[i] : 0;
  };
  // Per file: line -> count, and the functions that start in it.
  struct FileData {
    std::map<int, std::uint64_t> lines;
    std::vector<std::pair<int, std::size_t>> functions;  // (line, function index)
  };
  std::vector<FileData> files(image.files().size());
  std::vector<int> function_line(image.functions().size(), 0), function_file(image.functions().size(), -1);
  for (const LineRange &r : image.lines()) {
    std::uint64_t most = 0;
    // The highest count in the range stands for the line, and the highest of its ranges when it
    // has several: 3 and 5 give 5, not 8, since one pass over a line can run all of them.
    for (std::uint32_t a = r.start; a < r.end; a += 2) most = std::max(most, count_at(a));
    auto &slot = files[static_cast<std::size_t>(r.file)].lines[r.line];
    slot = std::max(slot, most);
    const int f = image.function_at(r.start);
    // A function belongs to the line whose range begins exactly at its first instruction; the
    // first such range wins. Without one, function_file stays -1 and the function is left out of
    // the report.
    if (f >= 0 && image.functions()[static_cast<std::size_t>(f)].start == r.start &&
        function_file[static_cast<std::size_t>(f)] < 0) {
      function_file[static_cast<std::size_t>(f)] = r.file;
      function_line[static_cast<std::size_t>(f)] = r.line;
    }
  }
  for (std::size_t f = 0; f < function_file.size(); ++f) {
    if (function_file[f] >= 0) files[static_cast<std::size_t>(function_file[f])].functions.emplace_back(function_line[f], f);
  }
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileData &fd = files[i];
    // Files without any line in the image get no record.
    if (fd.lines.empty()) continue;
    out += "TN:" + test + "\nSF:" + linecam::cli::escape(image.files()[i]) + "\n";
    std::size_t hit_fns = 0;
    for (const auto &[line, f] : fd.functions) {
      out += "FN:" + std::to_string(line) + "," + linecam::cli::escape(image.functions()[f].name) + "\n";
    }
    for (const auto &[line, f] : fd.functions) {
      // The count of a function's first instruction serves as its number of calls.
      const std::uint64_t n = count_at(image.functions()[f].start);
      if (n > 0) ++hit_fns;
      out += "FNDA:" + std::to_string(n) + "," + linecam::cli::escape(image.functions()[f].name) + "\n";
    }
    out += "FNF:" + std::to_string(fd.functions.size()) + "\nFNH:" + std::to_string(hit_fns) + "\n";
    std::size_t hit = 0;
    for (const auto &[line, n] : fd.lines) {
      if (n > 0) ++hit;
      out += "DA:" + std::to_string(line) + "," + std::to_string(n) + "\n";
    }
    out += "LF:" + std::to_string(fd.lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
  }
  return out;
}

}  // namespace observe
