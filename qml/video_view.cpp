/*
 * Draws the newest video frame as a textured scene graph node. FrameArrived() stores the picture
 * and sets changed_; updatePaintNode() later uploads it and clears the flag. The two share these
 * members without a lock because Qt blocks the GUI thread while updatePaintNode() runs.
 */
#include "qml/video_view.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QVideoFrame>
#include <memory>

namespace Lumipic {

VideoView::VideoView(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  connect(&sink_, &QVideoSink::videoFrameChanged, this, &VideoView::FrameArrived);
}

void VideoView::setFillMode(FillMode mode) {
  if (fillMode_ == mode) return;
  fillMode_ = mode;
  emit fillModeChanged();
  update();
}

void VideoView::FrameArrived(const QVideoFrame& frame) {
  // Converted here, once per frame, on the GUI thread; the render thread only uploads it.
  const QSize before = picture_.size();
  picture_ = frame.isValid() ? frame.toImage() : QImage();
  changed_ = true;
  if (picture_.size() != before) emit sourceSizeChanged();
  update();
}

QRectF VideoView::Target() const {
  const QRectF box(0, 0, width(), height());
  if (fillMode_ == Stretch || picture_.isNull()) return box;
  // A 640x480 picture in an 800x480 box stays 640x480 and starts at x = 80, centred.
  QSizeF fitted = QSizeF(picture_.size()).scaled(box.size(), Qt::KeepAspectRatio);
  return QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

QSGNode* VideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  if (picture_.isNull() || !window()) {
    delete old;
    return nullptr;
  }
  auto* node = static_cast<QSGImageNode*>(old);
  if (!node) {
    node = window()->createImageNode();
    // The node deletes its old texture when a new one is set, so textures do not pile up per
    // frame.
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    // A new node has no texture, even if no frame came since the last upload.
    changed_ = true;
  }
  if (changed_) {
    node->setTexture(window()->createTextureFromImage(picture_));
    changed_ = false;
  }
  node->setRect(Target());
  node->setSourceRect(QRectF(QPointF(0, 0), picture_.size()));
  return node;
}

}  // namespace Lumipic
