#include "multimedia/video_sink_feed.h"

#include <lumipic/Lumipic.h>
#include <QLoggingCategory>
#include <QPointer>
#include <QVideoSink>
#include <algorithm>
#include <cstring>
#include <functional>

#include "multimedia/logging.h"

namespace Lumipic {

namespace {

constexpr quint32 kYuy2 = CameraFrame::FourCC('Y', 'U', 'Y', '2');
constexpr quint32 kUyvy = CameraFrame::FourCC('U', 'Y', 'V', 'Y');
constexpr quint32 kNv12 = CameraFrame::FourCC('N', 'V', '1', '2');
constexpr quint32 kNv21 = CameraFrame::FourCC('N', 'V', '2', '1');
constexpr quint32 kI420 = CameraFrame::FourCC('I', '4', '2', '0');
constexpr quint32 kIyuv = CameraFrame::FourCC('I', 'Y', 'U', 'V');
constexpr quint32 kYv12 = CameraFrame::FourCC('Y', 'V', '1', '2');
constexpr quint32 kY42b = CameraFrame::FourCC('Y', '4', '2', 'B');

// 32-bit 0xffRRGGBB pixels, as QImage::Format_RGB32 holds them on this machine.
QVideoFrameFormat::PixelFormat Rgb32() {
  return QVideoFrameFormat::pixelFormatFromImageFormat(QImage::Format_RGB32);
}

// The bytes each row of `plane` takes for a picture `width` wide.
qsizetype RowBytes(QVideoFrameFormat::PixelFormat format, int plane, int width) {
  const int half = (width + 1) / 2;
  switch (format) {
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY:
      return qsizetype(half) * 4;
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
      return plane == 0 ? width : qsizetype(half) * 2;
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_YUV422P:
      return plane == 0 ? width : half;
    default:
      return qsizetype(width) * 4;
  }
}

int PlaneRows(QVideoFrameFormat::PixelFormat format, int plane, int height) {
  if (plane == 0 || format == QVideoFrameFormat::Format_YUV422P) return height;
  return (height + 1) / 2;
}

// Copies the camera's planes as they are; 32-bit rows stored bottom-up are turned over.
bool CopyPlanes(const CameraFrame& in, QVideoFrame* out) {
  const int width = in.size().width(), height = in.size().height();
  const QVideoFrameFormat::PixelFormat format = out->pixelFormat();
  if (in.planeCount() != out->planeCount()) {
    qCDebug(lcMultimedia) << "frame not fed: it has" << in.planeCount() << "planes, the sink's"
                          << format << "has" << out->planeCount();
    return false;
  }
  for (int plane = 0; plane < in.planeCount(); ++plane) {
    const qsizetype rowBytes = RowBytes(format, plane, width);
    const int rows = PlaneRows(format, plane, height);
    if (in.stride(plane) < rowBytes || out->bytesPerLine(plane) < rowBytes) {
      qCDebug(lcMultimedia) << "frame not fed: rows of plane" << plane << "are too short";
      return false;
    }
    const uchar* src = in.bits(plane);
    qsizetype srcStride = in.stride(plane);
    if (in.isBottomUp()) {
      src += (rows - 1) * srcStride;
      srcStride = -srcStride;
    }
    uchar* dst = out->bits(plane);
    const qsizetype dstStride = out->bytesPerLine(plane);
    if (srcStride == dstStride && srcStride == rowBytes) {
      std::memcpy(dst, src, std::size_t(rowBytes * rows));
      continue;
    }
    for (int row = 0; row < rows; ++row) {
      std::memcpy(dst + row * dstStride, src + row * srcStride, std::size_t(rowBytes));
    }
  }
  return true;
}

}  // namespace

// Hidden: nested in an exported class, it would otherwise be exported with it.
class __attribute__((visibility("hidden"))) VideoSinkFeed::Private {
 public:
  // Connects the control's frames while there are a control and a sink: only then does the
  // control keep frames for the feed.
  void Wire(VideoSinkFeed* feed);
  void Unwire() {
    for (QMetaObject::Connection& c : {std::ref(frames), std::ref(gone), std::ref(sinkGone)})
      QObject::disconnect(c);
  }

  QPointer<TLumipic> control;
  QPointer<QVideoSink> sink;
  QMetaObject::Connection frames;
  QMetaObject::Connection gone;
  QMetaObject::Connection sinkGone;
  qint64 fed = 0;
};

void VideoSinkFeed::Private::Wire(VideoSinkFeed* feed) {
  Unwire();
  if (!control || !sink) return;
  frames = connect(control, &TLumipic::cameraFrameCaptured, feed,
                   [this, feed](const CameraFrame& frame) {
                     QVideoSink* const target = sink;
                     if (!target) return;
                     const QVideoFrame made = toVideoFrame(frame);
                     if (!made.isValid()) return;
                     // The sink's receivers may do anything, even delete this feed.
                     const QPointer<VideoSinkFeed> alive(feed);
                     target->setVideoFrame(made);
                     if (alive) emit feed->framesFedChanged(++fed);
                   });
  // A disconnected control leaves the sink empty, as a stopped camera does.
  gone = connect(control, &TLumipic::disconnected, feed, [this] {
    if (sink) sink->setVideoFrame(QVideoFrame());
  });
  // A sink destroyed first: the control stops keeping frames for it.
  sinkGone = connect(sink, &QObject::destroyed, feed, [this, feed] {
    sink = nullptr;
    Unwire();
    emit feed->videoSinkChanged();
  });
}

VideoSinkFeed::VideoSinkFeed(QObject* parent) : QObject(parent), d_(std::make_unique<Private>()) {}

VideoSinkFeed::VideoSinkFeed(TLumipic* control, QVideoSink* sink, QObject* parent)
    : VideoSinkFeed(parent) {
  d_->control = control;
  d_->sink = sink;
  d_->Wire(this);
}

VideoSinkFeed::~VideoSinkFeed() { d_->Unwire(); }

TLumipic* VideoSinkFeed::control() const { return d_->control; }
QVideoSink* VideoSinkFeed::videoSink() const { return d_->sink; }
qint64 VideoSinkFeed::framesFed() const { return d_->fed; }

void VideoSinkFeed::setControl(TLumipic* control) {
  if (d_->control == control) return;
  d_->control = control;
  d_->Wire(this);
  emit controlChanged();
}

void VideoSinkFeed::setVideoSink(QVideoSink* sink) {
  if (d_->sink == sink) return;
  d_->sink = sink;
  d_->Wire(this);
  emit videoSinkChanged();
}

QVideoFrameFormat::PixelFormat VideoSinkFeed::pixelFormatFor(quint32 fourcc) {
  switch (fourcc) {
    case kYuy2:
      return QVideoFrameFormat::Format_YUYV;
    case kUyvy:
      return QVideoFrameFormat::Format_UYVY;
    case kNv12:
      return QVideoFrameFormat::Format_NV12;
    case kNv21:
      return QVideoFrameFormat::Format_NV21;
    case kI420:
    case kIyuv:
      return QVideoFrameFormat::Format_YUV420P;
    case kYv12:
      return QVideoFrameFormat::Format_YV12;
    case kY42b:
      return QVideoFrameFormat::Format_YUV422P;
    default:
      // 32-bit rows are Format_RGB32's bytes already; everything else is converted to them.
      return Rgb32();
  }
}

QVideoFrame VideoSinkFeed::toVideoFrame(const CameraFrame& frame) {
  if (frame.isNull() || frame.planeCount() == 0) {
    qCDebug(lcMultimedia) << "frame not fed:" << (frame.isNull() ? "no frame" : "bytes missing");
    return {};
  }
  const QVideoFrameFormat::PixelFormat pixels = pixelFormatFor(frame.fourcc());
  QVideoFrameFormat format(frame.size(), pixels);
  if (pixels != Rgb32()) {
    // What cameras and the converter use for YUV: BT.601 in the video range.
    format.setColorSpace(QVideoFrameFormat::ColorSpace_BT601);
    format.setColorRange(QVideoFrameFormat::ColorRange_Video);
  }
  QVideoFrame out(format);
  if (!out.map(QVideoFrame::WriteOnly)) {
    qCWarning(lcMultimedia) << "frame not fed: no memory for a" << frame.size() << "frame";
    return {};
  }
  // Qt 6.4 has no public way to wrap memory of our own in a QVideoFrame: the camera's bytes
  // are copied into the frame's once, or converted straight into it.
  // 32-bit RGB rows and the YUV layouts Qt shows are copied; the others are converted.
  const bool copied =
      frame.fourcc() == CameraFrame::kRgb ? frame.bitCount() == 32 : pixels != Rgb32();
  const bool ok =
      copied ? CopyPlanes(frame, &out) : frame.toRgb32(out.bits(0), out.bytesPerLine(0));
  out.unmap();
  if (!ok) {
    qCDebug(lcMultimedia) << "frame not fed: it could not be read";
    return {};
  }
  out.setStartTime(frame.capturedUs());
  return out;
}

}  // namespace Lumipic
