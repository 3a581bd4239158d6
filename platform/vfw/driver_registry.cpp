#include "platform/vfw/driver_registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/test_seams.h"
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
  drivers[next++] = TestPatternEntry();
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

BOOL lumipic::platform::capGetDriverDescriptionA(UINT driverIndex, LPSTR name, int nameSize,
                                                 LPSTR version, int versionSize) {
  if (test_seams::DriverQueried()) test_seams::DriverQueried()(driverIndex);
  const DriverEntry* entry = FindDriver(driverIndex);
  if (!entry) return FALSE;
  CopyTerminated(entry->name, name, nameSize);
  CopyTerminated(entry->version, version, versionSize);
  return TRUE;
}

DriverEntry TestPatternEntry() {
  return DriverEntry{kTestPatternName, kTestPatternVersion,
                     [] { return std::make_unique<TestPatternDriver>(); }};
}

void SetDriver(UINT index, std::optional<DriverEntry> entry) {
  if (index < kMaxDrivers) Drivers()[index] = std::move(entry);
}

void RestoreDefaultDrivers() { Drivers() = DefaultDrivers(); }
