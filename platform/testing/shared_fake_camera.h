// The fake camera with every call under one lock, so that a feeding thread can make frames
// while the camera is read on another thread (a capture session's), as a kernel does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/fake_camera.h"

class SharedFakeCamera : public FakeCamera {
 public:
  // Makes one frame done; returns when it was done (the camera's stamp for it).
  std::int64_t ProduceOne(int luma = -1) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Produce(1, luma);
    return doneAtNs;
  }
  // Runs `change` on the fake's state under its lock (a test's own setting of it).
  template <class Change>
  void Locked(Change&& change) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    change(static_cast<FakeCamera&>(*this));
  }
  // False: the camera is read on the GUI thread, as a driver without a session is (a
  // benchmark's reference).
  bool readBesideGuiThread = true;
  bool CallableFromAnyThread() const override { return readBesideGuiThread; }
  std::vector<std::string> DeviceNodes() override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::DeviceNodes();
  }
  int Open(const std::string& path, int flags) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::Open(path, flags);
  }
  int Close(int fd) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::Close(fd);
  }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::Ioctl(fd, request, argument);
  }
  void* Map(std::size_t length, int fd, off_t offset) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::Map(length, fd, offset);
  }
  int Unmap(void* address, std::size_t length) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::Unmap(address, length);
  }
  int Poll(int fd, short events) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::Poll(fd, events);
  }
  int WakeDescriptor(int fd) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::WakeDescriptor(fd);
  }
  std::int64_t MonotonicMicroseconds() override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return FakeCamera::MonotonicMicroseconds();
  }

 private:
  std::recursive_mutex lock_;  // Open asks DeviceNodes
};
