// What capture sessions carry beside the GUI thread, on natural motion JPEG frames. Fake
// cameras, each fed by a thread of its own on CLOCK_MONOTONIC deadlines (what the kernel does:
// a frame copied into a buffer, the node made readable), are read by their sessions; the
// application takes every frame through the frame signal. Each figure has its reference in
// the same run:
// - EightCameras: eight 1920 x 1080 cameras at 30 frames/s: the frames/s each camera's
//   application received (lowest and mean) against the cameras' 30, and the GUI thread's CPU
//   time against the wall time (its busy fraction); beside the same cameras read and decoded
//   on the GUI thread, as drivers without a session are;
// - DecodeThroughput: one session's decode workers on 1920 x 1080 frames ready whenever a
//   worker can take one: frames made per second with 4 workers against 1;
// - Camera4K60: one 3840 x 2160 camera at 60 frames/s with the process on 4 cores: frames/s
//   received against the camera's 60, and the GUI thread's busy fraction.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "control/Lumipic.h"
#include "frames.h"
#include "platform/testing.h"
#include "platform/testing/shared_fake_camera.h"
#include "platform/vfw/capture_session.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/stream_clock.h"

namespace {

void SleepUntil(std::int64_t ns) {
  const timespec at{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// One motion JPEG camera of its own, fed at `fps` with natural frames.
struct FedCamera {
  SharedFakeCamera fake;
  std::vector<std::uint8_t> jpeg;
  std::thread feeder;
  std::atomic<bool> stop{false};

  FedCamera(int width, int height, int fps, int seed) {
    fake.formats = {V4L2_PIX_FMT_MJPEG};
    fake.pixelFormat = V4L2_PIX_FMT_MJPEG;
    fake.sizes = {{std::uint32_t(width), std::uint32_t(height)}};
    fake.size = {std::uint32_t(width), std::uint32_t(height)};
    fake.intervals = {{1, std::uint32_t(fps)}};
    fake.interval = {1, std::uint32_t(fps)};
    fake.withMetadataNode = false;
    jpeg = MakeNaturalFrame(width, height, 24, FOURCC_MJPG, seed).bits;
  }
  ~FedCamera() { Stop(); }
  void Start(int fps) {
    feeder = std::thread([this, fps] {
      const std::int64_t period = 1000000000 / fps;
      std::int64_t next = StreamClockNs() + period;
      while (!stop.load()) {
        SleepUntil(next);
        fake.Locked([&](FakeCamera& camera) { camera.jpegFrames.push_back(jpeg); });
        fake.ProduceOne();
        next += period;
      }
    });
  }
  void Stop() {
    stop = true;
    if (feeder.joinable()) feeder.join();
  }
};

// Runs the event loop for `ms`.
void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, [&] { loop.quit(); });
  loop.exec();
}

struct Received {
  std::vector<std::unique_ptr<FedCamera>> cameras;
  std::vector<std::unique_ptr<TLumipic>> controls;
  std::vector<std::int64_t> frames;
  double lowestFps = 0, meanFps = 0, guiBusy = 0;
  bool connected = true;
};

// `count` cameras at `fps`, each on a control taking its frames through the frame signal;
// measured over `ms` after a second of warming up.
void Receive(Received& run, int count, int width, int height, int fps, int ms,
             bool sessions = true) {
  platform_testing::RemoveAllDrivers();
  run.frames.assign(std::size_t(count), 0);
  for (int i = 0; i < count; ++i) {
    run.cameras.push_back(std::make_unique<FedCamera>(width, height, fps, i));
    run.cameras.back()->fake.readBesideGuiThread = sessions;
    SharedFakeCamera* const fake = &run.cameras.back()->fake;
    platform_testing::InstallDriver(
        UINT(i), {"Bench camera", "1.0", [fake] {
                    return std::unique_ptr<CaptureDriver>(new V4l2Camera("/dev/video0", *fake));
                  }});
  }
  for (int i = 0; i < count; ++i) {
    auto control = std::make_unique<TLumipic>();
    control->setConnectAs(caNone);
    control->setFps(fps);
    std::int64_t* const received = &run.frames[std::size_t(i)];
    QObject::connect(control.get(), &TLumipic::frameCaptured,
                     [received](const QImage& image, qint64) {
                       benchmark::DoNotOptimize(image.constBits());
                       ++*received;
                     });
    control->Connect(i);
    run.connected = run.connected && control->Connected();
    run.controls.push_back(std::move(control));
  }
  if (!run.connected) return;
  for (auto& camera : run.cameras) camera->Start(fps);
  RunFor(1000);
  const std::vector<std::int64_t> before = run.frames;
  const std::int64_t wall = WallNs(), gui = ThreadNs();
  RunFor(ms);
  const double seconds = double(WallNs() - wall) * 1e-9;
  run.guiBusy = double(ThreadNs() - gui) * 1e-9 / seconds;
  double lowest = 1e9, total = 0;
  for (std::size_t i = 0; i < run.frames.size(); ++i) {
    const double fpsSeen = double(run.frames[i] - before[i]) / seconds;
    lowest = std::min(lowest, fpsSeen);
    total += fpsSeen;
  }
  run.lowestFps = lowest;
  run.meanFps = total / double(count);
  for (auto& camera : run.cameras) camera->Stop();
  run.controls.clear();
  platform_testing::ResetDrivers();
}

void BM_EightCameras(benchmark::State& state) {
  for (auto _ : state) {
    Received run, reference;
    Receive(run, 8, 1920, 1080, 30, 5000);
    // The reference: the same cameras read and decoded on the GUI thread.
    Receive(reference, 8, 1920, 1080, 30, 5000, false);
    if (!run.connected || !reference.connected) {
      state.SkipWithError("a fake camera did not connect");
      break;
    }
    state.counters["lowest_fps"] = run.lowestFps;
    state.counters["mean_fps"] = run.meanFps;
    state.counters["lowest_ratio"] = run.lowestFps / 30.0;
    state.counters["gui_busy"] = run.guiBusy;
    state.counters["decoders"] = double(CaptureSession::DefaultDecoders());
    state.counters["gui_path_mean_fps"] = reference.meanFps;
    state.counters["gui_path_gui_busy"] = reference.guiBusy;
  }
}
BENCHMARK(BM_EightCameras)->Iterations(1)->Unit(benchmark::kMillisecond);

// A driver whose frame is ready whenever fewer than `inFlight` of its frames are being made:
// the same motion JPEG frame, held while in flight. Each frame made gives its place back.
class ReadyJpegDriver : public CaptureDriver {
 public:
  ReadyJpegDriver(int width, int height, unsigned inFlight)
      : format_(MakeFormatBlock(width, height, 24, FOURCC_MJPG, 0)),
        jpeg_(std::make_shared<std::vector<std::uint8_t>>(
            MakeNaturalFrame(width, height, 24, FOURCC_MJPG).bits)),
        ready_(eventfd(inFlight, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
    reinterpret_cast<BITMAPINFOHEADER*>(format_.data())->biSizeImage = DWORD(jpeg_->size());
  }
  ~ReadyJpegDriver() override { close(ready_); }
  bool Open() override { return true; }
  const std::vector<std::uint8_t>& Format() const override { return format_; }
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return jpeg_->size(); }
  int EventDescriptor() const override { return ready_; }
  void ServiceDescriptor() override {
    std::uint64_t one;
    taken_ = read(ready_, &one, sizeof one) == ssize_t(sizeof one);
  }
  void GiveBack() {
    const std::uint64_t one = 1;
    (void)!write(ready_, &one, sizeof one);
  }
  bool ReadableBesideGuiThread() const override { return true; }
  FrameStatus ReadFrame(FrameView* frame) override {
    if (!taken_) return FrameStatus::NotReady;
    frame->data = jpeg_->data();
    frame->bytes = jpeg_->size();
    frame->hold = jpeg_;
    return FrameStatus::Ready;
  }

 private:
  std::vector<std::uint8_t> format_;
  std::shared_ptr<std::vector<std::uint8_t>> jpeg_;
  int ready_;
  bool taken_ = false;
};

class CountingSink : public SessionFrameSink {
 public:
  explicit CountingSink(ReadyJpegDriver& driver) : driver_(driver) {}
  std::atomic<std::int64_t> made{0};
  void FrameMade(const TakenFrame&) override {
    ++made;
    driver_.GiveBack();
  }

 private:
  ReadyJpegDriver& driver_;
};

// Frames made per second by a session with `decoders` workers, over `ms`.
double DecodeRate(std::size_t decoders, int ms) {
  // Every worker busy and as many frames waiting: none is pushed out.
  ReadyJpegDriver driver(1920, 1080, unsigned(2 * decoders));
  const std::unique_ptr<CaptureSession> session =
      CaptureSession::Make(driver, StreamClockNs(), decoders);
  if (!session) return 0;
  CountingSink sink(driver);
  session->SetSink(&sink);
  FrameWants wants;
  wants.upright = true;  // the frame signal's picture: the whole frame decoded
  session->SetWants(wants);
  session->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t first = sink.made.load(), start = WallNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const double rate = double(sink.made.load() - first) / (double(WallNs() - start) * 1e-9);
  session->Stop();
  return rate;
}

void BM_DecodeThroughput(benchmark::State& state) {
  for (auto _ : state) {
    const double one = DecodeRate(1, 3000);
    const double four = DecodeRate(4, 3000);
    state.counters["one_fps"] = one;
    state.counters["four_fps"] = four;
    state.counters["ratio"] = four / std::max(one, 1e-9);
  }
}
BENCHMARK(BM_DecodeThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first `count` processors this process may run on.
bool PinTo(int count, cpu_set_t* before) {
  if (sched_getaffinity(0, sizeof *before, before) != 0) return false;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, before)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  return taken == count && sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

void BM_Camera4K60(benchmark::State& state) {
  for (auto _ : state) {
    cpu_set_t before;
    if (!PinTo(4, &before)) {
      state.SkipWithError("four processors could not be had");
      break;
    }
    // Threads made from here on (the session's, the camera's feeder) inherit the four.
    Received run;
    Receive(run, 1, 3840, 2160, 60, 5000);
    sched_setaffinity(0, sizeof before, &before);
    if (!run.connected) {
      state.SkipWithError("the fake camera did not connect");
      break;
    }
    state.counters["fps"] = run.meanFps;
    state.counters["ratio"] = run.meanFps / 60.0;
    state.counters["gui_busy"] = run.guiBusy;
  }
}
BENCHMARK(BM_Camera4K60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
