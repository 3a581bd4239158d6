/*
 * Paints from back to front: black over the whole window, then the driver's overlay or the shown
 * frame's picture, then the recording mark, so what a smaller picture leaves uncovered stays
 * black.
 */
#include "platform/vfw/preview_surface.h"

#include <QImage>
#include <QPainter>

#include "platform/pixels/frame.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/recording.h"
#include "platform/vfw/recording_mark.h"

void PreviewSurface::Paint(QPainter& painter, const QRect& bounds, const Scene& scene) const {
  painter.fillRect(bounds, Qt::black);
  // Without a driver the recording mark is left out too.
  if (!scene.driver) return;
  if (scene.overlay) {
    scene.driver->DrawOverlay(painter, bounds, scale_);
  } else if (const QImage* shown = scene.preview && shown_ ? shown_->Preview() : nullptr) {
    if (scale_) {
      painter.drawImage(bounds, *shown);
    } else {
      painter.drawImage(bounds.topLeft(), *shown);
    }
  }
  if (const Recording* const recording = scene.recording) {
    DrawRecordingMark(painter, bounds, recording->ElapsedMs(), recording->FramesCaptured(),
                      recording->AudioLevel());
  }
}
