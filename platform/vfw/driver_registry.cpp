#include "platform/vfw/driver_registry.h"

#include <algorithm>
#include <cstring>

#include "platform/capture_service.h"
#include "platform/logging.h"
#include "platform/vfw/drivers/camera_portal.h"
#include "platform/vfw/drivers/test_pattern.h"
#ifdef LUMIPIC_HAVE_PIPEWIRE
#include "platform/vfw/drivers/pipewire_remote.h"
#include "platform/vfw/drivers/pipewire_sources.h"
#include "platform/vfw/drivers/pipewire_watch.h"
#endif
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

DriverRegistry::DriverRegistry(V4l2System& cameras, SessionCameras session,
                               std::shared_ptr<CameraPortal> portal, SessionWatch watch)
    : portal_(std::move(portal)),
      cameras_(cameras),
      session_(std::move(session)),
      watch_(std::move(watch)) {}

DriverRegistry::~DriverRegistry() = default;

// In a sandbox the desktop's cameras come through the portal, once the user allows them: a
// refusal, or no portal at all, is what the list made now is told with.
void DriverRegistry::AskCameraPortal() {
  if (!CameraPortalWanted()) {
    listingFailure_ = {};
    return;
  }
  if (!portal_) portal_ = std::make_shared<CameraPortal>();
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

std::vector<SessionCamera> MergeCameras(std::vector<SessionCamera> nodes,
                                        std::vector<SessionCamera> session) {
  std::vector<SessionCamera> merged;
  for (SessionCamera& node : nodes) {
    const auto shared = std::find_if(session.begin(), session.end(), [&](const SessionCamera& s) {
      return !s.devicePath.empty() && s.devicePath == node.devicePath;
    });
    if (shared != session.end()) {
      merged.push_back(std::move(*shared));
      session.erase(shared);
    } else {
      merged.push_back(std::move(node));
    }
  }
  for (SessionCamera& camera : session) merged.push_back(std::move(camera));
  return merged;
}

// Cameras first, leaving the last place for the test pattern: the device nodes in their order
// (one the session offers too taken through the session, in its place), then the session's
// other cameras. Cameras that stay keep their order; new ones come after them.
void DriverRegistry::List() {
  nodes_ = cameras_.DeviceNodes();
  // A portal that let no camera through leaves the session's cameras out.
  std::vector<SessionCamera> session =
      session_ && !listingFailure_ ? session_() : std::vector<SessionCamera>();
  std::vector<SessionCamera> nodes;
  for (const CameraInfo& camera : FindCameras(cameras_)) {
    nodes.push_back({DriverEntry{camera.name, camera.version,
                                 [path = camera.path, system = &cameras_] {
                                   return std::make_unique<V4l2Camera>(path, *system);
                                 }},
                     camera.identity,
                     camera.path,
                     camera.id,
                     camera.bus,
                     camera.driver,
                     {}});
  }
  std::vector<SessionCamera> found = MergeCameras(std::move(nodes), std::move(session));
  std::vector<SessionCamera*> ordered;
  for (const std::string& identity : identities_) {
    for (SessionCamera& camera : found) {
      if (camera.identity == identity) ordered.push_back(&camera);
    }
  }
  for (SessionCamera& camera : found) {
    if (std::find(identities_.begin(), identities_.end(), camera.identity) == identities_.end()) {
      ordered.push_back(&camera);
    }
  }
  identities_.clear();
  drivers_ = {};
  ids_ = {};
  UINT next = 0;
  for (SessionCamera* camera : ordered) {
    if (next == kMaxDrivers - 1) break;
    identities_.push_back(camera->identity);
    ids_[next] = camera->id;
    drivers_[next++] = std::move(camera->entry);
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
  // A session camera that came since the list was made is found by listing again: its
  // coming changes no device node (whose changes are seen without listing again).
  for (const bool rescan : {false, true}) {
    if (rescan && (fixed_ || !session_)) break;
    const Entries& drivers = Drivers(rescan);
    for (UINT index = 0; index < kMaxDrivers; ++index) {
      if (drivers[index] && ids_[index] == id) return index;
    }
  }
  return std::nullopt;
}

std::vector<SessionCamera> DriverRegistry::SessionCamerasNow() {
  AskCameraPortal();
  return session_ && !listingFailure_ ? session_() : std::vector<SessionCamera>();
}

std::unique_ptr<DeviceWatch> DriverRegistry::WatchSession(std::function<void()> changed) {
  return watch_ ? watch_(std::move(changed)) : nullptr;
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

#ifdef LUMIPIC_HAVE_PIPEWIRE
namespace {

// The session's own socket, or in a sandbox a remote the camera portal opens for each
// connection (the portal is asked whether the process is sandboxed at each connection, as the
// listing asks it).
class DesktopRemote : public PipeWireRemote {
 public:
  explicit DesktopRemote(std::shared_ptr<CameraPortal> portal) : portal_(std::move(portal)) {}

  PipeWireRemoteChoice Choose() override {
    if (!portal_ || !CameraPortalWanted()) return {};
    CameraPortalRemote remote = portal_->OpenRemote();
    PipeWireRemoteChoice choice;
    choice.useDefault = false;
    if (remote.failure) {
      choice.failure = remote.failure.reason;
    } else {
      choice.descriptor = std::move(remote.fd);
    }
    return choice;
  }

 private:
  std::shared_ptr<CameraPortal> portal_;
};

}  // namespace
#endif

SessionCameras DesktopSessionCameras(std::shared_ptr<CameraPortal> portal) {
#ifdef LUMIPIC_HAVE_PIPEWIRE
  return PipeWireSessionCameras(std::make_shared<DesktopRemote>(std::move(portal)));
#else
  return {};
#endif
}

SessionWatch DesktopSessionWatch(std::shared_ptr<CameraPortal> portal) {
#ifdef LUMIPIC_HAVE_PIPEWIRE
  return
      [remote = std::make_shared<DesktopRemote>(std::move(portal))](std::function<void()> changed) {
        return WatchPipeWireSources(remote, std::move(changed));
      };
#else
  return {};
#endif
}

DriverEntry TestPatternEntry() {
  return DriverEntry{kTestPatternName, kTestPatternVersion,
                     [] { return std::make_unique<TestPatternDriver>(); }};
}
