/*
 * Checks the driver list through capGetDriverDescriptionA, which looks drivers up by index, and
 * through the platform_testing hooks that add and remove entries. PlatformTest resets the list and
 * the service version around each test, so a test may empty or refill the list without cleaning
 * up. The tests cover which indexes answer, how text is cut to the caller's buffer, and the
 * version number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/vfw.h"

namespace {

using DriverRegistryTest = PlatformTest;

TEST_F(DriverRegistryTest, TestPatternIsInstalledByDefault) {
  char name[101], version[101];
  ASSERT_EQ(capGetDriverDescriptionA(0, name, 100, version, 100), TRUE);
  EXPECT_STREQ(name, kTestPatternName);
  EXPECT_STREQ(version, kTestPatternVersion);
  for (UINT index = 1; index < 12; ++index) {
    EXPECT_EQ(capGetDriverDescriptionA(index, name, 100, version, 100), FALSE) << index;
  }
}

TEST_F(DriverRegistryTest, BuffersAreFilledWithinTheirSizeAndTerminated) {
  platform_testing::InstallScriptedDriver(3, std::make_shared<DriverScript>(), "Long driver name",
                                          "2.5.1");
  struct Case {
    int size;
    const char* expected;  // null: the buffer is not touched
  };
  // The name has 16 characters: size 16 leaves room for 15 and the terminator, and 17 is the first
  // size that holds it whole.
  for (const Case& c : {Case{0, nullptr}, Case{1, ""}, Case{5, "Long"}, Case{16, "Long driver nam"},
                        Case{17, "Long driver name"}, Case{100, "Long driver name"}}) {
    SCOPED_TRACE(c.size);
    char buffer[32];
    std::memset(buffer, 0x7f, sizeof buffer);  // poison: any byte written shows
    char version[8];
    ASSERT_EQ(capGetDriverDescriptionA(3, buffer, c.size, version, sizeof version), TRUE);
    if (c.expected) {
      EXPECT_STREQ(buffer, c.expected);
    }
    // Size 0 checks the whole buffer; size 100 is past its end, so the loop does not run.
    for (int i = c.size; i < int(sizeof buffer); ++i) ASSERT_EQ(buffer[i], 0x7f) << i;
    EXPECT_STREQ(version, "2.5.1");
  }
  // A null name buffer is skipped although its size says 10, and the version is still filled.
  char version[3];
  ASSERT_EQ(capGetDriverDescriptionA(3, nullptr, 10, version, 3), TRUE);
  EXPECT_STREQ(version, "2.");
}

TEST_F(DriverRegistryTest, InstallAndRemoveAtAnyIndex) {
  platform_testing::RemoveAllDrivers();
  char name[16], version[16];
  EXPECT_EQ(capGetDriverDescriptionA(0, name, 16, version, 16), FALSE);
  platform_testing::InstallScriptedDriver(9, std::make_shared<DriverScript>(), "Nine", "9");
  platform_testing::InstallScriptedDriver(10, std::make_shared<DriverScript>(), "Ten", "10");
  EXPECT_EQ(capGetDriverDescriptionA(9, name, 16, version, 16), TRUE);
  EXPECT_STREQ(name, "Nine");
  // Index 9 works with 0 to 8 empty, but an install at 10 leaves nothing to find.
  EXPECT_EQ(capGetDriverDescriptionA(10, name, 16, version, 16), FALSE);
  platform_testing::RemoveDriver(9);
  EXPECT_EQ(capGetDriverDescriptionA(9, name, 16, version, 16), FALSE);
}

TEST_F(DriverRegistryTest, ServiceVersion) {
  EXPECT_EQ(VideoForWindowsVersion(), 0x01000000u);
  platform_testing::SetServiceVersion(0x040A0000);
  EXPECT_EQ(VideoForWindowsVersion(), 0x040A0000u);
}

}  // namespace
