// How soon and at what cost a frame reaches the application once a camera has it. A fake
// camera, fed by a thread of its own on CLOCK_MONOTONIC deadlines, makes a buffer done and its
// descriptor readable; the control takes the frame when its descriptor wakes the GUI thread.
// Each figure has its reference measured in the same run:
// - Delay/<fps>: the moment the buffer is done -> OnFrame and -> frameCaptured, median and p99
//   as fractions of the frame period, beside a thread blocked in poll() on an eventfd that the
//   same feeding thread makes readable at the same moment;
// - Idle: the process's CPU time over one second with a camera connected and previewing but
//   nothing arriving, beside the same second with the GUI thread blocked in poll() instead;
// - Path160: the GUI thread's CPU time per frame of 160 x 120 YUY2 through the whole path
//   (wake-up, dequeue, decompression, OnFrame), beside the decompressor on the same frame plus
//   one wake-up of a thread blocked in poll() on an eventfd.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/testing/shared_fake_camera.h"
#include "platform/win32/global_memory.h"

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t ProcessNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntil(std::int64_t ns) {
  const timespec at{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  (void)!write(eventFd, &one, sizeof one);
}

void Drain(int eventFd) {
  std::uint64_t count;
  (void)!read(eventFd, &count, sizeof count);
}

// A fake camera put in place of the camera system calls for one benchmark, with a control
// connected to it.
struct CameraBench {
  SharedFakeCamera fake;
  explicit CameraBench(std::uint32_t width = 640, std::uint32_t height = 480) {
    fake.intervals = {{1, 60}, {1, 30}, {1, 15}, {1, 5}};
    fake.sizes = {{160, 120}, {320, 240}, {640, 480}};
    fake.size = {width, height};
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
  }
  ~CameraBench() {
    platform_testing::SetCameraSystem(nullptr);
    platform_testing::ResetDrivers();
  }
};

double Percentile(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::size_t(std::ceil(fraction * double(values.size()))) - 1;
  return double(values[std::min(at, values.size() - 1)]);
}

// Runs `loop` until `done` or `timeoutMs` passed; false on timeout.
bool RunUntil(QEventLoop& loop, const std::function<bool()>& done, int timeoutMs) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] { loop.quit(); });
  watchdog.start(timeoutMs);
  while (!done() && watchdog.isActive()) loop.exec();
  return done();
}

void BM_Delay(benchmark::State& state) {
  const int fps = int(state.range(0));
  // About five seconds of frames, and at least forty.
  const int frames = std::max(40, fps * 5);
  const std::int64_t periodNs = 1000000000 / fps;
  for (auto _ : state) {
    CameraBench bench;
    TLumipic control;
    control.setConnectAs(caNone);
    control.setFps(fps);
    std::atomic<std::int64_t> doneAt{0};
    std::vector<std::int64_t> toOnFrame, toSignal, toReference;
    QEventLoop loop;
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      toOnFrame.push_back(MonotonicNs() - doneAt.load());
    }));
    QObject::connect(&control, &TLumipic::frameCaptured, [&](const QImage&, qint64) {
      toSignal.push_back(MonotonicNs() - doneAt.load());
      if (int(toSignal.size()) >= frames) loop.quit();
    });
    control.Connect(0);
    if (!control.Connected()) {
      state.SkipWithError("the fake camera did not connect");
      break;
    }
    // The reference: a thread blocked in poll() on an eventfd made readable beside the camera.
    const int referenceFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<std::int64_t> referenceAt{0};
    std::atomic<bool> stop{false};
    std::thread reference([&] {
      pollfd entry{referenceFd, POLLIN, 0};
      while (!stop.load()) {
        if (poll(&entry, 1, 100) <= 0) continue;
        const std::int64_t now = MonotonicNs();
        Drain(referenceFd);
        toReference.push_back(now - referenceAt.load());
      }
    });
    std::thread feeder([&] {
      std::int64_t next = MonotonicNs() + periodNs;
      for (int i = 0; i < frames + 2 && !stop.load(); ++i) {
        SleepUntil(next);
        bench.fake.ProduceOne();
        doneAt.store(bench.fake.doneAtNs);
        // Half a period later, so that neither waits for the other's core.
        SleepUntil(next + periodNs / 2);
        referenceAt.store(MonotonicNs());
        Signal(referenceFd);
        next += periodNs;
      }
    });
    const bool arrived = RunUntil(
        loop, [&] { return int(toSignal.size()) >= frames; }, int(frames * 1000 / fps) + 5000);
    stop.store(true);
    feeder.join();
    reference.join();
    close(referenceFd);
    control.Disconnect();
    if (!arrived) {
      state.SkipWithError("frames did not arrive");
      break;
    }
    const double period = double(periodNs);
    const double refMedian = Percentile(toReference, 0.5) / period;
    const double refP99 = Percentile(toReference, 0.99) / period;
    state.counters["onframe_median"] = Percentile(toOnFrame, 0.5) / period;
    state.counters["onframe_p99"] = Percentile(toOnFrame, 0.99) / period;
    state.counters["signal_median"] = Percentile(toSignal, 0.5) / period;
    state.counters["signal_p99"] = Percentile(toSignal, 0.99) / period;
    state.counters["ref_median"] = refMedian;
    state.counters["ref_p99"] = refP99;
    state.counters["frames"] = double(toOnFrame.size());
    state.SetIterationTime(Percentile(toSignal, 0.5) * 1e-9);
  }
}
BENCHMARK(BM_Delay)->ArgName("fps")->Arg(5)->Arg(30)->Arg(60)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

// The process's CPU time over one second, read by a thread that sleeps through it, while the
// GUI thread runs its event loop (`inLoop`) or is blocked in poll() on an eventfd.
std::int64_t ProcessSecondNs(bool inLoop) {
  constexpr std::int64_t kSettleNs = 100000000, kSecondNs = 1000000000;
  const int wake = eventfd(0, EFD_CLOEXEC);
  std::int64_t used = 0;
  QEventLoop loop;
  std::thread sampler([&] {
    SleepUntil(MonotonicNs() + kSettleNs);
    const std::int64_t start = ProcessNs();
    SleepUntil(MonotonicNs() + kSecondNs);
    used = ProcessNs() - start;
    if (inLoop) {
      QMetaObject::invokeMethod(
          &loop, [&] { loop.quit(); }, Qt::QueuedConnection);
    } else {
      Signal(wake);
    }
  });
  if (inLoop) {
    loop.exec();
  } else {
    pollfd entry{wake, POLLIN, 0};
    while (poll(&entry, 1, -1) < 0) {
    }
  }
  sampler.join();
  close(wake);
  return used;
}

void BM_Idle(benchmark::State& state) {
  for (auto _ : state) {
    CameraBench bench;
    std::int64_t cameraNs = 0, referenceNs = 0;
    {
      TLumipic control;
      control.setConnectAs(caNone);
      control.setFps(30);
      control.setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
      QObject::connect(&control, &TLumipic::frameCaptured, [](const QImage&, qint64) {});
      control.Connect(0);
      if (!control.Connected()) {
        state.SkipWithError("the fake camera did not connect");
        break;
      }
      capPreview(control.CapWnd(), true);
      cameraNs = ProcessSecondNs(true);
      control.Disconnect();
    }
    referenceNs = ProcessSecondNs(false);
    state.counters["camera_us"] = double(cameraNs) / 1000.0;
    state.counters["poll_us"] = double(referenceNs) / 1000.0;
    state.counters["ratio"] = double(cameraNs) / double(std::max<std::int64_t>(referenceNs, 1));
    state.SetIterationTime(double(cameraNs) * 1e-9);
  }
}
BENCHMARK(BM_Idle)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Path160(benchmark::State& state) {
  constexpr int kRun = 16;
  CameraBench bench(160, 120);
  TLumipic control;
  control.setConnectAs(caNone);
  control.setFps(500);
  // The feeding thread makes a frame each time the GUI thread asks for one (the next is asked
  // for from OnFrame): the path is timed from its wake-up, not from a pace.
  const int ask = eventfd(0, EFD_CLOEXEC), wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<int> mode{0};  // 0: a camera frame, 1: the reference's eventfd, -1: stop
  int delivered = 0, target = 0;
  QEventLoop loop;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t h, PVideoHdr) {
    benchmark::DoNotOptimize(h);
    if (++delivered >= target) {
      loop.quit();
    } else {
      Signal(ask);
    }
  }));
  control.Connect(0);
  BITMAPINFOHEADER want{40, 160, 120, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
  if (!control.Connected() || !SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, sizeof want,
                                            reinterpret_cast<LPARAM>(&want))) {
    state.SkipWithError("the fake camera did not take 160 x 120 YUY2");
    return;
  }
  std::thread feeder([&] {
    pollfd entry{ask, POLLIN, 0};
    while (true) {
      if (poll(&entry, 1, -1) <= 0) continue;
      Drain(ask);
      if (mode.load() < 0) return;
      // Long enough for the asking thread to be blocked again, as it is for a real frame.
      SleepUntil(MonotonicNs() + 200000);
      if (mode.load() == 0) {
        bench.fake.ProduceOne();
      } else {
        Signal(wake);
      }
    }
  });
  auto frames = [&](int count) {
    target = delivered + count;
    mode.store(0);
    Signal(ask);
    return RunUntil(
        loop, [&] { return delivered >= target; }, 2000);
  };
  frames(1);  // the first frame: blocks and buffers are made here
  // The frame as the decompressor takes it, and what it is described by.
  std::vector<std::uint8_t> format(sizeof(BITMAPINFOHEADER));
  capGetVideoFormat(control.CapWnd(), format.data(), int(format.size()));
  const BenchFrame frame = MakeNaturalFrame(160, 120, 16, FOURCC_YUY2);
  std::int64_t pathNs = 0, decompressNs = 0, wakeNs = 0;
  for (auto _ : state) {
    std::int64_t start = ThreadNs();
    if (!frames(kRun)) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    const std::int64_t path = ThreadNs() - start;
    start = ThreadNs();
    for (int i = 0; i < kRun; ++i) {
      GlobalFree(ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(format.data()),
                                   frame.bits.data(), nullptr));
    }
    decompressNs += ThreadNs() - start;
    mode.store(1);
    start = ThreadNs();
    for (int i = 0; i < kRun; ++i) {
      Signal(ask);
      pollfd entry{wake, POLLIN, 0};
      while (poll(&entry, 1, -1) <= 0) {
      }
      Drain(wake);
    }
    wakeNs += ThreadNs() - start;
    pathNs += path;
    state.SetIterationTime(double(path) * 1e-9 / kRun);
  }
  mode.store(-1);
  Signal(ask);
  feeder.join();
  close(ask);
  close(wake);
  control.Disconnect();
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1)) * kRun;
  state.counters["decompress_us"] = double(decompressNs) / n / 1000.0;
  state.counters["wake_us"] = double(wakeNs) / n / 1000.0;
  state.counters["ratio"] =
      double(pathNs) / double(std::max<std::int64_t>(decompressNs + wakeNs, 1));
}
BENCHMARK(BM_Path160)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMicrosecond);

}  // namespace
