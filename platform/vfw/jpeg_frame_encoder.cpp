#include "platform/vfw/jpeg_frame_encoder.h"

#include <turbojpeg.h>

#include <libyuv.h>
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/frame_image.h"
#include "platform/win32/dib.h"

namespace {

constexpr int kFlags = TJFLAG_NOREALLOC | TJFLAG_FASTDCT;

const BITMAPINFOHEADER& HeaderOf(const std::vector<std::uint8_t>& format) {
  return *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
}

// Camera YUV uses video levels (luma 16-235, chroma 16-240); JPEG stores the full range.
// Sixteen samples at a time in 16-bit lanes: this runs over every byte of every frame.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Words16 = std::uint16_t __attribute__((vector_size(32)));
using Signed16 = std::int16_t __attribute__((vector_size(32)));

std::uint8_t ExpandLumaSample(int y) {
  const int v = ((y - 16) * 149 + 64) >> 7;  // x 255/219
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

std::uint8_t ExpandChromaSample(int c) {
  const int v = 128 + (((c - 128) * 146 + 64) >> 7);  // x 255/224
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

void ExpandLuma(std::uint8_t* plane, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Bytes16 in;
    std::memcpy(&in, plane + i, 16);
    // Signed compares only: the processor has no unsigned 16-bit compare to lean on.
    Signed16 w = __builtin_convertvector(in, Signed16) - 16;
    w = w < 0 ? 0 : w;
    w = Signed16((Words16(w) * 149 + 64) >> 7);  // up to 35611 before the shift
    w = w > 255 ? 255 : w;
    const Bytes16 out = __builtin_convertvector(w, Bytes16);
    std::memcpy(plane + i, &out, 16);
  }
  for (; i < count; ++i) plane[i] = ExpandLumaSample(plane[i]);
}

void ExpandChroma(std::uint8_t* plane, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Bytes16 in;
    std::memcpy(&in, plane + i, 16);
    Signed16 w = __builtin_convertvector(in, Signed16) - 128;
    w = ((w * 146 + 64) >> 7) + 128;
    w = w < 0 ? 0 : w;
    w = w > 255 ? 255 : w;
    const Bytes16 out = __builtin_convertvector(w, Bytes16);
    std::memcpy(plane + i, &out, 16);
  }
  for (; i < count; ++i) plane[i] = ExpandChromaSample(plane[i]);
}

}  // namespace

JpegFrameEncoder::JpegFrameEncoder(std::vector<std::uint8_t> format) : format_(std::move(format)) {}

JpegFrameEncoder::~JpegFrameEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegFrameEncoder::Reserve(int width, int height) {
  if (!handle_) handle_ = tjInitCompress();
  if (!handle_) {
    qCWarning(lcRecording) << "JPEG encoder could not be made:" << tjGetErrorStr();
    return false;
  }
  // Room for the worst case, taken once and never cleared: only what a frame really fills
  // is ever touched.
  const std::size_t needed = tjBufSize(width, height, TJSAMP_422);
  if (needed == std::size_t(-1) || needed == 0) return false;
  if (capacity_ != needed) {
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
    capacity_ = needed;
  }
  return true;
}

bool JpegFrameEncoder::Encode(const VIDEOHDR& frame, int quality) {
  size_ = 0;
  if (format_.size() < sizeof(BITMAPINFOHEADER) || !frame.lpData) return false;
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  const auto* bits = static_cast<const std::uint8_t*>(frame.lpData);
  const std::size_t bytes = frame.dwBytesUsed;
  bool done;
  if (header.biCompression == FOURCC_YUY2 || header.biCompression == FOURCC_UYVY) {
    done = EncodePackedYuv(bits, bytes, quality);
  } else if (header.biCompression == BI_RGB &&
             (header.biBitCount == 24 || header.biBitCount == 32)) {
    done = EncodeRows(bits, bytes, quality);
  } else {
    done = EncodePicture(frame, quality);
  }
  if (!done) qCDebug(lcRecording) << "a frame could not be encoded as JPEG";
  return done;
}

bool JpegFrameEncoder::EncodePackedYuv(const std::uint8_t* bits, std::size_t bytes, int quality) {
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  const int width = header.biWidth, height = std::abs(header.biHeight);
  if (width <= 0 || height <= 0 || width > kMaxDibSide || height > kMaxDibSide) return false;
  const int chromaWidth = (width + 1) / 2;
  const std::size_t inStride = std::size_t(chromaWidth) * 4;
  if (bytes / inStride < std::size_t(height)) return false;
  if (!Reserve(width, height)) return false;
  const std::size_t lumaBytes = std::size_t(width) * height;
  const std::size_t chromaBytes = std::size_t(chromaWidth) * height;
  if (planeBytes_ != lumaBytes + 2 * chromaBytes) {
    planeBytes_ = lumaBytes + 2 * chromaBytes;
    planes_ = std::make_unique_for_overwrite<std::uint8_t[]>(planeBytes_);  // filled below
  }
  std::uint8_t* y = planes_.get();
  std::uint8_t* u = y + lumaBytes;
  std::uint8_t* v = u + chromaBytes;
  const auto split = header.biCompression == FOURCC_YUY2 ? libyuv::YUY2ToI422 : libyuv::UYVYToI422;
  // A few rows at a time, so the levels are widened while the rows are still in the cache.
  constexpr int kBand = 16;
  for (int top = 0; top < height; top += kBand) {
    const int rows = std::min(kBand, height - top);
    std::uint8_t* bandY = y + std::size_t(top) * width;
    std::uint8_t* bandU = u + std::size_t(top) * chromaWidth;
    std::uint8_t* bandV = v + std::size_t(top) * chromaWidth;
    if (split(bits + std::size_t(top) * inStride, int(inStride), bandY, width, bandU, chromaWidth,
              bandV, chromaWidth, width, rows) != 0) {
      return false;
    }
    ExpandLuma(bandY, std::size_t(rows) * width);
    ExpandChroma(bandU, std::size_t(rows) * chromaWidth);
    ExpandChroma(bandV, std::size_t(rows) * chromaWidth);
  }
  const unsigned char* planes[3] = {y, u, v};
  const int strides[3] = {width, chromaWidth, chromaWidth};
  unsigned char* out = buffer_.get();
  unsigned long size = static_cast<unsigned long>(capacity_);
  if (tjCompressFromYUVPlanes(static_cast<tjhandle>(handle_), planes, width, strides, height,
                              TJSAMP_422, &out, &size, quality, kFlags) != 0) {
    return false;
  }
  size_ = size;
  return true;
}

bool JpegFrameEncoder::EncodeRows(const std::uint8_t* bits, std::size_t bytes, int quality) {
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  DibLayout layout;
  if (!DescribeDib(header, &layout) || bytes < layout.imageBytes) return false;
  if (!Reserve(layout.width, layout.height)) return false;
  unsigned char* out = buffer_.get();
  unsigned long size = static_cast<unsigned long>(capacity_);
  if (tjCompress2(static_cast<tjhandle>(handle_), bits, layout.width, int(layout.stride),
                  layout.height, layout.bitCount == 32 ? TJPF_BGRX : TJPF_BGR, &out, &size,
                  TJSAMP_422, quality, kFlags | (layout.bottomUp ? TJFLAG_BOTTOMUP : 0)) != 0) {
    return false;
  }
  size_ = size;
  return true;
}

bool JpegFrameEncoder::EncodePicture(const VIDEOHDR& frame, int quality) {
  QImage picture;
  if (!FrameToImage(format_, frame, &picture)) return false;
  if (!Reserve(picture.width(), picture.height())) return false;
  unsigned char* out = buffer_.get();
  unsigned long size = static_cast<unsigned long>(capacity_);
  if (tjCompress2(static_cast<tjhandle>(handle_), picture.constBits(), picture.width(),
                  int(picture.bytesPerLine()), picture.height(), TJPF_BGRX, &out, &size, TJSAMP_422,
                  quality, kFlags) != 0) {
    return false;
  }
  size_ = size;
  return true;
}
