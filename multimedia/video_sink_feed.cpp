#include "multimedia/video_sink_feed.h"

#include <lumipic/Lumipic.h>
#include <QLoggingCategory>
#include <QPointer>
#include <QVideoSink>
#include <algorithm>
#include <cstring>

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

class VideoSinkFeed::Private {
 public:
  QPointer<TLumipic> control;
  QPointer<QVideoSink> sink;
  QMetaObject::Connection frames;
  QMetaObject::Connection gone;
  qint64 fed = 0;
};

VideoSinkFeed::VideoSinkFeed(QObject* parent) : QObject(parent), d_(std::make_unique<Private>()) {}

VideoSinkFeed::VideoSinkFeed(TLumipic* control, QVideoSink* sink, QObject* parent)
    : VideoSinkFeed(parent) {
  setVideoSink(sink);
  setControl(control);
}

VideoSinkFeed::~VideoSinkFeed() {
  QObject::disconnect(d_->frames);
  QObject::disconnect(d_->gone);
}

TLumipic* VideoSinkFeed::control() const { return d_->control; }
QVideoSink* VideoSinkFeed::videoSink() const { return d_->sink; }
qint64 VideoSinkFeed::framesFed() const { return d_->fed; }

void VideoSinkFeed::setControl(TLumipic* control) {
  if (d_->control == control) return;
  QObject::disconnect(d_->frames);
  QObject::disconnect(d_->gone);
  d_->control = control;
  if (control) {
    // Only while a sink is there does the control keep frames for the feed.
    if (d_->sink) {
      d_->frames =
          connect(control, &TLumipic::cameraFrameCaptured, this, [this](const CameraFrame& frame) {
            QVideoSink* const sink = d_->sink;
            if (!sink) return;
            const QVideoFrame made = toVideoFrame(frame);
            if (!made.isValid()) return;
            const QPointer<VideoSinkFeed> alive(this);
            sink->setVideoFrame(made);
            if (!alive) return;
            emit framesFedChanged(++d_->fed);
          });
    }
    // A disconnected control leaves the sink empty, as a stopped camera does.
    d_->gone = connect(control, &TLumipic::disconnected, this, [this] {
      if (d_->sink) d_->sink->setVideoFrame(QVideoFrame());
    });
  }
  emit controlChanged();
}

void VideoSinkFeed::setVideoSink(QVideoSink* sink) {
  if (d_->sink == sink) return;
  d_->sink = sink;
  // The frame connection follows whether there is a sink to feed.
  TLumipic* const control = d_->control;
  if (control) {
    d_->control = nullptr;
    QObject::disconnect(d_->frames);
    QObject::disconnect(d_->gone);
    const QSignalBlocker quiet(this);
    setControl(control);
  }
  emit videoSinkChanged();
}

QVideoFrameFormat::PixelFormat VideoSinkFeed::pixelFormatFor(quint32 fourcc, int bitCount) {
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
  const QVideoFrameFormat::PixelFormat pixels = pixelFormatFor(frame.fourcc(), frame.bitCount());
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
