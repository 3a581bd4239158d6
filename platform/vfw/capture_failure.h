// Why a device, a format or a recording failed, in words a person can act on. Drivers and
// recordings fill it in; the capture window keeps the newest one for the control to report.
#pragma once

#include <QString>

enum class CaptureError : int {
  None = 0,
  DeviceBusy,           // another program (or another control) holds the device
  PermissionDenied,     // the device node cannot be opened by this user
  NoUsableFormat,       // the device offers no pixel format that can be shown
  FormatRefused,        // the device cannot deliver the format asked for
  DeviceLost,           // the device went away (unplugged, driver unbound)
  DeviceError,          // the device reported an error it did not recover from
  DiskFull,             // a recording ran out of room
  FileCannotBeCreated,  // the capture file could not be created or opened
  WriteFailed,          // writing the capture file failed for another reason
  AudioUnavailable,     // no sound could be recorded (no server, no input, refused, lost)
};

struct CaptureFailure {
  CaptureError code = CaptureError::None;
  QString text;

  explicit operator bool() const { return code != CaptureError::None; }
};
