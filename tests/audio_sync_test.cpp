// A click and a flash made at the same moment are recorded together, also when frames were
// lost between them. A driver of the test flashes one frame a second at known moments on the
// monotonic clock, and loses one frame in seven; a player of the test
// puts a click into the sound server's output at those same moments, by the server's own
// account of when what it is given is played. Runs inside tests/scripts/audio_session.sh.
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "control/Lumipic.h"
#include "control/lumipic_recorder.h"
#include "platform/audio/audio_chunk.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/driver_registry.h"
#include "tests/audio_probe.h"
#include "tests/avi_probe.h"
#include "tests/fixtures.h"

namespace {

constexpr int kRate = 48000;
constexpr std::int64_t kPeriodUs = 40000;  // 25 frames a second
constexpr int kTicksPerFlash = 25;         // a flash a second
constexpr int kWidth = 64, kHeight = 48;
// A camera hands a frame over a while after it captured it: the file places the frame, and
// the sound with it, by when it was captured.
constexpr std::int64_t kHandOverUs = 15000;

// How far a click may lie from its flash. The goal is 10 ms; under AddressSanitizer the
// program and the sound server's timing reports run two to three times slower, so that
// build holds the recording to twice the goal and the optimised build to the goal itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSyncMs = 20;
#else
constexpr double kSyncMs = 10;
#endif

// When the driver's frames are captured and which of them flash: tick k is at
// startUs + k * kPeriodUs; ticks from firstFlash on, every kTicksPerFlash, are white.
struct FlashClock {
  std::int64_t startUs = 0;
  std::int64_t firstFlash = 0;
  bool Flashes(std::int64_t tick) const {
    return tick >= firstFlash && (tick - firstFlash) % kTicksPerFlash == 0;
  }
  // Every seventh frame is lost on the way, as a busy camera loses some; flashes are not.
  bool Lost(std::int64_t tick) const { return tick % 7 == 3 && !Flashes(tick); }
  std::int64_t TickUs(std::int64_t tick) const { return startUs + tick * kPeriodUs; }
  std::int64_t FlashUs(int m) const {
    return startUs + (firstFlash + std::int64_t(m) * kTicksPerFlash) * kPeriodUs;
  }
};

class FlashDriver final : public CaptureDriver {
 public:
  explicit FlashDriver(FlashClock clock) : clock_(clock) {
    format_.resize(sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = kWidth;
    header.biHeight = kHeight;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biSizeImage = kWidth * 3 * kHeight;
    std::memcpy(format_.data(), &header, sizeof header);
    pixels_.resize(header.biSizeImage);
  }
  ~FlashDriver() override {
    if (timer_ >= 0) close(timer_);
  }
  bool Open() override {
    openedUs_ = MonotonicMicroseconds();
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) return false;
    itimerspec schedule{};
    const std::int64_t firstUs = clock_.TickUs(1) + kHandOverUs;
    schedule.it_value = {time_t(firstUs / 1000000), long(firstUs % 1000000 * 1000)};
    schedule.it_interval = {0, long(kPeriodUs * 1000)};
    return timerfd_settime(timer_, TFD_TIMER_ABSTIME, &schedule, nullptr) == 0;
  }
  const std::vector<std::uint8_t>& Format() const override { return format_; }
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return pixels_.size(); }
  int EventDescriptor() const override { return timer_; }
  void ServiceDescriptor() override {
    std::uint64_t expired = 0;
    if (read(timer_, &expired, sizeof expired) == sizeof expired) {
      tick_ += std::int64_t(expired);
      fresh_ = true;
    }
  }
  FrameStatus ReadFrame(FrameView* frame) override {
    if (!fresh_) return FrameStatus::NotReady;
    fresh_ = false;
    if (clock_.Lost(tick_)) return FrameStatus::NotReady;
    std::fill(pixels_.begin(), pixels_.end(), clock_.Flashes(tick_) ? 255 : 0);
    frame->data = pixels_.data();
    frame->bytes = pixels_.size();
    frame->capturedMonotonicUs = clock_.TickUs(tick_);
    frame->capturedMs = (frame->capturedMonotonicUs - openedUs_) / 1000;
    frame->sequence = tick_;
    return FrameStatus::Ready;
  }

 private:
  FlashClock clock_;
  std::vector<std::uint8_t> format_;
  std::vector<std::uint8_t> pixels_;
  int timer_ = -1;
  std::int64_t tick_ = 0;
  bool fresh_ = false;
  std::int64_t openedUs_ = 0;
};

// Plays silence with a 1 ms click at each flash, into the default output, until stopped.
class ClickPlayer {
 public:
  explicit ClickPlayer(FlashClock clock) : clock_(clock) {
    pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    attributes.tlength = kRate * 2 / 50;  // 20 ms queued
    attributes.fragsize = std::uint32_t(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "clicks", PA_STREAM_PLAYBACK, nullptr, "clicks", &sampleFormat,
                            nullptr, &attributes, &error);
    if (stream_) thread_ = std::thread([this] { Play(); });
  }
  ~ClickPlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  bool Playing() const { return stream_ != nullptr; }

 private:
  void Play() {
    constexpr int kBlock = kRate / 200;  // 5 ms
    std::vector<std::int16_t> block(kBlock);
    std::int64_t written = 0;
    // When sample 0 plays, by the server's account, followed as it changes: the output's
    // clock may run apart from the system's.
    double zeroUs = 0;
    int estimates = 0;
    while (!stop_) {
      // Everything written so far is queued before the next sample: it plays after it.
      int error = 0;
      const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
      const std::int64_t nextUs = MonotonicMicroseconds() + std::int64_t(latency);
      if (written > kRate / 4) {  // once the queue is full, the estimate holds
        const double estimate = double(nextUs) - double(written) * 1e6 / kRate;
        zeroUs = estimates == 0 ? estimate : zeroUs + (estimate - zeroUs) / 20;
        ++estimates;
      }
      std::fill(block.begin(), block.end(), 0);
      if (estimates >= 20) {
        // The flashes that may fall into this block: the one before it and the next.
        const int next = int((written / double(kRate) * 1e6 + zeroUs - double(clock_.FlashUs(0))) /
                             (kTicksPerFlash * kPeriodUs));
        for (int m = std::max(0, next - 1); m <= next + 1; ++m) {
          // The first sample that plays at the flash, when it is in this block.
          const auto at =
              std::int64_t(std::ceil((double(clock_.FlashUs(m)) - zeroUs) * kRate / 1e6));
          for (std::int64_t j = std::max(at, written); j < at + kRate / 1000; ++j) {
            if (j < written + kBlock) block[std::size_t(j - written)] = 30000;
          }
        }
      }
      if (pa_simple_write(stream_, block.data(), block.size() * 2, &error) < 0) return;
      written += kBlock;
    }
  }

  FlashClock clock_;
  pa_simple* stream_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class AudioSync : public AnsweredPlatformTest {};

TEST_F(AudioSync, AClickAndAFlashMadeTogetherAreRecordedWithinTenMilliseconds) {
  if (!qEnvironmentVariableIsSet("LUMIPIC_AUDIO_SESSION")) {
    GTEST_SKIP() << "needs a sound server: run by tests/scripts/audio_session.sh";
  }
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the file back";
  // Each container with the sound it keeps; MP4 takes the frames as motion JPEG.
  struct Case {
    const char* name;
    const char* soundCodec;
    bool mjpeg;
  };
  // Five seconds in an AVI file; longer ones (LUMIPIC_SYNC_SECONDS, ten minutes for instance)
  // show how the sound keeps with the picture over time. Matroska and MP4 take three.
  const int seconds = std::max(5, qEnvironmentVariableIntValue("LUMIPIC_SYNC_SECONDS"));
  for (const Case& c : {Case{"sync.avi", "pcm_s16le", false}, Case{"sync.mkv", "pcm_s16le", false},
                        Case{"sync.mp4", "aac", true}}) {
    SCOPED_TRACE(c.name);
    const bool avi = QString(c.name).endsWith(".avi");
    FlashClock clock;
    clock.startUs = MonotonicMicroseconds();
    clock.firstFlash = 1500000 / kPeriodUs;  // 1.5 s from now, then each second
    platform_testing::InstallDriver(
        0, {"flashes", "1", [clock] { return std::make_unique<FlashDriver>(clock); }});
    ClickPlayer player(clock);
    ASSERT_TRUE(player.Playing());
    TLumipic control;
    control.setConnectAs(caNone);
    control.setOkToCapture(false);
    control.setFps(25);
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    if (c.mjpeg) {
      platform_testing::SetDialogHook([](QDialog& dialog) {
        if (auto* codec = dialog.findChild<QComboBox*>("codec")) codec->setCurrentIndex(1);
      });
      ASSERT_TRUE(control.DlgVideoCompression());
      platform_testing::SetDialogHook(nullptr);
    }
    const QString file = data.path() + "/" + c.name;
    QTimer::singleShot((avi ? seconds : 3) * 1000 + 200, &control, [&] { control.StopCapture(); });
    control.StartCapture(file);

    const auto streams = ProbeStreams(file);
    ASSERT_TRUE(streams.contains("video") && streams.contains("audio")) << "both streams";
    EXPECT_EQ(streams["audio"]["codec_name"], c.soundCodec);
    const std::vector<double> brightness = FrameBrightness(file, kWidth, kHeight);
    const std::vector<std::int16_t> samples = DecodeSound(file);
    // A frame plays in its slot: the lost ones before it hold empty chunks, or leave a gap in
    // the frames' times.
    const std::vector<int> places = PictureSlots(file, 1e6 / kPeriodUs);
    ASSERT_EQ(places.size(), brightness.size());
    ASSERT_FALSE(places.empty());
    EXPECT_LT(places.size(), std::size_t(places.back() + 1)) << "frames were lost";
    // The sound lasts as long as the video, within a frame.
    EXPECT_NEAR(double(samples.size()) / kRate, double(places.back() + 1) * kPeriodUs / 1e6,
                kPeriodUs / 1e6);
    std::vector<double> flashes;
    for (std::size_t i = 0; i < brightness.size(); ++i) {
      if (brightness[i] > 128) flashes.push_back(double(places[i]) * kPeriodUs / 1e6);
    }
    const std::vector<double> clicks = ClickTimes(samples, kRate, 0.4);
    ASSERT_GE(flashes.size(), 2u);
    ASSERT_EQ(clicks.size(), flashes.size()) << "a click for each flash";
    for (std::size_t i = 0; i < flashes.size(); ++i) {
      const double offsetMs = (clicks[i] - flashes[i]) * 1e3;
      std::printf("%s: flash at %.3f s, its click %+.2f ms from it\n", c.name, flashes[i],
                  offsetMs);
      EXPECT_NEAR(offsetMs, 0, kSyncMs) << "flash " << i;
    }
  }
}

TEST_F(AudioSync, AfterAPauseTheClicksStayWithTheFlashes) {
  if (!qEnvironmentVariableIsSet("LUMIPIC_AUDIO_SESSION")) {
    GTEST_SKIP() << "needs a sound server: run by tests/scripts/audio_session.sh";
  }
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the file back";
  FlashClock clock;
  clock.startUs = MonotonicMicroseconds();
  clock.firstFlash = 1500000 / kPeriodUs;  // 1.5 s from now, then each second
  platform_testing::InstallDriver(
      0, {"flashes", "1", [clock] { return std::make_unique<FlashDriver>(clock); }});
  ClickPlayer player(clock);
  ASSERT_TRUE(player.Playing());
  TLumipic control;
  control.setConnectAs(caNone);
  control.setFps(25);
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  TLumipicRecorder recorder(&control);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  QEventLoop loop;
  QObject::connect(&recorder, &TLumipicRecorder::finished, &loop, &QEventLoop::quit);
  // Paused from 2.7 s to 3.05 s after the clock's start, between two flashes and not a whole
  // number of frames, right after a lost frame: the flashes after it come sooner in the file
  // by the time from the end of the last frame captured before the pause to the first one
  // captured after it, and so must their clicks.
  auto at = [&](double seconds, auto what) {
    const std::int64_t inUs = clock.startUs + std::int64_t(seconds * 1e6) - MonotonicMicroseconds();
    QTimer::singleShot(int(std::max<std::int64_t>(0, inUs / 1000)), Qt::PreciseTimer, &recorder,
                       what);
  };
  // When they ran: a timer on a busy machine may fire late.
  std::int64_t pausedUs = 0, resumedUs = 0;
  at(2.7, [&] {
    pausedUs = MonotonicMicroseconds();
    recorder.pause();
  });
  at(3.05, [&] {
    resumedUs = MonotonicMicroseconds();
    recorder.resume();
  });
  at(5.2, [&] { recorder.stop(); });
  const QString file = data.path() + "/paused.avi";
  ASSERT_TRUE(recorder.record(file));
  QTimer::singleShot(15000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(errors.count(), 0) << (errors.isEmpty() ? "" : errors[0][1].toString().toStdString());

  const std::vector<double> brightness = FrameBrightness(file, kWidth, kHeight);
  const std::vector<std::int16_t> samples = DecodeSound(file);
  const std::vector<int> places = PictureSlots(file, 1e6 / kPeriodUs);
  ASSERT_EQ(places.size(), brightness.size());
  ASSERT_FALSE(places.empty());
  EXPECT_NEAR(double(samples.size()) / kRate, double(places.back() + 1) * kPeriodUs / 1e6,
              kPeriodUs / 1e6)
      << "the sound lasts as long as the video, within a frame";
  std::vector<double> flashes;
  for (std::size_t i = 0; i < brightness.size(); ++i) {
    if (brightness[i] > 128) flashes.push_back(double(places[i]) * kPeriodUs / 1e6);
  }
  const std::vector<double> clicks = ClickTimes(samples, kRate, 0.4);
  for (const double flash : flashes) std::printf("paused recording: a flash at %.3f s\n", flash);
  for (const double click : clicks) std::printf("paused recording: a click at %.3f s\n", click);
  ASSERT_EQ(flashes.size(), 4u) << "two flashes before the pause, two after";
  ASSERT_GT(resumedUs, pausedUs);
  // The pause holds by capture time, however late the frames around it were handed over.
  std::int64_t before = (pausedUs - clock.startUs - 1) / kPeriodUs;
  while (clock.Lost(before)) --before;
  std::int64_t after = (resumedUs - clock.startUs + kPeriodUs - 1) / kPeriodUs;
  while (clock.Lost(after)) ++after;
  const double leftOut = double(clock.TickUs(after) - clock.TickUs(before) - kPeriodUs) / 1e6;
  EXPECT_NEAR(flashes[2] - flashes[1], 1.0 - leftOut, 0.25 * kPeriodUs / 1e6)
      << "the pause is left out: paused " << (pausedUs - clock.startUs) / 1000 << " ms, resumed "
      << (resumedUs - clock.startUs) / 1000 << " ms after the clock's start";
  ASSERT_EQ(clicks.size(), flashes.size()) << "a click for each flash";
  for (std::size_t i = 0; i < flashes.size(); ++i) {
    const double offsetMs = (clicks[i] - flashes[i]) * 1e3;
    std::printf("paused recording: flash at %.3f s, its click %+.2f ms from it\n", flashes[i],
                offsetMs);
    EXPECT_NEAR(offsetMs, 0, kSyncMs) << "flash " << i;
  }
}

}  // namespace
