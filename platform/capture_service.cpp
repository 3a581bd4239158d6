#include "platform/capture_service.h"

#include <typeinfo>

#include <QApplication>

#include "platform/logging.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/camera_portal.h"
#include "platform/vfw/drivers/v4l2_system.h"

namespace {

class FixedVersion : public ServiceVersion {
 public:
  DWORD Version() override { return kDefaultServiceVersion; }
};

class DesktopBeep : public BeepSink {
 public:
  void Beep() override { QApplication::beep(); }
};

// Both are plain pointers, zero before any constructor runs and never destroyed, so that they
// can be read at any point of the process's start and exit.
constinit CaptureService* current = nullptr;
constinit CaptureService* defaultService = nullptr;

// Owns the default service: made on first use, so destroyed at exit before everything made
// before it and after everything made after it (the windows and drivers that use it).
struct DefaultOwner {
  std::unique_ptr<CaptureService> service = std::make_unique<CaptureService>();
  DefaultOwner() { defaultService = service.get(); }
  ~DefaultOwner() {
    defaultService = nullptr;
    service.reset();
  }
};

CaptureService& DefaultService() {
  static DefaultOwner owner;
  if (defaultService) [[likely]]
    return *defaultService;
  // Asked for at exit, after the default was destroyed, by the destructor of an object made
  // before it: a fresh default, kept until the process ends.
  qCWarning(lcCapture) << "capture service asked for after it was destroyed at exit";
  static CaptureService* const late = new CaptureService;
  return *late;
}

}  // namespace

void ServiceObserver::MessageSent(HWND, UINT, WPARAM, LPARAM) {}

void ServiceObserver::DriverDescriptionAsked(UINT) {}

namespace {

// The desktop session's cameras beside the real device nodes only: a service built with cameras
// of its own sees nothing of the desktop. In a sandbox the listing and the session's cameras
// share one portal, so the user is asked once.
std::unique_ptr<DriverRegistry> RegistryFor(V4l2System& cameras) {
  if (typeid(cameras) != typeid(V4l2System)) return std::make_unique<DriverRegistry>(cameras);
  auto portal = std::make_shared<CameraPortal>();
  return std::make_unique<DriverRegistry>(cameras, DesktopSessionCameras(portal), portal,
                                          DesktopSessionWatch(portal));
}

}  // namespace

CaptureService::CaptureService() : CaptureService(Parts{}) {}

CaptureService::CaptureService(Parts parts)
    : cameraSystem_(parts.cameraSystem ? std::move(parts.cameraSystem)
                                       : std::make_unique<V4l2System>()),
      version_(parts.version ? std::move(parts.version) : std::make_unique<FixedVersion>()),
      dialogs_(std::move(parts.dialogs)),
      beeps_(parts.beeps ? std::move(parts.beeps) : std::make_unique<DesktopBeep>()),
      observer_(std::move(parts.observer)),
      // The desktop session's cameras beside the real device nodes only: a service built with
      // cameras of its own sees nothing of the desktop.
      drivers_(RegistryFor(*cameraSystem_)) {}

CaptureService::~CaptureService() {
  // Destroyed while current (a scope that outlived its service): the default takes over rather
  // than a dangling service.
  if (current == this) {
    qCWarning(lcCapture) << "capture service destroyed while current";
    current = nullptr;
  }
}

CaptureService& CaptureService::Current() { return current ? *current : DefaultService(); }

CaptureService::Scope::Scope(CaptureService& service) : service_(service), previous_(current) {
  current = &service;
}

CaptureService::Scope::~Scope() {
  if (current != &service_) {
    qCWarning(lcCapture) << "capture service scopes ended out of order";
  }
  current = previous_;
}
