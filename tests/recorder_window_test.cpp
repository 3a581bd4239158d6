// A yielding recording at the capture window's message level: WM_CAP_SEQUENCE returns at once,
// the recording goes on in the event loop with its progress in WM_CAP_GET_STATUS, and it ends
// by WM_CAP_STOP, WM_CAP_ABORT, its time limit, a disconnection or the window's destruction,
// its end told exactly once.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "avi_probe.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/capture_observer.h"

namespace {

// Twenty milliseconds a frame, 50 a second. Begin writes it into the capture setup, and the pause
// test turns frame counts back into milliseconds with it.
constexpr DWORD kPeriodUs = 20000;

// Keeps what the window tells, in the order told. The tests clear it between passes by assigning a
// new Watcher to the same member, which also drops onStarted, so the address handed to
// SetCaptureObserver stays the same.
class Watcher final : public CaptureObserver {
 public:
  bool WantsFrames() const override { return false; }
  void FrameTaken(const QImage&, std::int64_t) override {}
  void DeviceLost(const CaptureFailure&) override {}
  void RecordingStarted(const QString& path) override {
    started.push_back(path);
    // Called after the path is stored and while the start is still being told, so a hook can act
    // on the recording from inside that call.
    if (onStarted) onStarted();
  }
  void RecordingFinished(const RecordingReport& report) override { finished.push_back(report); }
  // The frame count is a running total, not a step: three frames written leave 1, 2, 3 in
  // progress.
  void FrameRecorded(std::int64_t frames, std::int64_t, std::int64_t durationMs) override {
    progress.push_back(frames);
    lastDurationMs = durationMs;
  }

  std::function<void()> onStarted;
  std::vector<QString> started;
  std::vector<RecordingReport> finished;
  std::vector<std::int64_t> progress;
  std::int64_t lastDurationMs = 0;
};

struct Driver {
  const char* name;
  // The number the driver is installed under in SetUp and connected by in Begin; the two places
  // must agree.
  UINT index;
};
// Frames at the recording's own slots, and frames that arrive on the driver's clock.
constexpr Driver kDrivers[] = {{"scripted driver", 0}, {"test pattern", 1}};

class RecorderWindow : public AnsweredPlatformTest {
 protected:
  // Both drivers are installed before the window is made, and the script is filled in before it is
  // handed over. The fixture keeps its share of the script, so that a test can read framesRead
  // while the driver runs.
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    script->format = DriverScript::MakeFormat(32, 24, 24);
    platform_testing::InstallScriptedDriver(0, script);
    platform_testing::InstallTestPattern(1);
    window = capCreateCaptureWindowA("yielding", 0, 0, 0, 32, 24, 0, 0);
    ASSERT_NE(window, 0u);
  }
  // A test that destroys the window itself must set it to 0, or it would be destroyed a second
  // time here. The watcher is a member and so outlives the window that reports to it.
  void TearDown() override {
    if (window) DestroyWindow(window);
    AnsweredPlatformTest::TearDown();
  }

  // Connects `index`, watched, and starts a yielding recording to `file`; the answer of
  // WM_CAP_SEQUENCE, which must come at once.
  bool Begin(UINT index, const QString& file, UINT timeLimit = 0, bool confirm = false) {
    EXPECT_TRUE(capDriverConnect(window, int(index)));
    EXPECT_TRUE(SetCaptureObserver(window, &watcher));
    EXPECT_TRUE(capFileSetCaptureFile(window, file.toStdString()));
    CAPTUREPARMS parms{};
    // The setup is read, changed and written back, so that the fields not named here keep the
    // values the window had.
    EXPECT_TRUE(capCaptureGetSetup(window, &parms, sizeof parms));
    parms.dwRequestMicroSecPerFrame = kPeriodUs;
    parms.fYield = TRUE;
    parms.fMakeUserHitOKToCapture = confirm ? TRUE : FALSE;
    // A limit of 0 turns limiting off; otherwise the value is in seconds.
    parms.fLimitEnabled = timeLimit != 0;
    parms.wTimeLimit = timeLimit;
    EXPECT_TRUE(capCaptureSetSetup(window, &parms, sizeof parms));
    // Should the request run a loop of its own, this ends it, and the test fails on the time.
    QTimer watchdog;
    // The watchdog fires at 5 seconds, well past the 2 allowed below, so a request that blocks
    // ends in a failed check instead of a hang. Being local, it is gone when Begin returns and
    // cannot stop a recording that goes on properly.
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [this] { capCaptureStop(window); });
    watchdog.start(5000);
    QElapsedTimer took;
    took.start();
    const bool began = capCaptureSequence(window);
    EXPECT_LT(took.elapsed(), 2000) << "the request did not return at once";
    return began;
  }

  CAPSTATUS Status() {
    CAPSTATUS status{};
    EXPECT_TRUE(capGetStatus(window, &status, sizeof status));
    return status;
  }

  // Waiting runs the event loop, which the recording needs to go on; a plain sleep would stall it.
  // The number is the recording's total so far, not frames still to come.
  bool WaitForFrames(DWORD frames) {
    return QTest::qWaitFor([&] { return Status().dwCurrentVideoFrame >= frames; }, 10000);
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  HWND window = 0;
  Watcher watcher;
};

TEST_F(RecorderWindow, ReturnsAtOnceAndEndsByItsRequestWithItsReason) {
  struct End {
    const char* name;
    bool abort;
    RecordingEnd end;
  };
  for (const Driver& driver : kDrivers) {
    for (const End& c :
         {End{"stop", false, RecordingEnd::Stopped}, End{"abort", true, RecordingEnd::Aborted}}) {
      SCOPED_TRACE(testing::Message() << driver.name << ", " << c.name);
      watcher = Watcher{};
      // Gives names such as 0-stop.avi and 1-abort.avi, so the frame count read back belongs to
      // this pass alone.
      const QString file = data.filePath(QString("%1-%2.avi").arg(driver.index).arg(c.name));
      ASSERT_TRUE(Begin(driver.index, file));
      EXPECT_EQ(watcher.started.size(), 1u);
      EXPECT_TRUE(Status().fCapturingNow);
      // One recording at a time: a second request is refused, with its reason.
      EXPECT_FALSE(capCaptureSequence(window));
      EXPECT_TRUE(LastCaptureFailure(window));
      ASSERT_TRUE(WaitForFrames(4));
      // Taken before the end is asked for. More frames may be written until it takes effect, so
      // the report may hold more than this count but not fewer.
      const CAPSTATUS running = Status();
      EXPECT_GT(running.dwCurrentTimeElapsedMS, 0u);
      EXPECT_TRUE(SendMessageA(window, c.abort ? WM_CAP_ABORT : WM_CAP_STOP, 0, 0));
      // The end may be told later from the event loop, not necessarily inside the request, so it
      // is waited for.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.finished.empty(); }, 5000));
      QTest::qWait(50);  // nothing more is told
      ASSERT_EQ(watcher.finished.size(), 1u);
      const RecordingReport& report = watcher.finished[0];
      EXPECT_EQ(report.end, c.end);
      EXPECT_GE(report.frames, std::int64_t(running.dwCurrentVideoFrame));
      EXPECT_FALSE(Status().fCapturingNow);
      // With nothing running, a stop is answered with false.
      EXPECT_FALSE(capCaptureStop(window));
      // Every frame written was told as it was written.
      ASSERT_EQ(watcher.progress.size(), std::size_t(report.frames));
      for (std::size_t i = 0; i < watcher.progress.size(); ++i)
        EXPECT_EQ(watcher.progress[i], std::int64_t(i + 1));
      if (HaveFfmpeg()) {
        EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toLongLong(), report.frames);
      }
      EXPECT_TRUE(capDriverDisconnect(window));
    }
  }
}

TEST_F(RecorderWindow, PausedRecordingTakesNoFramesAndResumes) {
  for (const Driver& driver : kDrivers) {
    SCOPED_TRACE(driver.name);
    watcher = Watcher{};
    EXPECT_FALSE(SetCapturePaused(window, true)) << "nothing runs yet";
    ASSERT_TRUE(Begin(driver.index, data.filePath("paused.avi")));
    ASSERT_TRUE(WaitForFrames(3));
    ASSERT_TRUE(SetCapturePaused(window, true));
    const int readsBefore = script->framesRead;
    const CAPSTATUS paused = Status();
    // Fifteen frame periods, long enough for a pause that did not hold to show in the counts.
    QTest::qWait(300);
    const CAPSTATUS later = Status();
    EXPECT_TRUE(later.fCapturingNow);
    EXPECT_EQ(later.dwCurrentVideoFrame, paused.dwCurrentVideoFrame);
    EXPECT_EQ(later.dwCurrentVideoFramesDropped, paused.dwCurrentVideoFramesDropped);
    EXPECT_EQ(later.dwCurrentTimeElapsedMS, paused.dwCurrentTimeElapsedMS);
    // Frames are still taken meanwhile (preview and frame callbacks go on); none is written.
    if (driver.index == 0) {
      EXPECT_GT(script->framesRead, readsBefore);
    }
    ASSERT_TRUE(SetCapturePaused(window, false));
    // The count goes on from its value at the pause instead of starting again.
    ASSERT_TRUE(WaitForFrames(paused.dwCurrentVideoFrame + 3));
    // The timeline went on without the pause: far less than the 300 ms paused were added.
    const CAPSTATUS resumed = Status();
    const DWORD added = resumed.dwCurrentVideoFrame - paused.dwCurrentVideoFrame;
    // With 3 frames added and none dropped, the bound is (3 + 0 + 2) * 20 + 1 = 101 ms, so a
    // timeline that kept the 300 ms pause would fail. The two extra periods are slack.
    EXPECT_LT(resumed.dwCurrentTimeElapsedMS - paused.dwCurrentTimeElapsedMS,
              (added + resumed.dwCurrentVideoFramesDropped + 2) * kPeriodUs / 1000 + 1);
    EXPECT_TRUE(capCaptureStop(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.finished.empty(); }, 5000));
    EXPECT_EQ(watcher.finished[0].end, RecordingEnd::Stopped);
    EXPECT_TRUE(capDriverDisconnect(window));
  }
}

TEST_F(RecorderWindow, StoppedWhileItsStartIsToldEndsOnce) {
  for (const Driver& driver : kDrivers) {
    SCOPED_TRACE(driver.name);
    watcher = Watcher{};
    // The stop comes before WM_CAP_SEQUENCE has returned. It must be accepted, and Begin must
    // still report that the recording began.
    watcher.onStarted = [this] { EXPECT_TRUE(capCaptureStop(window)); };
    EXPECT_TRUE(Begin(driver.index, data.filePath("at-once.avi")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.finished.empty(); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(watcher.finished.size(), 1u);
    EXPECT_FALSE(Status().fCapturingNow);
    EXPECT_TRUE(capDriverDisconnect(window));
  }
}

TEST_F(RecorderWindow, ConfirmationComesFirstAndACancelBeginsNothing) {
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    watcher = Watcher{};
    // The answer is set before Begin because the question is asked inside the request. Clearing
    // the list makes the count of one below belong to this pass.
    platform_testing::AnswerDialogs(accept);
    platform_testing::ClearShownDialogs();
    const QString file = data.filePath(accept ? "accepted.avi" : "cancelled.avi");
    EXPECT_EQ(Begin(0, file, 0, true), accept);
    EXPECT_EQ(platform_testing::ShownDialogs().size(), 1u);
    EXPECT_EQ(bool(Status().fCapturingNow), accept);
    EXPECT_EQ(watcher.started.size(), accept ? 1u : 0u);
    if (accept) {
      ASSERT_TRUE(WaitForFrames(2));
      EXPECT_TRUE(capCaptureStop(window));
      ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.finished.empty(); }, 5000));
    }
    // A cancel must leave no file behind.
    EXPECT_EQ(QFile::exists(file), accept);
    EXPECT_TRUE(capDriverDisconnect(window));
  }
}

TEST_F(RecorderWindow, TimeLimitEndsItByItself) {
  // A limit of one second, about 50 frame periods; the 5 seconds waited leave room for a slow
  // machine.
  ASSERT_TRUE(Begin(0, data.filePath("limit.avi"), 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.finished.empty(); }, 5000));
  ASSERT_EQ(watcher.finished.size(), 1u);
  EXPECT_EQ(watcher.finished[0].end, RecordingEnd::TimeLimit);
  EXPECT_GT(watcher.finished[0].frames, 0);
}

TEST_F(RecorderWindow, DisconnectingOrDestroyingEndsItAtOnceToldOnce) {
  for (const bool destroy : {false, true}) {
    for (const Driver& driver : kDrivers) {
      SCOPED_TRACE(testing::Message()
                   << driver.name << (destroy ? ", destroyed" : ", disconnected"));
      watcher = Watcher{};
      // The passes that destroy the window leave it at 0, so the next one makes its own.
      if (!window) window = capCreateCaptureWindowA("yielding", 0, 0, 0, 32, 24, 0, 0);
      ASSERT_TRUE(Begin(driver.index, data.filePath("ended.avi")));
      ASSERT_TRUE(WaitForFrames(2));
      if (destroy) {
        EXPECT_TRUE(DestroyWindow(window));
        window = 0;
      } else {
        EXPECT_TRUE(capDriverDisconnect(window));
      }
      // Checked without running the event loop first: unlike a stop, these requests must have
      // ended the recording by the time they return.
      ASSERT_EQ(watcher.finished.size(), 1u) << "told from inside the request";
      EXPECT_EQ(watcher.finished[0].end, RecordingEnd::Stopped);
      QTest::qWait(50);  // the conclusion already done is not told again
      EXPECT_EQ(watcher.finished.size(), 1u);
      if (HaveFfmpeg()) {
        // The passes share one file name, so a matching count also shows that the earlier
        // recording was replaced.
        EXPECT_EQ(ProbeVideo(data.filePath("ended.avi"))["nb_read_frames"].toLongLong(),
                  watcher.finished[0].frames);
      }
    }
  }
}

}  // namespace
