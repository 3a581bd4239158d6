// Device-independent bitmap records in the platform's own layout.
#pragma once

#include "../public_header_begin.h"

#include "win_types.h"

namespace lumipic::platform {

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_BITFIELDS = 3;
constexpr UINT DIB_RGB_COLORS = 0;

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // Positive when the rows are stored bottom up, negative when top down.
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // One entry stands in for a table of any length, so sizeof counts 40 + 4 bytes while a real
  // block may hold no colours or many.
  RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44);

using PBITMAPINFOHEADER = BITMAPINFOHEADER*;
using PBITMAPINFO = BITMAPINFO*;

// Four-character codes as they are stored in biCompression.
constexpr DWORD MakeFourCC(char a, char b, char c, char d) {
  // Going through BYTE first keeps a negative char from sign-extending over the higher bytes. The
  // first character lands in the lowest byte: 'Y' 0x59, 'U' 0x55, 'Y' 0x59, '2' 0x32 give
  // 0x32595559.
  return DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24;
}
constexpr DWORD FOURCC_YUY2 = MakeFourCC('Y', 'U', 'Y', '2');
constexpr DWORD FOURCC_UYVY = MakeFourCC('U', 'Y', 'V', 'Y');
constexpr DWORD FOURCC_MJPG = MakeFourCC('M', 'J', 'P', 'G');
static_assert(FOURCC_YUY2 == 0x32595559 && FOURCC_UYVY == 0x59565955 && FOURCC_MJPG == 0x47504A4D);

}  // namespace lumipic::platform

#include "../public_header_end.h"
