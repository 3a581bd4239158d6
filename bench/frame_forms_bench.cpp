// One frame for every consumer: OnFrame (24-bit rows through the decompressor), the frame
// signal (an upright QImage) and the preview (drawn at the frame's size), each alone and all
// three on one control, frame for frame in the same run. Four controls, each on its own camera
// serving the same natural-looking frame, take turns; each frame's thread CPU time is summed
// per control. `ratio` is all three together over the costliest of them alone; the `*_us`
// counters are each alone, `all_us` the three together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "frames.h"
#include "platform/pixels/formats.h"
#include "platform/testing.h"

namespace {

enum Consumer { kOnFrame = 1, kSignal = 2, kPreview = 4 };
constexpr int kAll = kOnFrame | kSignal | kPreview;

std::unique_ptr<TLumipic> Make(int consumers, UINT index, int* frames) {
  auto control = std::make_unique<TLumipic>();
  control->setConnectAs(caNone);
  if (consumers & kOnFrame) {
    control->setOnFrame(TOnFrameEvent(nullptr, [frames](TObject*, std::int32_t h, PVideoHdr) {
      benchmark::DoNotOptimize(h);
      ++*frames;
    }));
  }
  if (consumers & kSignal) {
    QObject::connect(control.get(), &TLumipic::frameCaptured,
                     [frames](const QImage& image, qint64) {
                       benchmark::DoNotOptimize(image.constBits());
                       ++*frames;
                     });
  }
  control->Connect(int(index));
  control->setFps(1);  // the timer stays out of the way: frames are handed over below
  // Straight to the capture window: the control's own preview setting lets OnFrame go.
  if (consumers & kPreview) capPreview(control->CapWnd(), TRUE);
  return control;
}

void Together(benchmark::State& state, BenchFormat format) {
  const int width = int(state.range(0));
  const int height = int(state.range(1));
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  constexpr int kSetups[] = {kOnFrame, kSignal, kPreview, kAll};
  constexpr UINT kFirstIndex = 6;
  std::int64_t ns[4] = {};
  int frames[4] = {};
  {
    std::unique_ptr<TLumipic> controls[4];
    for (int i = 0; i < 4; ++i) {
      platform_testing::InstallStoredFrameDriver(kFirstIndex + UINT(i), frame.format, frame.bits);
      controls[i] = Make(kSetups[i], kFirstIndex + UINT(i), &frames[i]);
      // The first frame of each makes its blocks and pictures.
      platform_testing::DeliverFrameNow(controls[i]->CapWnd());
    }
    for (auto _ : state) {
      for (int i = 0; i < 4; ++i) {
        const std::int64_t start = ThreadNs();
        platform_testing::DeliverFrameNow(controls[i]->CapWnd());
        const std::int64_t took = ThreadNs() - start;
        ns[i] += took;
        if (i == 3) state.SetIterationTime(double(took) * 1e-9);
      }
    }
    const int expected = int(state.iterations()) + 1;
    if (frames[0] != expected || frames[1] != expected || frames[3] != 2 * expected) {
      state.SkipWithError("frames were lost");
    }
  }
  for (int i = 0; i < 4; ++i) platform_testing::RemoveDriver(kFirstIndex + UINT(i));
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["onframe_us"] = double(ns[0]) / n / 1000.0;
  state.counters["signal_us"] = double(ns[1]) / n / 1000.0;
  state.counters["preview_us"] = double(ns[2]) / n / 1000.0;
  state.counters["all_us"] = double(ns[3]) / n / 1000.0;
  const std::int64_t costliest = std::max({ns[0], ns[1], ns[2]});
  state.counters["ratio"] = costliest ? double(ns[3]) / double(costliest) : 0.0;
}

void BM_FrameForms_RGB24(benchmark::State& s) { Together(s, {"RGB24", 24, BI_RGB}); }
void BM_FrameForms_RGB32(benchmark::State& s) { Together(s, {"RGB32", 32, BI_RGB}); }
void BM_FrameForms_YUY2(benchmark::State& s) { Together(s, {"YUY2", 16, FOURCC_YUY2}); }
void BM_FrameForms_UYVY(benchmark::State& s) { Together(s, {"UYVY", 16, FOURCC_UYVY}); }
void BM_FrameForms_NV12(benchmark::State& s) { Together(s, {"NV12", 12, FOURCC_NV12}); }
void BM_FrameForms_I420(benchmark::State& s) { Together(s, {"I420", 12, FOURCC_I420}); }
void BM_FrameForms_YV12(benchmark::State& s) { Together(s, {"YV12", 12, FOURCC_YV12}); }
void BM_FrameForms_MJPEG(benchmark::State& s) { Together(s, {"MJPEG", 24, FOURCC_MJPG}); }

}  // namespace

#define LUMIPIC_FRAME_FORMS_BENCH(name) \
  BENCHMARK(name)                       \
      ->Args({640, 480})                \
      ->Args({1920, 1080})              \
      ->UseManualTime()                 \
      ->Unit(benchmark::kMicrosecond)

LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_RGB24);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_RGB32);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_YUY2);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_UYVY);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_NV12);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_I420);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_YV12);
LUMIPIC_FRAME_FORMS_BENCH(BM_FrameForms_MJPEG);
