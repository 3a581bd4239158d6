// What a capture window draws: the newest frame's picture, stretched to the window or at its
// own size from the top-left corner, or the driver's own overlay, and the recording mark over
// either while a recording runs.
#pragma once

#include <QImage>

class CaptureDriver;
class QPainter;
class QRect;
class Recording;

class PreviewSurface {
 public:
  // What is to be drawn now; every pointer is a borrow for the call.
  struct Scene {
    CaptureDriver* driver = nullptr;  // none attached: the window is black
    bool preview = false;
    bool overlay = false;
    const Recording* recording = nullptr;  // while one runs
  };

  bool Scaled() const { return scale_; }
  void SetScaled(bool on) { scale_ = on; }
  // The picture shown while previewing, made in place from each frame.
  QImage& Shown() { return shown_; }
  // The frames changed (a format, a dialog, another driver): what was made of the old goes.
  void Forget() { shown_ = QImage(); }

  void Paint(QPainter& painter, const QRect& bounds, const Scene& scene) const;

 private:
  QImage shown_;
  bool scale_ = false;
};
