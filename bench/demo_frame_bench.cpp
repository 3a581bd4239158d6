// The demonstration window's work for each frame as a user sees it: the info text, SetDIBits
// into the thumbnail's bitmap and the repaint, on a window that is shown and exposed, so that
// every frame is really painted (paint events are counted and printed). Beside it, interleaved
// frame by frame, a plain copy of the frame's bytes.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWindow>
#include <chrono>
#include <cstring>

#include "demo/Unit2.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

void BM_DemoVideoFrame(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const BenchFrame frame = MakeNaturalFrame(width, height, 24, BI_RGB);
  const HGLOBAL block = ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr);
  const std::size_t bytes = GlobalSize(block);
  VIDEOHDR header{};
  header.dwBufferLength = header.dwBytesUsed = DWORD(frame.bits.size());
  std::vector<std::uint8_t> copy(bytes);

  TForm1 form;
  form.show();
  if (!WaitExposed(form)) {
    state.SkipWithError("the window was never exposed");
    GlobalFree(block);
    return;
  }
  form.img->Picture()->Bitmap()->setWidth(width);
  form.img->Picture()->Bitmap()->setHeight(height);
  PaintCounter counter;
  form.img->installEventFilter(&counter);
  form.videoFrame(form.video, std::int32_t(block), &header);
  counter.paints = 0;

  std::int64_t demoNs = 0, copyNs = 0;
  for (auto _ : state) {
    std::int64_t start = WallNs();
    form.videoFrame(form.video, std::int32_t(block), &header);
    const std::int64_t demo = WallNs() - start;
    start = WallNs();
    std::memcpy(copy.data(), GlobalLock(block), bytes);
    GlobalUnlock(block);
    benchmark::DoNotOptimize(copy.data());
    copyNs += WallNs() - start;
    demoNs += demo;
    state.SetIterationTime(double(demo) * 1e-9);
  }
  const double n = double(state.iterations());
  state.counters["paints/frame"] = double(counter.paints) / n;
  state.counters["copy_us"] = double(copyNs) / n / 1000.0;
  state.counters["ratio"] = copyNs ? double(demoNs) / double(copyNs) : 0.0;
  if (counter.paints < state.iterations()) state.SkipWithError("frames were not painted");
  form.img->removeEventFilter(&counter);
  GlobalFree(block);
}

}  // namespace

BENCHMARK(BM_DemoVideoFrame)
    ->Args({160, 120})
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->MinTime(0.1)
    ->Unit(benchmark::kMicrosecond);
