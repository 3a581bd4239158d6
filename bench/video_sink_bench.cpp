// The video sink path against the frame signal, frame for frame in the same run: two controls,
// each on its own camera serving the same natural-looking frame (lent with a hold, as a camera
// lends its mapped buffer), take turns, and each frame's thread CPU time is summed per
// control. `ratio` is the sink's time over the signal's.
// - VideoSink/<format>: a VideoSinkFeed into a QVideoSink (the frame in the camera's format
//   where Qt shows it, else converted once) against frameCaptured alone (a QImage per frame).
#include <benchmark/benchmark.h>

#include <QVideoSink>
#include <memory>

#include "control/Lumipic.h"
#include "frames.h"
#include "multimedia/video_sink_feed.h"
#include "platform/pixels/formats.h"
#include "platform/testing.h"
#include "platform/vfw/driver_registry.h"

namespace {

constexpr UINT kFirst = 8;
constexpr UINT kSecond = 9;

// One frame, handed over in place at every read with a hold on it.
class LentFrameDriver : public CaptureDriver {
 public:
  explicit LentFrameDriver(std::shared_ptr<const BenchFrame> frame) : frame_(std::move(frame)) {}
  bool Open() override { return true; }
  const std::vector<std::uint8_t>& Format() const override { return frame_->format; }
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return frame_->bits.size(); }
  FrameStatus ReadFrame(FrameView* view) override {
    view->data = const_cast<std::uint8_t*>(frame_->bits.data());
    view->bytes = frame_->bits.size();
    view->hold = FrameHold(frame_, frame_->bits.data());
    return FrameStatus::Ready;
  }

 private:
  std::shared_ptr<const BenchFrame> frame_;
};

void InstallLent(UINT index, std::shared_ptr<const BenchFrame> frame) {
  platform_testing::InstallDriver(
      index, DriverEntry{"Lent frame", "1.0", [frame]() -> std::unique_ptr<CaptureDriver> {
                           return std::make_unique<LentFrameDriver>(frame);
                         }});
}

struct Consumer {
  std::unique_ptr<TLumipic> control = std::make_unique<TLumipic>();
  std::unique_ptr<QVideoSink> sink;
  std::unique_ptr<Lumipic::VideoSinkFeed> feed;
  int frames = 0;
};

std::unique_ptr<Consumer> Make(bool viaSink, UINT index) {
  auto consumer = std::make_unique<Consumer>();
  Consumer* const c = consumer.get();
  c->control->setConnectAs(caNone);
  if (viaSink) {
    c->sink = std::make_unique<QVideoSink>();
    QObject::connect(c->sink.get(), &QVideoSink::videoFrameChanged, [c](const QVideoFrame& f) {
      benchmark::DoNotOptimize(f.size());
      ++c->frames;
    });
    c->feed = std::make_unique<Lumipic::VideoSinkFeed>(c->control.get(), c->sink.get());
  } else {
    QObject::connect(c->control.get(), &TLumipic::frameCaptured, [c](const QImage& image, qint64) {
      benchmark::DoNotOptimize(image.constBits());
      ++c->frames;
    });
  }
  c->control->Connect(int(index));
  c->control->setFps(1);  // the timer stays out of the way: frames are handed over below
  return consumer;
}

void Compare(benchmark::State& state, BenchFormat format) {
  const int width = int(state.range(0));
  const int height = int(state.range(1));
  const auto frame = std::make_shared<const BenchFrame>(
      MakeNaturalFrame(width, height, format.bits, format.compression));
  InstallLent(kFirst, frame);
  InstallLent(kSecond, frame);
  {
    const std::unique_ptr<Consumer> sink = Make(true, kFirst);
    const std::unique_ptr<Consumer> signal = Make(false, kSecond);
    platform_testing::DeliverFrameNow(sink->control->CapWnd());
    platform_testing::DeliverFrameNow(signal->control->CapWnd());
    std::int64_t sinkNs = 0, signalNs = 0;
    for (auto _ : state) {
      std::int64_t start = ThreadNs();
      platform_testing::DeliverFrameNow(sink->control->CapWnd());
      const std::int64_t took = ThreadNs() - start;
      start = ThreadNs();
      platform_testing::DeliverFrameNow(signal->control->CapWnd());
      signalNs += ThreadNs() - start;
      sinkNs += took;
      state.SetIterationTime(double(took) * 1e-9);
    }
    const int expected = int(state.iterations()) + 1;
    if (sink->frames != expected || signal->frames != expected) {
      state.SkipWithError("frames were lost");
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ref_us"] = double(signalNs) / n / 1000.0;
    state.counters["ratio"] = signalNs ? double(sinkNs) / double(signalNs) : 0.0;
  }
  platform_testing::RemoveDriver(kFirst);
  platform_testing::RemoveDriver(kSecond);
}

void BM_VideoSink_YUY2(benchmark::State& s) { Compare(s, {"YUY2", 16, FOURCC_YUY2}); }
void BM_VideoSink_NV12(benchmark::State& s) { Compare(s, {"NV12", 12, FOURCC_NV12}); }
void BM_VideoSink_MJPEG(benchmark::State& s) { Compare(s, {"MJPEG", 24, FOURCC_MJPG}); }
void BM_VideoSink_RGB24(benchmark::State& s) { Compare(s, {"RGB24", 24, BI_RGB}); }
void BM_VideoSink_RGB32(benchmark::State& s) { Compare(s, {"RGB32", 32, BI_RGB}); }

}  // namespace

#define LUMIPIC_VIDEO_SINK_BENCH(name) \
  BENCHMARK(name)                      \
      ->Args({640, 480})               \
      ->Args({1920, 1080})             \
      ->UseManualTime()                \
      ->Unit(benchmark::kMicrosecond)

LUMIPIC_VIDEO_SINK_BENCH(BM_VideoSink_YUY2);
LUMIPIC_VIDEO_SINK_BENCH(BM_VideoSink_NV12);
LUMIPIC_VIDEO_SINK_BENCH(BM_VideoSink_MJPEG);
LUMIPIC_VIDEO_SINK_BENCH(BM_VideoSink_RGB24);
LUMIPIC_VIDEO_SINK_BENCH(BM_VideoSink_RGB32);
