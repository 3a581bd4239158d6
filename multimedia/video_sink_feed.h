// Frames of a TLumipic into a QVideoSink, so that a QVideoWidget or QML's VideoOutput shows
// the camera. Each frame reaches the sink in the camera's own pixel format where Qt shows
// that format (YUYV, UYVY, NV12, NV21, planar 4:2:0 and 4:2:2, 32-bit RGB rows); motion JPEG
// is decoded once, and the other RGB depths converted once, to 32-bit RGB. Each QVideoFrame
// carries the capture time as its start time, in microseconds since the driver was opened.
//
// Lives on the GUI thread with the control; the frames it makes may be kept and read on any.
#pragma once

#include <lumipic/platform/public_header_begin.h>

#include <lumipic/camera_frame.h>
#include <QObject>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <memory>

class TLumipic;

namespace Lumipic {

class LUMIPIC_EXPORT VideoSinkFeed : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
  Q_PROPERTY(qint64 framesFed READ framesFed NOTIFY framesFedChanged)

 public:
  explicit VideoSinkFeed(QObject* parent = nullptr);
  // Feeds `sink` with the frames of `control` (both borrowed: the feed lets either go when it
  // is destroyed first).
  VideoSinkFeed(TLumipic* control, QVideoSink* sink, QObject* parent = nullptr);
  ~VideoSinkFeed() override;

  TLumipic* control() const;
  void setControl(TLumipic* control);
  QVideoSink* videoSink() const;
  void setVideoSink(QVideoSink* sink);
  // Frames handed to the sink since the feed was made.
  qint64 framesFed() const;

  // The format a camera frame of `fourcc` reaches the sink in; for those that Qt cannot show
  // as they are (motion JPEG, RGB rows of any depth), the 32-bit RGB they are converted to.
  static QVideoFrameFormat::PixelFormat pixelFormatFor(quint32 fourcc);
  // The frame as a QVideoFrame in that format, its start time the capture time; an invalid
  // frame, with the reason in the log, when it cannot be read.
  static QVideoFrame toVideoFrame(const CameraFrame& frame);

 Q_SIGNALS:
  void videoSinkChanged();
  void controlChanged();
  void framesFedChanged(qint64 framesFed);

 private:
  class Private;
  std::unique_ptr<Private> d_;
};

}  // namespace Lumipic

#include <lumipic/platform/public_header_end.h>
