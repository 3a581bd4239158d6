/*
 * Describes the capture devices as plain values, without making a driver. Cameras found as device
 * nodes are merged with those the caller got from the session, and the test pattern closes the
 * list. Each node carries a function that reads its formats, called only for entries that survive
 * the merge and fit in the list, so a node replaced by its session counterpart is not opened here
 * for its formats.
 */
#include "platform/vfw/device_list.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/logging.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/vfw/drivers/v4l2_queries.h"
#include "platform/vfw/drivers/v4l2_system.h"

namespace {

// The formats of the camera at `path` whose frames can be shown, as the camera driver picks
// them; empty when the camera cannot be asked now.
std::vector<DeviceFormat> ShownFormats(V4l2System& system, const std::string& path) {
  const int fd = system.Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    qCDebug(lcCamera) << "formats of" << path.c_str() << "not read:" << strerror(errno);
    return {};
  }
  std::vector<DeviceFormat> formats;
  v4l2_capability caps{};
  if (system.Ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
    // With V4L2_CAP_DEVICE_CAPS set, capabilities covers the whole physical device and device_caps
    // just this node, so the narrower set is used.
    const std::uint32_t device =
        caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
    const bool multiPlanar = !(device & V4L2_CAP_VIDEO_CAPTURE);
    const std::uint32_t type =
        multiPlanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::vector<std::uint32_t> shown;
    for (std::uint32_t fourcc : CameraFormats(system, fd, type)) {
      const CameraPixelFormat* format = FindCameraPixelFormat(fourcc);
      // A format spread over several memory planes needs the multi-planar buffer type; on a
      // single-planar node it is left out.
      if (format && (format->memoryPlanes == 1 || multiPlanar)) shown.push_back(fourcc);
    }
    formats = CameraModes(system, fd, shown);
  }
  system.Close(fd);
  return formats;
}

}  // namespace

std::vector<DeviceDescription> ListDevices(V4l2System& system, std::vector<SessionCamera> session) {
  std::vector<SessionCamera> nodes;
  std::set<std::string> nodeIdentities;
  for (const CameraInfo& camera : FindCameras(system)) {
    nodeIdentities.insert(camera.identity);
    // The entry has no create function, as nothing here starts a driver.
    nodes.push_back({DriverEntry{camera.name, camera.version, {}}, camera.identity, camera.path,
                     camera.id, camera.bus, camera.driver,
                     [&system, path = camera.path] { return ShownFormats(system, path); }});
  }
  std::vector<DeviceDescription> devices;
  for (SessionCamera& camera : MergeCameras(std::move(nodes), std::move(session))) {
    // The last place is kept for the test pattern: with kMaxDrivers at 10, at most nine cameras
    // are described.
    if (devices.size() == kMaxDrivers - 1) break;
    // An entry whose identity no node had can only have come from the session.
    const bool node = nodeIdentities.count(camera.identity) != 0;
    devices.push_back({camera.id, camera.entry.name, camera.busInfo, camera.driver,
                       node ? DeviceKind::V4l2 : DeviceKind::PipeWire,
                       camera.formats ? camera.formats() : std::vector<DeviceFormat>()});
  }
  devices.push_back({kTestPatternId,
                     kTestPatternName,
                     {},
                     "lumipic",
                     DeviceKind::TestPattern,
                     TestPatternFormats()});
  return devices;
}
