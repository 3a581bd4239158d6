/*
 * Reads a captured frame through the layout of its format, held in constant Data that copies of
 * the frame share. The pixel accessors are gated by planeCount: bits and stride refuse a plane it
 * does not count, so the check that enough bytes arrived lives there alone. toRgb32 passes layout
 * and bytes to ConvertPixels, and toImage gives it a new QImage to write to. MakeCameraFrame moves
 * a driver's RawFrame into the shared Data.
 */
#include "control/camera_frame.h"

#include <utility>

#include "control/camera_frame_data.h"
#include "platform/logging.h"
#include "platform/pixels/convert.h"
#include "platform/pixels/formats.h"

namespace Lumipic {

namespace {

// Null both for a frame without Data and for one without a format, so callers need a single test.
// The result points into the format object: use it at once, do not keep it.
const DibLayout* LayoutOf(const std::shared_ptr<const CameraFrame::Data>& d) {
  return d && d->raw.format ? &d->raw.format->Layout() : nullptr;
}

}  // namespace

CameraFrame::CameraFrame() = default;
CameraFrame::~CameraFrame() = default;
CameraFrame::CameraFrame(const CameraFrame&) = default;
CameraFrame& CameraFrame::operator=(const CameraFrame&) = default;
CameraFrame::CameraFrame(CameraFrame&&) noexcept = default;
CameraFrame& CameraFrame::operator=(CameraFrame&&) noexcept = default;
CameraFrame::CameraFrame(std::shared_ptr<const Data> data) : d_(std::move(data)) {}

// A frame with a format but no pixel pointer is null too, though size() and fourcc() still answer
// from its layout.
bool CameraFrame::isNull() const { return LayoutOf(d_) == nullptr || !d_->raw.data; }

quint32 CameraFrame::fourcc() const {
  const DibLayout* layout = LayoutOf(d_);
  return layout ? layout->compression : 0;
}

int CameraFrame::bitCount() const {
  const DibLayout* layout = LayoutOf(d_);
  return layout ? layout->bitCount : 0;
}

QSize CameraFrame::size() const {
  const DibLayout* layout = LayoutOf(d_);
  return layout ? QSize(layout->width, layout->height) : QSize();
}

int CameraFrame::planeCount() const {
  if (isNull()) return 0;
  // A frame shorter than its format says has no plane to read: nothing past its end is shown.
  const DibLayout& layout = d_->raw.format->Layout();
  // Motion JPEG has no fixed length and skips this test. A 640x480 YUY2 frame with rows of 1280
  // bytes needs 614400; with one byte fewer it has no planes.
  if (layout.compression != FOURCC_MJPG && d_->raw.bytes < layout.imageBytes) return 0;
  const PixelFormatEntry* entry = FindPixelFormat(layout.compression);
  return entry && entry->packing != PixelPacking::Rgb ? entry->planes : 1;
}

const uchar* CameraFrame::bits(int plane) const {
  // planeCount() is 0 for a null or short frame, so passing this test also means that d_, its
  // format and its data are there. A plane above 0 passes only when the count came from a table
  // entry, so `entry` below is not null.
  if (plane < 0 || plane >= planeCount()) return nullptr;
  if (plane == 0) return d_->raw.data;
  const DibLayout& layout = d_->raw.format->Layout();
  const PixelFormatEntry* entry = FindPixelFormat(layout.compression);
  const YuvPlanes planes = PlanesOf(*entry, layout.width, layout.height, d_->raw.data);
  // In memory order: the second plane is the one that follows the luma plane.
  const std::uint8_t* first = planes.u;
  const std::uint8_t* second = planes.v;
  // YV12 stores V before U, so there the two are exchanged and plane 1 is V.
  if (second && second < first) std::swap(first, second);
  return plane == 1 ? first : second;
}

qsizetype CameraFrame::stride(int plane) const {
  if (plane < 0 || plane >= planeCount()) return 0;
  const DibLayout& layout = d_->raw.format->Layout();
  const PixelFormatEntry* entry = FindPixelFormat(layout.compression);
  if (entry && entry->packing == PixelPacking::Jpeg) return 0;
  // The layout's stride describes the first plane only; the chroma planes share a stride of their
  // own.
  if (plane == 0 || !entry) return qsizetype(layout.stride);
  return PlanesOf(*entry, layout.width, layout.height, d_->raw.data).chromaStride;
}

bool CameraFrame::isBottomUp() const {
  if (isNull()) return false;
  const DibLayout& layout = d_->raw.format->Layout();
  return IsRgbDib(layout) && layout.bottomUp;
}

qsizetype CameraFrame::bytes() const { return isNull() ? 0 : qsizetype(d_->raw.bytes); }
qint64 CameraFrame::capturedUs() const { return d_ ? d_->raw.capturedUs : 0; }
qint64 CameraFrame::sequence() const { return d_ ? d_->raw.sequence : -1; }

bool CameraFrame::toRgb32(uchar* top, qsizetype stride) const {
  if (isNull() || !top) {
    qCDebug(lcCapture) << "camera frame not converted:" << (top ? "no frame" : "no target");
    return false;
  }
  const FrameFormat& format = *d_->raw.format;
  const DibLayout& layout = format.Layout();
  // The product is taken in qsizetype, so a large width does not overflow int. A width of 640
  // needs at least 2560 bytes; a negative stride is refused here as well.
  if (stride < qsizetype(layout.width) * 4) {
    qCDebug(lcCapture) << "camera frame not converted: rows of" << stride
                       << "bytes are too short for" << layout.width << "pixels";
    return false;
  }
  PixelSource source;
  source.layout = layout;
  source.format = format.Block();
  source.bits = d_->raw.data;
  source.bytes = d_->raw.bytes;
  PixelTarget target;
  target.form = PixelForm::Bgrx32;
  target.top = top;
  target.stride = stride;
  target.width = layout.width;
  target.height = layout.height;
  return ConvertPixels(source, target);
}

QImage CameraFrame::toImage() const {
  if (isNull()) return {};
  const QSize picture = size();
  QImage image(picture, QImage::Format_RGB32);
  // The image is null when its memory could not be had. A failed conversion drops the whole image,
  // so no half-written picture gets out.
  if (image.isNull() || !toRgb32(image.bits(), image.bytesPerLine())) return {};
  return image;
}

}  // namespace Lumipic

Lumipic::CameraFrame MakeCameraFrame(RawFrame frame) {
  return Lumipic::CameraFrame(std::make_shared<const Lumipic::CameraFrame::Data>(std::move(frame)));
}
