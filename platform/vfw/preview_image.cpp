#include "platform/vfw/preview_image.h"

#include <turbojpeg.h>

#include <libyuv.h>
#include <QImage>
#include <QSize>
#include <cstring>
#include <vector>

#include "platform/logging.h"
#include "platform/vfw/frame_image.h"
#include "platform/vfw/jpeg_decoder.h"
#include "platform/win32/dib.h"

namespace {

// `image` as a width x height 32-bit picture, keeping its memory when it already is one.
bool Shape(QImage* image, int width, int height) {
  if (image->width() != width || image->height() != height ||
      image->format() != QImage::Format_RGB32) {
    *image = QImage(width, height, QImage::Format_RGB32);
  }
  return !image->isNull();
}

// Sets the unused fourth byte of every pixel, four pixels at a time.
void MakeOpaque(QImage* image) {
  using Pixels4 = std::uint32_t __attribute__((vector_size(16)));
  std::uint8_t* bytes = image->bits();
  const std::size_t total = std::size_t(image->bytesPerLine()) * std::size_t(image->height());
  std::size_t i = 0;
  for (; i + 16 <= total; i += 16) {
    Pixels4 four;
    std::memcpy(&four, bytes + i, 16);
    four |= 0xff000000u;
    std::memcpy(bytes + i, &four, 16);
  }
  for (; i + 4 <= total; i += 4) bytes[i + 3] = 0xff;
}

bool DecodeJpeg(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
                const QSize& drawnAt, QImage* image) {
  tjhandle decoder = FrameJpegDecoder();
  if (!decoder || bytes == 0 || bytes > kMaxDibBytes) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bits);
  // Warnings (stray bytes before a marker, data cut short) still give a whole picture, as
  // cameras send such frames all the time; only errors leave the last picture shown.
  if ((tjDecompressHeader3(decoder, data, static_cast<unsigned long>(bytes), &width, &height,
                           &subsampling, &colorspace) != 0 &&
       tjGetErrorCode(decoder) != TJERR_WARNING) ||
      width != layout.width || height != layout.height) {
    return false;
  }
  const QSize scaled = JpegPreviewSize(width, height, drawnAt);
  // Decoded beside the shown picture, which a damaged frame must leave whole; the two trade
  // places on success, so both keep their memory from frame to frame.
  static QImage spare;
  if (!Shape(&spare, scaled.width(), scaled.height())) return false;
  if (tjDecompress2(decoder, data, static_cast<unsigned long>(bytes), spare.bits(), scaled.width(),
                    int(spare.bytesPerLine()), scaled.height(), TJPF_BGRX,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(decoder) != TJERR_WARNING) {
    qCDebug(lcCapture) << "frame not shown: JPEG data unreadable:" << tjGetErrorStr2(decoder);
    return false;
  }
  image->swap(spare);
  return true;
}

// How many times smaller than the frame the picture may be made, 1, 2, 4 or 8, so that it
// still covers `drawnAt`: uncompressed frames shown small are converted a few rows and
// columns at a time, as JPEG is decoded at a reduced scale.
int Reduction(int width, int height, const QSize& drawnAt) {
  if (drawnAt.isEmpty()) return 1;
  int k = 1;
  while (k < 8 && width / (2 * k) >= drawnAt.width() && height / (2 * k) >= drawnAt.height()) {
    k *= 2;
  }
  return k;
}

// Every k-th row of the frame, `convertRow` turning source row `y` (from the top) into 32-bit
// pixels, every k-th pixel of it kept.
template <typename ConvertRow>
bool SampleRows(int width, int height, int k, QImage* image, ConvertRow convertRow) {
  const int outWidth = width / k, outHeight = height / k;
  if (!Shape(image, outWidth, outHeight)) return false;
  static std::vector<std::uint8_t> row;
  row.resize(std::size_t(width) * 4);
  for (int y = 0; y < outHeight; ++y) {
    if (!convertRow(y * k, row.data())) return false;
    if (libyuv::ARGBScale(row.data(), width * 4, width, 1, image->scanLine(y),
                          int(image->bytesPerLine()), outWidth, 1, libyuv::kFilterNone) != 0) {
      return false;
    }
  }
  return true;
}

bool ConvertPackedYuv(const DibLayout& layout, DWORD fourcc, const std::uint8_t* bits,
                      std::size_t bytes, const QSize& drawnAt, QImage* image) {
  const std::size_t inStride = std::size_t((layout.width + 1) / 2) * 4;
  if (bytes / inStride < std::size_t(layout.height)) return false;
  const auto convert = fourcc == FOURCC_YUY2 ? libyuv::YUY2ToARGB : libyuv::UYVYToARGB;
  if (const int k = Reduction(layout.width, layout.height, drawnAt); k > 1) {
    return SampleRows(layout.width, layout.height, k, image, [&](int y, std::uint8_t* out) {
      return convert(bits + std::size_t(y) * inStride, int(inStride), out, 0, layout.width, 1) == 0;
    });
  }
  if (!Shape(image, layout.width, layout.height)) return false;
  return convert(bits, int(inStride), image->bits(), int(image->bytesPerLine()), layout.width,
                 layout.height) == 0;
}

// Planar frames and YVYU: whole, or every k-th row when shown small.
bool ConvertOtherYuv(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
                     const QSize& drawnAt, QImage* image) {
  if (bytes < layout.imageBytes) return false;
  if (const int k = Reduction(layout.width, layout.height, drawnAt); k > 1) {
    return SampleRows(layout.width, layout.height, k, image, [&](int y, std::uint8_t* out) {
      return YuvRowsToRgb(layout, bits, y, 1, out, 0, false);
    });
  }
  if (!Shape(image, layout.width, layout.height)) return false;
  return YuvRowsToRgb(layout, bits, 0, layout.height, image->bits(), int(image->bytesPerLine()),
                      false);
}

bool ConvertRows(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
                 const QSize& drawnAt, QImage* image) {
  if (bytes < layout.imageBytes) return false;
  if (const int k = Reduction(layout.width, layout.height, drawnAt); k > 1) {
    const bool sampled =
        SampleRows(layout.width, layout.height, k, image, [&](int y, std::uint8_t* out) {
          const std::uint8_t* src =
              bits + std::size_t(layout.bottomUp ? layout.height - 1 - y : y) * layout.stride;
          return layout.bitCount == 24 ? libyuv::RGB24ToARGB(src, 0, out, 0, layout.width, 1) == 0
                                       : libyuv::ARGBCopy(src, 0, out, 0, layout.width, 1) == 0;
        });
    if (sampled && layout.bitCount == 32) MakeOpaque(image);
    return sampled;
  }
  if (!Shape(image, layout.width, layout.height)) return false;
  // A negative height makes libyuv read the rows from the bottom up.
  const int rows = layout.bottomUp ? -layout.height : layout.height;
  const int stride = int(layout.stride);
  if (layout.bitCount == 24) {
    return libyuv::RGB24ToARGB(bits, stride, image->bits(), int(image->bytesPerLine()),
                               layout.width, rows) == 0;
  }
  if (libyuv::ARGBCopy(bits, stride, image->bits(), int(image->bytesPerLine()), layout.width,
                       rows) != 0) {
    return false;
  }
  // The fourth byte of a 32-bit DIB is unused; the picture wants it opaque.
  MakeOpaque(image);
  return true;
}

}  // namespace

QSize JpegPreviewSize(int width, int height, const QSize& drawnAt) {
  QSize best(width, height);
  if (drawnAt.isEmpty() || (drawnAt.width() >= width && drawnAt.height() >= height)) return best;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never larger than the frame
    const QSize scaled(TJSCALED(width, f), TJSCALED(height, f));
    if (scaled.width() >= drawnAt.width() && scaled.height() >= drawnAt.height() &&
        scaled.width() * qint64(scaled.height()) < best.width() * qint64(best.height())) {
      best = scaled;
    }
  }
  return best;
}

bool FrameToPreview(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame,
                    const QSize& drawnAt, QImage* image) {
  if (!frame.lpData) return false;
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(format.data(), format.size(), &layout, &why)) {
    qCDebug(lcCapture) << "frame not shown: driver format refused:" << why;
    return false;
  }
  const auto* bits = static_cast<const std::uint8_t*>(frame.lpData);
  const std::size_t bytes = frame.dwBytesUsed;
  switch (layout.compression) {
    case FOURCC_MJPG:
      return DecodeJpeg(layout, bits, bytes, drawnAt, image);
    case FOURCC_YUY2:
    case FOURCC_UYVY:
      return ConvertPackedYuv(layout, layout.compression, bits, bytes, drawnAt, image);
    case FOURCC_YVYU:
    case FOURCC_NV12:
    case FOURCC_NV21:
    case FOURCC_I420:
    case FOURCC_IYUV:
    case FOURCC_YV12:
    case FOURCC_Y42B:
      return ConvertOtherYuv(layout, bits, bytes, drawnAt, image);
    case BI_RGB:
      if (layout.bitCount == 24 || layout.bitCount == 32) {
        return ConvertRows(layout, bits, bytes, drawnAt, image);
      }
      break;
    default:
      break;
  }
  // Palettes, 16-bit and bit-field rows: through the decompressor.
  return FrameToImage(format, frame, image);
}
