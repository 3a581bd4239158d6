// The Qt frame signal against OnFrame, frame for frame in the same run: two controls, each on
// its own camera serving the same natural-looking frame, take turns, and each frame's thread
// CPU time is summed per control. `ratio` is the first control's time over the second's.
// - FrameSignal/<format>: frameCaptured alone (a QImage per frame) against OnFrame alone
//   (a decompressed global block per frame);
// - FrameSignalIdle/<format>: OnFrame while nothing is connected to frameCaptured, against
//   OnFrame with no observer registered with the capture window at all: the signal's cost
//   when nobody listens;
// - FrameSignalPreview/<format>: preview with frameCaptured connected, against preview alone:
//   the signal shares the picture the preview made.
#include <benchmark/benchmark.h>

#include <memory>

#include "control/Lumipic.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/vfw/capture_observer.h"

namespace {

constexpr UINT kFirst = 8;
constexpr UINT kSecond = 9;

enum class Setup { Signal, OnFrame, OnFrameWithoutObserver, Preview, PreviewWithSignal };

// A control on camera `index` set up as `setup`; frames are counted in `frames`.
std::unique_ptr<TLumipic> Make(Setup setup, UINT index, int* frames) {
  auto control = std::make_unique<TLumipic>();
  const bool preview = setup == Setup::Preview || setup == Setup::PreviewWithSignal;
  control->setConnectAs(preview ? caPreview : caNone);
  if (setup == Setup::OnFrame || setup == Setup::OnFrameWithoutObserver) {
    control->setOnFrame(TOnFrameEvent(nullptr, [frames](TObject*, std::int32_t h, PVideoHdr) {
      benchmark::DoNotOptimize(h);
      ++*frames;
    }));
  }
  if (setup == Setup::Signal || setup == Setup::PreviewWithSignal) {
    QObject::connect(control.get(), &TLumipic::frameCaptured,
                     [frames](const QImage& image, qint64) {
                       benchmark::DoNotOptimize(image.constBits());
                       ++*frames;
                     });
  }
  if (setup == Setup::Preview) {
    // Preview draws; counting its frames needs no connection: every tick takes one.
    *frames = -1;
  }
  control->Connect(int(index));
  control->setFps(1);  // the timer stays out of the way: frames are handed over below
  if (setup == Setup::OnFrameWithoutObserver) SetCaptureObserver(control->CapWnd(), nullptr);
  return control;
}

void Compare(benchmark::State& state, BenchFormat format, Setup first, Setup second) {
  const int width = int(state.range(0));
  const int height = int(state.range(1));
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  platform_testing::InstallStoredFrameDriver(kFirst, frame.format, frame.bits);
  platform_testing::InstallStoredFrameDriver(kSecond, frame.format, frame.bits);
  {
    int firstFrames = 0, secondFrames = 0;
    const std::unique_ptr<TLumipic> a = Make(first, kFirst, &firstFrames);
    const std::unique_ptr<TLumipic> b = Make(second, kSecond, &secondFrames);
    // The first frame of each makes its blocks and pictures.
    platform_testing::DeliverFrameNow(a->CapWnd());
    platform_testing::DeliverFrameNow(b->CapWnd());
    std::int64_t firstNs = 0, secondNs = 0;
    for (auto _ : state) {
      std::int64_t start = ThreadNs();
      platform_testing::DeliverFrameNow(a->CapWnd());
      const std::int64_t took = ThreadNs() - start;
      start = ThreadNs();
      platform_testing::DeliverFrameNow(b->CapWnd());
      secondNs += ThreadNs() - start;
      firstNs += took;
      state.SetIterationTime(double(took) * 1e-9);
    }
    const int expected = int(state.iterations()) + 1;
    if ((firstFrames >= 0 && firstFrames != expected) ||
        (secondFrames >= 0 && secondFrames != expected)) {
      state.SkipWithError("frames were lost");
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ref_us"] = double(secondNs) / n / 1000.0;
    state.counters["ratio"] = secondNs ? double(firstNs) / double(secondNs) : 0.0;
  }
  platform_testing::RemoveDriver(kFirst);
  platform_testing::RemoveDriver(kSecond);
}

constexpr BenchFormat kRgb24{"RGB24", 24, BI_RGB};
constexpr BenchFormat kYuy2{"YUY2", 16, FOURCC_YUY2};
constexpr BenchFormat kMjpeg{"MJPEG", 24, FOURCC_MJPG};

void BM_FrameSignal_RGB24(benchmark::State& s) {
  Compare(s, kRgb24, Setup::Signal, Setup::OnFrame);
}
void BM_FrameSignal_YUY2(benchmark::State& s) { Compare(s, kYuy2, Setup::Signal, Setup::OnFrame); }
void BM_FrameSignal_MJPEG(benchmark::State& s) {
  Compare(s, kMjpeg, Setup::Signal, Setup::OnFrame);
}
void BM_FrameSignalIdle_RGB24(benchmark::State& s) {
  Compare(s, kRgb24, Setup::OnFrame, Setup::OnFrameWithoutObserver);
}
void BM_FrameSignalIdle_YUY2(benchmark::State& s) {
  Compare(s, kYuy2, Setup::OnFrame, Setup::OnFrameWithoutObserver);
}
void BM_FrameSignalPreview_RGB24(benchmark::State& s) {
  Compare(s, kRgb24, Setup::PreviewWithSignal, Setup::Preview);
}
void BM_FrameSignalPreview_YUY2(benchmark::State& s) {
  Compare(s, kYuy2, Setup::PreviewWithSignal, Setup::Preview);
}

}  // namespace

#define LUMIPIC_FRAME_SIGNAL_BENCH(name) \
  BENCHMARK(name)                        \
      ->Args({640, 480})                 \
      ->Args({1920, 1080})               \
      ->UseManualTime()                  \
      ->Unit(benchmark::kMicrosecond)

LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignal_RGB24);
LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignal_YUY2);
LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignal_MJPEG);
LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignalIdle_RGB24);
LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignalIdle_YUY2);
LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignalPreview_RGB24);
LUMIPIC_FRAME_SIGNAL_BENCH(BM_FrameSignalPreview_YUY2);
