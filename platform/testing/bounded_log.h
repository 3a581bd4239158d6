// A record of what happened, for a test to read: the newest kLimit entries, so that a long run
// (a soak, a fuzzer) never grows it without bound.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

template <class T>
class BoundedLog {
 public:
  static constexpr std::size_t kLimit = 4096;

  void Add(T entry) {
    if (entries_.size() == kLimit) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }
  void Clear() { entries_.clear(); }
  std::vector<T> Entries() const { return {entries_.begin(), entries_.end()}; }

 private:
  std::deque<T> entries_;
};
