/*
 * Builds repeatable synthetic camera frames and supplies the measuring helpers the benchmarks
 * share. A picture is computed pixel by pixel from hashed noise laid over smooth light, then
 * encoded into the requested camera format together with a matching format block. Nothing is drawn
 * from a random source, so equal sizes and seeds give equal pictures. The clocks and the fault
 * counter return running totals, so callers subtract two readings.
 */
#include "frames.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <libyuv.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/win32/dib.h"

namespace {

// Each step can be undone (xor-shift, odd multiplier), so distinct inputs never collide; zero
// stays zero.
std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// Smooth noise on a grid of `cell` pixels, bilinearly interpolated, in [0, 1).
struct ValueNoise {
  int cell;
  std::uint32_t seed;
  float At(int x, int y) const {
    const int gx = x / cell, gy = y / cell;
    // With a cell of 32, x = 40 gives gx = 1 and fx = 0.25: three quarters of corner 1 and one
    // quarter of corner 2.
    const float fx = float(x % cell) / float(cell), fy = float(y % cell) / float(cell);
    auto corner = [&](int cx, int cy) {
      // The value depends on corner and seed alone, so neighbouring cells agree on their shared
      // corners and no seams show.
      return float(Hash(std::uint32_t(cx) * 73856093u ^ std::uint32_t(cy) * 19349663u ^ seed) &
                   0xffff) /
             65536.0f;
    };
    const float top = corner(gx, gy) * (1 - fx) + corner(gx + 1, gy) * fx;
    const float bottom = corner(gx, gy + 1) * (1 - fx) + corner(gx + 1, gy + 1) * fx;
    return top * (1 - fy) + bottom * fy;
  }
};

std::uint8_t Clamp(float v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

std::vector<std::uint32_t> NaturalPicture(int width, int height, int seed) {
  std::vector<std::uint32_t> pixels(std::size_t(width) * height);
  // Feature sizes follow the picture, so every size shows the same scene.
  const int scale = std::max(1, width / 160);
  const ValueNoise large{32 * scale, 1u + std::uint32_t(seed)};
  const ValueNoise medium{6 * scale, 7u + std::uint32_t(seed)};
  // The fixed cell and seed keep the grain two pixels wide at any picture size.
  const ValueNoise fine{2, 13u};
  for (int y = 0; y < height; ++y) {
    const float v = float(y) / float(height);
    for (int x = 0; x < width; ++x) {
      const int sx = x + seed * 3 * scale;  // the scene pans by a few pixels a frame
      const float u = float(sx) / float(width);
      const float light = 0.55f + 0.45f * std::sin(3.1f * u + 1.7f * v);
      const float shape = large.At(sx, y), detail = medium.At(sx, y), grain = fine.At(sx, y);
      // The two low bits give 0 to 3, so the noise lies between -1.5 and 1.5 and leaves the mean
      // brightness alone.
      const float noise =
          float(Hash(std::uint32_t(y) * 9781u + std::uint32_t(sx) * 6271u + std::uint32_t(seed)) &
                3) -
          1.5f;
      // The light runs from 0.1 to 1, but the colour factors below can pass 1, hence the clamping.
      const float base = 255.0f * light * (0.55f + 0.35f * shape + 0.1f * detail);
      const float r = base * (0.8f + 0.3f * v) + 6.0f * grain + noise;
      const float g = base * (0.9f + 0.1f * shape) + 12.0f * detail + noise;
      const float b = base * (1.1f - 0.5f * v) * (0.7f + 0.3f * detail) + noise;
      pixels[std::size_t(y) * width + x] =
          0xff000000u | std::uint32_t(Clamp(r)) << 16 | std::uint32_t(Clamp(g)) << 8 | Clamp(b);
    }
  }
  return pixels;
}

BenchFrame EncodeFrame(const std::vector<std::uint32_t>& picture, int width, int height, int bits,
                       DWORD compression) {
  BenchFrame frame;
  // In little-endian memory 0xffRRGGBB lies as B, G, R, A, the order libyuv calls ARGB and
  // TurboJPEG calls BGRX.
  const auto* argb = reinterpret_cast<const std::uint8_t*>(picture.data());
  const int argbStride = width * 4;
  if (compression == FOURCC_MJPG) {
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, argb, width, argbStride, height, TJPF_BGRX, &out, &size, TJSAMP_422, 85,
                TJFLAG_FASTDCT);
    // TurboJPEG allocated the output, so it is copied before tjFree releases it.
    frame.bits.assign(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
  } else if (compression == FOURCC_YUY2 || compression == FOURCC_UYVY) {
    frame.bits.resize(std::size_t(width) * height * 2);
    (compression == FOURCC_YUY2 ? libyuv::ARGBToYUY2 : libyuv::ARGBToUYVY)(
        argb, argbStride, frame.bits.data(), width * 2, width, height);
  } else if (compression == FOURCC_NV12 || compression == FOURCC_I420 ||
             compression == FOURCC_YV12) {
    // Planes one after the other, as the format table lays them out.
    const int chromaWidth = (width + 1) / 2, chromaRows = (height + 1) / 2;
    // For 640x480 this is 307200 luma bytes plus twice 76800 chroma bytes, 460800 in all; odd
    // sizes round the chroma up.
    const std::size_t luma = std::size_t(width) * height;
    const std::size_t chroma = std::size_t(chromaWidth) * chromaRows;
    frame.bits.resize(luma + 2 * chroma);
    std::uint8_t* y = frame.bits.data();
    std::uint8_t* first = y + luma;
    std::uint8_t* second = first + chroma;
    if (compression == FOURCC_NV12) {
      // NV12 interleaves U and V in one plane, which fills the room of both chroma planes.
      libyuv::ARGBToNV12(argb, argbStride, y, width, first, chromaWidth * 2, width, height);
    } else {
      // YV12 stores V ahead of U, so the two destinations trade places.
      const bool swapped = compression == FOURCC_YV12;
      libyuv::ARGBToI420(argb, argbStride, y, width, swapped ? second : first, chromaWidth,
                         swapped ? first : second, chromaWidth, width, height);
    }
  } else {
    const std::size_t stride = DibStride(width, bits);
    frame.bits.resize(stride * height);
    if (bits == 32) {
      // A negative height makes libyuv flip the picture, turning top-down rows into bottom-up
      // ones.
      libyuv::ARGBCopy(argb, argbStride, frame.bits.data(), int(stride), width, -height);
    } else {
      libyuv::ARGBToRGB24(argb, argbStride, frame.bits.data(), int(stride), width, -height);
    }
  }
  // Made last, because a JPEG's size is known only after encoding.
  frame.format = MakeFormatBlock(width, height, bits, compression, DWORD(frame.bits.size()));
  return frame;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::int64_t ThreadNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void FlushCaches() {
  static std::vector<std::uint64_t> sweep(std::size_t(64) << 17, 1);  // 64 MiB
  std::uint64_t sum = 0;
  // Eight 64-bit elements are 64 bytes, so each step touches a new cache line where lines are that
  // long.
  for (std::size_t i = 0; i < sweep.size(); i += 8) sum += ++sweep[i];
  benchmark::DoNotOptimize(sum);
}

std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool PaintCounter::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::Paint) ++paints;
  // False lets the event go on to the widget, which still paints.
  return false;
}

bool WaitExposed(QWidget& widget) {
  QElapsedTimer waited;
  waited.start();
  while (!(widget.windowHandle() && widget.windowHandle()->isExposed()) &&
         waited.elapsed() < 3000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Asked again because the loop also ends on the timeout.
  return widget.windowHandle() && widget.windowHandle()->isExposed();
}
