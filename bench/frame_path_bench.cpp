// The whole way of a frame as a user gets it: the capture window's timer fires, the driver
// hands over its frame, the control's frame callback decompresses it and calls OnFrame. Timed
// in thread CPU time per delivered frame (the wait for the next tick costs no CPU), beside the
// parts alone and beside the bare wake-up from a sleep that no timer-driven design avoids,
// interleaved in runs of 16 frames in the same run:
// - Path/<format>: a driver that hands over natural-looking frames in place, as a camera's
//   mapped buffer does, beside the decompressor alone on the same frame;
// - PatternPath/<format>: the built-in test pattern, which draws and encodes every frame,
//   beside that driver's frame read plus the decompressor.
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTimer>
#include <ctime>
#include <memory>
#include <string>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/win32/global_memory.h"

namespace {

constexpr UINT kDriverIndex = 9;

// Frames are taken in runs of kRun with the event loop running without a break, as an
// application's does; references and wake-ups are timed between runs.
constexpr int kRun = 16;
// Seconds of path time per benchmark: a tick waits a millisecond however little a frame costs,
// and each run also waits for the wake-ups measured beside it.
constexpr double kRunMinTime = 0.005;

// Runs the event loop until the control delivered a run of frames. A watchdog started once
// (so that no timer is set up per frame) gives up when no frame came for a second.
struct FrameWaiter {
  QEventLoop loop;
  QTimer watchdog;
  int delivered = 0;
  int target = 0;
  int seenByWatchdog = -1;
  bool timedOut = false;
  FrameWaiter() {
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [this] {
      if (delivered == seenByWatchdog) {
        timedOut = true;
        loop.quit();
      }
      seenByWatchdog = delivered;
    });
    watchdog.start(1000);
  }
  TOnFrameEvent Handler() {
    return TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr) {
      benchmark::DoNotOptimize(h);
      if (++delivered >= target) loop.quit();
    });
  }
  bool Next(int frames = 1) {
    target = delivered + frames;
    while (delivered < target && !timedOut) loop.exec();
    return !timedOut;
  }
};

// What waking up from a 1 ms sleep costs the thread with nothing else to do: the operating
// system's floor under any timer-driven frame, whatever the event loop.
std::int64_t BareWakeUpNs() {
  const timespec period{0, 1000000};
  const std::int64_t start = ThreadNs();
  clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
  return ThreadNs() - start;
}

bool AskFormat(HWND window, int width, int height, int bits, DWORD compression) {
  BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
  return SendMessageA(window, WM_CAP_SET_VIDEOFORMAT, sizeof header,
                      reinterpret_cast<LPARAM>(&header)) != 0;
}

// Measures the connected control's frames against `reference`, a run of each per iteration:
// back to back with hot caches (`ratio`), and each straight after a bare wake-up from a 1 ms
// sleep, as the path's frames come (`ratio_paced`; `ratio_paced_over_wake` leaves out the
// wake-up itself).
template <typename Reference>
void Measure(benchmark::State& state, FrameWaiter& waiter, Reference reference) {
  if (!waiter.Next()) {  // the first frame: blocks and buffers are made here
    state.SkipWithError("no frame arrived");
    return;
  }
  reference();
  std::int64_t pathNs = 0, referenceNs = 0, wakeNs = 0, pacedNs = 0;
  long pathFaults = 0, referenceFaults = 0;
  for (auto _ : state) {
    long faults = MinorFaults();
    std::int64_t start = ThreadNs();
    const bool arrived = waiter.Next(kRun);
    const std::int64_t path = ThreadNs() - start;
    pathFaults += MinorFaults() - faults;
    if (!arrived) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    faults = MinorFaults();
    start = ThreadNs();
    for (int i = 0; i < kRun; ++i) reference();
    referenceNs += ThreadNs() - start;
    referenceFaults += MinorFaults() - faults;
    // The reference once more, each time straight after such a wake-up, as the path runs it:
    // an idle core's caches and clock do not come back at once.
    for (int i = 0; i < kRun; ++i) {
      wakeNs += BareWakeUpNs();
      start = ThreadNs();
      reference();
      pacedNs += ThreadNs() - start;
    }
    pathNs += path;
    state.SetIterationTime(double(path) * 1e-9 / kRun);
  }
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1)) * kRun;
  state.counters["ref_us"] = double(referenceNs) / n / 1000.0;
  state.counters["ratio"] = referenceNs ? double(pathNs) / double(referenceNs) : 0.0;
  state.counters["wake_us"] = double(wakeNs) / n / 1000.0;
  state.counters["paced_ref_us"] = double(pacedNs) / n / 1000.0;
  state.counters["ratio_paced"] = pacedNs ? double(pathNs) / double(pacedNs) : 0.0;
  // The path's own cost over the wake-up that no timer-driven design avoids.
  state.counters["ratio_paced_over_wake"] =
      pacedNs ? double(pathNs - wakeNs) / double(pacedNs) : 0.0;
  state.counters["faults"] = double(pathFaults) / n;
  state.counters["ref_faults"] = double(referenceFaults) / n;
  state.counters["frames/s"] = pathNs ? 1e9 * n / double(pathNs) : 0.0;
}

void RunPath(benchmark::State& state, BenchFormat format, int width, int height) {
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  platform_testing::InstallStoredFrameDriver(kDriverIndex, frame.format, frame.bits);
  {
    FrameWaiter waiter;
    TLumipic control;
    control.setConnectAs(caNone);
    control.setFps(1000);  // a tick every millisecond
    control.setOnFrame(waiter.Handler());
    control.Connect(int(kDriverIndex));
    Measure(state, waiter,
            [&] { GlobalFree(ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr)); });
  }
  platform_testing::RemoveDriver(kDriverIndex);
}

// The same frames handed over at once, as the timer's slot does, without the wait for a tick.
void RunDeliver(benchmark::State& state, BenchFormat format, int width, int height) {
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  platform_testing::InstallStoredFrameDriver(kDriverIndex, frame.format, frame.bits);
  {
    TLumipic control;
    int delivered = 0;
    control.setConnectAs(caNone);
    control.setOnFrame(
        TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) { ++delivered; }));
    control.Connect(int(kDriverIndex));
    control.setFps(1);  // the timer stays out of the way
    platform_testing::DeliverFrameNow(control.CapWnd());
    std::int64_t pathNs = 0, referenceNs = 0;
    for (auto _ : state) {
      std::int64_t start = ThreadNs();
      platform_testing::DeliverFrameNow(control.CapWnd());
      const std::int64_t path = ThreadNs() - start;
      start = ThreadNs();
      GlobalFree(ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr));
      referenceNs += ThreadNs() - start;
      pathNs += path;
      state.SetIterationTime(double(path) * 1e-9);
    }
    if (delivered != int(state.iterations()) + 1) state.SkipWithError("frames were lost");
    const double n = double(state.iterations());
    state.counters["ref_us"] = double(referenceNs) / n / 1000.0;
    state.counters["ratio"] = referenceNs ? double(pathNs) / double(referenceNs) : 0.0;
  }
  platform_testing::RemoveDriver(kDriverIndex);
}

// What one tick of a 1 ms timer costs the thread in a running event loop with nothing else
// to do, beside the bare wake-up from a 1 ms sleep: the floors under every timer-driven frame.
void BM_EmptyTimerTick(benchmark::State& state) {
  QEventLoop loop;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  int ticks = 0;
  QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
    if (++ticks == kRun) loop.quit();
  });
  timer.start(1);
  std::int64_t tickNs = 0, wakeNs = 0;
  for (auto _ : state) {
    ticks = 0;
    const std::int64_t start = ThreadNs();
    loop.exec();
    const std::int64_t run = ThreadNs() - start;
    for (int i = 0; i < kRun; ++i) wakeNs += BareWakeUpNs();
    tickNs += run;
    state.SetIterationTime(double(run) * 1e-9 / kRun);
  }
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1)) * kRun;
  state.counters["wake_us"] = double(wakeNs) / n / 1000.0;
  state.counters["ratio_to_wake"] = wakeNs ? double(tickNs) / double(wakeNs) : 0.0;
}
BENCHMARK(BM_EmptyTimerTick)->UseManualTime()->MinTime(kRunMinTime)->Unit(benchmark::kMicrosecond);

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
      Measure(state, waiter, [&] {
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
          ->MinTime(kRunMinTime)
          ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& size : kBenchSizes) {
      const std::string suffix =
          std::string(format.name) + "/" + std::to_string(size[0]) + "x" + std::to_string(size[1]);
      benchmark::RegisterBenchmark(
          ("Deliver/" + suffix).c_str(),
          [format, size](benchmark::State& state) { RunDeliver(state, format, size[0], size[1]); })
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
          ->MinTime(kRunMinTime)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
