// What a capture window draws: the newest frame's picture, stretched to the window or at its
// own size from the top-left corner, or the driver's own overlay, and the recording mark over
// either while a recording runs.
#pragma once

#include <memory>

class CaptureDriver;
class PixelFrame;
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
  // The frame whose preview is drawn while previewing; its picture is made once, when first
  // drawn or asked for.
  const std::shared_ptr<PixelFrame>& Shown() const { return shown_; }
  void Show(std::shared_ptr<PixelFrame> frame) { shown_ = std::move(frame); }
  // The frames changed (a format, a dialog, another driver): what was made of the old goes.
  void Forget() { shown_.reset(); }

  void Paint(QPainter& painter, const QRect& bounds, const Scene& scene) const;

 private:
  std::shared_ptr<PixelFrame> shown_;
  bool scale_ = false;
};
