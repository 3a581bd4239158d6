// VideoView, for QML: shows the frames given to its videoSink as a picture, on every scene
// graph backend, the software renderer included (where Qt 6.4's VideoOutput shows nothing).
// Capture feeds it as it feeds a VideoOutput: `Capture { videoOutput: view }`.
#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVideoSink>

namespace Lumipic {

class VideoView : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VideoView)
  Q_PROPERTY(QVideoSink* videoSink READ videoSink CONSTANT)
  Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  // The size of the newest frame; empty before the first.
  Q_PROPERTY(QSize sourceSize READ sourceSize NOTIFY sourceSizeChanged)

 public:
  enum FillMode { Stretch, PreserveAspectFit };
  Q_ENUM(FillMode)

  explicit VideoView(QQuickItem* parent = nullptr);

  QVideoSink* videoSink() { return &sink_; }
  FillMode fillMode() const { return fillMode_; }
  void setFillMode(FillMode mode);
  QSize sourceSize() const { return picture_.size(); }

 Q_SIGNALS:
  void fillModeChanged();
  void sourceSizeChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  void FrameArrived(const QVideoFrame& frame);
  QRectF Target() const;

  QVideoSink sink_;
  QImage picture_;
  bool changed_ = false;
  FillMode fillMode_ = PreserveAspectFit;
};

}  // namespace Lumipic
