// What the test library remembers for tests stays bounded, however long a program runs.
#include <gtest/gtest.h>

#include "platform/testing.h"
#include "platform/testing/bounded_log.h"
#include "platform/vfw/vfw.h"

TEST(TestBookkeeping, DriverQueriesKeepOnlyTheNewest) {
  platform_testing::ResetDrivers();
  // Three times the limit and some more, so old entries are dropped many times over and not just
  // once at the edge.
  const std::size_t queries = 3 * BoundedLog<UINT>::kLimit + 7;
  char name[80];
  char version[80];
  for (std::size_t query = 0; query < queries; ++query) {
    capGetDriverDescriptionA(UINT(query % 10), name, sizeof name, version, sizeof version);
  }
  const std::vector<UINT> seen = platform_testing::DriverDescriptionQueries();
  ASSERT_EQ(seen.size(), BoundedLog<UINT>::kLimit);
  EXPECT_EQ(seen.back(), UINT((queries - 1) % 10));
  // Queries are numbered from 0, so the oldest one left is number queries - kLimit, and its driver
  // index is that number modulo 10, as the loop passed it.
  EXPECT_EQ(seen.front(), UINT((queries - BoundedLog<UINT>::kLimit) % 10));
  platform_testing::ResetDrivers();
  EXPECT_TRUE(platform_testing::DriverDescriptionQueries().empty());
}

TEST(TestBookkeeping, AnsweredDialogsKeepOnlyTheNewest) {
  BoundedLog<std::string> log;
  for (std::size_t entry = 0; entry < BoundedLog<std::string>::kLimit + 2; ++entry) {
    log.Add(std::to_string(entry));
  }
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), BoundedLog<std::string>::kLimit);
  // Entries 0 to kLimit + 1 went in, two more than fit: 0 and 1 are gone.
  EXPECT_EQ(entries.front(), "2");
  EXPECT_EQ(entries.back(), std::to_string(BoundedLog<std::string>::kLimit + 1));
}
