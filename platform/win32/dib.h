// Reading device-independent bitmap records: what a header says of the bytes that follow it,
// as the format table (platform/pixels/formats.h) lays each format out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pixels/formats.h"
#include "platform/win32/bitmap_records.h"

// What a header says about the bytes that follow it.
struct DibLayout {
  int width = 0;
  int height = 0;  // always positive
  bool bottomUp = true;
  int bitCount = 0;
  DWORD compression = BI_RGB;
  int colorCount = 0;          // colour table entries after the header
  std::size_t tableBytes = 0;  // colour table or bit masks after the header
  std::size_t stride = 0;      // bytes per row, padded to four; of the first plane for YUV
  // stride x height; every plane's bytes for YUV (IsYuvCompression); for compressed frames the
  // header's size
  std::size_t imageBytes = 0;
  // Where the parts of a format block lie, counted from the start of its header. Bit-field
  // masks sit inside headers of 52 bytes and more (at byte 40), right after shorter ones.
  std::size_t masksOffset = 0;   // 0 without BI_BITFIELDS
  std::size_t colorsOffset = 0;  // the colour table
  std::size_t formatBytes = 0;   // header, masks and colour table, as the header counts them
  // Colour table entries that the block really holds; the rest read as black.
  int colorsPresent = 0;
};

// Largest picture the platform accepts, in pixels per side and in bytes of rows.
constexpr int kMaxDibSide = 16384;
constexpr std::size_t kMaxDibBytes = std::size_t(1) << 29;

// The most a colour table with bit masks can take after a header.
constexpr std::size_t kMaxColorTableBytes = 256 * sizeof(RGBQUAD) + 3 * sizeof(DWORD);

// The rows a header's height stands for, whatever its sign; defined for every value (the
// magnitude of the most negative height does not fit a LONG).
inline DWORD RowsOfHeight(LONG height) {
  return height < 0 ? DWORD(0) - DWORD(height) : DWORD(height);
}

// Bytes per row of an uncompressed DIB, or 0 when it would not fit kMaxDibBytes.
std::size_t DibStride(int width, int bitCount);

// A format block: a header with these values, then `colors` zeroed colour table entries.
std::vector<std::uint8_t> MakeFormatBlock(int width, int height, int bitCount, DWORD compression,
                                          DWORD sizeImage, int colors = 0);

// Checks a header and works out its layout. Uncompressed RGB (1, 4, 8, 16, 24, 32 bits,
// BI_RGB or BI_BITFIELDS for 16 and 32) gets its full layout; raw YUV its stride and the bytes
// of all its planes (biSizeImage is not needed); other compressions only the common part
// (size, colour table none, imageBytes from biSizeImage). False for sizes out of
// range or that overflow. The header alone is read: its colour table is taken as present.
bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout* layout, const char** why = nullptr);

// Reads a format block of `bytes` bytes: the header at its start, then its masks and colour
// table. Every part is bounded by `bytes`: a header or masks past the end are refused (with
// the reason in `why`, when given); colour entries past the end are left out of
// colorsPresent. `bytes` may be the largest size_t for memory whose end cannot be seen.
bool DescribeFormat(const void* format, std::size_t bytes, DibLayout* layout,
                    const char** why = nullptr);

// A copy of a format block, zero-extended to all that its header counts, for readers that
// take the header's word (ICImageDecompress, SetDIBits): colour entries the block lacks come
// out black. Empty when DescribeFormat refuses the block.
std::vector<std::uint8_t> WholeFormat(const void* format, std::size_t bytes,
                                      const char** why = nullptr);
// The same into `whole`, whose memory is reused: for formats read at every frame. False,
// with `whole` emptied, when DescribeFormat refuses the block.
bool WholeFormatInto(const void* format, std::size_t bytes, std::vector<std::uint8_t>* whole,
                     const char** why = nullptr);

// True when the layout is uncompressed RGB that the converter can turn into colours.
bool IsRgbDib(const DibLayout& layout);
