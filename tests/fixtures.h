// Shared test fixtures: a fresh driver list for every test, and a scratch data folder with
// every dialog answered for tests that record.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <optional>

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

// Drive-letter files land in a scratch data folder, no driver is installed, and every dialog
// and message box is answered "yes" without being shown; each test installs its drivers.
class AnsweredPlatformTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(data.isValid());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    platform_testing::RemoveAllDrivers();
    platform_testing::AnswerDialogs(true);
    platform_testing::ClearShownDialogs();
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    platform_testing::SetDialogHook(nullptr);
    platform_testing::ClearShownDialogs();
    qunsetenv("XDG_DATA_HOME");
    PlatformTest::TearDown();
  }

  QTemporaryDir data;
};
