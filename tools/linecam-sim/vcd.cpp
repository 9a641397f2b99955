/*
 * Records signal changes as a value change dump. Signals are added first, begin then writes the
 * header and the starting values, and changes collect in pending_ until advance or finish sorts
 * them and writes them out. Output trails the current time by a fixed window, so changes reported
 * slightly out of order still come out in time order. Times are divided by kUnit on entry, and
 * later comparisons use those units.
 */
#include "tools/linecam-sim/vcd.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace linecam {

VcdWriter::VcdWriter(const std::string &path) : path_(path), out_(std::make_unique<OutputFile>(path, "--vcd")) {}

VcdWriter::~VcdWriter() = default;  // unfinished: the OutputFile removes its temporary file

void VcdWriter::abandon() {
  // From here on, push, advance and finish do nothing, so the discarded output is not touched
  // again.
  finished_ = true;
  if (out_) out_->discard();
  buf_.clear();
}

int VcdWriter::add_wire(const std::string &name) { return add_vector(name, 1); }

int VcdWriter::add_vector(const std::string &name, int width) {
  int id = static_cast<int>(signals_.size());
  // Identifier codes from the printable range '!'..'~', one or two characters.
  std::string code;
  int n = id;
  // Base 94, lowest digit first: id 0 is "!", 93 is "~", and 94 is "!" followed by a double quote.
  do {
    code.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n > 0);
  Signal s;
  s.name = name;
  s.code = code;
  s.width = width;
  signals_.push_back(s);
  return id;
}

void VcdWriter::encode(const Signal &s, std::int32_t value) {
  // The format puts a one-bit value directly before its code, but wants a "b" and a blank around a
  // vector: 5 in 8 bits is b00000101. A single x or z stands for the whole vector.
  if (s.width == 1) {
    buf_.push_back(value == kX ? 'x' : value == kZ ? 'z' : (value != 0 ? '1' : '0'));
    buf_ += s.code;
  } else {
    buf_.push_back('b');
    if (value == kX || value == kZ) {
      buf_.push_back(value == kX ? 'x' : 'z');
    } else {
      for (int b = s.width - 1; b >= 0; --b) buf_.push_back(((value >> b) & 1) != 0 ? '1' : '0');
    }
    buf_.push_back(' ');
    buf_ += s.code;
  }
  buf_.push_back('\n');
}

void VcdWriter::write_time(sim::Time t) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, t);
  buf_.push_back('#');
  buf_.append(num, r.ptr);
  buf_.push_back('\n');
  // Remembered so that push can hold late changes to this time and flush_until does not stamp the
  // same time twice.
  written_time_ = t;
  any_time_written_ = true;
}

void VcdWriter::drain() {
  std::string chunk;
  chunk.swap(buf_);
  out_->write(chunk);
}

void VcdWriter::window(sim::Time from, sim::Time until) {
  from_ = from / kUnit;
  // kNever stays undivided, so that it keeps meaning "no end" and does not become a real time.
  until_ = until == sim::kNever ? sim::kNever : until / kUnit;
}

void VcdWriter::dump_values(sim::Time t) {
  write_time(t);
  buf_ += "$dumpvars\n";
  for (const Signal &s : signals_) encode(s, s.written);
  buf_ += "$end\n";
  values_pending_ = false;
}

void VcdWriter::begin(sim::Time now) {
  buf_ += "$date linecam-sim run $end\n$version linecam-sim (simulated EK-LM3S811) $end\n$timescale 1ns $end\n"
          "$scope module linecam $end\n";
  for (const Signal &s : signals_) {
    buf_ += "$var wire " + std::to_string(s.width) + ' ' + s.code + ' ' + s.name;
    if (s.width > 1) buf_ += " [" + std::to_string(s.width - 1) + ":0]";
    buf_ += " $end\n";
  }
  buf_ += "$upscope $end\n$enddefinitions $end\n";
  const sim::Time t = now / kUnit;
  // Wires start unknown, while vectors start at z, the value byte also leaves behind when a byte
  // ends.
  for (Signal &s : signals_) s.written = s.width == 1 ? kX : kZ;
  std::stable_sort(pending_.begin(), pending_.end(), [](const Change &a, const Change &b) { return a.t < b.t; });
  std::size_t used = 0;
  // Changes reported up to now become starting values; the sort is stable, so the latest of equal
  // times wins.
  for (; used < pending_.size() && pending_[used].t <= t; ++used) {
    signals_[static_cast<std::size_t>(pending_[used].id)].written = pending_[used].value;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  if (from_ > t) {
    values_pending_ = true;  // written when the dump's window opens
  } else {
    dump_values(t);
  }
  begun_ = true;
  drain();
}

void VcdWriter::push(int id, sim::Time at_unit, std::int32_t value) {
  if (finished_ || at_unit > until_) return;
  // Times in the file must not decrease: once 500 is written, a change at 480 is recorded at 500.
  if (any_time_written_ && at_unit < written_time_) at_unit = written_time_;  // cannot go back
  pending_.push_back({at_unit, seq_++, id, value});
}

void VcdWriter::set(int id, sim::Time at, bool level) { push(id, at / kUnit, level ? 1 : 0); }

void VcdWriter::byte(int id, sim::Time start, sim::Time end, std::uint8_t value) {
  Signal &s = signals_[static_cast<std::size_t>(id)];
  sim::Time from = start / kUnit, to = end / kUnit;
  const std::int32_t v = value;
  if (from < s.byte_end) from = s.byte_end;  // overlapping bytes: this one starts when the last ends
  // Without this gap two equal bytes would look like one long one. If 0x41 ends at 100 and another
  // starts there, the second begins at 101 and z shows in between.
  if (from == s.byte_end && v == s.byte_value) ++from;  // keep equal neighbours apart
  // A byte lasts at least one unit; otherwise its z would fall on the same time and replace the
  // value.
  if (to <= from) to = from + 1;
  push(id, from, v);
  push(id, to, kZ);
  s.byte_end = to;
  s.byte_value = v;
}

// Writes the changes strictly before limit. Those that share a time are merged per signal first,
// so only the last value counts: a byte starting just where another ends hides the z between them.
void VcdWriter::flush_until(sim::Time limit) {
  if (pending_.empty()) return;
  // Changes arrive nearly in order; time, then arrival, decides.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Change &a, const Change &b) { return a.t < b.t; });
  std::size_t i = 0;
  std::vector<std::int32_t> last(signals_.size());
  std::vector<bool> touched(signals_.size());
  while (i < pending_.size() && pending_[i].t < limit) {
    const sim::Time t = pending_[i].t;
    std::fill(touched.begin(), touched.end(), false);
    for (; i < pending_.size() && pending_[i].t == t; ++i) {
      last[static_cast<std::size_t>(pending_[i].id)] = pending_[i].value;
      touched[static_cast<std::size_t>(pending_[i].id)] = true;
    }
    // A change exactly at from_ still counts as a starting value, because the dump itself carries
    // that time.
    if (values_pending_ && t <= from_) {  // before the window: only the values to start from
      for (std::size_t k = 0; k < signals_.size(); ++k) {
        if (touched[k]) signals_[k].written = last[k];
      }
      continue;
    }
    // The first change after from_ opens the window: all values are dumped at from_, then the
    // change follows under its own time.
    if (values_pending_) dump_values(from_);
    bool stamped = any_time_written_ && t == written_time_;
    for (std::size_t k = 0; k < signals_.size(); ++k) {
      // A signal that returned to its written value within one time needs no line, and a time
      // without real changes gets no stamp.
      if (!touched[k] || last[k] == signals_[k].written) continue;
      if (!stamped) {
        write_time(t);
        stamped = true;
      }
      encode(signals_[k], last[k]);
      signals_[k].written = last[k];
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
  if (buf_.size() > (1u << 16)) drain();
}

void VcdWriter::advance(sim::Time now) {
  if (!begun_ || finished_) return;
  sim::Time t = now / kUnit;
  const sim::Time window = kWindow / kUnit;
  // The comparison also keeps the subtraction from going below zero early in the run.
  if (t > window) flush_until(t - window);
}

void VcdWriter::finish(sim::Time end) {
  if (finished_) return;
  finished_ = true;
  if (begun_) {
    flush_until(sim::kNever);
    const sim::Time last = std::min(end / kUnit, until_);
    // If nothing changed after the window opened, the values are still waiting and are written
    // now; a run that ends before from_ writes none.
    if (values_pending_ && last >= from_) dump_values(from_);
    // A closing time lets a viewer show the last values up to the end of the run.
    if (any_time_written_ && last > written_time_) write_time(last);
  }
  drain();
  out_->commit();
}

}  // namespace linecam
