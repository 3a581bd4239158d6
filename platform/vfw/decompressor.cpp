// The image decompressor: every frame format the drivers produce becomes one packed,
// bottom-up DIB in a global memory block. Uncompressed RGB keeps its depth and colour table;
// YUV and MJPEG frames become 24-bit rows.
#include <turbojpeg.h>

#include <libyuv.h>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(static_cast<tjhandle>(handle)); }
};

tjhandle Decoder() {
  static std::unique_ptr<void, TurboJpegDeleter> decoder(tjInitDecompress());
  return static_cast<tjhandle>(decoder.get());
}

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
    out->tableBytes = layout.tableBytes;
    out->stride = layout.stride;
  } else if (in.biCompression == FOURCC_YUY2 || in.biCompression == FOURCC_UYVY ||
             in.biCompression == FOURCC_MJPG) {
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    out->stride = DibStride(layout.width, 24);
  } else {
    return false;
  }
  if (out->stride == 0 || out->stride * std::size_t(layout.height) > kMaxDibBytes) return false;
  h.biSizeImage = DWORD(out->stride * std::size_t(layout.height));
  return true;
}

bool SameShape(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b) {
  return a.biWidth == b.biWidth && std::abs(a.biHeight) == std::abs(b.biHeight) &&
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
  // One row at a time through a small ARGB row, so both steps stay in the cache.
  std::vector<std::uint8_t> argb(std::size_t(layout.width) * 4);
  for (int y = 0; y < layout.height; ++y) {
    const std::uint8_t* src = bits + std::size_t(y) * inStride;
    std::uint8_t* dst = rows + std::size_t(layout.height - 1 - y) * outStride;
    const int r = fourcc == FOURCC_YUY2
                      ? libyuv::YUY2ToARGB(src, int(inStride), argb.data(), 0, layout.width, 1)
                      : libyuv::UYVYToARGB(src, int(inStride), argb.data(), 0, layout.width, 1);
    if (r != 0 || libyuv::ARGBToRGB24(argb.data(), 0, dst, 0, layout.width, 1) != 0) return false;
  }
  return true;
}

bool DecodeJpeg(const DibLayout& layout, const std::uint8_t* bits, std::size_t bytes,
                std::uint8_t* rows, std::size_t outStride) {
  tjhandle decoder = Decoder();
  if (!decoder || bytes == 0 || bytes > kMaxDibBytes) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bits);
  if (tjDecompressHeader3(decoder, data, static_cast<unsigned long>(bytes), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return false;
  }
  if (width != layout.width || height != layout.height) return false;
  return tjDecompress2(decoder, data, static_cast<unsigned long>(bytes), rows, width,
                       int(outStride), height, TJPF_BGR,
                       TJFLAG_BOTTOMUP | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

}  // namespace

HANDLE lumipic::platform::ICImageDecompress(HIC, UINT, const BITMAPINFO* inputFormat,
                                            const void* inputBits, const BITMAPINFO* outputFormat) {
  if (!inputFormat || !inputBits) return 0;
  const BITMAPINFOHEADER& in = inputFormat->bmiHeader;
  DibLayout layout;
  if (!DescribeDib(in, &layout)) return 0;
  Output out;
  if (!ChooseOutput(in, layout, &out)) return 0;
  if (outputFormat && !SameShape(outputFormat->bmiHeader, out.header)) return 0;

  // biSizeImage counts the frame's bytes; 0 is allowed for uncompressed rows of known size.
  const std::size_t bytes =
      in.biSizeImage == 0 && IsRgbDib(layout) ? layout.imageBytes : std::size_t(in.biSizeImage);
  const auto* bits = static_cast<const std::uint8_t*>(inputBits);

  const std::size_t rowsOffset = sizeof(BITMAPINFOHEADER) + out.tableBytes;
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, rowsOffset + out.header.biSizeImage);
  if (block == 0) return 0;
  auto* dib = static_cast<std::uint8_t*>(GlobalLock(block));
  std::memcpy(dib, &out.header, sizeof out.header);
  if (out.tableBytes)
    std::memcpy(dib + sizeof out.header,
                reinterpret_cast<const std::uint8_t*>(inputFormat) + in.biSize, out.tableBytes);
  std::uint8_t* rows = dib + rowsOffset;

  bool ok = false;
  if (IsRgbDib(layout)) {
    ok = CopyRgb(layout, bits, bytes, rows);
  } else if (in.biCompression == FOURCC_MJPG) {
    ok = DecodeJpeg(layout, bits, bytes, rows, out.stride);
  } else {
    ok = ConvertPackedYuv(layout, in.biCompression, bits, bytes, rows, out.stride);
  }
  GlobalUnlock(block);
  if (!ok) {
    GlobalFree(block);
    return 0;
  }
  return block;
}
