// A capture device's format as the device itself names it: its pixel format code (the V4L2
// four-character code), a frame size and a frame interval. What device lists show and what a
// format chosen by value asks of a driver.
#pragma once

#include <cstdint>

#include "platform/win32/win_types.h"

struct DeviceFormat {
  std::uint32_t pixelFormat = 0;
  std::uint32_t width = 0, height = 0;
  // Seconds per frame; 0/0: any, the rate the device runs at stays.
  std::uint32_t intervalNumerator = 0, intervalDenominator = 0;

  bool HasInterval() const { return intervalNumerator != 0 && intervalDenominator != 0; }
  double FramesPerSecond() const {
    return HasInterval() ? double(intervalDenominator) / intervalNumerator : 0;
  }
  bool operator==(const DeviceFormat&) const = default;
};

// Whether `listed` is the format `asked` names: the same pixel format and size, and, when
// `asked` has a rate, the same rate within rounding (29.97 is 30000/1001).
bool SameDeviceFormat(const DeviceFormat& asked, const DeviceFormat& listed);

// Switches the capture window's driver to `format` as its Format dialog would; false, with the
// reason left for LastCaptureFailure and the format unchanged, when the driver lacks it.
bool SetCaptureDeviceFormat(HWND window, const DeviceFormat& format);
