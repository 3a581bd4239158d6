// The decompressor beside the fastest library calls for the same conversion and beside a
// plain copy of its output, at three frame sizes.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <libyuv.h>
#include <cstring>

#include "frames.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

void RunDecompress(benchmark::State& state, int bits, DWORD compression) {
  const BenchFrame frame = MakeFrame(int(state.range(0)), int(state.range(1)), bits, compression);
  for (auto _ : state) {
    const HANDLE h = ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr);
    benchmark::DoNotOptimize(h);
    GlobalFree(h);
  }
}

void BM_Decompress_RGB24(benchmark::State& s) { RunDecompress(s, 24, BI_RGB); }
void BM_Decompress_YUY2(benchmark::State& s) { RunDecompress(s, 16, FOURCC_YUY2); }
void BM_Decompress_MJPEG(benchmark::State& s) { RunDecompress(s, 24, FOURCC_MJPG); }

// A plain copy of as many bytes as the decompressor writes (24-bit rows).
void BM_Memcpy_Output(benchmark::State& state) {
  const std::size_t bytes = DibStride(int(state.range(0)), 24) * std::size_t(state.range(1));
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
}

// The same copy into a freshly taken block, as each frame needs one.
void BM_Memcpy_Output_NewBlock(benchmark::State& state) {
  const std::size_t bytes = DibStride(int(state.range(0)), 24) * std::size_t(state.range(1));
  std::vector<std::uint8_t> from(bytes, 1);
  for (auto _ : state) {
    const HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes + 40);
    std::memcpy(static_cast<std::uint8_t*>(GlobalLock(h)) + 40, from.data(), bytes);
    GlobalUnlock(h);
    GlobalFree(h);
  }
}

// libyuv: YUY2 to bottom-up 24-bit rows, one row at a time through ARGB.
void BM_Libyuv_YUY2_To_RGB24(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const BenchFrame frame = MakeFrame(width, height, 16, FOURCC_YUY2);
  const int stride = int(DibStride(width, 24));
  std::vector<std::uint8_t> out(std::size_t(stride) * height), argb(std::size_t(width) * 4);
  for (auto _ : state) {
    for (int y = 0; y < height; ++y) {
      libyuv::YUY2ToARGB(frame.bits.data() + std::size_t(y) * width * 2, width * 2, argb.data(), 0,
                         width, 1);
      libyuv::ARGBToRGB24(argb.data(), 0, out.data() + std::size_t(height - 1 - y) * stride, 0,
                          width, 1);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// libyuv's single call for YUY2, to 32-bit rows (it has none straight to 24 bits).
void BM_Libyuv_YUY2_To_ARGB(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const BenchFrame frame = MakeFrame(width, height, 16, FOURCC_YUY2);
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  for (auto _ : state) {
    libyuv::YUY2ToARGB(frame.bits.data(), width * 2, out.data(), width * 4, width, -height);
    benchmark::DoNotOptimize(out.data());
  }
}

// libjpeg-turbo decoding straight into bottom-up 24-bit rows.
void BM_TurboJpeg_Decode(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const BenchFrame frame = MakeFrame(width, height, 24, FOURCC_MJPG);
  const int stride = int(DibStride(width, 24));
  std::vector<std::uint8_t> out(std::size_t(stride) * height);
  tjhandle decoder = tjInitDecompress();
  for (auto _ : state) {
    tjDecompress2(decoder, frame.bits.data(), frame.bits.size(), out.data(), width, stride, height,
                  TJPF_BGR, TJFLAG_BOTTOMUP);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(decoder);
}

}  // namespace

BENCHMARK(BM_Memcpy_Output)->Apply(Sizes);
BENCHMARK(BM_Memcpy_Output_NewBlock)->Apply(Sizes);
BENCHMARK(BM_Decompress_RGB24)->Apply(Sizes);
BENCHMARK(BM_Libyuv_YUY2_To_RGB24)->Apply(Sizes);
BENCHMARK(BM_Libyuv_YUY2_To_ARGB)->Apply(Sizes);
BENCHMARK(BM_Decompress_YUY2)->Apply(Sizes);
BENCHMARK(BM_TurboJpeg_Decode)->Apply(Sizes);
BENCHMARK(BM_Decompress_MJPEG)->Apply(Sizes);
