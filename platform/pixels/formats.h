// The one table of frame formats: for every compression code the capture service reads, what
// its bytes are (RGB rows, packed or planar YUV, motion JPEG), how many planes it has, and the
// stride and size rules of its rows. The DIB record layer, the converter and the drivers all
// read it, so a format is known in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/bitmap_records.h"

// Raw YUV frames beside YUY2 and UYVY. I420 and IYUV are one layout: Y, then U, then V.
constexpr DWORD FOURCC_YVYU = MakeFourCC('Y', 'V', 'Y', 'U');  // Y0 V Y1 U
constexpr DWORD FOURCC_NV12 = MakeFourCC('N', 'V', '1', '2');  // Y plane, then U V pairs
constexpr DWORD FOURCC_NV21 = MakeFourCC('N', 'V', '2', '1');  // Y plane, then V U pairs
constexpr DWORD FOURCC_I420 = MakeFourCC('I', '4', '2', '0');  // Y, U, V planes, 4:2:0
constexpr DWORD FOURCC_IYUV = MakeFourCC('I', 'Y', 'U', 'V');
constexpr DWORD FOURCC_YV12 = MakeFourCC('Y', 'V', '1', '2');  // Y, V, U planes, 4:2:0
constexpr DWORD FOURCC_Y42B = MakeFourCC('Y', '4', '2', 'B');  // Y, U, V planes, 4:2:2

enum class PixelPacking {
  Rgb,         // uncompressed DIB rows (BI_RGB, BI_BITFIELDS)
  PackedYuv,   // 4:2:2, two pixels in four bytes
  SemiPlanar,  // a luma plane, then one plane of interleaved chroma pairs
  Planar,      // a luma plane, then two chroma planes
  Jpeg,        // one JPEG picture per frame
};

// Where the chroma samples of a packed YUV pair lie.
enum class PackedOrder { None, Yuy2, Uyvy, Yvyu };

struct PixelFormatEntry {
  DWORD compression;
  PixelPacking packing;
  int yuvBitCount;      // bits a pixel takes in a raw YUV frame; 0 for RGB rows and JPEG
  int planes;           // planes one after the other in the frame's bytes
  PackedOrder order;    // packed YUV only
  bool chromaSwapped;   // V before U (YV12, NV21)
  bool fullChromaRows;  // 4:2:2 planes: a chroma row per luma row
};

// The entry for a compression code; null for codes the service does not read.
const PixelFormatEntry* FindPixelFormat(DWORD compression);

// True for the raw YUV layouts the platform reads: packed 4:2:2 (YUY2, UYVY, YVYU), planar and
// semi-planar 4:2:0 (I420, IYUV, YV12, NV12, NV21) and planar 4:2:2 (Y42B). Their rows run
// top-down whatever the height's sign; chroma planes are (width + 1) / 2 samples wide, (height
// + 1) / 2 rows high for 4:2:0, and follow the luma plane without padding.
bool IsYuvCompression(DWORD compression);
// Bits a pixel takes in such a frame: 16 for 4:2:2, 12 for 4:2:0; 0 for other compressions.
int YuvBitCount(DWORD compression);

// The stride of a raw YUV frame's first plane and the bytes of all its planes; false for
// other compressions or sizes past `limit` bytes.
bool YuvFrameSize(const PixelFormatEntry& entry, int width, int height, std::size_t limit,
                  std::size_t* stride, std::size_t* bytes);

// The planes of a raw YUV frame packed as YuvFrameSize lays it out: luma, then (semi-planar)
// one interleaved chroma plane or (planar) U and V, whatever their order in memory.
struct YuvPlanes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;  // the interleaved plane for semi-planar frames
  const std::uint8_t* v = nullptr;
  int yStride = 0;
  int chromaStride = 0;
};
YuvPlanes PlanesOf(const PixelFormatEntry& entry, int width, int height, const std::uint8_t* bits);
