#include "platform/win32/gdi.h"

#include <QImage>
#include <algorithm>
#include <limits>
#include <vector>

#include "platform/logging.h"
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
  const int width = std::min(layout.width, pixels.width());
  std::vector<std::uint32_t> row(layout.width > pixels.width() ? std::size_t(layout.width) : 0);
  const auto* src = static_cast<const std::uint8_t*>(bits);
  for (int i = 0; i < rows; ++i) {
    // Scan line startScan + i sits at this row of the whole DIB, counted from the top.
    const int scan = int(startScan) + i;
    const int top = layout.bottomUp ? layout.height - 1 - scan : scan;
    if (top >= pixels.height() || width <= 0) continue;
    const int partRow = part.bottomUp ? rows - 1 - i : i;
    auto* line = reinterpret_cast<std::uint32_t*>(pixels.scanLine(top));
    if (layout.width <= pixels.width()) {
      ReadDibRow(part, info, src, partRow, line);  // straight into the bitmap
    } else {
      ReadDibRow(part, info, src, partRow, row.data());
      std::copy_n(row.data(), width, line);
    }
  }
  (*surface)->PixelsChanged();
  return rows;
}
