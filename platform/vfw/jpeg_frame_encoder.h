// Encodes captured frames as motion-JPEG pictures straight from the driver's memory: DIB rows
// of 24 or 32 bits from the bottom up as they lie, YUY2 and UYVY a band of planes at a time
// with no RGB step. Other formats go through a picture first. Its buffers are kept from frame to
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vfw/packed_yuv_jpeg.h"
#include "platform/vfw/vfw.h"

class JpegFrameEncoder {
 public:
  // `format` describes the frames: a header, then any colour table.
  explicit JpegFrameEncoder(std::vector<std::uint8_t> format);
  ~JpegFrameEncoder();
  JpegFrameEncoder(const JpegFrameEncoder&) = delete;
  JpegFrameEncoder& operator=(const JpegFrameEncoder&) = delete;

  // False when the frame is shorter than its format needs or cannot be encoded.
  bool Encode(const VIDEOHDR& frame, int quality);
  const std::uint8_t* Data() const { return buffer_.get(); }
  std::size_t Size() const { return size_; }

 private:
  bool EncodePackedYuv(const std::uint8_t* bits, std::size_t bytes, int quality);
  bool EncodeRows(const std::uint8_t* bits, std::size_t bytes, int quality);
  bool EncodePicture(const VIDEOHDR& frame, int quality);
  bool MakeTurboEncoder();
  bool Reserve(int width, int height);

  std::vector<std::uint8_t> format_;
  void* handle_ = nullptr;  // for DIB rows and pictures
  PackedYuvJpeg packedYuv_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};
