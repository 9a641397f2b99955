#include "tools/linecam-sim/vcd.h"

#include <stdexcept>

namespace linecam {

VcdWriter::VcdWriter(const std::string &path) : path_(path) {
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) throw std::runtime_error("cannot create VCD file '" + path + "'");
}

VcdWriter::~VcdWriter() {
  if (!finished_) {
    try {
      finish();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw; finish() reported it
    }
  }
}

int VcdWriter::add_wire(const std::string &name) { return add_vector(name, 1); }

int VcdWriter::add_vector(const std::string &name, int width) {
  int id = static_cast<int>(signals_.size());
  // Identifier codes from the printable range '!'..'~', one or two characters.
  std::string code;
  int n = id;
  do {
    code.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n > 0);
  signals_.push_back({name, code, width, {}, 0, {}});
  return id;
}

std::string VcdWriter::encode(const Signal &s, const std::string &value) const {
  if (s.width == 1) return value + s.code;
  return "b" + value + " " + s.code;
}

void VcdWriter::begin(sim::Time now) {
  out_ << "$date linecam-sim run $end\n"
       << "$version linecam-sim (simulated EK-LM3S811) $end\n"
       << "$timescale 1ns $end\n"
       << "$scope module linecam $end\n";
  for (const Signal &s : signals_) {
    out_ << "$var wire " << s.width << ' ' << s.code << ' ' << s.name;
    if (s.width > 1) out_ << " [" << s.width - 1 << ":0]";
    out_ << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  const sim::Time t = now / kUnit;
  std::vector<std::string> initial(signals_.size());
  for (std::size_t i = 0; i < signals_.size(); ++i) initial[i].assign(1, signals_[i].width == 1 ? 'x' : 'z');
  while (!pending_.empty() && pending_.begin()->first <= t) {
    initial[static_cast<std::size_t>(pending_.begin()->second.id)] = pending_.begin()->second.value;
    pending_.erase(pending_.begin());
  }
  out_ << '#' << t << "\n$dumpvars\n";
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    out_ << encode(signals_[i], initial[i]) << '\n';
    signals_[i].written = initial[i];
  }
  out_ << "$end\n";
  written_time_ = t;
  any_time_written_ = true;
  begun_ = true;
}

void VcdWriter::push(int id, sim::Time at_unit, std::string value) {
  if (any_time_written_ && at_unit < written_time_) at_unit = written_time_;  // cannot go back
  pending_.emplace(at_unit, Change{id, std::move(value)});
}

void VcdWriter::set(int id, sim::Time at, bool level) { push(id, at / kUnit, level ? "1" : "0"); }

void VcdWriter::set(int id, sim::Time at, std::uint32_t value) {
  const Signal &s = signals_[static_cast<std::size_t>(id)];
  std::string bits;
  for (int b = s.width - 1; b >= 0; --b) bits.push_back(((value >> b) & 1u) != 0 ? '1' : '0');
  push(id, at / kUnit, std::move(bits));
}

void VcdWriter::set_z(int id, sim::Time at) { push(id, at / kUnit, "z"); }

void VcdWriter::byte(int id, sim::Time start, sim::Time end, std::uint8_t value) {
  Signal &s = signals_[static_cast<std::size_t>(id)];
  sim::Time from = start / kUnit, to = end / kUnit;
  std::string bits;
  for (int b = s.width - 1; b >= 0; --b) bits.push_back(((value >> b) & 1u) != 0 ? '1' : '0');
  if (from < s.byte_end) from = s.byte_end;  // overlapping bytes: this one starts when the last ends
  if (from == s.byte_end && bits == s.byte_value) ++from;  // keep equal neighbours apart
  if (to <= from) to = from + 1;
  push(id, from, bits);
  push(id, to, "z");
  s.byte_end = to;
  s.byte_value = bits;
}

void VcdWriter::flush_until(sim::Time limit) {
  std::vector<const std::string *> last(signals_.size());
  while (!pending_.empty() && pending_.begin()->first < limit) {
    const sim::Time t = pending_.begin()->first;
    std::fill(last.begin(), last.end(), nullptr);
    auto range = pending_.equal_range(t);
    for (auto it = range.first; it != range.second; ++it) last[static_cast<std::size_t>(it->second.id)] = &it->second.value;
    bool stamped = any_time_written_ && t == written_time_;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (last[i] == nullptr || *last[i] == signals_[i].written) continue;
      if (!stamped) {
        out_ << '#' << t << '\n';
        stamped = true;
        written_time_ = t;
        any_time_written_ = true;
      }
      out_ << encode(signals_[i], *last[i]) << '\n';
      signals_[i].written = *last[i];
    }
    pending_.erase(range.first, range.second);
  }
}

void VcdWriter::advance(sim::Time now) {
  if (!begun_) return;
  sim::Time t = now / kUnit;
  const sim::Time window = kWindow / kUnit;
  if (t > window) flush_until(t - window);
}

void VcdWriter::finish(sim::Time end) {
  if (finished_) return;
  finished_ = true;
  if (begun_) {
    flush_until(sim::kNever);
    if (end / kUnit > written_time_) out_ << '#' << end / kUnit << '\n';
  }
  out_.flush();
  out_.close();
  if (!out_) throw std::runtime_error("cannot write VCD file '" + path_ + "'");
}

}  // namespace linecam
