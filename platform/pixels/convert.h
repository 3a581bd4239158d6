// The one pixel converter: any frame the capture service reads (uncompressed DIB rows of every
// depth, packed and planar YUV, motion JPEG) into 24-bit or 32-bit rows, at its own size or a
// few times smaller, going down or up in memory. Every place that turns frames into pixels
// (the decompressor, the preview, the frame signal, SetDIBits) goes through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/dib.h"

class QImage;
class QSize;

// A frame and how to read it.
struct PixelSource {
  DibLayout layout;                      // as DescribeFormat read the format
  const std::uint8_t* format = nullptr;  // the format block: colour table and masks
  const std::uint8_t* bits = nullptr;
  std::size_t bytes = 0;  // of `bits`: a frame that holds fewer than it needs is refused
};

enum class PixelForm {
  Bgr24,   // B G R bytes: a 24-bit DIB's rows, QImage::Format_BGR888
  Bgrx32,  // B G R 255: a 32-bit DIB's rows, QImage::Format_RGB32
};

struct PixelTarget {
  PixelForm form = PixelForm::Bgr24;
  std::uint8_t* top = nullptr;  // where the picture's top row goes
  std::ptrdiff_t stride = 0;    // to the next row down the picture; negative for bottom-up rows
  // Every `reduction`-th row and pixel (1, 2, 4 or 8; 32-bit rows only): width / reduction x
  // height / reduction. Motion JPEG is decoded at `width` x `height` instead, a size
  // JpegScaledSize gave.
  int reduction = 1;
  int width = 0;
  int height = 0;
};

// The size a target gets for a source drawn at `drawnAt` (empty: at its own size), the
// smallest the converter can make that still covers it, with the reduction it takes.
struct PixelScale {
  int width = 0;
  int height = 0;
  int reduction = 1;
};
PixelScale ScaleFor(const DibLayout& layout, const QSize& drawnAt);

// Converts the whole picture. False, with the reason in the log, when the source is shorter
// than its layout says, its JPEG data is unreadable, or it is of a format the converter does
// not read.
bool ConvertPixels(const PixelSource& source, const PixelTarget& target);

// Copies uncompressed rows at their own depth into bottom-up rows of the same stride.
bool CopyDibRows(const PixelSource& source, std::uint8_t* rows);

// Packed 4:2:2 rows with their two chroma samples trading places: YVYU becomes YUY2 with
// `lumaFirst`, VYUY becomes UYVY without.
bool SwapPackedChroma(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride,
                      int width, int height, bool lumaFirst);

// One row of an uncompressed DIB as 0xffRRGGBB pixels; `row` counts from the top of the
// picture. `format` holds the colour table or masks where `layout` says.
void ReadDibRow(const DibLayout& layout, const std::uint8_t* format, const std::uint8_t* bits,
                int row, std::uint32_t* out);

// `picture` (24-bit QImage::Format_BGR888 or 32-bit) as a 32-bit picture of `size`, each pixel
// the nearest of the source's: what drawing it stretched shows, made at the drawn size only.
// `scaled`'s memory is reused when it has that size and nobody else holds it.
bool ScalePicture(const QImage& picture, const QSize& size, QImage* scaled);
