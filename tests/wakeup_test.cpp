// Frames are taken when their driver's descriptor says they arrived: at once, with no timer
// tick between, and nothing runs while nothing arrives; a descriptor that reports an error
// ends the stream once, without waking the window for ever.
#include <gtest/gtest.h>
#include <poll.h>

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "platform/testing/fake_camera.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/custom_control.h"
#include "platform/vfw/drivers/test_pattern.h"

namespace {

// A preview rate no test waits for: a frame seen within a test came by its descriptor.
constexpr std::uint16_t kNeverMs = 60000;

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 2000) {
  return QTest::qWaitFor(condition, milliseconds);
}

class CameraWakeups : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
    control.setConnectAs(caNone);
    control.setOnFrame(
        TOnFrameEvent(nullptr, [this](TObject*, std::int32_t, PVideoHdr) { ++onFrames; }));
    QObject::connect(&control, &TLumipic::frameCaptured,
                     [this](const QImage&, qint64) { ++signalled; });
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
  }
  void TearDown() override {
    control.Disconnect();
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }

  FakeCamera fake;
  int onFrames = 0;
  int signalled = 0;
  TLumipic control;  // after the fake: destroyed first
};

TEST_F(CameraWakeups, AFrameThatArrivesIsHandedOverWithoutATimerTick) {
  ASSERT_TRUE(capPreviewRate(control.CapWnd(), kNeverMs));
  for (int frame = 1; frame <= 3; ++frame) {
    fake.Produce(1);
    EXPECT_TRUE(WaitFor([&] { return onFrames == frame && signalled == frame; }))
        << "frame " << frame << ": OnFrame " << onFrames << ", frameCaptured " << signalled;
  }
}

TEST_F(CameraWakeups, NothingRunsWhileNothingArrives) {
  // The fastest preview rate there is: a timer would read the camera every millisecond.
  ASSERT_TRUE(capPreviewRate(control.CapWnd(), 1));
  const long before = fake.ioctls;
  QTest::qWait(300);
  EXPECT_EQ(fake.ioctls, before) << "the camera was asked for frames that had not arrived";
  EXPECT_EQ(onFrames, 0);
  fake.Produce(1);
  EXPECT_TRUE(WaitFor([&] { return onFrames == 1; }));
}

TEST_F(CameraWakeups, ACameraThatGoesAwayIsToldOnceAndWakesNothingMore) {
  for (bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplugged: ENODEV" : "hung up: POLLERR | POLLHUP");
    if (!control.Connected()) control.Connect(0);
    ASSERT_TRUE(control.Connected());
    ASSERT_TRUE(capPreviewRate(control.CapWnd(), kNeverMs));
    QSignalSpy lost(&control, &TLumipic::deviceLost);
    if (unplug) {
      fake.Unplug();
    } else {
      fake.HangUp(true);
    }
    EXPECT_TRUE(WaitFor([&] { return lost.count() > 0; })) << "the loss was not noticed";
    const long ioctls = fake.ioctls;
    QTest::qWait(300);
    EXPECT_EQ(lost.count(), 1);
    EXPECT_EQ(fake.ioctls, ioctls) << "the lost camera was asked again";
    fake.unplugged = false;
    fake.HangUp(false);
    control.Disconnect();
  }
}

// A bare capture window (no control, nobody told of losses) on a scripted driver with a
// descriptor.
class ScriptedWakeups : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    script->format = DriverScript::MakeFormat(32, 24, 24);
    script->withDescriptor = true;
    platform_testing::InstallScriptedDriver(0, script);
    parent = std::make_unique<TCustomControl>();
    window =
        capCreateCaptureWindowA("bare", WS_CHILD | WS_VISIBLE, 0, 0, 32, 24, parent->Handle(), 0);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(capDriverConnect(window, 0));
    Frames() = 0;
    ASSERT_TRUE(capSetCallbackOnFrame(window, [](HWND, LPVIDEOHDR) -> LRESULT {
      ++Frames();
      return TRUE;
    }));
  }
  void TearDown() override {
    parent.reset();
    EXPECT_EQ(script->opened, script->closed);
    PlatformTest::TearDown();
  }
  static int& Frames() {
    static int frames = 0;
    return frames;
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::unique_ptr<TCustomControl> parent;
  HWND window = 0;
};

TEST_F(ScriptedWakeups, EachArrivalIsOneFrameAndSilenceIsNoWork) {
  ASSERT_TRUE(capPreviewRate(window, 1));
  QTest::qWait(300);
  EXPECT_EQ(script->readCalls, 0) << "the driver was read with nothing arrived";
  EXPECT_EQ(script->descriptorServices, 0);
  script->Arrive();
  EXPECT_TRUE(WaitFor([] { return Frames() == 1; }));
  QTest::qWait(100);
  EXPECT_EQ(script->readCalls, 1) << "one arrival, one read";
  EXPECT_EQ(script->descriptorServices, 1);
  // A window that wants no frames (no callback, no preview) is not woken either.
  ASSERT_TRUE(capSetCallbackOnFrame(window, nullptr));
  script->Arrive();
  QTest::qWait(100);
  EXPECT_EQ(script->readCalls, 1);
  // Asked for frames again, it takes what is waiting.
  ASSERT_TRUE(capPreview(window, true));
  EXPECT_TRUE(WaitFor([&] { return script->readCalls == 2; }));
}

TEST_F(ScriptedWakeups, ADescriptorThatHangsUpEndsTheStreamWithoutABusyLoop) {
  ASSERT_TRUE(capPreviewRate(window, kNeverMs));
  script->HangUp();  // readable for good from now on
  EXPECT_TRUE(WaitFor([&] { return script->readCalls > 0; })) << "the hang-up woke nothing";
  QTest::qWait(300);
  EXPECT_EQ(script->readCalls, 1) << "woken again after the driver answered Lost";
  EXPECT_EQ(Frames(), 0);
  // The window stays usable: a new connection has a new descriptor.
  ASSERT_TRUE(capDriverConnect(window, 0));
  ASSERT_TRUE(capSetCallbackOnFrame(window, [](HWND, LPVIDEOHDR) -> LRESULT {
    ++Frames();
    return TRUE;
  }));
  script->Arrive();
  EXPECT_TRUE(WaitFor([] { return Frames() == 1; }));
}

TEST(TestPatternClock, WakesAtItsFrameIntervalAndStampsFramesWithItsTicks) {
  TestPatternDriver pattern;
  ASSERT_TRUE(pattern.Open());
  ASSERT_TRUE(pattern.SetFrameInterval(20000));
  EXPECT_DOUBLE_EQ(pattern.FrameIntervalInUse(), 20000.0);
  const int descriptor = pattern.EventDescriptor();
  ASSERT_GE(descriptor, 0) << "the test pattern has no clock to wake its window";
  pollfd entry{descriptor, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 0), 0) << "readable before its first tick";
  std::vector<std::int64_t> stamps;
  QElapsedTimer elapsed;
  elapsed.start();
  while (elapsed.elapsed() < 300) {
    entry.revents = 0;
    if (poll(&entry, 1, 100) <= 0) continue;
    pattern.ServiceDescriptor();
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "still readable once its ticks were taken";
    FrameView frame;
    ASSERT_EQ(pattern.ReadFrame(&frame), FrameStatus::Ready);
    stamps.push_back(frame.capturedMs);
  }
  // 15 ticks in 300 ms; a loaded machine may merge a few.
  EXPECT_GE(stamps.size(), 8u);
  EXPECT_LE(stamps.size(), 16u);
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const std::int64_t step = stamps[i] - stamps[i - 1];
    EXPECT_GE(step, 19) << "frame " << i;
    // Whole ticks apart, to the millisecond the stamps are cut to.
    EXPECT_LE(std::min(step % 20, 20 - step % 20), 1) << "frame " << i << " step " << step;
  }
  // A frame asked for between ticks is made at once, stamped with its own time.
  FrameView frame;
  ASSERT_EQ(pattern.ReadFrame(&frame), FrameStatus::Ready);
  EXPECT_GE(frame.capturedMs, stamps.empty() ? 0 : stamps.back());
}

class TestPatternWakeups : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    control.setOnFrame(TOnFrameEvent(nullptr, [this](TObject*, std::int32_t, PVideoHdr header) {
      times.push_back(header->dwTimeCaptured);
    }));
  }
  TLumipic control;
  std::vector<DWORD> times;
};

TEST_F(TestPatternWakeups, DeliversAtTheRateItWasAskedFor) {
  for (int fps : {10, 40}) {
    SCOPED_TRACE(fps);
    control.setFps(fps);
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    times.clear();
    QTest::qWait(500);
    // fps / 2 frames in half a second: not twice that (a timer beside the clock), and not
    // far fewer (a missed wake-up).
    EXPECT_GE(int(times.size()), fps / 2 - fps / 5);
    EXPECT_LE(int(times.size()), fps / 2 + 2);
    control.Disconnect();
  }
}

}  // namespace
