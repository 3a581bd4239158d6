// Hands out 32-bit handles for objects. A handle is never reused within a run, so a stale
// handle finds nothing instead of a newer object.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

template <typename Value>
class HandleTable {
 public:
  std::uint32_t Add(Value value) {
    if (++last_ == 0) ++last_;
    items_.emplace(last_, std::move(value));
    return last_;
  }

  // Null for 0, for a handle never issued and for a removed one.
  Value* Find(std::uint32_t handle) {
    auto it = items_.find(handle);
    return it == items_.end() ? nullptr : &it->second;
  }

  bool Remove(std::uint32_t handle) { return items_.erase(handle) != 0; }

  std::size_t Size() const { return items_.size(); }

  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [handle, value] : items_) visit(value);
  }

 private:
  std::unordered_map<std::uint32_t, Value> items_;
  std::uint32_t last_ = 0;
};
