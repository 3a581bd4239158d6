// The image decompressor: every frame format the drivers produce becomes one packed,
// bottom-up DIB in a global memory block. Uncompressed RGB keeps its depth and colour table;
// YUV (packed and planar) and MJPEG frames become 24-bit rows.
#include <turbojpeg.h>

#include <libyuv.h>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/logging.h"
#include "platform/vfw/jpeg_decoder.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/global_memory_internal.h"
#include "platform/win32/gui_thread.h"

namespace {

// The output header and colour table for an input layout, as the service chooses them.
struct Output {
  BITMAPINFOHEADER header{};
  std::size_t tableBytes = 0;
  std::size_t stride = 0;
};

bool ChooseOutput(const BITMAPINFOHEADER& in, const DibLayout& layout, Output* out) {
  BITMAPINFOHEADER& h = out->header;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = layout.width;
  h.biHeight = layout.height;
  h.biPlanes = 1;
  if (IsRgbDib(layout)) {
    h.biBitCount = in.biBitCount;
    h.biCompression = in.biCompression;
    h.biClrUsed = DWORD(layout.colorCount);
    h.biClrImportant = layout.colorCount ? in.biClrImportant : 0;
    out->stride = layout.stride;
  } else if (IsYuvCompression(in.biCompression) || in.biCompression == FOURCC_MJPG) {
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    out->stride = DibStride(layout.width, 24);
  } else {
    return false;
  }
  if (out->stride == 0 || out->stride * std::size_t(layout.height) > kMaxDibBytes) return false;
  h.biSizeImage = DWORD(out->stride * std::size_t(layout.height));
  // The output's own header is 40 bytes: masks, if any, follow it, then the colours.
  DibLayout packed;
  if (!DescribeDib(h, &packed)) return false;
  out->tableBytes = packed.tableBytes;
  return true;
}

// The output's masks and colour table from the input format's, as far as the input has them.
void CopyTable(const BITMAPINFO* input, const DibLayout& layout, std::uint8_t* table) {
  const auto* format = reinterpret_cast<const std::uint8_t*>(input);
  if (layout.masksOffset != 0) {
    std::memcpy(table, format + layout.masksOffset, 3 * sizeof(DWORD));
    table += 3 * sizeof(DWORD);
  }
  const std::size_t present = std::size_t(layout.colorsPresent) * sizeof(RGBQUAD);
  if (present) std::memcpy(table, format + layout.colorsOffset, present);
  std::memset(table + present, 0, std::size_t(layout.colorCount) * sizeof(RGBQUAD) - present);
}

bool SameShape(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b) {
  return a.biWidth == b.biWidth && RowsOfHeight(a.biHeight) == RowsOfHeight(b.biHeight) &&
         a.biBitCount == b.biBitCount && a.biCompression == b.biCompression;
}

bool CopyRgb(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
             std::uint8_t* rows) {
  if (bytes < layout.imageBytes) return false;
  if (layout.bottomUp) {
    std::memcpy(rows, bits, layout.imageBytes);
    return true;
  }
  for (int y = 0; y < layout.height; ++y) {
    std::memcpy(rows + std::size_t(layout.height - 1 - y) * layout.stride,
                bits + std::size_t(y) * layout.stride, layout.stride);
  }
  return true;
}

bool ConvertPackedYuv(const DibLayout& layout, DWORD fourcc, const std::uint8_t* bits,
                      std::size_t bytes, std::uint8_t* rows, std::size_t outStride) {
  const std::size_t inStride = std::size_t((layout.width + 1) / 2) * 4;
  if (bytes / inStride < std::size_t(layout.height)) return false;
  const auto toArgb = fourcc == FOURCC_YUY2 ? libyuv::YUY2ToARGB : libyuv::UYVYToARGB;
  // A piece of a row at a time through a small ARGB buffer on the stack, so both steps stay
  // in the cache and nothing is allocated per frame. Pieces are an even number of pixels.
  constexpr int kPiece = 1024;
  alignas(64) std::uint8_t argb[kPiece * 4];
  for (int y = 0; y < layout.height; ++y) {
    const std::uint8_t* src = bits + std::size_t(y) * inStride;
    std::uint8_t* dst = rows + std::size_t(layout.height - 1 - y) * outStride;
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

// Planar frames and YVYU, whole, into bottom-up rows.
bool ConvertOtherYuv(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
                     std::uint8_t* rows, std::size_t outStride) {
  if (bytes < layout.imageBytes) return false;
  return YuvRowsToRgb(layout, bits, 0, layout.height,
                      rows + std::size_t(layout.height - 1) * outStride, -int(outStride), true);
}

bool DecodeJpeg(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
                std::uint8_t* rows, std::size_t outStride) {
  tjhandle decoder = FrameJpegDecoder();
  if (!decoder || bytes == 0 || bytes > kMaxDibBytes) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bits);
  if (tjDecompressHeader3(decoder, data, static_cast<unsigned long>(bytes), &width, &height,
                          &subsampling, &colorspace) != 0 &&
      tjGetErrorCode(decoder) != TJERR_WARNING) {
    return false;
  }
  if (width != layout.width || height != layout.height) return false;
  // A frame with warnings (stray bytes before a marker, data cut short) is decoded whole and
  // shown, as cameras send such frames all the time; only an error refuses the frame.
  if (tjDecompress2(decoder, data, static_cast<unsigned long>(bytes), rows, width, int(outStride),
                    height, TJPF_BGR, TJFLAG_BOTTOMUP | TJFLAG_LIMITSCANS) == 0) {
    return true;
  }
  return tjGetErrorCode(decoder) == TJERR_WARNING;
}

}  // namespace

HANDLE lumipic::platform::ICImageDecompress(HIC, UINT, const BITMAPINFO* inputFormat,
                                            const void* inputBits, const BITMAPINFO* outputFormat) {
  // The input may lie in a global block, and the output is one.
  if (!GuiThreadOrRefuse(GuiCall::ICImageDecompress)) return 0;
  if (!inputFormat || !inputBits) {
    qCDebug(lcDecompress) << "no input format or no frame bytes";
    return 0;
  }
  // A format inside a global block is read no further than the block's end.
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(inputFormat, GlobalBytesFrom(inputFormat), &layout, &why)) {
    qCDebug(lcDecompress) << "input format refused:" << why;
    return 0;
  }
  const BITMAPINFOHEADER& in = inputFormat->bmiHeader;
  Output out;
  if (!ChooseOutput(in, layout, &out)) {
    qCDebug(lcDecompress) << "no output format for compression" << Qt::hex << in.biCompression;
    return 0;
  }
  if (outputFormat && !SameShape(outputFormat->bmiHeader, out.header)) {
    qCDebug(lcDecompress) << "asked for an output format it does not produce";
    return 0;
  }

  // biSizeImage counts the frame's bytes; 0 is allowed for uncompressed rows of known size.
  // Frame bytes inside a global block are read no further than its end either.
  const std::size_t bytes =
      std::min(in.biSizeImage == 0 && (IsRgbDib(layout) || IsYuvCompression(in.biCompression))
                   ? layout.imageBytes
                   : std::size_t(in.biSizeImage),
               GlobalBytesFrom(inputBits));
  const auto* bits = static_cast<const std::uint8_t*>(inputBits);

  const std::size_t rowsOffset = sizeof(BITMAPINFOHEADER) + out.tableBytes;
  // Rows copied or converted start a cache line, which copies need to run at full speed
  // (at 160x120, 1.2x the copy's time without it, 1.05x with it). libjpeg-turbo's decoder was
  // measured slower into such rows at small sizes, so its rows lie where they fall.
  const std::size_t blockBytes = rowsOffset + out.header.biSizeImage;
  const HGLOBAL block = in.biCompression == FOURCC_MJPG
                            ? GlobalAlloc(GMEM_MOVEABLE, blockBytes)
                            : GlobalAllocAligningOffset(GMEM_MOVEABLE, blockBytes, rowsOffset);
  if (block == 0) {
    qCWarning(lcDecompress) << "no memory for a decompressed frame";
    return 0;
  }
  auto* dib = static_cast<std::uint8_t*>(GlobalLock(block));
  std::memcpy(dib, &out.header, sizeof out.header);
  if (out.tableBytes) CopyTable(inputFormat, layout, dib + sizeof out.header);
  std::uint8_t* rows = dib + rowsOffset;

  bool ok = false;
  if (IsRgbDib(layout)) {
    ok = CopyRgb(layout, bits, bytes, rows);
  } else if (in.biCompression == FOURCC_MJPG) {
    ok = DecodeJpeg(layout, bits, bytes, rows, out.stride);
  } else if (in.biCompression == FOURCC_YUY2 || in.biCompression == FOURCC_UYVY) {
    ok = ConvertPackedYuv(layout, in.biCompression, bits, bytes, rows, out.stride);
  } else {
    ok = ConvertOtherYuv(layout, bits, bytes, rows, out.stride);
  }
  GlobalUnlock(block);
  if (!ok) {
    qCDebug(lcDecompress) << "frame of" << bytes << "bytes does not hold a whole picture";
    GlobalFree(block);
    return 0;
  }
  return block;
}
