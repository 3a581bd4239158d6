#include "platform/win32/gdi.h"

#include <libyuv.h>
#include <QImage>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/logging.h"
#include "platform/pixels/convert.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory_internal.h"
#include "platform/win32/gui_thread.h"
#include "platform/win32/handle_table.h"

namespace {

HandleTable<BitmapSurface*>& Bitmaps() {
  static HandleTable<BitmapSurface*> table;
  return table;
}

HandleTable<bool>& DeviceContexts() {
  static HandleTable<bool> table;
  return table;
}

}  // namespace

HBITMAP RegisterBitmap(BitmapSurface* surface) {
  if (!GuiThreadOrRefuse(GuiCall::RegisterBitmap)) return 0;
  return Bitmaps().Add(surface);
}

// Releases come from destructors, which cannot refuse: from another thread the entry is
// removed on the GUI thread instead.
void ReleaseBitmap(HBITMAP bitmap) {
  ReleaseOnGuiThread(GuiCall::ReleaseBitmap, [bitmap] { Bitmaps().Remove(bitmap); });
}

HDC RegisterDeviceContext() {
  if (!GuiThreadOrRefuse(GuiCall::RegisterDeviceContext)) return 0;
  return DeviceContexts().Add(true);
}

void ReleaseDeviceContext(HDC dc) {
  ReleaseOnGuiThread(GuiCall::ReleaseDeviceContext, [dc] { DeviceContexts().Remove(dc); });
}

int SetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, const void* bits,
              const BITMAPINFO* info, UINT colorUse) {
  if (!GuiThreadOrRefuse(GuiCall::SetDIBits)) return 0;
  BitmapSurface** surface = Bitmaps().Find(bitmap);
  if (!surface || !DeviceContexts().Find(dc)) {
    qCDebug(lcGdi) << "SetDIBits: no such bitmap or device context";
    return 0;
  }
  if (!bits || !info || colorUse != DIB_RGB_COLORS) {
    qCDebug(lcGdi) << "SetDIBits: no bits, no header, or colours other than DIB_RGB_COLORS";
    return 0;
  }
  // A header and table inside a global block are read no further than the block's end.
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(info, GlobalBytesFrom(info), &layout, &why)) {
    qCDebug(lcGdi) << "SetDIBits: header refused:" << why;
    return 0;
  }
  if (!IsRgbDib(layout)) {
    qCDebug(lcGdi) << "SetDIBits: not uncompressed RGB";
    return 0;
  }
  if (startScan >= UINT(layout.height) || scanLines == 0) {
    qCDebug(lcGdi) << "SetDIBits: scan lines" << startScan << "+" << scanLines << "outside"
                   << layout.height;
    return 0;
  }
  const int rows = int(std::min<UINT>(scanLines, UINT(layout.height) - startScan));
  // Rows handed over from a global block must lie inside it.
  const std::size_t available = GlobalBytesFrom(bits);
  if (std::size_t(rows) * layout.stride > available) {
    qCDebug(lcGdi) << "SetDIBits:" << rows << "rows run past the end of their global block";
    return 0;
  }

  // `bits` holds scan lines startScan ... startScan + rows - 1. ReadDibRow counts rows from
  // the top of a picture, so view the given rows as a picture of their own.
  DibLayout part = layout;
  part.height = rows;
  QImage& pixels = (*surface)->Pixels();
  // 24-bit rows are kept in the form they come: the bitmap takes that form once, and each
  // picture after it is only copied in, the right way up. Other rows become 32-bit pixels.
  const bool rows24 = layout.compression == BI_RGB && layout.bitCount == 24;
  const QImage::Format form = rows24 ? QImage::Format_BGR888 : QImage::Format_RGB32;
  if (!pixels.isNull() && pixels.format() != form) pixels.convertTo(form);
  const int width = std::min(layout.width, pixels.width());
  std::vector<std::uint32_t> row(
      !rows24 && layout.width > pixels.width() ? std::size_t(layout.width) : 0);
  const auto* src = static_cast<const std::uint8_t*>(bits);
  const auto* format = reinterpret_cast<const std::uint8_t*>(info);
  if (rows24 && layout.bottomUp && width > 0 && int(startScan) + rows <= layout.height &&
      layout.height - int(startScan) <= pixels.height()) {
    // All the rows given land in the bitmap: one copy, turned the right way up.
    const int top = layout.height - int(startScan) - rows;
    libyuv::CopyPlane(src, int(layout.stride), pixels.scanLine(top), int(pixels.bytesPerLine()),
                      width * 3, -rows);
    (*surface)->PixelsChanged();
    return rows;
  }
  for (int i = 0; i < rows; ++i) {
    // Scan line startScan + i sits at this row of the whole DIB, counted from the top.
    const int scan = int(startScan) + i;
    const int top = layout.bottomUp ? layout.height - 1 - scan : scan;
    if (top >= pixels.height() || width <= 0) continue;
    const int partRow = part.bottomUp ? rows - 1 - i : i;
    std::uint8_t* line = pixels.scanLine(top);
    if (rows24) {
      std::memcpy(line, src + std::size_t(i) * layout.stride, std::size_t(width) * 3);
    } else if (layout.width <= pixels.width()) {
      ReadDibRow(part, format, src, partRow, reinterpret_cast<std::uint32_t*>(line));
    } else {
      ReadDibRow(part, format, src, partRow, row.data());
      std::copy_n(row.data(), width, reinterpret_cast<std::uint32_t*>(line));
    }
  }
  (*surface)->PixelsChanged();
  return rows;
}
