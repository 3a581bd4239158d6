#include "platform/vfw/frame_image.h"

#include <QImage>
#include <QSize>

#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/preview_image.h"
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
  // Frames come on one thread; the block's memory is kept from frame to frame.
  thread_local std::vector<std::uint8_t> input;
  if (!WholeFormatInto(format.data(), format.size(), &input, &why)) {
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

bool FrameToUprightImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame,
                         QImage* image) {
  DibLayout layout;
  if (frame.lpData && DescribeFormat(format.data(), format.size(), &layout) &&
      layout.compression == BI_RGB && layout.bitCount == 24 &&
      layout.imageBytes <= frame.dwBytesUsed) {
    // Rows of blue, green, red bytes, padded to four: the picture's own layout, turned over.
    if (image->width() != layout.width || image->height() != layout.height ||
        image->format() != QImage::Format_BGR888 || !image->isDetached()) {
      *image = QImage(layout.width, layout.height, QImage::Format_BGR888);
      if (image->isNull()) return false;
    }
    const std::size_t row = std::size_t(layout.width) * 3;
    for (int y = 0; y < layout.height; ++y) {
      const int from = layout.bottomUp ? layout.height - 1 - y : y;
      std::memcpy(image->scanLine(y), frame.lpData + std::size_t(from) * layout.stride, row);
    }
    return true;
  }
  if (!image->isNull() && !image->isDetached()) *image = QImage();  // not written over
  return FrameToPreview(format, frame, QSize(), image);
}
