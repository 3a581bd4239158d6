/*
 * Compresses one captured frame at a time into a buffer the object owns. Encode chooses a path by
 * the format header: packed YUV, uncompressed rows of 24 or 32 bits, or a QImage made from the
 * rest. Each path sizes the buffer through Reserve before writing and sets size_ only on success,
 * so a picture's bytes last until the next Encode.
 */
#include "platform/vfw/jpeg_frame_encoder.h"

#include <turbojpeg.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/logging.h"
#include "platform/pixels/frame.h"
#include "platform/win32/dib.h"

namespace {

// The buffer comes from make_unique and not from TurboJPEG's allocator, so the library must write
// within it and never reallocate it.
constexpr int kFlags = TJFLAG_NOREALLOC | TJFLAG_FASTDCT;

const BITMAPINFOHEADER& HeaderOf(const std::vector<std::uint8_t>& format) {
  return *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
}

}  // namespace

JpegFrameEncoder::JpegFrameEncoder(std::vector<std::uint8_t> format) : format_(std::move(format)) {}

JpegFrameEncoder::~JpegFrameEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

// Made on first need, so packed YUV frames, which go through packedYuv_, never ask for a handle.
// After a failure the next frame tries again.
bool JpegFrameEncoder::MakeTurboEncoder() {
  if (!handle_) handle_ = tjInitCompress();
  if (!handle_) qCWarning(lcRecording) << "JPEG encoder could not be made:" << tjGetErrorStr();
  return handle_ != nullptr;
}

bool JpegFrameEncoder::Reserve(int width, int height) {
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
  // Cleared first, so a frame that fails leaves Size() at 0 and not at the last picture's length.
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
  // Two pixels share four bytes, so an odd width rounds up: 5 pixels take 12 bytes. At 640x480 a
  // row is 1280 bytes and the frame needs 614400; one byte less divides to 479 rows and is
  // refused.
  const std::size_t inStride = std::size_t((width + 1) / 2) * 4;
  if (bytes / inStride < std::size_t(height)) return false;
  if (!Reserve(width, height)) return false;
  size_ = packedYuv_.Encode(bits, header.biCompression, width, height, quality, buffer_.get(),
                            capacity_);
  return size_ != 0;
}

bool JpegFrameEncoder::EncodeRows(const std::uint8_t* bits, std::size_t bytes, int quality) {
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  DibLayout layout;
  if (!DescribeDib(header, &layout) || bytes < layout.imageBytes) return false;
  if (!MakeTurboEncoder() || !Reserve(layout.width, layout.height)) return false;
  // With reallocation off, tjCompress2 counts on room for tjBufSize bytes, so the subsampling
  // passed here must stay the one Reserve uses.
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
  // The result is read as BGRX below, so it must have four bytes a pixel.
  if (!FrameToImage(format_, frame, &picture)) return false;
  if (!MakeTurboEncoder() || !Reserve(picture.width(), picture.height())) return false;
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
