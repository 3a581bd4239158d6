// The test library's capture services: each is built from parts a test can change while it
// runs, and every platform_testing function works on the innermost one. One for the whole test
// program is current from its start; ScopedService puts others over it.
#pragma once

#include <QDialog>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <map>
#include <mutex>
#include "platform/capture_service.h"
#include "platform/testing.h"

#include "platform/testing/bounded_log.h"
#include "platform/vfw/drivers/v4l2_system.h"

namespace platform_testing {

// The camera calls: to the camera a test put in place (borrowed until it is taken away again),
// or the real ones. It forwards every call V4l2System has: a call added there needs its line
// here, or tests would quietly reach the real system. A descriptor or a mapping stays with the
// system that made it: a camera still open when its test takes the fake away (a control
// destroyed after its test's end) closes and unmaps in the fake, never a real descriptor or
// the real memory at the fake's addresses.
class SwitchedCameraSystem : public V4l2System {
 public:
  V4l2System* target = nullptr;

  std::vector<std::string> DeviceNodes() override;
  int Open(const std::string& path, int flags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* argument) override;
  void* Map(std::size_t length, int fd, off_t offset) override;
  int Unmap(void* address, std::size_t length) override;
  int Poll(int fd, short events) override;
  int WakeDescriptor(int fd) override;
  std::string NodeGroup(const std::string& path) override;
  bool CallableFromAnyThread() const override;
  std::int64_t MonotonicMicroseconds() override;
  std::string StablePath(const std::string& path) override;
  std::unique_ptr<DeviceWatch> WatchDevices(std::function<void()> changed) override;

 private:
  // The system behind a descriptor or a mapping: the one that made it, else the current one.
  V4l2System& OfDescriptor(int fd);
  V4l2System& OfMapping(void* address);
  V4l2System& Current() { return target ? *target : real_; }

  V4l2System real_;
  std::mutex lock_;  // cameras read beside the GUI thread call in from their sessions
  std::map<int, V4l2System*> opened_;
  std::map<void*, V4l2System*> mapped_;
};

class SettableVersion : public ServiceVersion {
 public:
  std::optional<DWORD> version;  // empty: the application's
  DWORD Version() override { return version.value_or(kDefaultServiceVersion); }
};

// Answers every dialog alike once told to, remembering what it answered.
class TestAnswerer : public DialogAnswerer {
 public:
  std::optional<bool> accept;  // empty: dialogs are shown
  std::function<void(QDialog&)> hook;
  BoundedLog<std::string> shown;

  std::optional<bool> Answer(QDialog& dialog, const QString& text) override;
};

class CountingBeeps : public BeepSink {
 public:
  int count = 0;
  void Beep() override { ++count; }
};

class TestObserver : public ServiceObserver {
 public:
  MessageObserver messages;
  BoundedLog<UINT> queries;

  void MessageSent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  void DriverDescriptionAsked(UINT index) override { queries.Add(index); }
};

// A capture service of test parts, current from its making to its end.
class TestService {
 public:
  explicit TestService(V4l2System* cameras);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  CaptureService& Service() { return *service_; }
  SwitchedCameraSystem& cameras;
  SettableVersion& version;
  TestAnswerer& dialogs;
  CountingBeeps& beeps;
  TestObserver& observer;

 private:
  struct Built;
  TestService(Built built, V4l2System* cameras);

  std::unique_ptr<CaptureService> service_;  // owns the parts above
  CaptureService::Scope scope_;
  TestService* outer_;
};

// The innermost test service.
TestService& CurrentTestService();

}  // namespace platform_testing
