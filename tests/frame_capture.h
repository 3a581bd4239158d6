// Helpers for tests that look at delivered frames: a control connected to the test pattern
// with no display, and the frames its handler received as pictures.
#pragma once

#include <QImage>
#include <cstring>
#include <vector>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "platform/pixels/frame.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

struct ReceivedFrame {
  BITMAPINFOHEADER header;
  std::vector<RGBQUAD> colors;
  QImage image;
  DWORD bufferLength;
  DWORD bytesUsed;
  DWORD timeCaptured;
  DWORD flags;
};

// Reads a packed DIB block the way an application's handler would.
inline ReceivedFrame ReadFrameBlock(std::int32_t h, const VIDEOHDR* header) {
  ReceivedFrame frame{};
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(HGLOBAL(h)));
  if (!block) return frame;
  const auto* info = reinterpret_cast<const BITMAPINFO*>(block);
  frame.header = info->bmiHeader;
  DibLayout layout;
  if (DescribeDib(info->bmiHeader, &layout)) {
    frame.colors.resize(layout.colorCount);
    if (layout.colorCount > 0) {
      std::memcpy(frame.colors.data(), block + info->bmiHeader.biSize, layout.colorCount * 4);
    }
    const std::size_t offset = info->bmiHeader.biSize + layout.tableBytes;
    DibToImage(info, block + offset, GlobalSize(HGLOBAL(h)) - offset, &frame.image);
  }
  GlobalUnlock(HGLOBAL(h));
  frame.bufferLength = header->dwBufferLength;
  frame.bytesUsed = header->dwBytesUsed;
  frame.timeCaptured = header->dwTimeCaptured;
  frame.flags = header->dwFlags;
  return frame;
}

// The picture a driver's frame decodes to, through the decompressor as the control uses it.
inline QImage DecodeDriverFrame(const CaptureDriver& driver, const FrameView& frame) {
  std::vector<std::uint8_t> format = driver.Format();
  auto* info = reinterpret_cast<BITMAPINFO*>(format.data());
  info->bmiHeader.biSizeImage = DWORD(frame.bytes);
  const HANDLE h = ICImageDecompress(0, 0, info, frame.data, nullptr);
  if (!h) return {};
  VIDEOHDR header{};
  const QImage image = ReadFrameBlock(std::int32_t(h), &header).image;
  GlobalFree(h);
  return image;
}

// The number stamped into a test-pattern picture, read back from its cells.
inline std::uint32_t StampedFrameNumber(const QImage& image) {
  const int cell = std::max(1, image.width() / 16);
  const int y = std::max(2, image.height() / 16) / 2;
  std::uint32_t number = 0;
  for (int i = 0; i < 16; ++i)
    number = number << 1 | (qGray(image.pixel(i * cell + cell / 2, y)) > 127);
  return number;
}

struct Difference {
  double mean = 0;  // mean absolute difference per channel
  int largest = 0;
};

inline Difference CompareWithPattern(const QImage& image, std::uint32_t frame) {
  Difference d;
  double total = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb got = image.pixel(x, y);
      const std::uint32_t want = TestPatternColor(frame, x, y, image.width(), image.height());
      for (int shift : {0, 8, 16}) {
        const int diff = std::abs(int(got >> shift & 0xff) - int(want >> shift & 0xff));
        total += diff;
        d.largest = std::max(d.largest, diff);
      }
    }
  }
  d.mean = total / (3.0 * image.width() * image.height());
  return d;
}

// Asks the capture window for frames of this size and format; true when the driver took it.
inline bool AskCaptureFormat(HWND window, int width, int height, int bits,
                             DWORD compression = BI_RGB) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = WORD(bits);
  header.biCompression = compression;
  return SendMessageA(window, WM_CAP_SET_VIDEOFORMAT, sizeof header,
                      reinterpret_cast<LPARAM>(&header)) != 0;
}
