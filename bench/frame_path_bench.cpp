// The whole way of a frame as a user gets it: the capture window's timer fires, the driver
// hands over its frame, the control's frame callback decompresses it and calls OnFrame. Timed
// in thread CPU time per delivered frame (the wait for the next tick costs no CPU), beside the
// parts alone, interleaved frame by frame in the same run:
// - Path/<format>: a driver that hands over natural-looking frames in place, as a camera's
//   mapped buffer does, beside the decompressor alone on the same frame;
// - PatternPath/<format>: the built-in test pattern, which draws and encodes every frame,
//   beside that driver's frame read plus the decompressor.
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <string>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/vfw/drivers/scripted_driver.h"
#include "platform/win32/global_memory.h"

namespace {

constexpr UINT kDriverIndex = 9;

// Runs the event loop until the control delivered one more frame; false after a second.
struct FrameWaiter {
  QEventLoop loop;
  QTimer timeout;
  int delivered = 0;
  bool timedOut = false;
  FrameWaiter() {
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, [this] {
      timedOut = true;
      loop.quit();
    });
  }
  TOnFrameEvent Handler() {
    return TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr) {
      benchmark::DoNotOptimize(h);
      ++delivered;
      loop.quit();
    });
  }
  bool Next() {
    const int before = delivered;
    timeout.start(1000);
    while (delivered == before && !timedOut) loop.exec();
    timeout.stop();
    return !timedOut;
  }
};

bool AskFormat(HWND window, int width, int height, int bits, DWORD compression) {
  BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
  return SendMessageA(window, WM_CAP_SET_VIDEOFORMAT, sizeof header,
                      reinterpret_cast<LPARAM>(&header)) != 0;
}

// Measures the connected control's frames against `reference`, one of each per iteration.
template <typename Reference>
void Measure(benchmark::State& state, TLumipic& control, FrameWaiter& waiter, Reference reference) {
  if (!waiter.Next()) {  // the first frame: blocks and buffers are made here
    state.SkipWithError("no frame arrived");
    return;
  }
  reference();
  std::int64_t pathNs = 0, referenceNs = 0;
  long pathFaults = 0, referenceFaults = 0;
  for (auto _ : state) {
    long faults = MinorFaults();
    std::int64_t start = ThreadNs();
    const bool arrived = waiter.Next();
    const std::int64_t path = ThreadNs() - start;
    pathFaults += MinorFaults() - faults;
    if (!arrived) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    faults = MinorFaults();
    start = ThreadNs();
    reference();
    referenceNs += ThreadNs() - start;
    referenceFaults += MinorFaults() - faults;
    pathNs += path;
    state.SetIterationTime(double(path) * 1e-9);
  }
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ref_us"] = double(referenceNs) / n / 1000.0;
  state.counters["ratio"] = referenceNs ? double(pathNs) / double(referenceNs) : 0.0;
  state.counters["faults"] = double(pathFaults) / n;
  state.counters["ref_faults"] = double(referenceFaults) / n;
  state.counters["frames/s"] = pathNs ? 1e9 * n / double(pathNs) : 0.0;
}

void RunPath(benchmark::State& state, BenchFormat format, int width, int height) {
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  auto script = std::make_shared<DriverScript>();
  script->format = frame.format;
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  script->frames.push_back(frame.bits);
  platform_testing::InstallScriptedDriver(kDriverIndex, script);
  {
    FrameWaiter waiter;
    TLumipic control;
    control.setConnectAs(caNone);
    control.setFps(1000);  // a tick every millisecond
    control.setOnFrame(waiter.Handler());
    control.Connect(int(kDriverIndex));
    Measure(state, control, waiter,
            [&] { GlobalFree(ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr)); });
  }
  platform_testing::RemoveDriver(kDriverIndex);
}

void RunPatternPath(benchmark::State& state, BenchFormat format, int width, int height) {
  platform_testing::InstallTestPattern(kDriverIndex);
  {
    FrameWaiter waiter;
    TLumipic control;
    control.setConnectAs(caNone);
    control.setFps(1000);
    control.setOnFrame(waiter.Handler());
    control.Connect(int(kDriverIndex));
    if (!AskFormat(control.CapWnd(), width, height, format.bits, format.compression)) {
      state.SkipWithError("the test pattern refused the format");
    } else {
      TestPatternDriver driver;
      driver.SetFormat(BITMAPINFOHEADER{40, width, height, 1, WORD(format.bits), format.compression,
                                        0, 0, 0, 0, 0});
      driver.Open();
      std::vector<std::uint8_t> input = driver.Format();
      Measure(state, control, waiter, [&] {
        FrameView view;
        driver.ReadFrame(&view);
        reinterpret_cast<BITMAPINFOHEADER*>(input.data())->biSizeImage = DWORD(view.bytes);
        GlobalFree(ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(input.data()),
                                     view.data, nullptr));
      });
    }
  }
  platform_testing::RemoveDriver(kDriverIndex);
}

const bool registered = [] {
  for (const BenchFormat& format : kBenchFormats) {
    for (const auto& size : kBenchSizes) {
      const std::string suffix =
          std::string(format.name) + "/" + std::to_string(size[0]) + "x" + std::to_string(size[1]);
      benchmark::RegisterBenchmark(
          ("Path/" + suffix).c_str(),
          [format, size](benchmark::State& state) { RunPath(state, format, size[0], size[1]); })
          ->UseManualTime()
          ->MinTime(0.1)
          ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& size : {kBenchSizes[1], kBenchSizes[3], kBenchSizes[4]}) {
      const std::string suffix =
          std::string(format.name) + "/" + std::to_string(size[0]) + "x" + std::to_string(size[1]);
      benchmark::RegisterBenchmark(("PatternPath/" + suffix).c_str(),
                                   [format, size](benchmark::State& state) {
                                     RunPatternPath(state, format, size[0], size[1]);
                                   })
          ->UseManualTime()
          ->MinTime(0.1)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
