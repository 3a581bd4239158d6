// Shared test fixtures: a fresh driver list for every test.
#pragma once

#include <gtest/gtest.h>

#include "platform/testing.h"

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_testing::ResetDrivers();
    platform_testing::ResetServiceVersion();
    platform_testing::SetMessageObserver(nullptr);
  }
  void TearDown() override {
    platform_testing::SetMessageObserver(nullptr);
    platform_testing::ResetDrivers();
    platform_testing::ResetServiceVersion();
  }
};
