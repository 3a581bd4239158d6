// Hands out 32-bit handles for objects. A handle is never reused within a run, so a stale
// handle finds nothing instead of a newer object. Looked up at every frame (a frame's global
// block is allocated, locked, measured and freed), so it is one flat open-addressed array
// with linear probing: no division, no pointer chasing, and no allocation once it has grown
// to the number of live handles (removal closes its gap instead of leaving a marker behind).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

template <typename Value>
class HandleTable {
 public:
  std::uint32_t Add(Value value) {
    if (++last_ == kFree) ++last_;
    if ((live_ + 1) * 2 > slots_.size()) Grow();
    std::size_t i = Home(last_);
    while (slots_[i].handle != kFree) i = Next(i);
    slots_[i].handle = last_;
    slots_[i].value = std::move(value);
    ++live_;
    return last_;
  }

  // Null for 0, for a handle never issued and for a removed one. Valid until the next Add or
  // Remove.
  Value* Find(std::uint32_t handle) {
    const std::size_t i = IndexOf(handle);
    return i == kNowhere ? nullptr : &slots_[i].value;
  }

  // The value is destroyed now.
  bool Remove(std::uint32_t handle) {
    std::size_t gap = IndexOf(handle);
    if (gap == kNowhere) return false;
    // Entries after the gap whose search would now stop at it move back into it.
    for (std::size_t j = Next(gap); slots_[j].handle != kFree; j = Next(j)) {
      const std::size_t home = Home(slots_[j].handle);
      const bool staysReachable = gap < j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (staysReachable) continue;
      slots_[gap] = std::move(slots_[j]);
      gap = j;
    }
    slots_[gap].handle = kFree;
    slots_[gap].value = Value();
    --live_;
    return true;
  }

  std::size_t Size() const { return live_; }

  template <typename Visit>
  void ForEach(Visit visit) const {
    std::size_t left = live_;  // the search ends with the last live entry, at once when none
    for (auto slot = slots_.begin(); left != 0; ++slot) {
      if (slot->handle == kFree) continue;
      visit(slot->value);
      --left;
    }
  }

 private:
  static constexpr std::uint32_t kFree = 0;  // also the handle that names nothing
  static constexpr std::size_t kNowhere = ~std::size_t(0);

  struct Slot {
    std::uint32_t handle = kFree;
    Value value{};
  };

  // Fibonacci hashing: handles come in sequence, and this spreads them over the table.
  std::size_t Home(std::uint32_t handle) const {
    return std::size_t((std::uint64_t(handle) * 0x9e3779b97f4a7c15ull) >> (64 - bits_));
  }
  std::size_t Next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  std::size_t IndexOf(std::uint32_t handle) const {
    if (handle == kFree || slots_.empty()) return kNowhere;
    // At most half the slots are ever taken, so a free slot ends every search.
    for (std::size_t i = Home(handle);; i = Next(i)) {
      if (slots_[i].handle == handle) return i;
      if (slots_[i].handle == kFree) return kNowhere;
    }
  }

  // Doubles the slots (16 at first) and puts every entry in its place in them.
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    bits_ = old.empty() ? 4 : bits_ + 1;
    slots_ = std::vector<Slot>(std::size_t(1) << bits_);
    for (Slot& from : old) {
      if (from.handle == kFree) continue;
      std::size_t i = Home(from.handle);
      while (slots_[i].handle != kFree) i = Next(i);
      slots_[i] = std::move(from);
    }
  }

  std::vector<Slot> slots_;
  int bits_ = 0;
  std::size_t live_ = 0;
  std::uint32_t last_ = 0;
};
