#include "platform/vfw/frame_image.h"

#include <QImage>

#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

bool FrameToImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame, QImage* image) {
  if (format.size() < sizeof(BITMAPINFOHEADER) || !frame.lpData) return false;
  // Zeroed room behind the format for the largest colour table, whatever the header claims.
  std::vector<std::uint8_t> input = format;
  input.resize(input.size() + kMaxColorTableBytes, 0);
  reinterpret_cast<BITMAPINFOHEADER*>(input.data())->biSizeImage = frame.dwBytesUsed;
  const HANDLE dib = ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(input.data()),
                                       frame.lpData, nullptr);
  if (dib == 0) return false;
  bool ok = false;
  if (const auto* block = static_cast<const std::uint8_t*>(GlobalLock(dib))) {
    const auto* info = reinterpret_cast<const BITMAPINFO*>(block);
    DibLayout layout;
    if (DescribeDib(info->bmiHeader, &layout)) {
      const std::size_t offset = info->bmiHeader.biSize + layout.tableBytes;
      ok = DibToImage(info, block + offset, GlobalSize(dib) - offset, image);
    }
    GlobalUnlock(dib);
  }
  GlobalFree(dib);
  return ok;
}
