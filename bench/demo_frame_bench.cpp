// The demonstration window's work for each frame: the info text, SetDIBits into the
// thumbnail's bitmap and an immediate repaint, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "demo/Unit2.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

struct DemoFrame {
  explicit DemoFrame(int width, int height) {
    const BenchFrame frame = MakeFrame(width, height, 24, BI_RGB);
    block = ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr);
    bytes = GlobalSize(block);
    header.dwBufferLength = header.dwBytesUsed = DWORD(frame.bits.size());
  }
  ~DemoFrame() { GlobalFree(block); }
  HGLOBAL block;
  std::size_t bytes;
  VIDEOHDR header{};
};

void BM_DemoVideoFrame(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  DemoFrame frame(width, height);
  TForm1 form;
  form.show();
  form.img->Picture()->Bitmap()->setWidth(width);
  form.img->Picture()->Bitmap()->setHeight(height);
  for (auto _ : state) form.videoFrame(form.video, std::int32_t(frame.block), &frame.header);
}

void BM_PlainCopyOfTheFrame(benchmark::State& state) {
  DemoFrame frame(int(state.range(0)), int(state.range(1)));
  std::vector<std::uint8_t> to(frame.bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), GlobalLock(frame.block), frame.bytes);
    GlobalUnlock(frame.block);
    benchmark::DoNotOptimize(to.data());
  }
}

}  // namespace

BENCHMARK(BM_PlainCopyOfTheFrame)
    ->Args({160, 120})
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemoVideoFrame)->Args({160, 120})->Args({640, 480})->Unit(benchmark::kMicrosecond);
