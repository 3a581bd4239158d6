// Bitmaps and device contexts behind handles, and SetDIBits, which writes the rows of a
// device-independent bitmap into a bitmap.
#pragma once

#include "platform/win32/bitmap_records.h"

class QImage;

// What a bitmap handle stands for: pixels kept as a top-down image, owned by the toolkit's
// bitmap object that registered them. SetDIBits keeps rows in the form they come: the image is
// 24-bit (QImage::Format_BGR888) after 24-bit rows were written into it, else 32-bit.
class BitmapSurface {
 public:
  virtual ~BitmapSurface() = default;
  virtual QImage& Pixels() = 0;
  virtual void PixelsChanged() = 0;
};

HBITMAP RegisterBitmap(BitmapSurface* surface);
void ReleaseBitmap(HBITMAP bitmap);
HDC RegisterDeviceContext();
void ReleaseDeviceContext(HDC dc);

// Writes `scanLines` rows of the DIB described by `info`, starting at scan line `startScan`
// (counted from the bottom of the DIB), into `bitmap`, clipped to it. Returns the rows written;
// 0 for a handle that names nothing, null bits, an unreadable header, or rows that run past
// the global memory block that holds `bits`.
int SetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, const void* bits,
              const BITMAPINFO* info, UINT colorUse);
