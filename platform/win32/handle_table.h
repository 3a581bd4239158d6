// Hands out 32-bit handles for objects. A handle is never reused within a run, so a stale
// handle finds nothing instead of a newer object. The table's own memory is: a few removed
// entries are kept for the next ones, so that a block taken and freed at every frame costs
// no allocation.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename Value>
class HandleTable {
 public:
  HandleTable() { spare_.reserve(kSpareEntries); }

  std::uint32_t Add(Value value) {
    if (++last_ == 0) ++last_;
    if (spare_.empty()) {
      items_.emplace(last_, std::move(value));
    } else {
      Node node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = last_;
      node.mapped() = std::move(value);
      items_.insert(std::move(node));
    }
    return last_;
  }

  // Null for 0, for a handle never issued and for a removed one.
  Value* Find(std::uint32_t handle) {
    auto it = items_.find(handle);
    return it == items_.end() ? nullptr : &it->second;
  }

  // The value is destroyed now, whether or not its entry is kept.
  bool Remove(std::uint32_t handle) {
    Node node = items_.extract(handle);
    if (node.empty()) return false;
    node.mapped() = Value();
    if (spare_.size() < kSpareEntries) spare_.push_back(std::move(node));
    return true;
  }

  std::size_t Size() const { return items_.size(); }

  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [handle, value] : items_) visit(value);
  }

 private:
  using Map = std::unordered_map<std::uint32_t, Value>;
  using Node = typename Map::node_type;
  static constexpr std::size_t kSpareEntries = 8;

  Map items_;
  std::vector<Node> spare_;
  std::uint32_t last_ = 0;
};
