// Every system call the camera driver makes, through one object, so that a capture service can
// be built with a fake camera in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Watching for video device nodes that come and go lasts as long as this object.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class V4l2System {
 public:
  virtual ~V4l2System() = default;
  // The camera device nodes, /dev/video0 first.
  virtual std::vector<std::string> DeviceNodes();
  virtual int Open(const std::string& path, int flags);
  virtual int Close(int fd);
  // errno is set as the system sets it when -1 is returned.
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  virtual void* Map(std::size_t length, int fd, off_t offset);
  virtual int Unmap(void* address, std::size_t length);
  // The events pending on `fd` among `events` (poll(2) without waiting); -1 on failure.
  virtual int Poll(int fd, short events);
  // The descriptor an event loop watches for `fd`'s frames and errors: the node itself.
  virtual int WakeDescriptor(int fd) { return fd; }
  // The name of the group that owns a device node, empty when it has none.
  virtual std::string NodeGroup(const std::string& path);
  // False when the calls must all come from one thread (a fake driven by its test).
  virtual bool CallableFromAnyThread() const { return true; }
  // The monotonic clock the kernel stamps buffers with, in microseconds.
  virtual std::int64_t MonotonicMicroseconds();
  // The name of a device node that stays the same while the camera stays where it is plugged
  // in: its link in /dev/v4l/by-id, else in /dev/v4l/by-path, else the node's own path.
  virtual std::string StablePath(const std::string& path);
  // Calls `changed` from the calling thread's event loop each time a video device node came,
  // went or changed, for as long as the watch lives; null when nothing can be watched here.
  virtual std::unique_ptr<DeviceWatch> WatchDevices(std::function<void()> changed);
};

// The first link in `folders` (in their order) that leads to the node `path`; `path` itself
// when none does.
std::string StableNodePath(const std::string& path, const std::vector<std::string>& folders);

// The current capture service's system calls: the real ones unless it was built with others.
V4l2System& CameraSystem();
