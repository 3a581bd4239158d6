// Captured frames turned into the picture an encoder takes: planar YUV 4:2:0 or 4:2:2, NV12,
// packed YUY2 or 32-bit BGR rows. The field's libraries do the work: libyuv for the direct YUV
// steps, the pixel converter (platform/pixels) for everything else, which reaches the target
// through 32-bit rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/win32/dib.h"

struct AVFrame;

class EncoderInput {
 public:
  // `format` is the frames' format block (header, masks, colour table), as DescribeFormat read
  // it into `layout`.
  EncoderInput(const DibLayout& layout, std::vector<std::uint8_t> format);

  // True for the targets Fill makes.
  static bool Makes(AVPixelFormat target);
  // Fills `picture`, whose format, size and buffers are set, from one captured frame. False,
  // with the reason logged, when the frame is shorter than its format needs or unreadable.
  bool Fill(const std::uint8_t* bits, std::size_t bytes, AVFrame* picture);

 private:
  // The frame as top-down 32-bit rows in `rows_`.
  bool ToRows(const std::uint8_t* bits, std::size_t bytes);
  bool FillFromRows(AVFrame* picture);

  DibLayout layout_;
  std::vector<std::uint8_t> format_;
  std::vector<std::uint8_t> rows_;
};
