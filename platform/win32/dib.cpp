/*
 * Works out where the parts of a DIB lie from its header alone, then checks that against the bytes
 * a caller really has. DescribeDib does the arithmetic and the range checks, DescribeFormat limits
 * the result to the block's length, and WholeFormatInto uses both to copy a block out at its full
 * size. Refusals return false with a fixed text as the reason.
 */
#include "platform/win32/dib.h"

#include <algorithm>
#include <cstring>

std::size_t DibStride(int width, int bitCount) {
  if (width <= 0 || width > kMaxDibSide || bitCount <= 0 || bitCount > 32) return 0;
  // Rows are padded to whole 32-bit units: 5 pixels at 24 bits are 120 bits, which round up to 4
  // units, 16 bytes.
  return ((std::size_t(width) * std::size_t(bitCount) + 31) / 32) * 4;
}

std::vector<std::uint8_t> MakeFormatBlock(int width, int height, int bitCount, DWORD compression,
                                          DWORD sizeImage, int colors) {
  // The vector starts zeroed and only the header is copied in, so the colour entries stay zero for
  // the caller to fill. `colors` must not be negative.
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

}  // namespace

bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout* layout, const char** why) {
  if (header.biSize < sizeof(BITMAPINFOHEADER)) return Refuse(why, "header shorter than 40 bytes");
  if (header.biSize > 1024) return Refuse(why, "header longer than 1024 bytes");
  if (header.biWidth <= 0 || header.biWidth > kMaxDibSide) return Refuse(why, "width out of range");
  // Checked before the sign is dropped below, so the most negative LONG is never negated.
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
        // Zero means the full table: 256 colours at 8 bits, 2 at 1 bit.
        out.colorCount = header.biClrUsed ? int(header.biClrUsed) : 1 << header.biBitCount;
        break;
      case 16:
      case 32:
      case 24:
        if (fields && header.biBitCount == 24) return Refuse(why, "bit fields at 24 bits");
        if (header.biClrUsed > 256) return Refuse(why, "too many colours");
        // Pixels this deep need no table, so zero here means none.
        out.colorCount = int(header.biClrUsed);
        break;
      default:
        return Refuse(why, "unknown bit count");
    }
    std::size_t masksAfter = 0;
    if (fields) {
      // Longer header records hold the three masks themselves, at byte 40.
      const bool inside = header.biSize >= sizeof(BITMAPINFOHEADER) + 3 * sizeof(DWORD);
      // Inside takes a header of at least 52 bytes. With a 40-byte header the masks follow it at
      // byte 40, and the colours start at 52.
      out.masksOffset = inside ? sizeof(BITMAPINFOHEADER) : header.biSize;
      masksAfter = inside ? 0 : 3 * sizeof(DWORD);
    }
    out.colorsOffset = header.biSize + masksAfter;
    // Masks that follow the header count as table bytes, so formatBytes covers them too.
    out.tableBytes = masksAfter + std::size_t(out.colorCount) * sizeof(RGBQUAD);
    out.stride = DibStride(out.width, out.bitCount);
    if (out.stride == 0 || out.stride * std::size_t(out.height) > kMaxDibBytes) {
      return Refuse(why, "rows larger than the platform takes");
    }
    out.imageBytes = out.stride * std::size_t(out.height);
  } else if (const PixelFormatEntry* entry = FindPixelFormat(header.biCompression);
             entry && entry->yuvBitCount != 0) {
    if (!YuvFrameSize(*entry, out.width, out.height, kMaxDibBytes, &out.stride, &out.imageBytes)) {
      return Refuse(why, "frame larger than the platform takes");
    }
  } else {
    // Nothing in the dimensions gives the size of such a frame, so the header's own figure is
    // taken, zero included.
    if (header.biSizeImage > kMaxDibBytes)
      return Refuse(why, "frame larger than the platform takes");
    out.imageBytes = header.biSizeImage;
  }
  out.formatBytes = header.biSize + out.tableBytes;
  // Assumes a complete table; DescribeFormat lowers this to what the block holds.
  out.colorsPresent = out.colorCount;
  *layout = out;
  return true;
}

bool DescribeFormat(const void* format, std::size_t bytes, DibLayout* layout, const char** why) {
  if (!format || bytes < sizeof(BITMAPINFOHEADER)) {
    return Refuse(why, "format block shorter than a header");
  }
  BITMAPINFOHEADER header;
  // Copied out because the caller's block need not be aligned for the record.
  std::memcpy(&header, format, sizeof header);
  DibLayout out;
  if (!DescribeDib(header, &out, why)) return false;
  if (header.biSize > bytes) return Refuse(why, "format block shorter than its header says");
  if (out.masksOffset != 0 && out.masksOffset + 3 * sizeof(DWORD) > bytes) {
    return Refuse(why, "format block ends before its bit-field masks");
  }
  const std::size_t colorBytes = bytes > out.colorsOffset ? bytes - out.colorsOffset : 0;
  // A short table is accepted: an 8-bit format in a 56-byte block has 16 bytes after its header,
  // so 4 of its 256 colours are present.
  out.colorsPresent =
      int(std::min<std::size_t>(std::size_t(out.colorCount), colorBytes / sizeof(RGBQUAD)));
  *layout = out;
  return true;
}

bool WholeFormatInto(const void* format, std::size_t bytes, std::vector<std::uint8_t>* whole,
                     const char** why) {
  // Cleared first, so a refusal leaves it empty; `format` must therefore not point into `whole`.
  whole->clear();
  DibLayout layout;
  if (!DescribeFormat(format, bytes, &layout, why)) return false;
  const std::size_t keep = std::min(bytes, layout.formatBytes);
  // Colours missing from a short block become zero entries, and bytes past the format are left
  // off.
  whole->resize(layout.formatBytes, 0);
  std::memcpy(whole->data(), format, keep);
  return true;
}

std::vector<std::uint8_t> WholeFormat(const void* format, std::size_t bytes, const char** why) {
  std::vector<std::uint8_t> whole;
  // The result can be ignored here: a refusal shows as an empty vector.
  WholeFormatInto(format, bytes, &whole, why);
  return whole;
}

bool IsRgbDib(const DibLayout& layout) {
  return (layout.compression == BI_RGB || layout.compression == BI_BITFIELDS) && layout.stride != 0;
}
