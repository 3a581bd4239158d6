// The test library's capture services and the parts they are built from.
#include "platform/testing/service.h"

#include <utility>

#include "platform/logging.h"

namespace platform_testing {

namespace {

// Constant-initialized, so a static initializer in another file that runs earlier reads null here,
// and no later dynamic initialization can wipe out what it stored. It doesn't own the service;
// each service keeps the one it covered in outer_.
constinit TestService* innermost = nullptr;

// Built on the first call, so it exists whichever static initializer asks first. The null target
// sends camera calls to the real system.
TestService& ProgramService() {
  static TestService service(nullptr);
  return service;
}

// Current from the start of every test program that uses the test library, so that beeps and
// driver queries are counted from the start.
const bool kProgramServiceMade = (ProgramService(), true);

}  // namespace

std::vector<std::string> SwitchedCameraSystem::DeviceNodes() { return Current().DeviceNodes(); }

// The lock covers only the lookup: the call on the returned system runs unlocked, so a waiting
// Poll doesn't block other threads' lookups.
V4l2System& SwitchedCameraSystem::OfDescriptor(int fd) {
  const std::lock_guard<std::mutex> locked(lock_);
  const auto it = opened_.find(fd);
  return it != opened_.end() ? *it->second : Current();
}

V4l2System& SwitchedCameraSystem::OfMapping(void* address) {
  const std::lock_guard<std::mutex> locked(lock_);
  const auto it = mapped_.find(address);
  return it != mapped_.end() ? *it->second : Current();
}

int SwitchedCameraSystem::Open(const std::string& path, int flags) {
  // Chosen once, so the descriptor is recorded under the system that opened it even if the target
  // changes during the call.
  V4l2System& system = Current();
  const int fd = system.Open(path, flags);
  if (fd >= 0) {
    const std::lock_guard<std::mutex> locked(lock_);
    opened_[fd] = &system;
  }
  return fd;
}

int SwitchedCameraSystem::Close(int fd) {
  V4l2System& system = OfDescriptor(fd);
  {
    // Erased before closing: once descriptor 7 is closed, another thread's Open may get 7 again,
    // and erasing afterwards would drop that new entry.
    const std::lock_guard<std::mutex> locked(lock_);
    opened_.erase(fd);
  }
  return system.Close(fd);
}

int SwitchedCameraSystem::Ioctl(int fd, unsigned long request, void* argument) {
  return OfDescriptor(fd).Ioctl(fd, request, argument);
}

void* SwitchedCameraSystem::Map(std::size_t length, int fd, off_t offset) {
  V4l2System& system = OfDescriptor(fd);
  void* const address = system.Map(length, fd, offset);
  // A null address counts as failure and leaves no entry.
  if (address) {
    const std::lock_guard<std::mutex> locked(lock_);
    mapped_[address] = &system;
  }
  return address;
}

int SwitchedCameraSystem::Unmap(void* address, std::size_t length) {
  V4l2System& system = OfMapping(address);
  {
    // Same order as in Close, because an unmapped address can be handed out again at once.
    const std::lock_guard<std::mutex> locked(lock_);
    mapped_.erase(address);
  }
  return system.Unmap(address, length);
}

int SwitchedCameraSystem::Poll(int fd, short events) { return OfDescriptor(fd).Poll(fd, events); }

int SwitchedCameraSystem::WakeDescriptor(int fd) { return OfDescriptor(fd).WakeDescriptor(fd); }

std::string SwitchedCameraSystem::NodeGroup(const std::string& path) {
  return Current().NodeGroup(path);
}

bool SwitchedCameraSystem::CallableFromAnyThread() const {
  return target ? target->CallableFromAnyThread() : real_.CallableFromAnyThread();
}

std::int64_t SwitchedCameraSystem::MonotonicMicroseconds() {
  return Current().MonotonicMicroseconds();
}

std::string SwitchedCameraSystem::StablePath(const std::string& path) {
  // The qualified call runs the base implementation on this object; an unqualified one would call
  // this override again without end.
  return target ? target->StablePath(path) : V4l2System::StablePath(path);
}

std::unique_ptr<DeviceWatch> SwitchedCameraSystem::WatchDevices(std::function<void()> changed) {
  return target ? target->WatchDevices(std::move(changed))
                : V4l2System::WatchDevices(std::move(changed));
}

std::optional<bool> TestAnswerer::Answer(QDialog& dialog, const QString& text) {
  if (!accept) return std::nullopt;
  // Logged before the hook runs, so the hook already finds this text in the log.
  shown.Add(text.toStdString());
  if (hook) hook(dialog);
  // The hook may have changed the answer, as a handler may while the dialog is open.
  return accept;
}

void TestObserver::MessageSent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (messages) messages(window, message, wParam, lParam);
}

// Holds the parts while the delegated constructor binds references to them. Moving the pointers
// into the service leaves the objects where they are, so the references stay valid.
struct TestService::Built {
  std::unique_ptr<SwitchedCameraSystem> cameras = std::make_unique<SwitchedCameraSystem>();
  std::unique_ptr<SettableVersion> version = std::make_unique<SettableVersion>();
  std::unique_ptr<TestAnswerer> dialogs = std::make_unique<TestAnswerer>();
  std::unique_ptr<CountingBeeps> beeps = std::make_unique<CountingBeeps>();
  std::unique_ptr<TestObserver> observer = std::make_unique<TestObserver>();
};

TestService::TestService(V4l2System* target) : TestService(Built{}, target) {}

TestService::TestService(Built built, V4l2System* target)
    : cameras(*built.cameras),
      version(*built.version),
      dialogs(*built.dialogs),
      beeps(*built.beeps),
      observer(*built.observer),
      service_(std::make_unique<CaptureService>(CaptureService::Parts{
          std::move(built.cameras), std::move(built.version), std::move(built.dialogs),
          std::move(built.beeps), std::move(built.observer)})),
      scope_(*service_),
      outer_(innermost) {
  // Set through the reference, as built.cameras is null after the move.
  cameras.target = target;
  innermost = this;
}

// Services must end in the reverse order of their making, since each puts back the one it covered.
TestService::~TestService() {
  if (innermost != this) qCWarning(lcCapture) << "test capture services ended out of order";
  innermost = outer_;
}

TestService& CurrentTestService() { return innermost ? *innermost : ProgramService(); }

ScopedService::ScopedService(V4l2System* cameras) {
  // The constructor makes a service the innermost, so a program service first built later would
  // cover the scoped one.
  ProgramService();  // beneath every scoped one
  service_ = std::make_unique<TestService>(cameras);
}

ScopedService::~ScopedService() = default;

CaptureService& ScopedService::Service() { return service_->Service(); }

}  // namespace platform_testing
