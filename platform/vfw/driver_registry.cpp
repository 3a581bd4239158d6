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
#include "platform/win32/gui_thread.h"

namespace {

using Registry = std::array<std::optional<DriverEntry>, kMaxDrivers>;

struct Installed {
  Registry drivers;
  bool fixed = false;                   // drivers were put in place by hand: no rescans
  bool listed = false;                  // the cameras were listed at least once
  std::vector<std::string> nodes;       // the device nodes when the cameras were last listed
  std::vector<std::string> identities;  // the cameras listed, in their index order
};

Installed& State() {
  static Installed state;
  return state;
}

// Cameras first, leaving the last place for the test pattern. Cameras that stay keep their
// order; new ones come after them.
void ListDrivers(Installed& state) {
  V4l2System& system = CameraSystem();
  state.nodes = system.DeviceNodes();
  const std::vector<CameraInfo> found = FindCameras(system);
  std::vector<CameraInfo> ordered;
  for (const std::string& identity : state.identities) {
    for (const CameraInfo& camera : found) {
      if (camera.identity == identity) ordered.push_back(camera);
    }
  }
  for (const CameraInfo& camera : found) {
    if (std::find(state.identities.begin(), state.identities.end(), camera.identity) ==
        state.identities.end()) {
      ordered.push_back(camera);
    }
  }
  state.identities.clear();
  state.drivers = {};
  UINT next = 0;
  for (const CameraInfo& camera : ordered) {
    if (next == kMaxDrivers - 1) break;
    state.identities.push_back(camera.identity);
    state.drivers[next++] = DriverEntry{camera.name, camera.version, [path = camera.path] {
                                          return std::make_unique<V4l2Camera>(path, CameraSystem());
                                        }};
  }
  state.drivers[next++] = TestPatternEntry();
  state.listed = true;
}

// The drivers as they are now: the cameras are listed again when asked from the start
// (`rescan`) or when a device node came or went.
Registry& Drivers(bool rescan = false) {
  Installed& state = State();
  if (!state.fixed && (!state.listed || rescan || CameraSystem().DeviceNodes() != state.nodes)) {
    ListDrivers(state);
  }
  return state.drivers;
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
  if (index >= kMaxDrivers) return nullptr;
  Registry& drivers = Drivers();
  return drivers[index] ? &*drivers[index] : nullptr;
}

BOOL lumipic::platform::capGetDriverDescriptionA(UINT driverIndex, LPSTR name, int nameSize,
                                                 LPSTR version, int versionSize) {
  // The driver list is the GUI thread's, and reading it from index 0 looks for cameras anew.
  if (!GuiThreadOrRefuse(GuiCall::capGetDriverDescriptionA)) return FALSE;
  if (test_seams::DriverQueried()) test_seams::DriverQueried()(driverIndex);
  // A list is read from index 0: that is when the cameras plugged in now are looked for.
  if (driverIndex == 0) Drivers(true);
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
  Installed& state = State();
  if (!state.listed) ListDrivers(state);
  state.fixed = true;
  if (index < kMaxDrivers) state.drivers[index] = std::move(entry);
}

void RestoreDefaultDrivers() {
  Installed& state = State();
  state.fixed = false;
  state.identities.clear();
  ListDrivers(state);
}
