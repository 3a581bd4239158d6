// The whole way of a frame: the capture window's tick, the control's frame callback, the
// decompressor and an empty OnFrame handler, beside the decompressor alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "control/Lumipic.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/vfw/drivers/scripted_driver.h"
#include "platform/win32/global_memory.h"

namespace {

void RunPath(benchmark::State& state, int bits, DWORD compression) {
  const BenchFrame frame = MakeFrame(int(state.range(0)), int(state.range(1)), bits, compression);
  auto script = std::make_shared<DriverScript>();
  script->format = frame.format;
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  script->frames.push_back(frame.bits);
  platform_testing::InstallScriptedDriver(9, script);
  {
    TLumipic control;
    control.setConnectAs(caNone);
    control.setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
    control.Connect(9);
    for (auto _ : state) platform_testing::DeliverFrameNow(control.CapWnd());
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  platform_testing::RemoveDriver(9);
}

void BM_FramePath_RGB24(benchmark::State& s) { RunPath(s, 24, BI_RGB); }
void BM_FramePath_YUY2(benchmark::State& s) { RunPath(s, 16, FOURCC_YUY2); }
void BM_FramePath_MJPEG(benchmark::State& s) { RunPath(s, 24, FOURCC_MJPG); }

}  // namespace

BENCHMARK(BM_FramePath_RGB24)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePath_YUY2)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePath_MJPEG)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
