/*
 * Turns frames of the known pixel formats into 24-bit or 32-bit rows, largely through libyuv.
 * ConvertPixels looks up the format's entry, hands motion JPEG to the decoder, and otherwise
 * checks the byte count once before choosing between sampling at a reduction and a converter for
 * the packing. Formats that no single whole-picture call covers go row by row through ReadRow32.
 * These row paths share two scratch buffers per thread, so what one slot holds must be finished
 * with before that slot is asked for again.
 */
#include "platform/pixels/convert.h"

#include <libyuv.h>
#include <QImage>
#include <QSize>
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/logging.h"
#include "platform/pixels/formats.h"
#include "platform/pixels/jpeg.h"

namespace {

// Scratch rows, one set per thread, kept from frame to frame so that the steady path does not
// allocate.
std::uint8_t* ScratchRow(std::size_t bytes, int which = 0) {
  // SampleRows and ConvertByRows hold slot 0 while ReadYuvRow fills slot 1 beneath them, so the
  // two uses need separate slots. Growing a slot can move it: a pointer is good until the next
  // call for the same slot.
  thread_local std::vector<std::uint8_t> rows[2];
  if (rows[which].size() < bytes) rows[which].resize(bytes);
  return rows[which].data();
}

// A width of 0 stands for a channel the format lacks; Expand then gives 0.
struct MaskField {
  int shift = 0;
  int bits = 0;
};

// A channel's place: its lowest bit and its width up to its highest bit (a mask of all ones is
// 32 bits wide, which no 32-bit shift can make, so the width's mask is built in 64 bits).
MaskField FieldOf(DWORD mask) {
  // Zero has no lowest bit: countr_zero would give 32, and shifting a 32-bit value by 32 is
  // undefined. For 0x07e0 the lines below give shift 5 and width 6.
  if (mask == 0) return {};
  const int shift = std::countr_zero(mask);
  return {shift, int(std::bit_width(mask >> shift))};
}

// Cuts one channel out of a pixel and scales it to 8 bits.
std::uint32_t Expand(std::uint32_t value, MaskField field) {
  // Besides giving black, this keeps the loop below from running forever, since it advances by the
  // width.
  if (field.bits == 0) return 0;
  value = (value >> field.shift) & std::uint32_t((std::uint64_t(1) << field.bits) - 1);
  // Wide channels keep their top eight bits: 1023 in 10 bits becomes 1023 >> 2 = 255.
  if (field.bits >= 8) return value >> (field.bits - 8);
  // Repeat the top bits so that full intensity maps to 255.
  std::uint32_t out = value << (8 - field.bits);
  // Five bits holding 16 start as 128 and take in 128 >> 5 = 4, giving 132; 31 gives 248 | 7 =
  // 255. A one-bit channel needs seven passes to fill the byte.
  for (int have = field.bits; have < 8; have += field.bits) out |= out >> field.bits;
  return out & 0xff;
}

// Sets the unused fourth byte of `count` pixels, four at a time.
void MakeOpaque(std::uint8_t* pixels, std::size_t count) {
  using Pixels4 = std::uint32_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  // Ten pixels make two groups here and leave two for the byte loop below.
  for (; i + 4 <= count; i += 4) {
    Pixels4 four;
    // Copied in and out because rows need not start on a 16-byte boundary.
    std::memcpy(&four, pixels + 4 * i, 16);
    four |= 0xff000000u;
    std::memcpy(pixels + 4 * i, &four, 16);
  }
  for (; i < count; ++i) pixels[4 * i + 3] = 0xff;
}

// Uncompressed rows: the picture's top row and the step down.
const std::uint8_t* TopRow(const DibLayout& layout, const std::uint8_t* bits, int* stride) {
  *stride = layout.bottomUp ? -int(layout.stride) : int(layout.stride);
  // Bottom-up rows store the top of the picture last: with 480 rows of 1920 bytes it starts at 479
  // * 1920 and the step is -1920.
  return layout.bottomUp ? bits + std::size_t(layout.height - 1) * layout.stride : bits;
}

// Row `y` (from the top) of a raw YUV frame as 32-bit pixels.
bool ReadYuvRow(const PixelFormatEntry& entry, const PixelSource& s, int y, std::uint8_t* out) {
  const DibLayout& layout = s.layout;
  const int width = layout.width;
  if (entry.packing == PixelPacking::PackedYuv) {
    // YUV rows are taken as top-down whatever layout.bottomUp says; the whole-picture YUV
    // converters do the same.
    const std::uint8_t* src = s.bits + std::size_t(y) * layout.stride;
    if (entry.order == PackedOrder::Yvyu) {
      // YVYU becomes YUY2 first, its chroma swapped.
      std::uint8_t* yuy2 = ScratchRow(layout.stride, 1);
      // The swap writes whole pairs, so an odd width needs one pixel more than the picture has;
      // the scratch row is a full layout.stride long for that. The strides are 0 because there is
      // just one row.
      if (!SwapPackedChroma(src, 0, yuy2, 0, width, 1, true)) return false;
      src = yuy2;
    }
    return (entry.order == PackedOrder::Uyvy ? libyuv::UYVYToARGB(src, 0, out, 0, width, 1)
                                             : libyuv::YUY2ToARGB(src, 0, out, 0, width, 1)) == 0;
  }
  const YuvPlanes p = PlanesOf(entry, width, layout.height, s.bits);
  // With halved chroma rows, luma rows 4 and 5 both use chroma row 2.
  const std::size_t chromaRow = std::size_t(entry.fullChromaRows ? y : y / 2);
  const std::uint8_t* luma = p.y + std::size_t(y) * std::size_t(p.yStride);
  const std::uint8_t* u = p.u + chromaRow * std::size_t(p.chromaStride);
  // Here u is the interleaved chroma plane and PlanesOf sets no v, so this case returns before v
  // is used. The order of the two samples is settled by the libyuv function chosen.
  if (entry.packing == PixelPacking::SemiPlanar) {
    const auto convert = entry.chromaSwapped ? libyuv::NV21ToARGB : libyuv::NV12ToARGB;
    return convert(luma, 0, u, 0, out, 0, width, 1) == 0;
  }
  const std::uint8_t* v = p.v + chromaRow * std::size_t(p.chromaStride);
  // YV12 needs no case of its own: PlanesOf has already put its u and v the right way round.
  const auto convert = entry.fullChromaRows ? libyuv::I422ToARGB : libyuv::I420ToARGB;
  return convert(luma, 0, u, 0, v, 0, out, 0, width, 1) == 0;
}

// Row `y` (from the top) of any uncompressed frame as 32-bit pixels.
bool ReadRow32(const PixelFormatEntry& entry, const PixelSource& s, int y, std::uint8_t* out) {
  if (entry.packing == PixelPacking::Rgb) {
    ReadDibRow(s.layout, s.format, s.bits, y, reinterpret_cast<std::uint32_t*>(out));
    return true;
  }
  return ReadYuvRow(entry, s, y, out);
}

// Every k-th row and pixel, through one whole 32-bit row.
bool SampleRows(const PixelFormatEntry& entry, const PixelSource& s, const PixelTarget& t) {
  // The divisions drop what is left over: a height of 243 at reduction 4 gives 60 rows, read from
  // rows 0, 4 and so on to 236. The target must hold 32-bit rows, which ConvertPixels checks
  // before coming here.
  const int width = s.layout.width, k = t.reduction;
  const int outWidth = width / k, outHeight = s.layout.height / k;
  std::uint8_t* row = ScratchRow(std::size_t(width) * 4);
  for (int y = 0; y < outHeight; ++y) {
    std::uint8_t* dst = t.top + std::ptrdiff_t(y) * t.stride;
    if (!ReadRow32(entry, s, y * k, row) ||
        libyuv::ARGBScale(row, width * 4, width, 1, dst, outWidth * 4, outWidth, 1,
                          libyuv::kFilterNone) != 0) {
      return false;
    }
  }
  return true;
}

// Row by row through 32-bit pixels: the formats without a whole-picture conversion.
bool ConvertByRows(const PixelFormatEntry& entry, const PixelSource& s, const PixelTarget& t) {
  const int width = s.layout.width;
  // A 32-bit target is written directly; a 24-bit one has too little room for a 32-bit row, so
  // that row goes through scratch first.
  std::uint8_t* argb = t.form == PixelForm::Bgr24 ? ScratchRow(std::size_t(width) * 4) : nullptr;
  for (int y = 0; y < s.layout.height; ++y) {
    std::uint8_t* dst = t.top + std::ptrdiff_t(y) * t.stride;
    if (!ReadRow32(entry, s, y, argb ? argb : dst)) return false;
    if (argb && libyuv::ARGBToRGB24(argb, 0, dst, 0, width, 1) != 0) return false;
  }
  return true;
}

// Plain 24-bit and 32-bit rows have whole-picture routes. Palettes, 16-bit pixels and channel
// masks need ReadDibRow to work out each pixel, so they go by rows.
bool ConvertRgb(const PixelFormatEntry& entry, const PixelSource& s, const PixelTarget& t) {
  const DibLayout& layout = s.layout;
  const bool plain = layout.compression == BI_RGB;
  const int stride = int(t.stride);
  int srcStride = 0;
  const std::uint8_t* src = TopRow(layout, s.bits, &srcStride);
  const int w = layout.width, h = layout.height;
  if (plain && layout.bitCount == 24) {
    if (t.form == PixelForm::Bgrx32) {
      return libyuv::RGB24ToARGB(src, srcStride, t.top, stride, w, h) == 0;
    }
    // Copies the pixels alone, without the padding: source and target strides may differ in length
    // and in sign, which rules out one block copy.
    const std::size_t rowBytes = std::size_t(w) * 3;
    for (int y = 0; y < h; ++y) {
      std::memcpy(t.top + std::ptrdiff_t(y) * t.stride, src + std::ptrdiff_t(y) * srcStride,
                  rowBytes);
    }
    return true;
  }
  if (plain && layout.bitCount == 32) {
    if (t.form == PixelForm::Bgr24) {
      return libyuv::ARGBToRGB24(src, srcStride, t.top, stride, w, h) == 0;
    }
    if (libyuv::ARGBCopy(src, srcStride, t.top, stride, w, h) != 0) return false;
    // The fourth byte of a 32-bit DIB is unused; the picture wants it opaque.
    for (int y = 0; y < h; ++y) MakeOpaque(t.top + std::ptrdiff_t(y) * t.stride, std::size_t(w));
    return true;
  }
  return ConvertByRows(entry, s, t);
}

// Goes straight to 32-bit rows in one call, or to 24-bit rows through a 32-bit step. YVYU goes by
// rows because its chroma must be swapped first.
bool ConvertPackedYuv(const PixelFormatEntry& entry, const PixelSource& s, const PixelTarget& t) {
  if (entry.order == PackedOrder::Yvyu) return ConvertByRows(entry, s, t);
  const DibLayout& layout = s.layout;
  const int inStride = int(layout.stride);
  const auto toArgb = entry.order == PackedOrder::Uyvy ? libyuv::UYVYToARGB : libyuv::YUY2ToARGB;
  if (t.form == PixelForm::Bgrx32) {
    return toArgb(s.bits, inStride, t.top, int(t.stride), layout.width, layout.height) == 0;
  }
  // A piece of a row at a time through a small ARGB buffer on the stack, so both steps stay
  // in the cache and nothing is allocated per frame. Pieces are an even number of pixels.
  constexpr int kPiece = 1024;
  alignas(64) std::uint8_t argb[kPiece * 4];
  for (int y = 0; y < layout.height; ++y) {
    const std::uint8_t* src = s.bits + std::size_t(y) * layout.stride;
    std::uint8_t* dst = t.top + std::ptrdiff_t(y) * t.stride;
    // A row of 1920 pixels is done as 1024 and 896. Each piece must start on an even pixel, since
    // two pixels share four bytes and their chroma; only the last piece may have an odd width.
    for (int x = 0; x < layout.width; x += kPiece) {
      const int width = std::min(kPiece, layout.width - x);
      if (toArgb(src + std::size_t(x) * 2, 0, argb, 0, width, 1) != 0 ||
          libyuv::ARGBToRGB24(argb, 0, dst + std::size_t(x) * 3, 0, width, 1) != 0) {
        return false;
      }
    }
  }
  return true;
}

// Hands whole planes to libyuv. A negative target stride passes straight through, so bottom-up
// targets need no extra step.
bool ConvertPlanarYuv(const PixelFormatEntry& entry, const PixelSource& s, const PixelTarget& t) {
  const DibLayout& layout = s.layout;
  const YuvPlanes p = PlanesOf(entry, layout.width, layout.height, s.bits);
  const bool rgb24 = t.form == PixelForm::Bgr24;
  const int stride = int(t.stride), w = layout.width, h = layout.height;
  if (entry.packing == PixelPacking::SemiPlanar) {
    const auto convert = rgb24 ? (entry.chromaSwapped ? libyuv::NV21ToRGB24 : libyuv::NV12ToRGB24)
                               : (entry.chromaSwapped ? libyuv::NV21ToARGB : libyuv::NV12ToARGB);
    return convert(p.y, p.yStride, p.u, p.chromaStride, t.top, stride, w, h) == 0;
  }
  const auto convert = entry.fullChromaRows ? (rgb24 ? libyuv::I422ToRGB24 : libyuv::I422ToARGB)
                                            : (rgb24 ? libyuv::I420ToRGB24 : libyuv::I420ToARGB);
  return convert(p.y, p.yStride, p.u, p.chromaStride, p.v, p.chromaStride, t.top, stride, w, h) ==
         0;
}

}  // namespace

// Callers give the target this size and reduction. For motion JPEG the reduction stays 1, because
// the decoder does the scaling and ConvertPixels refuses any other value.
PixelScale ScaleFor(const DibLayout& layout, const QSize& drawnAt) {
  if (layout.compression == FOURCC_MJPG) {
    const QSize scaled = JpegScaledSize(layout.width, layout.height, drawnAt);
    return {scaled.width(), scaled.height(), 1};
  }
  // Uncompressed frames shown small are converted a few rows and columns at a time, as JPEG
  // is decoded at a reduced scale: up to 8 times smaller, still covering `drawnAt`.
  int k = 1;
  // Each pass tests the next halving before taking it. For 1280x720 drawn at 300x160, 640x360 and
  // 320x180 still cover it but 160x90 does not, so k ends at 4. An empty size leaves k at 1.
  while (!drawnAt.isEmpty() && k < 8 && layout.width / (2 * k) >= drawnAt.width() &&
         layout.height / (2 * k) >= drawnAt.height()) {
    k *= 2;
  }
  return {layout.width / k, layout.height / k, k};
}

// Checks that must come before any row is read are made here, as the converters it calls do not
// repeat them.
bool ConvertPixels(const PixelSource& s, const PixelTarget& t) {
  const PixelFormatEntry* entry = FindPixelFormat(s.layout.compression);
  if (!entry || !s.bits || !t.top) {
    qCDebug(lcDecompress) << "no conversion from compression" << Qt::hex << s.layout.compression;
    return false;
  }
  if (entry->packing == PixelPacking::Jpeg) {
    if (t.reduction != 1) return false;
    JpegTarget jpeg;
    jpeg.rows = t.form == PixelForm::Bgr24 ? JpegRows::Bgr24 : JpegRows::Bgrx32;
    jpeg.top = t.top;
    // The decoder is given a positive stride and a separate direction flag, whereas the target
    // carries both in the stride's sign; top stays the address of the picture's top row.
    jpeg.stride = int(t.stride < 0 ? -t.stride : t.stride);
    jpeg.bottomUp = t.stride < 0;
    jpeg.width = t.width;
    jpeg.height = t.height;
    return DecodeJpeg(s.bits, s.bytes, s.layout.width, s.layout.height, jpeg);
  }
  // JPEG data has returned above, so its length is not held to this. Here the row and plane
  // addresses are computed from the layout alone, and a short frame would be read past its end.
  if (s.bytes < s.layout.imageBytes ||
      (entry->packing == PixelPacking::Rgb && !IsRgbDib(s.layout))) {
    qCDebug(lcDecompress) << "frame of" << s.bytes << "bytes does not hold a whole picture of"
                          << s.layout.imageBytes;
    return false;
  }
  // Sampling writes four bytes per pixel, so a reduced 24-bit target is refused.
  if (t.reduction > 1) return t.form == PixelForm::Bgrx32 && SampleRows(*entry, s, t);
  switch (entry->packing) {
    case PixelPacking::Rgb:
      return ConvertRgb(*entry, s, t);
    case PixelPacking::PackedYuv:
      return ConvertPackedYuv(*entry, s, t);
    // Jpeg has returned above, which leaves the table's SemiPlanar and Planar entries.
    default:
      return ConvertPlanarYuv(*entry, s, t);
  }
}

// The caller's rows must have room for height * stride bytes. A source already bottom-up is copied
// in one block; a top-down one is turned over, its row 0 landing at height - 1.
bool CopyDibRows(const PixelSource& s, std::uint8_t* rows) {
  const DibLayout& layout = s.layout;
  if (!IsRgbDib(layout) || s.bytes < layout.imageBytes) return false;
  if (layout.bottomUp) {
    std::memcpy(rows, s.bits, layout.imageBytes);
    return true;
  }
  for (int y = 0; y < layout.height; ++y) {
    std::memcpy(rows + std::size_t(layout.height - 1 - y) * layout.stride,
                s.bits + std::size_t(y) * layout.stride, layout.stride);
  }
  return true;
}

// Each table entry names the source byte for its place. With lumaFirst, Y0 V Y1 U read in the
// order 0, 3, 2, 1 becomes Y0 U Y1 V; without it, V Y0 U Y1 read as 2, 1, 0, 3 becomes U Y0 V Y1.
// An odd width rounds up to a whole pair, so 5 pixels write 12 bytes.
bool SwapPackedChroma(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride,
                      int width, int height, bool lumaFirst) {
  // libyuv's names are those of 32-bit words: a pair of pixels is one word to shuffle.
  static constexpr std::uint8_t kSwapSecondAndFourth[16] = {0, 3,  2,  1, 4,  7,  6,  5,
                                                            8, 11, 10, 9, 12, 15, 14, 13};
  static constexpr std::uint8_t kSwapFirstAndThird[16] = {2,  1, 0, 3,  6,  5,  4,  7,
                                                          10, 9, 8, 11, 14, 13, 12, 15};
  return libyuv::ARGBShuffle(src, srcStride, dst, dstStride,
                             lumaFirst ? kSwapSecondAndFourth : kSwapFirstAndThird, (width + 1) / 2,
                             height) == 0;
}

// Tries the cheap direct depths first, then palette indices, then masks. The format block is read
// just for a colour table or for BI_BITFIELDS masks.
void ReadDibRow(const DibLayout& layout, const std::uint8_t* format, const std::uint8_t* bits,
                int row, std::uint32_t* out) {
  const int sourceRow = layout.bottomUp ? layout.height - 1 - row : row;
  const std::uint8_t* src = bits + std::size_t(sourceRow) * layout.stride;
  const int width = layout.width;
  if (layout.bitCount == 24) {
    libyuv::RGB24ToARGB(src, 0, reinterpret_cast<std::uint8_t*>(out), 0, width, 1);
    return;
  }
  if (layout.bitCount == 32 && layout.compression == BI_RGB) {
    std::memcpy(out, src, std::size_t(width) * 4);
    MakeOpaque(reinterpret_cast<std::uint8_t*>(out), std::size_t(width));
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
      // The leftmost pixel is the highest bit: pixel 10 is bit 5 of byte 1. In the 4-bit case
      // below, even pixels take the high half of the byte.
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
    // Plain 16-bit pixels hold five bits per channel with the top bit unused, so 0x7c1f comes out
    // as 0xffff00ff.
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

bool ScalePicture(const QImage& picture, const QSize& size, QImage* scaled) {
  const bool bgr = picture.format() == QImage::Format_BGR888;
  if (picture.isNull() || size.isEmpty() ||
      (!bgr && picture.format() != QImage::Format_RGB32 &&
       picture.format() != QImage::Format_ARGB32)) {
    return false;
  }
  // Memory shared with another QImage is replaced, not written: the other holder keeps its
  // picture, and no old pixels are copied just to be overwritten.
  if (scaled->size() != size || scaled->format() != QImage::Format_RGB32 || !scaled->isDetached()) {
    *scaled = QImage(size, QImage::Format_RGB32);
    if (scaled->isNull()) return false;
  }
  const int width = picture.width(), height = picture.height();
  const int outWidth = size.width(), outHeight = size.height();
  if (!bgr) {
    return libyuv::ARGBScale(picture.constBits(), int(picture.bytesPerLine()), width, height,
                             scaled->bits(), int(scaled->bytesPerLine()), outWidth, outHeight,
                             libyuv::kFilterNone) == 0;
  }
  if (outWidth == width && outHeight == height) {
    return libyuv::RGB24ToARGB(picture.constBits(), int(picture.bytesPerLine()), scaled->bits(),
                               int(scaled->bytesPerLine()), width, height) == 0;
  }
  // Only the pixels shown are read: each as the four bytes at its place, the fourth made
  // opaque (the last pixel of a row as its three bytes, which may end the picture).
  const auto offsets = reinterpret_cast<std::uint32_t*>(ScratchRow(std::size_t(outWidth) * 4));
  // The byte offsets are the same for each row, so they are worked out once.
  for (int x = 0; x < outWidth; ++x) {
    // Going from 640 to 320 pixels, x = 1 gives (640 + 1) / 320 = 2, byte offset 6. The product is
    // 64-bit because two large widths can pass the range of int.
    const std::int64_t from = (std::int64_t(x) * width + width / 2 / outWidth) / outWidth;
    offsets[x] = std::uint32_t(std::min<std::int64_t>(from, width - 1) * 3);
  }
  const int last = outWidth - 1;
  const bool lastIsEdge = offsets[last] == std::uint32_t(width - 1) * 3;
  for (int y = 0; y < outHeight; ++y) {
    const int from = int((std::int64_t(y) * height + height / 2 / outHeight) / outHeight);
    const std::uint8_t* src = picture.constScanLine(std::min(from, height - 1));
    auto* dst = reinterpret_cast<std::uint32_t*>(scaled->scanLine(y));
    const int whole = lastIsEdge ? last : outWidth;
    for (int x = 0; x < whole; ++x) {
      std::uint32_t v;
      std::memcpy(&v, src + offsets[x], 4);
      dst[x] = v | 0xff000000u;
    }
    if (lastIsEdge) {
      const std::uint8_t* p = src + offsets[last];
      dst[last] = 0xff000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
  }
  return true;
}
