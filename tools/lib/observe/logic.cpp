/*
 * Turns pin edges and trace slices from the simulated board into bounded histories and answers
 * time-range queries on them as JSON. Listeners and BoardTrace's sink calls append to new_edges_
 * and new_spans_ without a lock; advance() moves those into the kept deques under m_ and trims
 * them by age, and json() reads them under the same mutex. A query also stamps last_query_, from
 * which advance() derives recording_, so a query takes effect at the next advance().
 */
#include "tools/lib/observe/logic.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/board/board.h"

namespace observe {

// The order is the pin index used throughout: 0 to 3 are port C pins 4 to 7, and 4 is port D pin
// 7. The constructor and advance() map the ports the same way.
const std::array<const char *, LogicRecorder::kPins> LogicRecorder::kPinNames = {"PC4", "PC5", "PC6", "PC7", "PD7"};

LogicRecorder::LogicRecorder(sim::Board &board, std::uint8_t panel_address, sim::I2cSlave *i2c_inner)
    : board_(board) {
  for (int p = 0; p < 4; ++p) pins_[static_cast<std::size_t>(p)].base = board_.gpio('C').level(4 + p);
  pins_[4].base = board_.gpio('D').level(7);
  board_.gpio('C').add_listener([this](int pin, bool level) {
    if (pin >= 4 && pin <= 7) edge(pin - 4, level, board_.now());
  });
  board_.gpio('D').add_listener([this](int pin, bool level) {
    if (pin == 7) edge(4, level, board_.now());
  });
  char_time_ = board_.uart(0).char_time();
  taps_ = std::make_unique<BoardTrace>(board_, *this, panel_address, i2c_inner);
}

LogicRecorder::~LogicRecorder() = default;

void LogicRecorder::edge(int pin, bool level, sim::Time t) {
  if (!recording_.load(std::memory_order_relaxed)) return;
  auto &v = new_edges_[static_cast<std::size_t>(pin)];
  v.push_back({t, level});
  // Trims in bulk: at 800,000 buffered edges the older 400,000 go at once, since shifting a
  // vector's contents on each event would be slow. take_pending() could not keep more than 400,000
  // anyway.
  if (v.size() >= 2 * kMaxEdges) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kMaxEdges));
}

void LogicRecorder::keep_span(std::deque<Span> &q, Span s) {
  q.push_back(std::move(s));
  if (q.size() > kMaxSpans) q.pop_front();
}

void LogicRecorder::slice(int tid, std::string_view name, sim::Time start, sim::Time end, std::string_view args) {
  if ((tid != kTrackI2c && tid != kTrackExceptions) || !recording_.load(std::memory_order_relaxed)) return;
  if (new_spans_.size() >= 3 * kMaxSpans) new_spans_.erase(new_spans_.begin(), new_spans_.begin() + kMaxSpans);
  if (tid == kTrackExceptions) {
    new_spans_.push_back({2, {start, end, std::string(name), {}}});
    return;
  }
  // The transaction's bytes from its arguments ("bytes":"80 AF ...").
  std::string bytes;
  // The key must match the text BoardTrace::end_transaction() writes, and 9 is the length of that
  // text. The bytes are hex digits, spaces and dots, so the next quote ends them.
  const auto at = args.find("\"bytes\":\"");
  if (at != std::string_view::npos) {
    const auto from = at + 9;
    bytes = std::string(args.substr(from, args.find('"', from) - from));
  }
  new_spans_.push_back({1, {start, end, std::string(name), bytes}});
}

void LogicRecorder::instant(int tid, std::string_view name, sim::Time at, std::string_view) {
  if (tid != kTrackUart || !recording_.load(std::memory_order_relaxed)) return;
  if (new_spans_.size() >= 3 * kMaxSpans) new_spans_.erase(new_spans_.begin(), new_spans_.begin() + kMaxSpans);
  new_spans_.push_back({0, {at, at + char_time_, std::string(name), {}}});
}

void LogicRecorder::take_pending() {
  for (int i = 0; i < kPins; ++i) {
    Pin &p = pins_[static_cast<std::size_t>(i)];
    auto &v = new_edges_[static_cast<std::size_t>(i)];
    // Frozen, the buffers are still emptied below but nothing is copied, so they cannot grow while
    // the view holds still.
    if (!frozen_) {
      for (const Edge &e : v) p.edges.push_back(e);
      while (p.edges.size() > kMaxEdges) {
        // The dropped edge's level becomes the base, or the stretch before the first kept edge
        // would show the wrong level.
        p.base = p.edges.front().level;
        p.edges.pop_front();
      }
    }
    v.clear();
  }
  if (!frozen_) {
    for (auto &[kind, span] : new_spans_) keep_span(kind == 0 ? uart_ : kind == 1 ? i2c_ : handlers_, std::move(span));
  }
  new_spans_.clear();
}

void LogicRecorder::touched() const {
  last_query_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void LogicRecorder::advance(sim::Time now) {
  taps_->flush(now);
  // The old flag is read before the new one is stored, so the step from pause to recording can be
  // seen below.
  const bool was = recording_.load(std::memory_order_relaxed);
  const auto since = Clock::now().time_since_epoch() - Clock::duration(last_query_.load(std::memory_order_relaxed));
  recording_.store(since < kIdleAfter, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(m_);
  char_time_ = board_.uart(0).char_time();
  take_pending();
  if (frozen_) return;
  now_ = now;
  if (!was && recording_.load(std::memory_order_relaxed)) {
    // Recording again after a pause: what is kept from before it is stale.
    for (Pin &p : pins_) p.edges.clear();
    // Edges during the pause were not recorded, so the levels have to come from the pins again.
    for (int i = 0; i < 4; ++i) pins_[static_cast<std::size_t>(i)].base = board_.gpio('C').level(4 + i);
    pins_[4].base = board_.gpio('D').level(7);
    uart_.clear();
    i2c_.clear();
    handlers_.clear();
  }
  trim();
}

void LogicRecorder::trim() {
  // Early in the run the subtraction would go below zero. Later, at 10 s, the limit is 6 s: an
  // edge at 5.9 s is folded into the base, while a span from 5.9 s to 6.1 s stays, as spans go by
  // their end.
  if (now_ <= kKeep) return;
  const sim::Time oldest = now_ - kKeep;
  for (Pin &p : pins_) {
    while (!p.edges.empty() && p.edges.front().t < oldest) {
      p.base = p.edges.front().level;
      p.edges.pop_front();
    }
  }
  for (auto *q : {&uart_, &i2c_, &handlers_}) {
    while (!q->empty() && q->front().end < oldest) q->pop_front();
  }
}

void LogicRecorder::set_frozen(bool frozen) {
  std::lock_guard<std::mutex> lock(m_);
  frozen_ = frozen;
}

bool LogicRecorder::frozen() const {
  std::lock_guard<std::mutex> lock(m_);
  return frozen_;
}

std::string LogicRecorder::json_last(sim::Time span, int columns) const {
  touched();
  sim::Time now;
  {
    // The lock is released before json() takes the same mutex; std::mutex is not recursive, so
    // holding it would deadlock.
    std::lock_guard<std::mutex> lock(m_);
    now = now_;
  }
  return json(now > span ? now - span : 0, now, columns);
}

std::string LogicRecorder::json(sim::Time from, sim::Time to, int columns) const {
  using nlohmann::json;
  touched();
  columns = std::clamp(columns, 1, 4000);
  // An empty or reversed range becomes one time unit long, which keeps width above zero for the
  // division in column().
  if (to <= from) to = from + 1;
  std::lock_guard<std::mutex> lock(m_);
  const double width = static_cast<double>(to - from) / columns;
  auto column = [&](sim::Time t) { return static_cast<long>(static_cast<double>(t - from) / width); };
  auto ns = [](sim::Time t) { return t / sim::kNanosecond; };

  json j;
  j["now"] = ns(now_);
  j["from"] = ns(from);
  j["to"] = ns(to);
  sim::Time kept = now_ > kKeep ? now_ - kKeep : 0;
  for (const Pin &p : pins_) {
    if (p.edges.size() >= kMaxEdges) kept = std::max(kept, p.edges.front().t);  // cut by count
  }
  j["kept_from"] = ns(kept);
  j["frozen"] = frozen_;
  j["char_ns"] = ns(char_time_);

  json pins = json::array();
  for (int i = 0; i < kPins; ++i) {
    const Pin &p = pins_[static_cast<std::size_t>(i)];
    auto first = std::lower_bound(p.edges.begin(), p.edges.end(), from,
                                  [](const Edge &e, sim::Time t) { return e.t < t; });
    const bool level = first == p.edges.begin() ? p.base : std::prev(first)->level;
    json edges = json::array(), busy = json::array();
    // Per column: every edge when there are at most two, else the first and the last and the
    // column marked busy.
    for (auto it = first; it != p.edges.end() && it->t <= to;) {
      const long c = column(it->t);
      auto end = it;
      std::size_t n = 0;
      // The edge at `it` is in its own column, so `end` moves on at least once and the outer loop
      // ends. With `from` at 0 and columns 10 ns wide, edges at 12, 15 and 18 ns send 12 and 18
      // and a busy range from 12 to 18.
      while (end != p.edges.end() && end->t <= to && column(end->t) == c) {
        ++end;
        ++n;
      }
      if (n <= 2) {
        for (auto e = it; e != end; ++e) edges.push_back({ns(e->t), e->level ? 1 : 0});
      } else {
        const Edge &last = *std::prev(end);
        edges.push_back({ns(it->t), it->level ? 1 : 0});
        edges.push_back({ns(last.t), last.level ? 1 : 0});
        busy.push_back({ns(it->t), ns(last.t)});
      }
      it = end;
    }
    pins.push_back({{"name", kPinNames[static_cast<std::size_t>(i)]}, {"level", level ? 1 : 0}, {"edges", edges}, {"busy", busy}});
  }
  j["pins"] = pins;

  // Spans: the first of each column that starts in it (the page cannot draw more), with how
  // many more there were.
  auto spans = [&](const std::deque<Span> &q, bool with_detail) {
    json out = json::array();
    long last_column = -1;
    for (const Span &s : q) {
      if (s.end < from || s.start > to) continue;
      // A span already running at `from` gets column -1, which the next test never skips, so
      // nested handlers at the left edge all appear.
      const long c = s.start < from ? -1 : column(s.start);
      if (c == last_column && c >= 0) continue;
      last_column = c;
      json e = {ns(s.start), ns(s.end), s.name};
      if (with_detail) e.push_back(s.detail);
      out.push_back(e);
    }
    return out;
  };
  j["uart"] = spans(uart_, false);
  j["i2c"] = spans(i2c_, true);
  j["handlers"] = spans(handlers_, false);
  return j.dump();
}

}  // namespace observe
