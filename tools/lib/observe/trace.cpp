/*
 * Writes timed events as trace-event JSON and turns board activity into such events. TraceWriter
 * builds the text in buf_; flush() hands a large buffer to the output file, and finish() closes
 * the array and commits. BoardTrace listens to pins, UART, ADC and violations and sits in front of
 * the panel on the I2C bus; it holds the start of each open activity and sends a slice to its
 * TraceSink once the end is known. BoardTrace::finish() has to come before TraceWriter::finish(),
 * after which slices are dropped.
 */
#include "tools/lib/observe/trace.h"

#include <charconv>
#include <cstdio>

#include "sim/board/board.h"

namespace observe {

namespace {

constexpr std::size_t kFlushAt = 1u << 16;
constexpr std::size_t kBytesShown = 32;          // of an I2C transaction; the count says the rest
constexpr sim::Time kConversionTime = 2 * sim::kMicrosecond;
constexpr sim::Time kAdcGap = 10 * sim::kMicrosecond;
constexpr sim::Time kReadoutGap = sim::kMillisecond;  // no clock for this long: the readout has ended

void append_number(std::string &out, std::uint64_t v) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, v);
  out.append(num, r.ptr);
}

}  // namespace

void append_json_escaped(std::string &out, std::string_view s) {
  for (char c : s) {
    // Without the unsigned cast a byte above 0x7F could be negative, and %04x would print it with
    // eight digits. Each such byte gets its own escape, so the output is plain ASCII.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out.push_back(c);
    }
  }
}

TraceWriter::TraceWriter(const std::string &path, const std::string &what)
    : out_path_(path),
      out_(std::make_unique<linecam::OutputFile>(path, what)),
      buf_("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[") {}

TraceWriter::~TraceWriter() = default;  // unfinished: the OutputFile removes its temporary file

void TraceWriter::begin_event() {
  // events_ decides the separator: JSON allows no comma after the last element, so the comma goes
  // before each event but the first.
  buf_ += events_ == 0 ? "\n{" : ",\n{";
  ++events_;
}

// Microseconds with three decimals: the nanosecond.
// The fields every slice and instant ends with: the process, the track, the arguments.
void TraceWriter::end_event(int tid, std::string_view args) {
  buf_ += ",\"pid\":1,\"tid\":";
  append_number(buf_, static_cast<std::uint64_t>(tid));
  if (!args.empty()) {
    buf_ += ",\"args\":{";
    buf_ += args;
    buf_ += '}';
  }
  buf_ += '}';
}

// Whole numbers are used throughout, so no digit is lost late in a long run: 8,333,120 ns gives
// 8333 and a remainder of 120, written as 8333.120; a zero remainder leaves the decimals out.
void TraceWriter::time_field(const char *key, sim::Time t) {
  const sim::Time ns = t / sim::kNanosecond;
  buf_ += ",\"";
  buf_ += key;
  buf_ += "\":";
  append_number(buf_, ns / 1000);
  const auto frac = static_cast<unsigned>(ns % 1000);
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03u", frac);
    buf_ += f;
  }
}

void TraceWriter::process_name(const std::string &name) {
  begin_event();
  buf_ += "\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"";
  append_json_escaped(buf_, name);
  buf_ += "\"}}";
}

// Name and sort order are two metadata events in this format. Neither passes the window test, so
// tracks are named whatever the window is.
void TraceWriter::track_name(int tid, const std::string &name, int sort_index) {
  begin_event();
  buf_ += "\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":";
  append_number(buf_, static_cast<std::uint64_t>(tid));
  buf_ += ",\"args\":{\"name\":\"";
  append_json_escaped(buf_, name);
  buf_ += "\"}}";
  begin_event();
  buf_ += "\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":";
  append_number(buf_, static_cast<std::uint64_t>(tid));
  buf_ += ",\"args\":{\"sort_index\":";
  append_number(buf_, static_cast<std::uint64_t>(sort_index));
  buf_ += "}}";
}

void TraceWriter::slice(int tid, std::string_view name, sim::Time start, sim::Time end, std::string_view args) {
  if (finished_ || end < from_ || start > until_) return;
  if (end < start) end = start;
  begin_event();
  buf_ += "\"name\":\"";
  append_json_escaped(buf_, name);
  buf_ += "\",\"ph\":\"X\"";
  time_field("ts", start);
  // The duration from the two rounded times, so that slices that touch stay touching.
  const sim::Time s = start / sim::kNanosecond, e = end / sim::kNanosecond;
  time_field("dur", (e - s) * sim::kNanosecond);
  end_event(tid, args);
}

void TraceWriter::instant(int tid, std::string_view name, sim::Time at, std::string_view args) {
  if (finished_ || at < from_ || at > until_) return;
  begin_event();
  buf_ += "\"name\":\"";
  append_json_escaped(buf_, name);
  buf_ += "\",\"ph\":\"i\",\"s\":\"t\"";
  time_field("ts", at);
  end_event(tid, args);
}

void TraceWriter::counter(std::string_view name, sim::Time at, double value) {
  if (finished_ || at < from_ || at > until_) return;
  begin_event();
  buf_ += "\"name\":\"";
  append_json_escaped(buf_, name);
  buf_ += "\",\"ph\":\"C\"";
  time_field("ts", at);
  char v[32];
  std::snprintf(v, sizeof v, "%.4g", value);
  buf_ += ",\"pid\":1,\"args\":{\"value\":";
  buf_ += v;
  buf_ += "}}";
}

void TraceWriter::flush() {
  if (finished_ || buf_.size() < kFlushAt) return;
  std::string chunk;
  chunk.swap(buf_);
  out_->write(chunk);
}

void TraceWriter::finish() {
  if (finished_) return;
  finished_ = true;
  buf_ += "\n]}\n";
  out_->write(buf_);
  buf_.clear();
  out_->commit();
}

void TraceWriter::abandon() {
  finished_ = true;
  buf_.clear();
  out_->discard();
}

// ---- the board's events ----

BoardTrace::BoardTrace(sim::Board &board, TraceSink &trace, std::uint8_t i2c_address7, sim::I2cSlave *i2c_inner)
    : board_(board), trace_(trace), inner_(i2c_inner != nullptr ? i2c_inner : &board.panel()), address7_(i2c_address7) {
  // Takes the panel's place on the bus; the i2c_ methods below record first and then pass each
  // call to inner_.
  board_.i2c().attach(address7_, this);
  trace_.track_name(kTrackReadout, "readout (PC6 start .. last PC7 clock)", 40);
  trace_.track_name(kTrackDisplay, "display tick (PC5)", 41);
  trace_.track_name(kTrackI2c, "I2C to the panel", 42);
  trace_.track_name(kTrackUart, "UART0 TX", 43);
  trace_.track_name(kTrackAdc, "ADC conversions", 44);
  trace_.track_name(kTrackViolations, "rule violations", 45);

  in_tick_ = board_.gpio('C').level(5);
  tick_start_ = board_.now();
  board_.gpio('C').add_listener([this](int pin, bool level) {
    const sim::Time now = board_.now();
    if (pin == 6 && level) {  // a start pulse: a new readout
      // A start pulse that comes before flush() has noticed the silence closes the earlier
      // readout, which keeps its own last clock as its end.
      if (in_readout_) end_readout();
      in_readout_ = true;
      readout_start_ = last_clock_ = now;
      clocks_ = 0;
    } else if (pin == 7 && in_readout_) {
      if (!level) ++clocks_;
      last_clock_ = now;
    } else if (pin == 5) {
      if (level && !in_tick_) {
        tick_start_ = now;
      } else if (!level && in_tick_) {
        trace_.slice(kTrackDisplay, "display tick", tick_start_, now);
      }
      in_tick_ = level;
    }
  });
  // A character is reported when its stop bit has gone: it was on the line for one character
  // time before that.
  board_.uart(0).add_tx_listener([this](std::uint8_t byte, sim::Time at) {
    const sim::Time len = board_.uart(0).char_time();
    std::string name;
    if (byte >= 0x20 && byte < 0x7F) {
      name.push_back(static_cast<char>(byte));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", byte);
      name = hex;
    }
    char args[24];
    std::snprintf(args, sizeof args, "\"byte\":%u", byte);
    trace_.instant(kTrackUart, name, at > len ? at - len : 0, args);
  });
  // A conversion samples now; its result shows 2 us later (the model's conversion time). A
  // burst (one channel, each conversion within kAdcGap of the last one's result: the readout's
  // 128) is one slice with its count, which keeps the file small.
  board_.adc().add_conversion_listener([this](int sequencer, int channel) {
    const sim::Time now = board_.now();
    // The limit counts from the last result: after a conversion at 0 us, ready at 2 us, one at 12
    // us still joins and a later one starts a new burst. A change of sequencer alone does not
    // split it.
    if (adc_count_ > 0 && (channel != adc_channel_ || now > adc_end_ + kAdcGap)) end_adc_burst();
    if (adc_count_ == 0) {
      adc_start_ = now;
      adc_channel_ = channel;
      adc_sequencer_ = sequencer;
    }
    adc_end_ = now + kConversionTime;
    ++adc_count_;
  });
  // The hook holds one callback, so the earlier one is kept in the lambda and called after the
  // trace has its event.
  auto previous = board_.violations().on_report;
  board_.violations().on_report = [this, previous](const sim::Violation &v) {
    std::string args = "\"source\":\"";
    append_json_escaped(args, v.source);
    args += "\",\"what\":\"";
    append_json_escaped(args, v.what);
    args += '"';
    trace_.instant(kTrackViolations, v.source + ": " + v.what, v.at, args);
    if (previous) previous(v);
  };
}

void BoardTrace::end_readout() {
  char args[32];
  std::snprintf(args, sizeof args, "\"clocks\":%u", clocks_);
  // Ends at the last clock edge, so the silence that revealed the end is not counted.
  trace_.slice(kTrackReadout, "readout", readout_start_, last_clock_, args);
  in_readout_ = false;
}

void BoardTrace::end_adc_burst() {
  char name[32], args[64];
  std::snprintf(name, sizeof name, adc_count_ == 1 ? "ADC ch%d" : "ADC ch%d x%u", adc_channel_, adc_count_);
  std::snprintf(args, sizeof args, "\"sequencer\":%d,\"channel\":%d,\"conversions\":%u", adc_sequencer_, adc_channel_,
                adc_count_);
  trace_.slice(kTrackAdc, name, adc_start_, adc_end_, args);
  adc_count_ = 0;
}

// Applies the same gap as the conversion listener, so a burst comes out alike whichever sees the
// gap first. Without this call the last readout before a pause would wait for the next start
// pulse.
void BoardTrace::flush(sim::Time now) {
  if (in_readout_ && now - last_clock_ > kReadoutGap) end_readout();
  if (adc_count_ > 0 && now > adc_end_ + kAdcGap) end_adc_burst();
}

// Only the transaction and the tick are ended at `now`; a readout ends at its last clock and a
// burst at its last result, which can lie after `now`.
void BoardTrace::finish(sim::Time now) {
  if (in_readout_) end_readout();
  if (adc_count_ > 0) end_adc_burst();
  if (in_transaction_) end_transaction(now);
  if (in_tick_) trace_.slice(kTrackDisplay, "display tick", tick_start_, now, "\"open\":true");
  in_tick_ = false;
}

void BoardTrace::i2c_start(bool read) {
  const sim::Time now = board_.now();
  if (in_transaction_) end_transaction(now);  // a repeated START
  in_transaction_ = true;
  transaction_start_ = now;
  address_ = static_cast<std::uint8_t>(read ? 1 : 0);
  bytes_.clear();
  byte_count_ = 0;
  inner_->i2c_start(read);
}

void BoardTrace::i2c_write(std::uint8_t byte) {
  // 40 bytes written leave 32 in bytes_ and 40 in byte_count_, so the listing ends in " ..." while
  // the count stays exact.
  if (bytes_.size() < kBytesShown) bytes_.push_back(byte);
  ++byte_count_;
  inner_->i2c_write(byte);
}

void BoardTrace::i2c_stop() {
  if (in_transaction_) end_transaction(board_.now());
  inner_->i2c_stop();
}

void BoardTrace::end_transaction(sim::Time at) {
  in_transaction_ = false;
  // address_ holds just the read bit. For 0x3D and a write this gives 0x7A, and the shift right
  // when printing gives 0x3D back.
  const unsigned addr = (static_cast<unsigned>(address7_) << 1) | address_;
  char name[32];
  std::snprintf(name, sizeof name, "0x%02X %s %zu", addr >> 1, (address_ & 1) != 0 ? "read" : "write", byte_count_);
  std::string args = "\"address\":\"0x";
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X\"", addr >> 1);
  args += hex;
  args += ",\"count\":";
  args += std::to_string(byte_count_);
  // LogicRecorder::slice() searches for this key and its quotes exactly as written, so a change
  // here must be made there too.
  args += ",\"bytes\":\"";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes_[i]);
    args += hex;
  }
  if (byte_count_ > bytes_.size()) args += " ...";
  args += '"';
  trace_.slice(kTrackI2c, name, transaction_start_, at, args);
}

}  // namespace observe
