// Frames taken beside the GUI thread: the test pattern's session reads it on a worker, makes
// the forms wanted there, and the GUI thread hands each frame over in order; a GUI thread too
// slow for the frames gets the newest few, the rest counted as dropped; and frames in flight
// or held by the application survive every way the driver goes away or changes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/testing.h"
#include "platform/vfw/capture_window.h"
#include "platform/vfw/drivers/test_pattern.h"

namespace {

struct Seen {
  std::uint32_t number = 0;
  DWORD capturedMs = 0;
  bool onGuiThread = false;
  bool readable = false;
};

class SessionTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    platform_testing::AnswerDialogs(true);
    control = std::make_unique<TLumipic>();
    control->setConnectAs(caNone);
    control->setOnFrame(TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr v) {
      const ReceivedFrame frame = ReadFrameBlock(h, v);
      Seen seen;
      seen.onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
      seen.capturedMs = v->dwTimeCaptured;
      seen.readable = !frame.image.isNull() &&
                      CompareWithPattern(frame.image, StampedFrameNumber(frame.image)).largest <= 8;
      seen.number = frame.image.isNull() ? 0 : StampedFrameNumber(frame.image);
      frames.push_back(seen);
    }));
  }
  void TearDown() override {
    control.reset();
    platform_testing::AnswerDialogs(std::nullopt);
    PlatformTest::TearDown();
  }
  void Connect(int fps) {
    control->setFps(fps);
    control->Connect(0);
    ASSERT_TRUE(control->Connected());
    ASSERT_TRUE(AskCaptureFormat(control->CapWnd(), 160, 120, 24));
  }
  CaptureWindow* Window() { return CaptureWindow::FromHandle(control->CapWnd()); }
  static void ExpectInOrder(const std::vector<Seen>& seen) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].onGuiThread) << "frame " << i;
      EXPECT_TRUE(seen[i].readable) << "frame " << i;
      if (i > 0) {
        EXPECT_GT(seen[i].number, seen[i - 1].number) << "frame " << i;
      }
    }
  }

  std::unique_ptr<TLumipic> control;
  std::vector<Seen> frames;
};

TEST_F(SessionTest, FramesTakenOnTheWorkerReachOnFrameInOrderOnTheGuiThread) {
  Connect(30);
  QTest::qWait(500);
  EXPECT_GE(frames.size(), 10u);
  EXPECT_LE(frames.size(), 18u);
  ExpectInOrder(frames);
  EXPECT_EQ(Window()->FramesDropped(), 0u);
}

TEST_F(SessionTest, ASlowGuiThreadGetsTheNewestFewFramesAndTheRestAreCountedAsDropped) {
  Connect(60);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.empty(); }, 2000));
  frames.clear();
  // The GUI thread is busy elsewhere for half a second: about 30 frames arrive meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  QCoreApplication::processEvents();
  const std::vector<Seen> burst = frames;
  // The worker took them while the GUI thread slept; it kept the newest in flight.
  ASSERT_GE(burst.size(), 2u);
  EXPECT_LE(burst.size(), 4u);
  EXPECT_GE(Window()->FramesDropped(), 20u);
  EXPECT_LE(Window()->FramesDropped(), 36u);
  ExpectInOrder(burst);
  EXPECT_GE(burst.back().capturedMs - burst.front().capturedMs, 10u)
      << "frames taken one after another, not one read after the wait";
  QTest::qWait(200);
  ExpectInOrder(frames);
}

// Each way the frames in flight lose their driver, with the frame signal's pictures kept by
// the application past it.
TEST_F(SessionTest, FramesInFlightAndPicturesKeptSurviveTheDriverGoingOrChanging) {
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<TLumipic>&)>>>
      endings = {
          {"disconnect", [](std::unique_ptr<TLumipic>& c) { c->Disconnect(); }},
          {"control destroyed", [](std::unique_ptr<TLumipic>& c) { c.reset(); }},
          {"format change",
           [](std::unique_ptr<TLumipic>& c) {
             EXPECT_TRUE(AskCaptureFormat(c->CapWnd(), 320, 240, 16));
           }},
          {"source dialog",
           [](std::unique_ptr<TLumipic>& c) {
             SendMessageA(c->CapWnd(), WM_CAP_DLG_VIDEOSOURCE, 0, 0);
           }},
          {"reconnect", [](std::unique_ptr<TLumipic>& c) { c->Connect(0); }},
      };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    if (!control) SessionTest::SetUp();
    std::vector<QImage> kept;
    QObject::connect(control.get(), &TLumipic::frameCaptured,
                     [&](const QImage& image, qint64) { kept.push_back(image); });
    Connect(120);
    control->SetPreview(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return kept.size() >= 3; }, 2000));
    // Frames pile up in flight while the GUI thread is away, then the driver goes or changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    end(control);
    QTest::qWait(50);
    for (const QImage& image : kept) {
      ASSERT_FALSE(image.isNull());
      EXPECT_LE(CompareWithPattern(image, StampedFrameNumber(image)).largest, 8);
    }
    if (control) ExpectInOrder(frames);
    frames.clear();
    control.reset();
  }
}

TEST_F(SessionTest, FormatChangesWhileTheWorkerRunsGiveWholeFramesOfOneFormat) {
  Connect(120);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(AskCaptureFormat(control->CapWnd(), i % 2 ? 320 : 160, i % 2 ? 240 : 120, 24));
    QTest::qWait(15);
  }
  EXPECT_GE(frames.size(), 10u);
  for (const Seen& seen : frames) EXPECT_TRUE(seen.readable);
}

}  // namespace
