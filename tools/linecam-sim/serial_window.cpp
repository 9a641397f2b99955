#include "tools/linecam-sim/serial_window.h"

#include <algorithm>

#include "tools/lib/dump.h"

namespace linecam {

void SerialWindow::push(char byte, sim::Time at) {
  bytes_.push_back(byte);
  at_.push_back(at);
}

std::string_view SerialWindow::from(std::uint64_t from) const {
  return std::string_view(bytes_).substr(static_cast<std::size_t>(from - base_));
}

void SerialWindow::drop_before(std::uint64_t pos) {
  if (pos <= base_ + dead_) return;
  dead_ = static_cast<std::size_t>(std::min<std::uint64_t>(pos, end()) - base_);
  // The dead bytes go once they are as many as the live ones (and not for every few): each
  // byte is moved a bounded number of times on average.
  if (dead_ >= 4096 && dead_ * 2 >= bytes_.size()) {
    bytes_.erase(0, dead_);
    at_.erase(at_.begin(), at_.begin() + static_cast<std::ptrdiff_t>(dead_));
    base_ += dead_;
    dead_ = 0;
  }
}

void TextSearch::look(const SerialWindow &w) {
  if (end_) return;
  if (text_.empty()) {
    end_ = from_;
    return;
  }
  // A match ending in the new bytes may begin up to the text's length less one before them.
  const std::uint64_t start = needs_from();
  if (start + text_.size() > w.end()) return;  // not even one place yet
  const std::size_t at = w.from(start).find(text_);
  if (at != std::string_view::npos) {
    end_ = start + at + text_.size();
  } else {
    searched_ = w.end();
  }
}

std::uint64_t TextSearch::needs_from() const {
  if (end_ || text_.empty()) return UINT64_MAX;
  return std::max(from_, searched_ >= text_.size() - 1 ? searched_ - (text_.size() - 1) : 0);
}

void DumpScanner::look(const SerialWindow &w) {
  // The prompt line; one not yet complete begins in its length less one last bytes.
  static const std::size_t kPromptLine = grab::kPromptText.size() + 2;
  for (;;) {
    const std::string_view rest = w.from(scan_);
    const auto prompt = grab::find_prompt(rest);
    if (!prompt) {
      if (rest.size() >= kPromptLine) scan_ = w.end() - (kPromptLine - 1);
      return;
    }
    const std::uint64_t start = scan_ + *prompt;
    const std::string_view body = w.from(start);
    const auto extent = grab::dump_extent(body);
    if (!extent) {
      scan_ = start - kPromptLine;  // the prompt is looked at again with the rest of the dump
      return;
    }
    Dump d;
    d.end = start + *extent;
    d.at = w.at(d.end - 1);
    const auto r = grab::parse_dump(body.substr(0, *extent));
    if (r.ok()) {
      std::copy(r.frame->begin(), r.frame->end(), d.frame.emplace().begin());
    } else {
      d.error = r.error->what + " (" + grab::describe_location(*r.error) + ")";
    }
    dumps_.push_back(std::move(d));
    scan_ = start + *extent;
  }
}

}  // namespace linecam
