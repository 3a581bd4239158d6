#include "platform/vfw/driver_registry.h"

#include <algorithm>
#include <cstring>

#include "platform/capture_service.h"
#include "platform/logging.h"
#include "platform/vfw/drivers/camera_portal.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/gui_thread.h"

namespace {

// Copies `text` into a buffer of `size` bytes, always terminated, never past the end.
void CopyTerminated(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  const std::size_t count = std::min(text.size(), std::size_t(size) - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

}  // namespace

DriverRegistry::DriverRegistry(V4l2System& cameras) : cameras_(cameras) {}

DriverRegistry::~DriverRegistry() = default;

// In a sandbox the desktop's cameras come through the portal, once the user allows them: a
// refusal, or no portal at all, is what the list made now is told with.
void DriverRegistry::AskCameraPortal() {
  if (!CameraPortalWanted()) {
    listingFailure_ = {};
    return;
  }
  if (!portal_) portal_ = std::make_unique<CameraPortal>();
  // The user may be asked: events go on meanwhile, and may list the drivers in turn (the
  // portal refuses that nested request) before this listing goes on.
  const CameraPortalFailure failure = portal_->Access();
  listingFailure_ = CaptureFailure{};
  if (failure) {
    listingFailure_ =
        CaptureFailure{failure.error == CameraPortalError::Refused ? CaptureError::PermissionDenied
                                                                   : CaptureError::DeviceError,
                       failure.reason};
    qCDebug(lcCapture).noquote() << "the list holds no camera through the portal:"
                                 << failure.reason;
  }
}

// Cameras first, leaving the last place for the test pattern. Cameras that stay keep their
// order; new ones come after them.
void DriverRegistry::List() {
  nodes_ = cameras_.DeviceNodes();
  const std::vector<CameraInfo> found = FindCameras(cameras_);
  std::vector<CameraInfo> ordered;
  for (const std::string& identity : identities_) {
    for (const CameraInfo& camera : found) {
      if (camera.identity == identity) ordered.push_back(camera);
    }
  }
  for (const CameraInfo& camera : found) {
    if (std::find(identities_.begin(), identities_.end(), camera.identity) == identities_.end()) {
      ordered.push_back(camera);
    }
  }
  identities_.clear();
  drivers_ = {};
  ids_ = {};
  UINT next = 0;
  for (const CameraInfo& camera : ordered) {
    if (next == kMaxDrivers - 1) break;
    identities_.push_back(camera.identity);
    ids_[next] = camera.id;
    drivers_[next++] =
        DriverEntry{camera.name, camera.version, [path = camera.path, system = &cameras_] {
                      return std::make_unique<V4l2Camera>(path, *system);
                    }};
  }
  ids_[next] = kTestPatternId;
  drivers_[next++] = TestPatternEntry();
  listed_ = true;
}

// The drivers as they are now: the cameras are listed again when asked from the start
// (`rescan`) or when a device node came or went.
DriverRegistry::Entries& DriverRegistry::Drivers(bool rescan) {
  if (fixed_) return drivers_;
  // The portal is asked when the list is made from its start, not when a device node came or
  // went in the middle of a request that looks a driver up.
  if (!listed_ || rescan) AskCameraPortal();
  if (!listed_ || rescan || cameras_.DeviceNodes() != nodes_) List();
  return drivers_;
}

const DriverEntry* DriverRegistry::Find(UINT index) {
  if (index >= kMaxDrivers) return nullptr;
  Entries& drivers = Drivers(false);
  return drivers[index] ? &*drivers[index] : nullptr;
}

const DriverEntry* DriverRegistry::Describe(UINT index) {
  if (index == 0) Drivers(true);
  return Find(index);
}

void DriverRegistry::Set(UINT index, std::optional<DriverEntry> entry) {
  if (!listed_) List();
  fixed_ = true;
  if (index >= kMaxDrivers) return;
  drivers_[index] = std::move(entry);
  ids_[index].clear();
}

std::optional<UINT> DriverRegistry::IndexOf(const std::string& id) {
  if (id.empty()) return std::nullopt;
  const Entries& drivers = Drivers(false);
  for (UINT index = 0; index < kMaxDrivers; ++index) {
    if (drivers[index] && ids_[index] == id) return index;
  }
  return std::nullopt;
}

void DriverRegistry::RestoreDefaults() {
  fixed_ = false;
  identities_.clear();
  List();
}

const DriverEntry* FindDriver(UINT index) {
  return CaptureService::Current().Drivers().Find(index);
}

BOOL lumipic::platform::capGetDriverDescriptionA(UINT driverIndex, LPSTR name, int nameSize,
                                                 LPSTR version, int versionSize) {
  // The driver list is the GUI thread's, and reading it from index 0 looks for cameras anew.
  if (!GuiThreadOrRefuse(GuiCall::capGetDriverDescriptionA)) return FALSE;
  CaptureService& service = CaptureService::Current();
  if (ServiceObserver* observer = service.Observer()) observer->DriverDescriptionAsked(driverIndex);
  // The observer may have made another service current: the list read is the one current now.
  const DriverEntry* entry = CaptureService::Current().Drivers().Describe(driverIndex);
  if (!entry) return FALSE;
  CopyTerminated(entry->name, name, nameSize);
  CopyTerminated(entry->version, version, versionSize);
  return TRUE;
}

DriverEntry TestPatternEntry() {
  return DriverEntry{kTestPatternName, kTestPatternVersion,
                     [] { return std::make_unique<TestPatternDriver>(); }};
}
