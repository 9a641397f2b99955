// The device's serial output as far as a run's checks still need it. A checked run may last
// hours of simulated time; its checks need only a little of what the device sent: the bytes a
// pattern not yet seen may still begin in, a frame dump on its way in, the tail that a failure
// report quotes. SerialWindow keeps that much (each byte with the time it came) and drops the
// rest; TextSearch and DumpScanner carry their state from one look to the next, so each look
// reads only what came since the last, and each says from which byte on it still needs the
// window. Positions count the bytes since power-on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/time.h"
#include "sim/parts/sensor.h"

namespace linecam {

class SerialWindow {
 public:
  void push(char byte, sim::Time at);
  std::uint64_t begin() const { return base_; }  // the first byte kept
  std::uint64_t end() const { return base_ + bytes_.size(); }  // the bytes received in all
  // The kept bytes from `from` (begin() <= from <= end()) to the end.
  std::string_view from(std::uint64_t from) const;
  // When byte `pos` (begin() <= pos < end()) came.
  sim::Time at(std::uint64_t pos) const { return at_[pos - base_]; }
  // Nothing before `pos` is needed any more (a position before begin() changes nothing).
  void drop_before(std::uint64_t pos);
  // The kept bytes, for a measure of what the window costs.
  std::size_t kept() const { return bytes_.size() - dead_; }

 private:
  std::string bytes_;  // from base_, of which the first dead_ are no longer needed
  std::vector<sim::Time> at_;
  std::uint64_t base_ = 0;
  std::size_t dead_ = 0;
};

// The first occurrence of a text at or after a position, as the bytes come.
class TextSearch {
 public:
  TextSearch(std::string text, std::uint64_t from) : text_(std::move(text)), from_(from), searched_(from) {}
  const std::string &text() const { return text_; }
  // Looks at what came since the last look; once found, stays found.
  void look(const SerialWindow &w);
  // The position just past the first match, once there is one.
  std::optional<std::uint64_t> end() const { return end_; }
  // The first byte a later look may read: a match not yet complete begins no earlier.
  std::uint64_t needs_from() const;

 private:
  std::string text_;
  std::uint64_t from_, searched_;  // the search starts at from_; bytes before searched_ were looked at
  std::optional<std::uint64_t> end_;
};

// The frame dumps in the stream (tools/lib/dump.h), in order, each once it is complete.
class DumpScanner {
 public:
  struct Dump {
    std::uint64_t end = 0;  // the position just past the dump
    sim::Time at = 0;       // when its last byte came
    std::optional<sim::LineSensor::Raw> frame;  // a valid dump's frame
    std::string error;      // an invalid one's fault and where it is
  };
  // Reads what came since the last look; the dumps completed are added to dumps().
  void look(const SerialWindow &w);
  std::deque<Dump> &dumps() { return dumps_; }
  // The first byte a later look may read (the start of a prompt or dump on its way in).
  std::uint64_t needs_from() const { return scan_; }

 private:
  std::uint64_t scan_ = 0;
  std::deque<Dump> dumps_;
};

}  // namespace linecam
