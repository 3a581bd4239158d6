// Encodes packed 4:2:2 YUV frames (YUY2, UYVY) as baseline JPEG pictures through libjpeg's
// raw-data interface, eight rows at a time: each band is split into planes and widened from
// video levels to JPEG's full range while it is still in the cache, and straight after it is
// encoded, so no full-frame planes are ever made. The pictures are those that encoding the
// whole frame's planes in one call gives, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class PackedYuvJpeg {
 public:
  PackedYuvJpeg();
  ~PackedYuvJpeg();
  PackedYuvJpeg(const PackedYuvJpeg&) = delete;
  PackedYuvJpeg& operator=(const PackedYuvJpeg&) = delete;

  // Encodes `height` rows of `width` pixels, top row first, each row (width + 1) / 2 * 4
  // bytes of YUY2 or UYVY (`fourcc`), into out[0, capacity). The bytes written; 0 when the
  // size or the format is refused or the picture does not fit.
  std::size_t Encode(const std::uint8_t* frame, std::uint32_t fourcc, int width, int height,
                     int quality, std::uint8_t* out, std::size_t capacity);

 private:
  struct Compressor;  // libjpeg's state, kept from frame to frame
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<std::uint8_t[]> band_;  // eight rows of Y, U and V
  std::size_t bandBytes_ = 0;
};
