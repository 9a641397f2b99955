// What the Cortex-M3 core's instruction stream tells, recorded through its per-instruction
// hook (sim::ArmCore::set_instruction_hook): nothing else in the simulator changes, and a run
// without a recorder has no hook at all.
//
// At each instruction the watch sees the address, the cycles executed before it, the time,
// the exception nesting, PRIMASK and SP. From consecutive instructions it works out:
//   - the context: an exception entered (nesting deeper, or another exception at the same
//     depth: tail-chaining; the handler's first instruction again: chained to itself) or left
//     (nesting shallower);
//   - busy and idle: time that passed beyond the cycles executed is the processor waiting
//     (WFI, or a wait loop that jumped to the next event);
//   - the call stack per context (profile): a call is an instruction whose LR afterwards points
//     just behind it (BL, BLX) and that lands in a function; a return reaches the address a
//     frame was called from; any other move into another function is a tail call (B to it);
//   - per instruction address, how often it ran (coverage).
// The cycles between two instructions count to the context, function and stack of the first
// (an exception entry's cycles to the code it interrupts, a return's to the handler), so the
// profile's total is the cycles executed while the watch was attached.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cpu/armv7m/arm_core.h"
#include "tools/lib/observe/image_info.h"
#include "tools/lib/observe/trace.h"

namespace observe {

struct WatchParts {
  bool profile = false;
  bool coverage = false;
  bool timing = false;
  TraceSink *trace = nullptr;  // handlers, thread level, masked windows, counters
};

// Figures of one handler (or of the masked windows), cycles at the core's clock.
struct Distribution {
  std::vector<std::uint64_t> values;
  void add(std::uint64_t v) { values.push_back(v); }
  std::uint64_t min() const;
  std::uint64_t median() const;
  std::uint64_t max() const;
};

struct HandlerTiming {
  std::string name;
  int exception = 0;
  Distribution duration;  // entry to return, preemption and waits included
  Distribution executed;  // its own cycles, without the handlers that preempt it
  Distribution latency;   // pending (first instruction boundary that sees it) to the first instruction
  std::uint32_t own_stack = 0;  // bytes below the SP it interrupted: its frame and its own use
  std::uint32_t deepest = 0;    // bytes below the initial stack pointer, at its deepest
};

class ArmWatch {
 public:
  // Installs the hook (replacing any). `image` is the image the core runs.
  ArmWatch(sim::ArmCore &core, sim::Scheduler &sched, sim::Nvic &nvic, std::shared_ptr<const ImageInfo> image,
           WatchParts parts);
  ~ArmWatch();  // removes the hook
  ArmWatch(const ArmWatch &) = delete;
  ArmWatch &operator=(const ArmWatch &) = delete;

  // Timeline events from now on go to `trace` as well (or only: when none was given).
  void set_trace(TraceSink *trace);

  // The cycles since the last instruction counted, open slices closed at now; nothing is
  // recorded afterwards.
  void finish();

  // Collapsed stacks, one line per stack with cycles: "Reset_Handler;main;OLED_Draw 1234".
  std::string collapsed_stacks() const;
  std::uint64_t profiled_cycles() const;
  // Executions per flash halfword (coverage).
  const std::vector<std::uint64_t> &counts() const { return counts_; }
  // Timing by handler (exception order), the masked windows, the deepest stack.
  std::vector<HandlerTiming> handlers() const;
  const Distribution &masked() const { return masked_windows_; }
  std::uint32_t deepest_stack() const { return initial_sp_ > min_sp_ ? initial_sp_ - min_sp_ : 0; }
  std::string longest_masked_in() const;  // the function that set PRIMASK for the longest window

  const ImageInfo &image() const { return *image_; }

 private:
  struct Frame {
    int func;           // index into image.functions(), -1 unknown
    std::uint32_t ret;  // the address it returns to
    int node;           // its stack's node (profile)
  };
  struct Level {
    int exception = 0;  // 0: thread level
    sim::Time start = 0;
    std::uint64_t self_cycles = 0;
    std::uint32_t entry_sp = 0, min_sp = 0xFFFFFFFFu;
    std::uint64_t latency = 0;
    std::vector<Frame> frames;
  };

  void on_instruction(const sim::ArmCore &c, std::uint32_t pc);
  void enter(int exception, std::uint32_t pc, std::uint32_t sp, sim::Time now, std::uint64_t dc);
  void leave(sim::Time now, bool open = false);
  void track_call(const sim::ArmCore &c, std::uint32_t pc);
  void cache_top();
  int child(int parent, int func);
  std::string handler_name(int exception) const;
  std::uint32_t handler_start(int exception) const;
  HandlerTiming &timing_of(int exception);
  void open_thread(sim::Time now, std::uint32_t pc);
  void close_thread(sim::Time end);
  void masked_changed(bool set, sim::Time now);
  void emit_counters(sim::Time now, std::uint32_t sp);

  sim::ArmCore &core_;
  sim::Scheduler &sched_;
  sim::Nvic &nvic_;
  std::shared_ptr<const ImageInfo> image_;
  WatchParts parts_;
  bool finished_ = false;

  // the previous instruction
  std::uint32_t last_pc_ = 0xFFFFFFFFu;
  std::uint64_t last_cycles_ = 0, start_cycles_ = 0;
  sim::Time last_now_ = 0;
  int depth_ = 0, exception_ = 0;
  std::vector<Level> levels_;

  // call stacks: a tree of (parent, function) nodes with cycles
  struct Node {
    int parent;
    int func;
  };
  std::vector<Node> nodes_;
  std::vector<std::uint64_t> node_cycles_;
  std::unordered_map<std::uint64_t, int> children_;
  int cur_node_ = 0;
  std::uint32_t fn_lo_ = 1, fn_hi_ = 0, top_ret_ = 0xFFFFFFFFu;  // the top frame's function and return
  std::uint32_t reset_pc_ = 0xFFFFFFFFu;

  std::vector<std::uint64_t> counts_;

  // timing
  std::vector<HandlerTiming> timing_;  // by exception number (name empty: never entered)
  std::array<sim::Time, sim::Nvic::kIrqs> pending_since_{};
  std::uint64_t pending_seen_ = 0;
  bool masked_ = false;
  sim::Time masked_start_ = 0;
  std::uint32_t masked_pc_ = 0;
  Distribution masked_windows_;
  std::uint64_t longest_masked_ = 0;
  std::uint32_t longest_masked_pc_ = 0;
  std::uint32_t initial_sp_ = 0, min_sp_ = 0xFFFFFFFFu;

  // trace
  bool thread_open_ = false;
  sim::Time thread_start_ = 0;
  std::uint64_t thread_cycles_ = 0;
  int thread_func_ = -1;
  std::vector<bool> track_named_;
  sim::Time window_start_ = 0, next_counter_ = 0;
  sim::Time window_busy_ = 0;
  std::uint32_t window_min_sp_ = 0xFFFFFFFFu;
};

// An lcov tracefile of the image's sources from per-halfword execution counts: per file SF,
// FN/FNDA (each function at the line of its first instruction, its count the times that
// instruction ran), FNF/FNH, DA per line (the most times any of its instructions ran), LF/LH,
// end_of_record. `test` names the run (TN).
std::string lcov_tracefile(const ImageInfo &image, const std::vector<std::uint64_t> &counts, const std::string &test);

// The timing report: JSON, or the same as text for people.
std::string timing_json(const ArmWatch &w, double cycle_ns);
std::string timing_text(const ArmWatch &w, double cycle_ns);

// The histogram's bucket bounds for masked windows: [1, 2), [2, 4), ... in cycles.
std::vector<std::pair<std::uint64_t, std::uint64_t>> histogram(const Distribution &d);

}  // namespace observe
