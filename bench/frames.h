// Frames for benchmarks, made once: test-pattern frames, and natural-looking frames (smooth
// gradients with texture and sensor-like noise) that cost what a camera's pictures cost to
// decode, where colour bars would flatter a decoder.
#pragma once

#include <QObject>
#include <cstdint>
#include <vector>

#include "platform/vfw/drivers/test_pattern.h"

struct BenchFrame {
  std::vector<std::uint8_t> format;  // header and any colour table
  std::vector<std::uint8_t> bits;
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(format.data()); }
};

inline BenchFrame MakeFrame(int width, int height, int bits, DWORD compression) {
  TestPatternDriver driver;
  BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
  driver.SetFormat(header);
  BenchFrame frame;
  frame.format = driver.Format();
  FrameView view;
  driver.ReadFrame(&view);
  frame.bits.assign(view.data, view.data + view.bytes);
  reinterpret_cast<BITMAPINFOHEADER*>(frame.format.data())->biSizeImage = DWORD(view.bytes);
  return frame;
}

// A natural-looking picture as top-down 0xffRRGGBB pixels; `seed` moves and varies it.
std::vector<std::uint32_t> NaturalPicture(int width, int height, int seed = 0);

// `picture` (top-down 0xffRRGGBB) as a frame of the given format, as a driver would hand it
// over: bottom-up DIB rows for BI_RGB 24/32, packed YUY2/UYVY, planar NV12/I420/YV12, or
// motion JPEG at quality 85.
BenchFrame EncodeFrame(const std::vector<std::uint32_t>& picture, int width, int height, int bits,
                       DWORD compression);

inline BenchFrame MakeNaturalFrame(int width, int height, int bits, DWORD compression,
                                   int seed = 0) {
  return EncodeFrame(NaturalPicture(width, height, seed), width, height, bits, compression);
}

// The sizes and input formats every scaling figure is given for.
struct BenchFormat {
  const char* name;
  int bits;
  DWORD compression;
};
constexpr BenchFormat kBenchFormats[] = {{"RGB24", 24, BI_RGB},
                                         {"RGB32", 32, BI_RGB},
                                         {"YUY2", 16, FOURCC_YUY2},
                                         {"UYVY", 16, FOURCC_UYVY},
                                         {"MJPEG", 24, FOURCC_MJPG}};
constexpr int kBenchSizes[][2] = {{160, 120},   {640, 480},   {1280, 720},
                                  {1920, 1080}, {3840, 2160}, {4096, 2160}};

// Minor page faults of the process so far.
long MinorFaults();
// Thread CPU time in nanoseconds.
std::int64_t ThreadNs();
// Wall-clock time in nanoseconds.
std::int64_t WallNs();
// Evicts the caches: streams through more memory than the last-level cache holds.
void FlushCaches();

class QWidget;

// Counts the paint events of the widget it is installed on.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override;
};

// Runs the event loop until `widget`'s window is exposed (three seconds at most).
bool WaitExposed(QWidget& widget);
