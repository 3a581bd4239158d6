#include "platform/vfw/frame_image.h"

#include <QImage>

#include "platform/logging.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

bool FrameToImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame, QImage* image) {
  // An empty frame has no rows to show (and 0 would tell the decompressor to take the
  // header's word for the frame's size).
  if (!frame.lpData || frame.dwBytesUsed == 0) {
    qCDebug(lcCapture) << "frame not shown: it holds no bytes";
    return false;
  }
  // All the header counts, read no further than the format's real end: colour entries it
  // lacks come out black.
  const char* why = nullptr;
  std::vector<std::uint8_t> input = WholeFormat(format.data(), format.size(), &why);
  if (input.empty()) {
    qCDebug(lcCapture) << "frame not shown: driver format refused:" << why;
    return false;
  }
  reinterpret_cast<BITMAPINFOHEADER*>(input.data())->biSizeImage = frame.dwBytesUsed;
  const HANDLE dib = ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(input.data()),
                                       frame.lpData, nullptr);
  if (dib == 0) return false;
  bool ok = false;
  if (const auto* block = static_cast<const std::uint8_t*>(GlobalLock(dib))) {
    const auto* info = reinterpret_cast<const BITMAPINFO*>(block);
    DibLayout layout;
    if (DescribeFormat(block, GlobalSize(dib), &layout) && layout.formatBytes <= GlobalSize(dib)) {
      ok =
          DibToImage(info, block + layout.formatBytes, GlobalSize(dib) - layout.formatBytes, image);
    }
    GlobalUnlock(dib);
  }
  GlobalFree(dib);
  return ok;
}
