// What a capture window tells the one object that watches it, beside its frame callback:
// every frame it takes as a picture (also while it previews or overlays), a lost device, and
// the start and end of a recording. A request that fails leaves its reason with the window.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <string>

#include "platform/vfw/capture_failure.h"
#include "platform/vfw/raw_frame.h"
#include "platform/vfw/recording_report.h"
#include "platform/win32/win_types.h"

class CaptureObserver {
 public:
  // Asked before any work is done for a frame: while it answers false, frames cost nothing.
  virtual bool WantsFrames() const = 0;
  // Each frame taken while frames are wanted, upright, with its capture time in microseconds
  // since the driver was attached. The picture shares the window's own where it has one.
  virtual void FrameTaken(const QImage& image, std::int64_t capturedUs) = 0;
  // The same for frames in the device's own format, handed over before their picture is made:
  // while it answers false, nothing is kept or copied for them.
  virtual bool WantsRawFrames() const { return false; }
  virtual void RawFrameTaken(const RawFrame& frame) {}
  // The driver answered that its device is gone. Called from inside the window's own work:
  // the observer must not destroy the window before that work has returned.
  virtual void DeviceLost(const CaptureFailure& why) = 0;
  // Every recording that started is told to have finished exactly once: when its loop ends,
  // or at once when its driver is disconnected or its window destroyed. Only a window deleted
  // outright (its parent widget went) ends a recording without telling.
  virtual void RecordingStarted(const QString& path) = 0;
  virtual void RecordingFinished(const RecordingReport& report) = 0;
  // A running recording goes on without something it was asked to hold (its sound: no
  // server, no input, an input that went away). Called from inside the window's own work,
  // at most once a recording: the observer must not destroy the window before that work has
  // returned.
  virtual void RecordingWarning(const CaptureFailure& why) {}
  // Each frame a running recording wrote: its frames and dropped slots so far, and how long
  // the file plays now, in milliseconds. May do anything, as the calls above.
  virtual void FrameRecorded(std::int64_t frames, std::int64_t dropped, std::int64_t durationMs) {}

 protected:
  ~CaptureObserver() = default;
};

// Makes `observer` (a borrow, or null for none) the one that watches the capture window;
// false when the handle names no capture window. Call again when WantsFrames may have changed.
bool SetCaptureObserver(HWND window, CaptureObserver* observer);

// The sound input the capture window's recordings take when their set-up asks for sound, by
// the server's name; empty for the desktop's default. False for a handle that names no
// capture window.
bool SetCaptureAudioInput(HWND window, const std::string& input);

// Why the newest request to the capture window that leaves a reason (connecting a driver,
// setting a format, naming a capture file, recording) failed; empty when it did not fail, or
// for a handle that names no capture window. Each of these requests replaces it, as a
// platform's last error.
CaptureFailure LastCaptureFailure(HWND window);

// Pauses or resumes the capture window's running recording: frames taken meanwhile are not
// written and its file's timeline leaves the paused time out. False when no recording runs or
// the handle names no capture window.
bool SetCapturePaused(HWND window, bool paused);

// The frames a second the capture window's driver runs at, as the device says, or the rate the
// window takes frames at when it does not say; 0 without a driver or for a handle that names no
// capture window.
double CaptureFrameRate(HWND window);
