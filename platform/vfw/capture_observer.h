// What a capture window tells the one object that watches it, beside its frame callback:
// every frame it takes as a picture (also while it previews or overlays), a lost device, and
// the start and end of a recording. Requests that fail leave their reason with the window.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>

#include "platform/vfw/capture_failure.h"
#include "platform/win32/win_types.h"

enum class RecordingEnd { Stopped, Aborted, TimeLimit, Failed };

struct RecordingReport {
  RecordingEnd end = RecordingEnd::Stopped;
  std::int64_t frames = 0;   // frames captured
  std::int64_t dropped = 0;  // frame slots that no frame filled
  QString path;              // the file written, as the system names it
  CaptureFailure failure;    // why it failed, when it did
};

class CaptureObserver {
 public:
  // Asked before any work is done for a frame: while it answers false, frames cost nothing.
  virtual bool WantsFrames() const = 0;
  // Each frame taken while frames are wanted, upright, with its capture time in microseconds
  // since the driver was attached. The picture shares the window's own where it has one.
  virtual void FrameTaken(const QImage& image, std::int64_t capturedUs) = 0;
  // The driver answered that its device is gone. Called from inside the window's own work:
  // the observer must not destroy the window before that work has returned.
  virtual void DeviceLost(const CaptureFailure& why) = 0;
  virtual void RecordingStarted(const QString& path) = 0;
  virtual void RecordingFinished(const RecordingReport& report) = 0;

 protected:
  ~CaptureObserver() = default;
};

// Makes `observer` (a borrow, or null for none) the one that watches the capture window;
// false when the handle names no capture window. Call again when WantsFrames may have changed.
bool SetCaptureObserver(HWND window, CaptureObserver* observer);

// Why the newest failed request to the capture window failed, taken away from it; empty when
// none failed since the last call.
CaptureFailure TakeCaptureFailure(HWND window);

// The frames a second the capture window's driver runs at, as the device says, or the rate the
// window takes frames at when it does not say; 0 without a driver or for a handle that names no
// capture window.
double CaptureFrameRate(HWND window);
