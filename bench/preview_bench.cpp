// The capture window's live picture, as a user sees it: a frame taken, converted into the
// picture and painted into the window (paints counted), beside the decompressor alone on the
// same frame, interleaved. Preview/<format>/<size>/own: drawn at its own size into a window as
// large as the frame; Preview/<format>/<size>/into160x120: scaled into a 160 x 120 window.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWindow>
#include <chrono>
#include <memory>
#include <string>

#include "control/Lumipic.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/window.h"

namespace {

constexpr UINT kDriverIndex = 9;

void RunPreview(benchmark::State& state, BenchFormat format, int width, int height, bool small) {
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  platform_testing::InstallStoredFrameDriver(kDriverIndex, frame.format, frame.bits);
  {
    TLumipic control;
    control.resize(small ? 160 : width, small ? 120 : height);
    control.setConnectAs(caPreview);
    control.setFps(1);  // frames are taken by the benchmark, not the timer
    control.show();
    control.Connect(int(kDriverIndex));
    control.SetScale(small);
    QWidget* window = WindowFromHandle(control.CapWnd())->Widget();
    if (!WaitExposed(control)) state.SkipWithError("the window was never exposed");
    PaintCounter counter;
    window->installEventFilter(&counter);
    platform_testing::DeliverFrameNow(control.CapWnd());
    window->repaint();
    counter.paints = 0;
    std::int64_t previewNs = 0, decodeNs = 0;
    long faults = 0;
    for (auto _ : state) {
      const long before = MinorFaults();
      std::int64_t start = WallNs();
      platform_testing::DeliverFrameNow(control.CapWnd());
      window->repaint();
      const std::int64_t preview = WallNs() - start;
      faults += MinorFaults() - before;
      start = WallNs();
      GlobalFree(ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr));
      decodeNs += WallNs() - start;
      previewNs += preview;
      state.SetIterationTime(double(preview) * 1e-9);
    }
    const double n = double(state.iterations());
    state.counters["decode_us"] = double(decodeNs) / n / 1000.0;
    state.counters["ratio"] = decodeNs ? double(previewNs) / double(decodeNs) : 0.0;
    state.counters["paints/frame"] = double(counter.paints) / n;
    state.counters["faults"] = double(faults) / n;
    if (counter.paints < state.iterations()) state.SkipWithError("frames were not painted");
    window->removeEventFilter(&counter);
  }
  platform_testing::RemoveDriver(kDriverIndex);
}

const bool registered = [] {
  for (const BenchFormat& format : kBenchFormats) {
    for (const auto& size : kBenchSizes) {
      for (const bool small : {false, true}) {
        if (small && size[0] < 640) continue;
        if (!small && size[0] > 1920) continue;  // no window that large on most screens
        const std::string name = std::string("Preview/") + format.name + "/" +
                                 std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 (small ? "/into160x120" : "/own");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [format, size, small](benchmark::State& state) {
                                       RunPreview(state, format, size[0], size[1], small);
                                     })
            ->UseManualTime()
            ->MinTime(0.1)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  return true;
}();

}  // namespace
