// The handle table against a plain map under a long random mix of adds and removes, with as
// many as a few thousand live handles: every live handle finds its own value, every removed
// or never issued one finds nothing, and handles are never issued twice.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "platform/win32/handle_table.h"

namespace {

TEST(HandleTable, KeepsEveryLiveHandleAndForgetsEveryRemovedOne) {
  HandleTable<std::unique_ptr<int>> table;
  std::map<std::uint32_t, int> expected;
  std::set<std::uint32_t> issued, removed;
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 60000; ++step) {
    // Phases that grow to thousands of entries, then shrink nearly to nothing.
    const bool growing = (step / 5000) % 2 == 0;
    if (expected.empty() || random() % 100 < (growing ? 70u : 30u)) {
      const std::uint32_t handle = table.Add(std::make_unique<int>(next));
      ASSERT_NE(handle, 0u);
      ASSERT_TRUE(issued.insert(handle).second) << "handle issued twice";
      expected[handle] = next++;
    } else {
      auto it = expected.begin();
      std::advance(it, random() % expected.size());
      ASSERT_TRUE(table.Remove(it->first));
      EXPECT_FALSE(table.Remove(it->first));
      removed.insert(it->first);
      expected.erase(it);
    }
    if (step % 997 == 0) {
      ASSERT_EQ(table.Size(), expected.size());
      for (const auto& [handle, value] : expected) {
        std::unique_ptr<int>* found = table.Find(handle);
        ASSERT_NE(found, nullptr) << handle;
        ASSERT_EQ(**found, value);
      }
      for (std::uint32_t handle : removed) ASSERT_EQ(table.Find(handle), nullptr) << handle;
      std::size_t visited = 0;
      table.ForEach([&](const std::unique_ptr<int>& value) { visited += value != nullptr; });
      EXPECT_EQ(visited, expected.size());
    }
  }
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Find(*issued.rbegin() + 1), nullptr);
}

}  // namespace
