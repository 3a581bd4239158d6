#include "platform/vfw/driver_registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/testing.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/vfw/vfw.h"

namespace {

using Registry = std::array<std::optional<DriverEntry>, kMaxDrivers>;

Registry DefaultDrivers() {
  Registry drivers;
  UINT next = 0;
  // Cameras first, in device order, leaving the last place for the test pattern.
  for (const CameraInfo& camera : FindCameras(CameraSystem())) {
    if (next == kMaxDrivers - 1) break;
    drivers[next++] = DriverEntry{camera.name, camera.version, [path = camera.path] {
                                    return std::make_unique<V4l2Camera>(path, CameraSystem());
                                  }};
  }
  drivers[next++] = DriverEntry{kTestPatternName, kTestPatternVersion,
                                [] { return std::make_unique<TestPatternDriver>(); }};
  return drivers;
}

Registry& Drivers() {
  static Registry drivers = DefaultDrivers();
  return drivers;
}

// Copies `text` into a buffer of `size` bytes, always terminated, never past the end.
void CopyTerminated(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  const std::size_t count = std::min(text.size(), std::size_t(size) - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

}  // namespace

const DriverEntry* FindDriver(UINT index) {
  if (index >= kMaxDrivers || !Drivers()[index]) return nullptr;
  return &*Drivers()[index];
}

static std::vector<UINT>& Queries() {
  static std::vector<UINT> queries;
  return queries;
}

BOOL lumipic::platform::capGetDriverDescriptionA(UINT driverIndex, LPSTR name, int nameSize,
                                                 LPSTR version, int versionSize) {
  Queries().push_back(driverIndex);
  const DriverEntry* entry = FindDriver(driverIndex);
  if (!entry) return FALSE;
  CopyTerminated(entry->name, name, nameSize);
  CopyTerminated(entry->version, version, versionSize);
  return TRUE;
}

void platform_testing::InstallDriver(UINT index, DriverEntry entry) {
  if (index < kMaxDrivers) Drivers()[index] = std::move(entry);
}

void platform_testing::InstallTestPattern(UINT index) {
  InstallDriver(index, DriverEntry{kTestPatternName, kTestPatternVersion,
                                   [] { return std::make_unique<TestPatternDriver>(); }});
}

void platform_testing::RemoveDriver(UINT index) {
  if (index < kMaxDrivers) Drivers()[index].reset();
}

void platform_testing::RemoveAllDrivers() {
  for (auto& driver : Drivers()) driver.reset();
}

void platform_testing::ResetDrivers() {
  Drivers() = DefaultDrivers();
  Queries().clear();
}

std::vector<UINT> platform_testing::DriverDescriptionQueries() { return Queries(); }
