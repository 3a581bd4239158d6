// Test hooks for the driver list, the service version and the camera system.
#include <utility>

#include "platform/test_seams.h"
#include "platform/testing.h"
#include "platform/testing/bounded_log.h"
#include "platform/vfw/driver_registry.h"

namespace {

BoundedLog<UINT>& Queries() {
  static BoundedLog<UINT> queries;
  return queries;
}

// Queries are remembered from the start of a test program that asks for them.
const bool kRecordingQueries = [] {
  test_seams::DriverQueried() = [](UINT index) { Queries().Add(index); };
  return true;
}();

}  // namespace

void platform_testing::InstallDriver(UINT index, DriverEntry entry) {
  SetDriver(index, std::move(entry));
}

void platform_testing::InstallTestPattern(UINT index) { SetDriver(index, TestPatternEntry()); }

void platform_testing::RemoveDriver(UINT index) { SetDriver(index, std::nullopt); }

void platform_testing::RemoveAllDrivers() {
  for (UINT index = 0; index < kMaxDrivers; ++index) SetDriver(index, std::nullopt);
}

void platform_testing::ResetDrivers() {
  RestoreDefaultDrivers();
  Queries().Clear();
}

std::vector<UINT> platform_testing::DriverDescriptionQueries() { return Queries().Entries(); }

void platform_testing::SetCameraSystem(V4l2System* system) { test_seams::CameraSystem() = system; }

void platform_testing::SetServiceVersion(DWORD version) { test_seams::ServiceVersion() = version; }

void platform_testing::ResetServiceVersion() { test_seams::ServiceVersion().reset(); }
