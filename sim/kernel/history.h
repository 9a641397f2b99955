// The last N entries of a record that grows for ever (the panel's transactions): a ring of
// fixed capacity, oldest first. Adding to a full ring overwrites the oldest entry in place,
// so a long run neither shifts the kept entries nor, once the slots have grown, allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace sim {

template <class T>
class History {
 public:
  explicit History(std::size_t capacity) : capacity_(capacity) {}

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T *;
    using reference = const T &;
    const_iterator() = default;
    const_iterator(const History *h, std::size_t i) : h_(h), i_(i) {}
    reference operator*() const { return (*h_)[i_]; }
    pointer operator->() const { return &(*h_)[i_]; }
    reference operator[](difference_type n) const { return (*h_)[i_ + static_cast<std::size_t>(n)]; }
    const_iterator &operator++() { ++i_; return *this; }
    const_iterator operator++(int) { const_iterator o = *this; ++i_; return o; }
    const_iterator &operator--() { --i_; return *this; }
    const_iterator operator--(int) { const_iterator o = *this; --i_; return o; }
    const_iterator &operator+=(difference_type n) { i_ += static_cast<std::size_t>(n); return *this; }
    const_iterator &operator-=(difference_type n) { i_ -= static_cast<std::size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator &a, const const_iterator &b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator &a, const const_iterator &b) { return a.i_ <=> b.i_; }

   private:
    const History *h_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = T;
  using size_type = std::size_t;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // i = 0 is the oldest kept entry.
  const T &operator[](std::size_t i) const { return slots_[(head_ + i) % capacity_]; }
  const T &front() const { return (*this)[0]; }
  const T &back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // The slot the next entry goes into, to be filled in place (the oldest entry's when full).
  T &push() {
    if (slots_.size() < capacity_) {
      slots_.emplace_back();
      ++size_;
      return slots_.back();
    }
    T &slot = slots_[head_];
    head_ = (head_ + 1) % capacity_;
    return slot;
  }
  void clear() {
    slots_.clear();
    head_ = 0;
    size_ = 0;
  }

  friend bool operator==(const History &h, const std::vector<T> &v) {
    return h.size() == v.size() && std::equal(h.begin(), h.end(), v.begin());
  }

 private:
  std::size_t capacity_;
  std::vector<T> slots_;
  std::size_t head_ = 0;  // index of the oldest entry once the ring is full
  std::size_t size_ = 0;
};

}  // namespace sim
