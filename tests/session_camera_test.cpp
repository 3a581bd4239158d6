// A camera read by its session beside the GUI thread, fed by a thread of its own as a kernel
// fills buffers: a GUI thread that is busy loses frames (counted) but never starves the
// camera of buffers, and holds no more than a few; pictures the application keeps outlive the
// camera's loss and disconnection; a recording takes the session's frames into its file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "fixtures.h"
#include "platform/testing.h"
#include "platform/testing/shared_fake_camera.h"
#include "platform/vfw/capture_session.h"
#include "platform/vfw/capture_window.h"

namespace {

using namespace std::chrono_literals;

class SessionCamera : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    fake.sizes = {{320, 240}};
    fake.size = {320, 240};
    fake.intervals = {{1, 60}, {1, 30}, {1, 15}};
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
    platform_testing::AnswerDialogs(true);
    control = std::make_unique<TLumipic>();
    control->setConnectAs(caNone);
    QObject::connect(control.get(), &TLumipic::frameCaptured,
                     [this](const QImage& image, qint64) { pictures.push_back(image); });
    control->Connect(0);
    ASSERT_TRUE(control->Connected());
  }
  void TearDown() override {
    StopFeeding();
    control.reset();
    platform_testing::SetCameraSystem(nullptr);
    platform_testing::AnswerDialogs(std::nullopt);
    PlatformTest::TearDown();
  }
  // Makes `count` frames done, one every `every`, on a thread of its own.
  void Feed(int count, std::chrono::microseconds every) {
    StopFeeding();
    feeder = std::thread([this, count, every] {
      for (int i = 0; i < count && !stop.load(); ++i) {
        fake.ProduceOne(16 + int(fed.load()) * 4 % 200);
        ++fed;
        std::this_thread::sleep_for(every);
      }
    });
  }
  void StopFeeding() {
    if (!feeder.joinable()) return;
    stop = true;
    feeder.join();
    stop = false;
  }
  CaptureWindow* Window() { return CaptureWindow::FromHandle(control->CapWnd()); }
  std::uint32_t Produced() {
    std::uint32_t produced = 0;
    fake.Locked([&](FakeCamera& camera) { produced = camera.Produced(); });
    return produced;
  }

  SharedFakeCamera fake;
  std::unique_ptr<TLumipic> control;
  std::vector<QImage> pictures;
  std::thread feeder;
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
};

TEST_F(SessionCamera, ABusyGuiThreadLosesFramesButNeverStarvesTheCamera) {
  constexpr int kFrames = 40;
  Feed(kFrames, 10ms);
  // The GUI thread is busy elsewhere for the whole burst.
  std::this_thread::sleep_for(600ms);
  StopFeeding();
  const std::uint64_t dropped = Window()->FramesDropped();
  QCoreApplication::processEvents();
  const std::size_t afterBurst = pictures.size();
  EXPECT_EQ(Produced(), std::uint32_t(kFrames)) << "every frame found a buffer to fill";
  EXPECT_LE(afterBurst, CaptureSession::kInFlight) << "the newest few were kept";
  EXPECT_GE(afterBurst, 1u);
  EXPECT_EQ(dropped + afterBurst, std::uint64_t(kFrames)) << "every frame delivered or counted";
  // Frames let go give their buffers back: the camera has them queued again.
  pictures.clear();
  QCoreApplication::processEvents();
  std::size_t queued = 0;
  fake.Locked([&](FakeCamera& camera) { queued = camera.Queued(); });
  EXPECT_GE(queued, 2u);
  // And it goes on delivering at the camera's pace.
  Feed(10, 10ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pictures.size() >= 10; }, 3000));
  EXPECT_EQ(Window()->FramesDropped(), dropped);
}

TEST_F(SessionCamera, PicturesKeptOutliveTheCameraGoingWithFramesInFlight) {
  const std::vector<std::pair<const char*, std::function<void()>>> endings = {
      {"unplugged", [this] { fake.Locked([](FakeCamera& camera) { camera.Unplug(); }); }},
      {"disconnected", [this] { control->Disconnect(); }},
      {"control destroyed", [this] { control.reset(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    if (!control) SetUp();
    bool lost = false;
    QObject::connect(control.get(), &TLumipic::deviceLost, [&] { lost = true; });
    Feed(20, 2ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pictures.size() >= 2; }, 3000));
    std::this_thread::sleep_for(30ms);  // frames wait in flight meanwhile
    end();
    StopFeeding();
    QTest::qWait(50);
    ASSERT_GE(pictures.size(), 2u);
    for (const QImage& picture : pictures) {
      ASSERT_FALSE(picture.isNull());
      EXPECT_EQ(picture.size(), QSize(320, 240));
    }
    if (std::string(name) == "unplugged") {
      EXPECT_TRUE(lost);
    }
    pictures.clear();
    control.reset();
    TearDown();
    fake.Locked([](FakeCamera& camera) { camera.unplugged = false; });
    platform_testing::SetCameraSystem(&fake);
  }
}

TEST_F(SessionCamera, ARecordingTakesTheSessionsFramesIntoItsFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  qint64 recorded = -1;
  QObject::connect(
      control.get(), &TLumipic::recordingFinished,
      [&](TLumipic::RecordingResult, qint64 frames, qint64, const QString&) { recorded = frames; });
  QObject::connect(control.get(), &TLumipic::recordingStarted, [&] { Feed(8, 33ms); });
  int seen = 0;
  control->setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
    if (++seen == 8) control->StopCapture();
  }));
  const QString file = data.path() + "/session.avi";
  QTimer::singleShot(10000, control.get(), [&] { control->StopCapture(); });  // a bound only
  control->StartCapture(file);
  StopFeeding();
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(recorded, 8);
  EXPECT_EQ(ProbeVideo(file)["nb_read_frames"], "8");
}

}  // namespace
