/*
 * Asks V4L2 devices what they are and what they offer, through the V4l2System passed in.
 * FindCameras opens and closes each node itself; the other queries work on a descriptor that stays
 * the caller's. CameraModes combines two of them, taking the sizes of each pixel format and the
 * intervals of each size. Lists are read by rising index until the device refuses one or a fixed
 * limit is reached, so a failing device gives a short or empty list and not an error.
 */
#include "platform/vfw/drivers/v4l2_queries.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/logging.h"
#include "platform/vfw/device_format.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/win32/dib.h"

namespace {

// The text of a fixed-size field that may lack its terminator.
std::string FieldText(const unsigned char* field, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(field);
  // A field filled to its last byte has no terminator; strnlen then stops at `size`.
  return std::string(text, strnlen(text, size));
}

// Offered when a camera reports a range of sizes, where listing each possible size could run to
// many thousands.
constexpr CameraSize kCommonSizes[] = {
    {160, 120},   {176, 144},   {320, 180},   {320, 240},   {352, 288},   {424, 240},
    {640, 360},   {640, 480},   {800, 448},   {800, 600},   {848, 480},   {960, 540},
    {1024, 576},  {1024, 768},  {1280, 720},  {1280, 960},  {1280, 1024}, {1600, 900},
    {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160},
};
constexpr std::uint32_t kCommonRates[] = {60, 50, 30, 25, 24, 20, 15, 10, 5, 1};

bool Usable(CameraSize size) {
  return size.width > 0 && size.height > 0 && size.width <= std::uint32_t(kMaxDibSide) &&
         size.height <= std::uint32_t(kMaxDibSide);
}

// Steps count from the minimum, not from 0: with minimum 48 and step 32, 624 fits (576 = 18 * 32)
// but 640 does not. The range is tested first so that the subtraction cannot wrap, and a step of 0
// counts as 1, which avoids a division by zero.
bool OnGrid(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step) {
  return value >= minimum && value <= maximum && (step <= 1 || (value - minimum) % step == 0);
}

}  // namespace

std::vector<CameraInfo> FindCameras(V4l2System& system) {
  std::vector<CameraInfo> cameras;
  std::vector<std::string> buses;
  for (const std::string& path : system.DeviceNodes()) {
    const int fd = system.Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      qCDebug(lcCamera) << "cannot open" << path.c_str() << ":" << strerror(errno);
      continue;
    }
    v4l2_capability caps{};
    if (system.Ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
      // `capabilities` covers the whole physical device, `device_caps` this node alone. Going by
      // the first, a metadata node beside a camera would pass for a camera.
      const std::uint32_t device =
          caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
      if ((device & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) &&
          (device & V4L2_CAP_STREAMING)) {
        const std::uint32_t v = caps.version;
        const std::string card = FieldText(caps.card, sizeof caps.card);
        const std::string bus = FieldText(caps.bus_info, sizeof caps.bus_info);
        // The version packs three numbers: 0x060100 becomes 6.1.0.
        cameras.push_back({path, card,
                           std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
                               std::to_string(v & 0xff),
                           path + "\n" + bus + "\n" + card, system.StablePath(path), card, bus,
                           FieldText(caps.driver, sizeof caps.driver)});
        // Grows together with `cameras`, so that index i means the same camera in both when names
        // are told apart below.
        buses.push_back(bus);
      } else {
        qCDebug(lcCamera) << path.c_str() << "cannot stream video; left out";
      }
    }
    system.Close(fd);
  }
  // Identical cameras are told apart by where they are plugged in.
  std::map<std::string, int> seen;
  // Counting ends before a name changes, so each of two twins gets its suffix and not just the
  // second. A camera with an empty bus text gets its path instead.
  for (const CameraInfo& camera : cameras) ++seen[camera.name];
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    if (seen[cameras[i].name] < 2) continue;
    cameras[i].name += " (" + (buses[i].empty() ? cameras[i].path : buses[i]) + ")";
  }
  return cameras;
}

std::vector<std::uint32_t> CameraFormats(V4l2System& system, int fd, std::uint32_t bufferType) {
  std::vector<std::uint32_t> formats;
  for (std::uint32_t index = 0; index < kMaxCameraFormats; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = bufferType;
    // A refusal normally means the index is past the last format. The limit on the loop guards
    // against a driver that never refuses.
    if (system.Ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) break;
    if (std::find(formats.begin(), formats.end(), description.pixelformat) == formats.end()) {
      formats.push_back(description.pixelformat);
    }
  }
  return formats;
}

std::vector<CameraSize> CameraSizes(V4l2System& system, int fd, std::uint32_t pixelFormat) {
  std::vector<CameraSize> sizes;
  auto add = [&](CameraSize size) {
    if (Usable(size) && std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
      sizes.push_back(size);
    }
  };
  for (std::uint32_t index = 0; index < kMaxCameraSizes; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = pixelFormat;
    if (system.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      add({size.discrete.width, size.discrete.height});
      continue;
    }
    // A range comes alone, at index 0.
    if (index != 0) break;
    const v4l2_frmsize_stepwise& range = size.stepwise;
    // A continuous range allows each size between its ends, so the step is 1 whatever the step
    // fields hold.
    const std::uint32_t stepW = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : range.step_width;
    const std::uint32_t stepH = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : range.step_height;
    // The ends are added besides the common sizes, so a range that contains none of those still
    // offers something. If both ends are equal, `add` drops the second.
    add({range.min_width, range.min_height});
    for (CameraSize common : kCommonSizes) {
      if (OnGrid(common.width, range.min_width, range.max_width, stepW) &&
          OnGrid(common.height, range.min_height, range.max_height, stepH)) {
        add(common);
      }
    }
    add({range.max_width, range.max_height});
    break;
  }
  return sizes;
}

std::vector<FrameInterval> CameraIntervals(V4l2System& system, int fd, std::uint32_t pixelFormat,
                                           CameraSize size) {
  std::vector<FrameInterval> intervals;
  auto add = [&](FrameInterval interval) {
    if (interval.numerator == 0 || interval.denominator == 0) return;
    for (const FrameInterval& known : intervals) {
      // Compares the fractions by cross-multiplying, so 2/60 is dropped when 1/30 is known (1 * 60
      // == 2 * 30). The products need 64 bits, as both factors may fill 32. The first spelling is
      // the one kept.
      if (std::uint64_t(known.numerator) * interval.denominator ==
          std::uint64_t(interval.numerator) * known.denominator) {
        return;
      }
    }
    intervals.push_back(interval);
  };
  for (std::uint32_t index = 0; index < kMaxCameraIntervals; ++index) {
    v4l2_frmivalenum entry{};
    entry.index = index;
    entry.pixel_format = pixelFormat;
    entry.width = size.width;
    entry.height = size.height;
    if (system.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &entry) != 0) break;
    if (entry.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      add({entry.discrete.numerator, entry.discrete.denominator});
      continue;
    }
    if (index != 0) break;
    const v4l2_frmival_stepwise& range = entry.stepwise;
    // These are times between frames, so the minimum is the highest rate.
    const FrameInterval fastest{range.min.numerator, range.min.denominator};
    const FrameInterval slowest{range.max.numerator, range.max.denominator};
    // Leaves the list empty, and CameraModes then lists the size without an interval.
    if (!fastest.numerator || !fastest.denominator || !slowest.numerator || !slowest.denominator) {
      break;
    }
    add(fastest);
    for (std::uint32_t rate : kCommonRates) {
      const double us = 1e6 / rate;
      // The ends are left out here because they are added in the camera's own fractions. A range
      // from 1/30 to 1/10 gains 1/25, 1/24, 1/20 and 1/15.
      if (us > fastest.Microseconds() && us < slowest.Microseconds()) add({1, rate});
    }
    add(slowest);
    break;
  }
  // Shortest interval first, that is, the highest rate first.
  std::sort(intervals.begin(), intervals.end(), [](const FrameInterval& a, const FrameInterval& b) {
    return a.Microseconds() < b.Microseconds();
  });
  return intervals;
}

// `intervals` must not be empty, as front() is taken unchecked. With 33333 and 66667 on offer,
// 40000 picks 33333 (6667 away against 26667). On a tie the earlier entry stays.
FrameInterval NearestInterval(const std::vector<FrameInterval>& intervals, double microseconds) {
  FrameInterval best = intervals.front();
  for (const FrameInterval& interval : intervals) {
    if (std::abs(interval.Microseconds() - microseconds) <
        std::abs(best.Microseconds() - microseconds)) {
      best = interval;
    }
  }
  return best;
}

std::vector<DeviceFormat> CameraModes(V4l2System& system, int fd,
                                      const std::vector<std::uint32_t>& pixelFormats) {
  std::vector<DeviceFormat> modes;
  for (std::uint32_t pixelFormat : pixelFormats) {
    for (CameraSize size : CameraSizes(system, fd, pixelFormat)) {
      const std::vector<FrameInterval> intervals = CameraIntervals(system, fd, pixelFormat, size);
      // A size without known intervals is still a mode; 0/0 marks the interval as unknown.
      if (intervals.empty()) modes.push_back({pixelFormat, size.width, size.height, 0, 0});
      for (const FrameInterval& interval : intervals) {
        modes.push_back(
            {pixelFormat, size.width, size.height, interval.numerator, interval.denominator});
      }
      // Checked after a size's intervals are added, so the list may have run over and is cut back.
      // Formats late in `pixelFormats` are the ones that lose out.
      if (modes.size() >= kMaxCameraModes) {
        modes.resize(kMaxCameraModes);
        return modes;
      }
    }
  }
  return modes;
}

std::vector<CameraControl> CameraControls(V4l2System& system, int fd) {
  std::vector<CameraControl> controls;
  v4l2_queryctrl query{};
  // With this flag the driver answers with the first control whose id is above the one given, so
  // starting from 0 finds the lowest.
  query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  std::uint32_t last = 0;
  for (std::uint32_t asked = 0; asked < kMaxCameraControls; ++asked) {
    if (system.Ioctl(fd, VIDIOC_QUERYCTRL, &query) != 0) break;
    const std::uint32_t id = query.id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
    // Each answer must come after the one before, or the device would go round for ever.
    if (id <= last) break;
    last = id;
    // Must be set before the checks below: their `continue` would otherwise ask for the wrong
    // control next.
    query.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
    if (query.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY)) continue;
    const bool menu =
        query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU;
    if (!menu && query.type != V4L2_CTRL_TYPE_INTEGER && query.type != V4L2_CTRL_TYPE_BOOLEAN) {
      continue;
    }
    if (query.minimum > query.maximum) continue;
    v4l2_control current{};
    current.id = id;
    // A control whose current value cannot be read is left out.
    if (system.Ioctl(fd, VIDIOC_G_CTRL, &current) != 0) continue;
    CameraControl control;
    control.id = id;
    control.type = query.type;
    control.name = FieldText(query.name, sizeof query.name);
    control.minimum = query.minimum;
    control.maximum = query.maximum;
    // Some drivers give a step of 0; the result is at least 1.
    control.step = std::max(1, query.step);
    control.defaultValue = query.default_value;
    control.value = current.value;
    if (menu) {
      // At most kMaxMenuEntries indices are asked, whatever the maximum says.
      const std::int64_t end =
          std::min<std::int64_t>(query.maximum, std::int64_t(query.minimum) + kMaxMenuEntries - 1);
      // Counting in 64 bits keeps the sum above and ++i from overflowing when the limits lie near
      // the ends of 32 bits. Menu indices are unsigned, so a negative minimum starts at 0.
      for (std::int64_t i = std::max<std::int32_t>(query.minimum, 0); i <= end; ++i) {
        v4l2_querymenu item{};
        item.id = id;
        item.index = std::uint32_t(i);
        // Menus may have gaps, so a refused index is skipped and not taken for the end. Each entry
        // carries its own index: with 0, 1 and 3 valid, the third entry has index 3.
        if (system.Ioctl(fd, VIDIOC_QUERYMENU, &item) != 0) continue;
        const std::string label = query.type == V4L2_CTRL_TYPE_MENU
                                      ? FieldText(item.name, sizeof item.name)
                                      : std::to_string(item.value);
        control.menu.emplace_back(std::int32_t(i), label);
      }
      // A menu without one readable entry would leave nothing to choose.
      if (control.menu.empty()) continue;
    }
    controls.push_back(std::move(control));
  }
  return controls;
}
