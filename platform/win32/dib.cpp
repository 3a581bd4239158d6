#include "platform/win32/dib.h"

#include <libyuv.h>
#include <QImage>
#include <algorithm>
#include <bit>
#include <cstring>

std::size_t DibStride(int width, int bitCount) {
  if (width <= 0 || width > kMaxDibSide || bitCount <= 0 || bitCount > 32) return 0;
  return ((std::size_t(width) * std::size_t(bitCount) + 31) / 32) * 4;
}

std::vector<std::uint8_t> MakeFormatBlock(int width, int height, int bitCount, DWORD compression,
                                          DWORD sizeImage, int colors) {
  std::vector<std::uint8_t> format(sizeof(BITMAPINFOHEADER) +
                                   std::size_t(colors) * sizeof(RGBQUAD));
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = WORD(bitCount);
  header.biCompression = compression;
  header.biSizeImage = sizeImage;
  header.biClrUsed = DWORD(colors);
  std::memcpy(format.data(), &header, sizeof header);
  return format;
}

namespace {

bool Refuse(const char** why, const char* reason) {
  if (why) *why = reason;
  return false;
}

bool IsPackedYuv(DWORD compression) {
  return compression == FOURCC_YUY2 || compression == FOURCC_UYVY || compression == FOURCC_YVYU;
}

bool IsSemiPlanar(DWORD compression) {
  return compression == FOURCC_NV12 || compression == FOURCC_NV21;
}

// The planes of a raw YUV frame: luma, then (semi-planar) one interleaved chroma plane or
// (planar) the two chroma planes in memory order.
struct YuvPlanes {
  const std::uint8_t* plane[3] = {};
  int stride[3] = {};
  bool chromaSwapped = false;   // V before U (YV12, NV21)
  bool fullChromaRows = false;  // 4:2:2
};

YuvPlanes PlanesOf(const DibLayout& layout, const std::uint8_t* bits) {
  YuvPlanes p;
  const DWORD c = layout.compression;
  const std::size_t lumaBytes = layout.stride * std::size_t(layout.height);
  const int chromaWidth = (layout.width + 1) / 2;
  p.fullChromaRows = c == FOURCC_Y42B;
  const std::size_t chromaRows =
      p.fullChromaRows ? std::size_t(layout.height) : std::size_t(layout.height + 1) / 2;
  p.chromaSwapped = c == FOURCC_YV12 || c == FOURCC_NV21;
  p.plane[0] = bits;
  p.stride[0] = int(layout.stride);
  p.plane[1] = bits + lumaBytes;
  if (IsSemiPlanar(c)) {
    p.stride[1] = chromaWidth * 2;
  } else {
    p.stride[1] = p.stride[2] = chromaWidth;
    p.plane[2] = p.plane[1] + std::size_t(chromaWidth) * chromaRows;
  }
  return p;
}

}  // namespace

bool IsYuvCompression(DWORD compression) { return YuvBitCount(compression) != 0; }

int YuvBitCount(DWORD compression) {
  if (IsPackedYuv(compression) || compression == FOURCC_Y42B) return 16;
  if (IsSemiPlanar(compression) || compression == FOURCC_I420 || compression == FOURCC_IYUV ||
      compression == FOURCC_YV12) {
    return 12;
  }
  return 0;
}

bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout* layout, const char** why) {
  if (header.biSize < sizeof(BITMAPINFOHEADER)) return Refuse(why, "header shorter than 40 bytes");
  if (header.biSize > 1024) return Refuse(why, "header longer than 1024 bytes");
  if (header.biWidth <= 0 || header.biWidth > kMaxDibSide) return Refuse(why, "width out of range");
  if (header.biHeight == 0 || header.biHeight < -kMaxDibSide || header.biHeight > kMaxDibSide) {
    return Refuse(why, "height out of range");
  }
  DibLayout out;
  out.width = header.biWidth;
  out.height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  out.bottomUp = header.biHeight > 0;
  out.bitCount = header.biBitCount;
  out.compression = header.biCompression;

  const bool rgb = header.biCompression == BI_RGB;
  const bool fields = header.biCompression == BI_BITFIELDS;
  out.colorsOffset = header.biSize;
  if (rgb || fields) {
    switch (header.biBitCount) {
      case 1:
      case 4:
      case 8:
        if (!rgb) return Refuse(why, "bit fields below 16 bits");
        if (header.biClrUsed > (1u << header.biBitCount)) return Refuse(why, "too many colours");
        out.colorCount = header.biClrUsed ? int(header.biClrUsed) : 1 << header.biBitCount;
        break;
      case 16:
      case 32:
      case 24:
        if (fields && header.biBitCount == 24) return Refuse(why, "bit fields at 24 bits");
        if (header.biClrUsed > 256) return Refuse(why, "too many colours");
        out.colorCount = int(header.biClrUsed);
        break;
      default:
        return Refuse(why, "unknown bit count");
    }
    std::size_t masksAfter = 0;
    if (fields) {
      // Longer header records hold the three masks themselves, at byte 40.
      const bool inside = header.biSize >= sizeof(BITMAPINFOHEADER) + 3 * sizeof(DWORD);
      out.masksOffset = inside ? sizeof(BITMAPINFOHEADER) : header.biSize;
      masksAfter = inside ? 0 : 3 * sizeof(DWORD);
    }
    out.colorsOffset = header.biSize + masksAfter;
    out.tableBytes = masksAfter + std::size_t(out.colorCount) * sizeof(RGBQUAD);
    out.stride = DibStride(out.width, out.bitCount);
    if (out.stride == 0 || out.stride * std::size_t(out.height) > kMaxDibBytes) {
      return Refuse(why, "rows larger than the platform takes");
    }
    out.imageBytes = out.stride * std::size_t(out.height);
  } else if (IsYuvCompression(header.biCompression)) {
    // Rows of whole pairs of pixels; planes one after the other, without padding.
    const std::size_t width = std::size_t(out.width), height = std::size_t(out.height);
    const std::size_t chromaWidth = (width + 1) / 2;
    if (IsPackedYuv(header.biCompression)) {
      out.stride = chromaWidth * 4;
      out.imageBytes = out.stride * height;
    } else {
      const std::size_t chromaRows =
          header.biCompression == FOURCC_Y42B ? height : (height + 1) / 2;
      out.stride = width;
      out.imageBytes = width * height + 2 * chromaWidth * chromaRows;
    }
    if (out.imageBytes > kMaxDibBytes) return Refuse(why, "frame larger than the platform takes");
  } else {
    if (header.biSizeImage > kMaxDibBytes)
      return Refuse(why, "frame larger than the platform takes");
    out.imageBytes = header.biSizeImage;
  }
  out.formatBytes = header.biSize + out.tableBytes;
  out.colorsPresent = out.colorCount;
  *layout = out;
  return true;
}

bool DescribeFormat(const void* format, std::size_t bytes, DibLayout* layout, const char** why) {
  if (!format || bytes < sizeof(BITMAPINFOHEADER)) {
    return Refuse(why, "format block shorter than a header");
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, format, sizeof header);
  DibLayout out;
  if (!DescribeDib(header, &out, why)) return false;
  if (header.biSize > bytes) return Refuse(why, "format block shorter than its header says");
  if (out.masksOffset != 0 && out.masksOffset + 3 * sizeof(DWORD) > bytes) {
    return Refuse(why, "format block ends before its bit-field masks");
  }
  const std::size_t colorBytes = bytes > out.colorsOffset ? bytes - out.colorsOffset : 0;
  out.colorsPresent =
      int(std::min<std::size_t>(std::size_t(out.colorCount), colorBytes / sizeof(RGBQUAD)));
  *layout = out;
  return true;
}

bool WholeFormatInto(const void* format, std::size_t bytes, std::vector<std::uint8_t>* whole,
                     const char** why) {
  whole->clear();
  DibLayout layout;
  if (!DescribeFormat(format, bytes, &layout, why)) return false;
  const std::size_t keep = std::min(bytes, layout.formatBytes);
  whole->resize(layout.formatBytes, 0);
  std::memcpy(whole->data(), format, keep);
  return true;
}

std::vector<std::uint8_t> WholeFormat(const void* format, std::size_t bytes, const char** why) {
  std::vector<std::uint8_t> whole;
  WholeFormatInto(format, bytes, &whole, why);
  return whole;
}

bool IsRgbDib(const DibLayout& layout) {
  return (layout.compression == BI_RGB || layout.compression == BI_BITFIELDS) && layout.stride != 0;
}

namespace {

struct MaskField {
  int shift = 0;
  int bits = 0;
};

// A channel's place: its lowest bit and its width up to its highest bit (a mask of all ones is
// 32 bits wide, which no 32-bit shift can make, so the width's mask is built in 64 bits).
MaskField FieldOf(DWORD mask) {
  if (mask == 0) return {};
  const int shift = std::countr_zero(mask);
  return {shift, int(std::bit_width(mask >> shift))};
}

std::uint32_t Expand(std::uint32_t value, MaskField field) {
  if (field.bits == 0) return 0;
  value = (value >> field.shift) & std::uint32_t((std::uint64_t(1) << field.bits) - 1);
  if (field.bits >= 8) return value >> (field.bits - 8);
  // Repeat the top bits so that full intensity maps to 255.
  std::uint32_t out = value << (8 - field.bits);
  for (int have = field.bits; have < 8; have += field.bits) out |= out >> field.bits;
  return out & 0xff;
}

}  // namespace

bool YuvRowsToRgb(const DibLayout& layout, const std::uint8_t* bits, int first, int count,
                  std::uint8_t* out, int outStride, bool rgb24) {
  const DWORD c = layout.compression;
  if (!IsYuvCompression(c) || first < 0 || count <= 0 || first + count > layout.height) {
    return false;
  }
  const int width = layout.width;
  if (IsPackedYuv(c)) {
    // Row by row through a small ARGB row; YVYU becomes YUY2 first (its chroma swapped).
    static constexpr std::uint8_t kSwapChroma[16] = {0, 3,  2,  1, 4,  7,  6,  5,
                                                     8, 11, 10, 9, 12, 15, 14, 13};
    thread_local std::vector<std::uint8_t> yuy2, argb;
    yuy2.resize(layout.stride);
    argb.resize(std::size_t(width) * 4);
    for (int y = 0; y < count; ++y) {
      const std::uint8_t* src = bits + std::size_t(first + y) * layout.stride;
      std::uint8_t* dst = out + std::ptrdiff_t(y) * outStride;
      std::uint8_t* pixels = rgb24 ? argb.data() : dst;
      int r = 0;
      if (c == FOURCC_YVYU) {
        r = libyuv::ARGBShuffle(src, 0, yuy2.data(), 0, kSwapChroma, (width + 1) / 2, 1);
        src = yuy2.data();
      }
      r = r != 0             ? r
          : c == FOURCC_UYVY ? libyuv::UYVYToARGB(src, 0, pixels, 0, width, 1)
                             : libyuv::YUY2ToARGB(src, 0, pixels, 0, width, 1);
      if (r == 0 && rgb24) r = libyuv::ARGBToRGB24(pixels, 0, dst, 0, width, 1);
      if (r != 0) return false;
    }
    return true;
  }
  const YuvPlanes p = PlanesOf(layout, bits);
  const int chromaFirst = p.fullChromaRows ? first : first / 2;
  const std::uint8_t* y = p.plane[0] + std::size_t(first) * p.stride[0];
  const std::uint8_t* c1 = p.plane[1] + std::size_t(chromaFirst) * p.stride[1];
  if (IsSemiPlanar(c)) {
    const auto convert = rgb24 ? (p.chromaSwapped ? libyuv::NV21ToRGB24 : libyuv::NV12ToRGB24)
                               : (p.chromaSwapped ? libyuv::NV21ToARGB : libyuv::NV12ToARGB);
    return convert(y, p.stride[0], c1, p.stride[1], out, outStride, width, count) == 0;
  }
  const std::uint8_t* c2 = p.plane[2] + std::size_t(chromaFirst) * p.stride[2];
  const std::uint8_t* u = p.chromaSwapped ? c2 : c1;
  const std::uint8_t* v = p.chromaSwapped ? c1 : c2;
  const auto convert = p.fullChromaRows ? (rgb24 ? libyuv::I422ToRGB24 : libyuv::I422ToARGB)
                                        : (rgb24 ? libyuv::I420ToRGB24 : libyuv::I420ToARGB);
  return convert(y, p.stride[0], u, p.stride[1], v, p.stride[2], out, outStride, width, count) == 0;
}

void ReadDibRow(const DibLayout& layout, const BITMAPINFO* info, const std::uint8_t* bits, int row,
                std::uint32_t* out) {
  const int sourceRow = layout.bottomUp ? layout.height - 1 - row : row;
  const std::uint8_t* src = bits + std::size_t(sourceRow) * layout.stride;
  const auto* format = reinterpret_cast<const std::uint8_t*>(info);
  const int width = layout.width;
  if (layout.bitCount == 24) {
    libyuv::RGB24ToARGB(src, 0, reinterpret_cast<std::uint8_t*>(out), 0, width, 1);
    return;
  }
  if (layout.bitCount == 32 && layout.compression == BI_RGB) {
    std::memcpy(out, src, std::size_t(width) * 4);
    for (int x = 0; x < width; ++x) out[x] |= 0xff000000u;
    return;
  }
  // Indices past the table are black.
  std::uint32_t palette[256];
  if (layout.bitCount <= 8) {
    for (int i = 0; i < 256; ++i) {
      RGBQUAD q{0, 0, 0, 0};
      if (i < layout.colorsPresent) {
        std::memcpy(&q, format + layout.colorsOffset + i * sizeof(RGBQUAD), sizeof q);
      }
      palette[i] =
          0xff000000u | std::uint32_t(q.rgbRed) << 16 | std::uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
    }
  }
  auto color = [&](unsigned index) { return palette[index & 0xff]; };
  switch (layout.bitCount) {
    case 1:
      for (int x = 0; x < width; ++x) out[x] = color((src[x >> 3] >> (7 - (x & 7))) & 1);
      return;
    case 4:
      for (int x = 0; x < width; ++x) out[x] = color((src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xf);
      return;
    case 8:
      for (int x = 0; x < width; ++x) out[x] = color(src[x]);
      return;
    default:
      break;
  }
  DWORD masks[3];
  if (layout.compression == BI_BITFIELDS) {
    std::memcpy(masks, format + layout.masksOffset, sizeof masks);
  } else if (layout.bitCount == 16) {
    masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  } else {
    masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff;
  }
  const MaskField r = FieldOf(masks[0]), g = FieldOf(masks[1]), b = FieldOf(masks[2]);
  for (int x = 0; x < width; ++x) {
    std::uint32_t v;
    if (layout.bitCount == 16) {
      std::uint16_t p;
      std::memcpy(&p, src + 2 * x, 2);
      v = p;
    } else {
      std::memcpy(&v, src + 4 * x, 4);
    }
    out[x] = 0xff000000u | Expand(v, r) << 16 | Expand(v, g) << 8 | Expand(v, b);
  }
}

bool DibToImage(const BITMAPINFO* info, const void* bits, std::size_t bitsBytes, QImage* image) {
  if (!info || !bits) return false;
  DibLayout layout;
  if (!DescribeDib(info->bmiHeader, &layout) || !IsRgbDib(layout)) return false;
  if (layout.imageBytes > bitsBytes) return false;
  QImage out(layout.width, layout.height, QImage::Format_RGB32);
  if (out.isNull()) return false;
  const auto* src = static_cast<const std::uint8_t*>(bits);
  for (int y = 0; y < layout.height; ++y) {
    ReadDibRow(layout, info, src, y, reinterpret_cast<std::uint32_t*>(out.scanLine(y)));
  }
  *image = std::move(out);
  return true;
}
