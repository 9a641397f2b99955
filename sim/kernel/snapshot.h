// A model's state saved in memory. Every model has one member for it, `Saved save_state()`,
// which names the fields that make its state (save_fields(a_, b_, ...)) and gets back a copy
// of their values with the way to put them back into the same fields. Structure (references to
// other models, events' identities, listeners and hooks, configuration a tool sets once, the
// processor's decode caches) is not state and is not saved: a snapshot restores into the board
// it was taken from. Events' and deadlines' times are the scheduler's state.
//
// A field a model adds and forgets to list here makes a restored board run differently from
// the first time: tests/snapshot_test.cpp runs a stretch twice from one snapshot, after
// running the board somewhere else in between, and compares everything the board shows.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

class Saved {
 public:
  Saved() = default;
  Saved(std::function<void()> restore, std::size_t bytes) : restore_(std::move(restore)), bytes_(bytes) {}
  void restore() const {
    if (restore_) restore_();
  }
  std::size_t bytes() const { return bytes_; }
  // Several saved states as one, restored in their order.
  static Saved all(std::vector<Saved> parts) {
    std::size_t n = 0;
    for (const Saved &p : parts) n += p.bytes();
    return Saved(
        [parts = std::move(parts)] {
          for (const Saved &p : parts) p.restore();
        },
        n);
  }

 private:
  std::function<void()> restore_;
  std::size_t bytes_ = 0;
};

namespace snapshot_detail {

template <class T>
std::size_t bytes_of(const T &) {
  return sizeof(T);  // NOLINT(bugprone-sizeof-expression): a pointer field keeps the pointer only
}
template <class T>
std::size_t bytes_of(const std::vector<T> &v) {
  std::size_t n = sizeof(std::vector<T>);
  for (const T &x : v) n += bytes_of(x);
  return n;
}
template <class T>
std::size_t bytes_of(const std::deque<T> &v) {
  std::size_t n = sizeof(std::deque<T>);
  for (const T &x : v) n += bytes_of(x);
  return n;
}
template <class K, class V>
std::size_t bytes_of(const std::multimap<K, V> &m) {
  return sizeof(std::multimap<K, V>) + m.size() * (sizeof(K) + sizeof(V) + 32);  // a tree node's links and colour
}
inline std::size_t bytes_of(const std::string &s) { return sizeof(std::string) + s.size(); }

// A C array is kept as a std::array.
template <class T>
struct Copy {
  using type = T;
  static const T &of(const T &v) { return v; }
  static void put(T &dst, const T &src) { dst = src; }
};
template <class T, std::size_t N>
struct Copy<T[N]> {
  using type = std::array<T, N>;
  static type of(const T (&v)[N]) {
    type a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = v[i];
    return a;
  }
  static void put(T (&dst)[N], const type &src) {
    for (std::size_t i = 0; i < N; ++i) dst[i] = src[i];
  }
};

}  // namespace snapshot_detail

// The fields' values now, and how to put them back into the same fields.
template <class... T>
Saved save_fields(T &...fields) {
  using namespace snapshot_detail;
  auto copies = std::make_tuple(typename Copy<T>::type(Copy<T>::of(fields))...);
  std::size_t bytes = 0;
  std::apply([&](const auto &...c) { ((bytes += bytes_of(c)), ...); }, copies);
  auto refs = std::tie(fields...);
  return Saved(
      [refs, copies]() mutable {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          (Copy<std::remove_reference_t<std::tuple_element_t<I, decltype(refs)>>>::put(std::get<I>(refs),
                                                                                   std::get<I>(copies)),
           ...);
        }(std::index_sequence_for<T...>{});
      },
      bytes);
}

}  // namespace sim
