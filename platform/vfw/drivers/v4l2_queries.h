// What a camera says about itself, asked through bounded loops: a device that never says
// "no more" (or answers a menu maximum of 2^31) costs a bounded number of calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class V4l2System;

constexpr std::uint32_t kMaxCameraFormats = 128;
constexpr std::uint32_t kMaxCameraSizes = 128;
constexpr std::uint32_t kMaxCameraIntervals = 64;
constexpr std::uint32_t kMaxCameraControls = 256;
constexpr std::uint32_t kMaxMenuEntries = 64;

struct CameraInfo {
  std::string path;
  std::string name;      // the device's card name, with its bus when another camera shares it
  std::string version;   // the kernel driver's version, "major.minor.patch"
  std::string identity;  // what tells this camera from the others while it stays plugged in
  std::string id;        // the node's stable path (V4l2System::StablePath)
  std::string card;      // the device's card name as it gives it
  std::string bus;       // where it is plugged in, as it says
  std::string driver;    // the kernel driver's name
};

// The nodes that can capture video (single- or multi-planar) through streaming, in device order.
std::vector<CameraInfo> FindCameras(V4l2System& system);

// The pixel formats the camera offers for `bufferType`, in its order.
std::vector<std::uint32_t> CameraFormats(V4l2System& system, int fd, std::uint32_t bufferType);

struct CameraSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const CameraSize&) const = default;
};
// Every size of a format: the camera's list, or for a range its ends and the common sizes
// inside it.
std::vector<CameraSize> CameraSizes(V4l2System& system, int fd, std::uint32_t pixelFormat);

// Seconds per frame, as a fraction.
struct FrameInterval {
  std::uint32_t numerator = 0, denominator = 0;
  double Microseconds() const { return 1e6 * numerator / denominator; }
};
// The frame intervals of a format at a size, fastest first; for a range its ends and the
// common rates inside it. Empty when the camera does not list them.
std::vector<FrameInterval> CameraIntervals(V4l2System& system, int fd, std::uint32_t pixelFormat,
                                           CameraSize size);
// The interval nearest to `microseconds`; `intervals` is not empty.
FrameInterval NearestInterval(const std::vector<FrameInterval>& intervals, double microseconds);

struct DeviceFormat;
// Every pixel format of `pixelFormats` with each of its sizes and, for each size, each frame
// interval (one entry without an interval when the camera lists none); at most kMaxCameraModes.
constexpr std::size_t kMaxCameraModes = 4096;
std::vector<DeviceFormat> CameraModes(V4l2System& system, int fd,
                                      const std::vector<std::uint32_t>& pixelFormats);

struct CameraControl {
  std::uint32_t id = 0;
  std::uint32_t type = 0;  // V4L2_CTRL_TYPE_*
  std::string name;
  std::int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
  std::int32_t value = 0;
  std::vector<std::pair<std::int32_t, std::string>> menu;  // index and label
};
// The controls a person can change (integer, boolean, menu, integer menu) with their values.
std::vector<CameraControl> CameraControls(V4l2System& system, int fd);
