/*
 * Describes the pixel formats in one table and derives frame sizes and plane addresses from it.
 * The lookups go through FindPixelFormat, and the code that needs sizes or planes works from the
 * entry it returns. YuvFrameSize and PlanesOf must agree on rounding and plane order: a frame long
 * enough by the first is then long enough for the addresses of the second.
 */
#include "platform/pixels/formats.h"

namespace {

// A bit count of 0 marks an entry as not YUV, which IsYuvCompression and YuvFrameSize rely on. The
// last two columns are chromaSwapped and fullChromaRows.
constexpr PixelFormatEntry kFormats[] = {
    {BI_RGB, PixelPacking::Rgb, 0, 1, PackedOrder::None, false, false},
    {BI_BITFIELDS, PixelPacking::Rgb, 0, 1, PackedOrder::None, false, false},
    {FOURCC_YUY2, PixelPacking::PackedYuv, 16, 1, PackedOrder::Yuy2, false, true},
    {FOURCC_UYVY, PixelPacking::PackedYuv, 16, 1, PackedOrder::Uyvy, false, true},
    {FOURCC_YVYU, PixelPacking::PackedYuv, 16, 1, PackedOrder::Yvyu, true, true},
    {FOURCC_NV12, PixelPacking::SemiPlanar, 12, 2, PackedOrder::None, false, false},
    {FOURCC_NV21, PixelPacking::SemiPlanar, 12, 2, PackedOrder::None, true, false},
    {FOURCC_I420, PixelPacking::Planar, 12, 3, PackedOrder::None, false, false},
    {FOURCC_IYUV, PixelPacking::Planar, 12, 3, PackedOrder::None, false, false},
    {FOURCC_YV12, PixelPacking::Planar, 12, 3, PackedOrder::None, true, false},
    {FOURCC_Y42B, PixelPacking::Planar, 16, 3, PackedOrder::None, false, true},
    {FOURCC_MJPG, PixelPacking::Jpeg, 0, 1, PackedOrder::None, false, false},
};

}  // namespace

// Null for an unlisted compression; otherwise the entry lives as long as the process.
const PixelFormatEntry* FindPixelFormat(DWORD compression) {
  for (const PixelFormatEntry& entry : kFormats) {
    if (entry.compression == compression) return &entry;
  }
  return nullptr;
}

int YuvBitCount(DWORD compression) {
  const PixelFormatEntry* entry = FindPixelFormat(compression);
  return entry ? entry->yuvBitCount : 0;
}

bool IsYuvCompression(DWORD compression) { return YuvBitCount(compression) != 0; }

// A 5x3 frame takes 3 * 12 = 36 bytes as YUY2 and 15 + 2 * 3 * 2 = 27 as NV12. Invalid input
// leaves the outputs untouched, while a frame over the limit still fills them.
bool YuvFrameSize(const PixelFormatEntry& entry, int width, int height, std::size_t limit,
                  std::size_t* stride, std::size_t* bytes) {
  if (entry.yuvBitCount == 0 || width <= 0 || height <= 0) return false;
  // Rows of whole pairs of pixels; planes one after the other, without padding.
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  const std::size_t chromaWidth = (w + 1) / 2;
  if (entry.packing == PixelPacking::PackedYuv) {
    *stride = chromaWidth * 4;
    *bytes = *stride * h;
  } else {
    const std::size_t chromaRows = entry.fullChromaRows ? h : (h + 1) / 2;
    *stride = w;
    *bytes = w * h + 2 * chromaWidth * chromaRows;
  }
  return *bytes <= limit;
}

YuvPlanes PlanesOf(const PixelFormatEntry& entry, int width, int height, const std::uint8_t* bits) {
  YuvPlanes p;
  const int chromaWidth = (width + 1) / 2;
  const std::size_t chromaRows =
      entry.fullChromaRows ? std::size_t(height) : std::size_t(height + 1) / 2;
  p.y = bits;
  p.yStride = width;
  const std::uint8_t* first = bits + std::size_t(width) * std::size_t(height);
  if (entry.packing == PixelPacking::SemiPlanar) {
    p.u = first;
    p.chromaStride = chromaWidth * 2;
    return p;
  }
  // For a 4x2 YV12 frame the chroma planes start at bytes 8 and 10; being swapped, v is at 8 and u
  // at 10.
  const std::uint8_t* second = first + std::size_t(chromaWidth) * chromaRows;
  p.u = entry.chromaSwapped ? second : first;
  p.v = entry.chromaSwapped ? first : second;
  p.chromaStride = chromaWidth;
  return p;
}
