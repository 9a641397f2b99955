/*
 * Feeds up to four output files, and the sinks added later, from one board. Board events reach the
 * trace writer through board_trace_, while the ARM core's reach watch_, which keeps the profile,
 * coverage and timing counts and passes timeline events to tee_, shared by the trace writer and
 * the added sinks. The constructor attaches all this, advance streams the trace alone, and finish
 * or abandon closes the outputs. Whichever of those two comes first sets done_, after which later
 * calls that would record or write return at once.
 */
#include "tools/linecam-sim/recorders.h"

#include <stdexcept>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "tools/lib/observe/arm_watch.h"
#include "tools/lib/observe/image_info.h"
#include "tools/lib/observe/trace.h"
#include "tools/lib/output.h"

namespace linecam {

namespace {

// The size test demands a name before the suffix: "a.txt" gives text, a bare ".txt" gives JSON.
bool text_report(const std::string &path) {
  return path == "-" || (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0);
}

}  // namespace

Recorders::Recorders(const RecordOptions &o, sim::Board &board, std::string image, std::uint8_t panel_address,
                     sim::I2cSlave *i2c_inner)
    : o_(o), board_(board), image_path_(std::move(image)), tee_(std::make_unique<observe::TeeSink>()) {
  const bool arm = board_.core_kind() == sim::CoreKind::kArm;
  if (o_.needs_arm() && !arm) throw std::logic_error("--profile, --coverage and --timing-report need the ARM core");
  if (arm && (o_.needs_arm() || o_.trace)) {
    image_ = std::make_shared<const observe::ImageInfo>(observe::ImageInfo::load(image_path_));
  }
  if (o_.trace) trace_ = std::make_unique<observe::TraceWriter>(*o_.trace, "--trace");
  if (o_.profile) profile_ = std::make_unique<OutputFile>(*o_.profile, "--profile");
  if (o_.coverage) coverage_ = std::make_unique<OutputFile>(*o_.coverage, "--coverage");
  if (o_.timing_report) timing_ = std::make_unique<OutputFile>(*o_.timing_report, "--timing-report");

  if (trace_) {
    // Without bounds the window runs from 0 to kNever, the whole run.
    trace_->window(o_.trace_from.value_or(0), o_.trace_until.value_or(sim::kNever));
    trace_->process_name(std::string("linecam-sim (") + sim::core_name(board_.core_kind()) + " core)");
    board_trace_ = std::make_unique<observe::BoardTrace>(board_, *trace_, panel_address, i2c_inner);
  }
  if (arm && (o_.needs_arm() || trace_)) {
    observe::WatchParts parts;
    parts.profile = o_.profile.has_value();
    parts.coverage = o_.coverage.has_value();
    parts.timing = o_.timing_report.has_value();
    // The trace writer sits behind the tee even when alone, so a sink added later shares the hook
    // without a new watch.
    if (trace_) tee_->add(trace_.get());
    parts.trace = trace_ ? tee_.get() : nullptr;
    watch_ = std::make_unique<observe::ArmWatch>(static_cast<sim::ArmCore &>(board_.core()), board_.scheduler(),
                                                 board_.nvic(), image_, parts);
  }
}

// Members go in reverse order of declaration: watch_ before the tee_ it feeds, board_trace_ before
// trace_.
Recorders::~Recorders() = default;  // unfinished: the outputs remove their temporary files

void Recorders::advance(sim::Time now) {
  if (done_ || !trace_) return;
  board_trace_->flush(now);
  trace_->flush();
}

void Recorders::finish(sim::Time now) {
  if (done_) return;
  done_ = true;
  // The watch is closed before its counts are read for the reports below.
  if (watch_) watch_->finish();
  std::string failed;
  auto commit = [&failed](OutputFile &f, const std::string &text) {
    try {
      f.write(text);
      f.commit();
    } catch (const OutputError &e) {
      // Only the first failure is kept for the final throw; this output is discarded and the next
      // still gets its turn.
      if (failed.empty()) failed = e.what();
      f.discard();
    }
  };
  if (trace_) {
    board_trace_->finish(now);
    try {
      trace_->finish();
    } catch (const OutputError &e) {
      failed = e.what();
      trace_->abandon();
    }
  }
  if (profile_) commit(*profile_, watch_->collapsed_stacks());
  if (coverage_) commit(*coverage_, observe::lcov_tracefile(*image_, watch_->counts(), "linecam_sim"));
  if (timing_) {
    // Nanoseconds per clock cycle: 20 at 50 MHz.
    const double cycle_ns = static_cast<double>(board_.scheduler().cycle()) / static_cast<double>(sim::kNanosecond);
    commit(*timing_, text_report(*o_.timing_report) ? observe::timing_text(*watch_, cycle_ns)
                                                    : observe::timing_json(*watch_, cycle_ns));
  }
  if (!failed.empty()) throw OutputError(failed);
}

void Recorders::abandon() {
  if (done_) return;
  done_ = true;
  if (watch_) watch_->finish();
  if (trace_) trace_->abandon();
  for (auto *f : {profile_.get(), coverage_.get(), timing_.get()}) {
    if (f != nullptr) f->discard();
  }
}

void Recorders::add_sink(observe::TraceSink *sink) {
  if (board_.core_kind() != sim::CoreKind::kArm || done_) return;
  const bool first = tee_->empty();
  tee_->add(sink);
  if (watch_) {
    // An empty tee means the watch was built for reports alone, with no trace target, so it is
    // given one now. Otherwise it already feeds the tee.
    if (first) watch_->set_trace(tee_.get());
    return;
  }
  make_watch();
}

// Builds a watch with only the timeline part. Callers come here only when no report needs counts,
// since replacing such a watch would lose them.
void Recorders::make_watch() {
  if (!image_) image_ = std::make_shared<const observe::ImageInfo>(observe::ImageInfo::load(image_path_));
  observe::WatchParts parts;
  parts.trace = tee_.get();
  watch_ = std::make_unique<observe::ArmWatch>(static_cast<sim::ArmCore &>(board_.core()), board_.scheduler(),
                                               board_.nvic(), image_, parts);
}

void Recorders::sinks_active(bool active) {
  // The flag starts true, so a first call with true changes nothing.
  if (active == sinks_active_ || done_ || board_.core_kind() != sim::CoreKind::kArm || tee_->empty()) return;
  sinks_active_ = active;
  if (o_.needs_arm() || o_.trace) return;  // the hook stays for the outputs
  if (active) {
    make_watch();
  } else {
    watch_.reset();
  }
}

sim::I2cSlave *Recorders::i2c_front() const { return board_trace_.get(); }

std::uint64_t Recorders::profiled_cycles() const { return watch_ ? watch_->profiled_cycles() : 0; }

}  // namespace linecam
