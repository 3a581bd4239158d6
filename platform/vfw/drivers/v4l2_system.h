// Every system call the camera driver makes, through one object, so that a capture service can
// be built with a fake camera in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
};

// The current capture service's system calls: the real ones unless it was built with others.
V4l2System& CameraSystem();
