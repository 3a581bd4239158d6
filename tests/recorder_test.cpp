// The recorder on a control connected to the test pattern: record() returns at once, pause and
// resume leave the paused span out of the file (read back with ffprobe), its state and counts
// are told as they change, and every recording that began ends with one `finished`, however it
// ends. StartCapture keeps its own set-up and its confirmation.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <thread>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "control/lumipic_recorder.h"
#include "fixtures.h"
#include "frame_capture.h"

namespace {

constexpr int kFps = 30;

class Recorder : public AnsweredPlatformTest {
 public:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallTestPattern(0);
    control = new TLumipic;
    control->setConnectAs(caNone);
    control->setFps(kFps);
    control->setCaptureAudio(false);  // the video alone: sound is tested with a server beside
    control->Connect(0);
    ASSERT_TRUE(control->Connected());
    recorder = new TLumipicRecorder(control);
    QObject::connect(recorder, &TLumipicRecorder::recorderStateChanged,
                     [this](TLumipicRecorder::RecorderState state) { states.push_back(state); });
    QObject::connect(recorder, &TLumipicRecorder::frameCountChanged,
                     [this](qint64 frames) { counts.push_back(frames); });
    QObject::connect(recorder, &TLumipicRecorder::durationChanged,
                     [this](qint64) { ++durationsTold; });
    QObject::connect(
        recorder, &TLumipicRecorder::finished,
        [this](TLumipic::RecordingResult result, qint64 frames, qint64, const QString& path) {
          ends.push_back({result, frames, path});
        });
    QObject::connect(control, &TLumipic::recordingStarted, [this] { ++controlStarted; });
    QObject::connect(control, &TLumipic::recordingFinished, [this] { ++controlFinished; });
  }
  void TearDown() override {
    delete recorder;
    delete control;
    AnsweredPlatformTest::TearDown();
  }

  bool WaitForFrames(qint64 frames) {
    return QTest::qWaitFor([&] { return recorder && recorder->frameCount() >= frames; }, 10000);
  }
  bool WaitForEnd() {
    return QTest::qWaitFor([&] { return !ends.empty(); }, 10000);
  }

  struct End {
    TLumipic::RecordingResult result;
    qint64 frames;
    QString path;
  };
  using State = TLumipicRecorder::RecorderState;

  QPointer<TLumipic> control;
  QPointer<TLumipicRecorder> recorder;
  std::vector<State> states;
  std::vector<qint64> counts;
  int durationsTold = 0;
  std::vector<End> ends;
  int controlStarted = 0;
  int controlFinished = 0;
};

TEST_F(Recorder, PausedAndResumedRecordingPlaysWithoutThePausedSpan) {
  const QString file = data.filePath("paused.avi");
  QElapsedTimer wall;
  wall.start();
  ASSERT_TRUE(recorder->record(file));
  EXPECT_LT(wall.elapsed(), 1000) << "record() waited for the recording";
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::RecordingState);
  EXPECT_EQ(recorder->actualLocation(), file);
  // OkToCapture is on, and nothing was asked all the same.
  EXPECT_TRUE(platform_testing::ShownDialogs().empty());
  ASSERT_TRUE(WaitForFrames(10));
  recorder->pause();
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::PausedState);
  const qint64 atPause = recorder->frameCount();
  const qint64 durationAtPause = recorder->duration();
  constexpr int kPausedMs = 600;
  QTest::qWait(kPausedMs);
  EXPECT_EQ(recorder->frameCount(), atPause);
  EXPECT_EQ(recorder->duration(), durationAtPause);
  recorder->resume();
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::RecordingState);
  ASSERT_TRUE(WaitForFrames(atPause + 10));
  recorder->stop();
  ASSERT_TRUE(WaitForEnd());
  const qint64 wallMs = wall.elapsed();
  QTest::qWait(50);

  EXPECT_EQ(states,
            (std::vector<State>{TLumipicRecorder::RecordingState, TLumipicRecorder::PausedState,
                                TLumipicRecorder::RecordingState, TLumipicRecorder::StoppedState}));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].result, TLumipic::RecordingResult::Stopped);
  EXPECT_EQ(ends[0].path, file);
  const qint64 frames = ends[0].frames;
  EXPECT_EQ(recorder->frameCount(), frames);
  EXPECT_EQ(controlStarted, 1);
  EXPECT_EQ(controlFinished, 1);
  // The count is told frame by frame; the duration a few times a second at most.
  ASSERT_EQ(counts.size(), std::size_t(frames));
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], qint64(i + 1));
  EXPECT_GT(durationsTold, 0);
  EXPECT_LE(durationsTold, wallMs / 250 + 4);

  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed to read the file back";
  EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toLongLong(), frames);
  const QList<int> times = PacketTimes(file);
  ASSERT_EQ(times.size(), frames);
  for (int i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << i;
  // Across the pause the file goes on at the next slot, without a gap.
  EXPECT_EQ(times[int(atPause)], times[int(atPause) - 1] + 1);
  // It plays as long as the recorder said, which leaves the paused time out.
  const qint64 playsMs = qint64(times.back() + 1) * 1000 / kFps;
  EXPECT_NEAR(double(recorder->duration()), double(playsMs), 1000.0 / kFps);
  EXPECT_LT(playsMs, wallMs - kPausedMs + 200);
  // Frames went on being made while paused; those were not written.
  const QImage before = DecodeFrame(file, int(atPause) - 1, 160, 120);
  const QImage after = DecodeFrame(file, int(atPause), 160, 120);
  ASSERT_FALSE(before.isNull());
  ASSERT_FALSE(after.isNull());
  EXPECT_GT(StampedFrameNumber(after), StampedFrameNumber(before) + kPausedMs * kFps / 4000);
}

TEST_F(Recorder, StoppedWhilePausedEndsOnce) {
  const QString file = data.filePath("stopped-paused.avi");
  ASSERT_TRUE(recorder->record(file));
  ASSERT_TRUE(WaitForFrames(3));
  recorder->pause();
  recorder->stop();
  ASSERT_TRUE(WaitForEnd());
  QTest::qWait(50);
  EXPECT_EQ(states,
            (std::vector<State>{TLumipicRecorder::RecordingState, TLumipicRecorder::PausedState,
                                TLumipicRecorder::StoppedState}));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].result, TLumipic::RecordingResult::Stopped);
  if (HaveFfmpeg()) {
    EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toLongLong(), ends[0].frames);
  }
}

// However the recording ends beside the recorder, it ends once, for the recorder and the control.
TEST_F(Recorder, EndedByTheControlOrItsDestructionEndsOnce) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> end;
  };
  const Case cases[] = {
      {"StopCapture", [](Recorder& t) { EXPECT_TRUE(t.control->StopCapture()); }},
      {"Disconnect", [](Recorder& t) { t.control->Disconnect(); }},
      {"control destroyed", [](Recorder& t) { delete t.control; }},
      {"control destroyed by a recorder slot",
       [](Recorder& t) {
         QObject::connect(t.recorder, &TLumipicRecorder::frameCountChanged, t.control,
                          [&t] { delete t.control; });
         ASSERT_TRUE(QTest::qWaitFor([&] { return !t.control; }, 5000));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!control) {
      control = new TLumipic;
      control->setConnectAs(caNone);
      control->setFps(kFps);
      control->setCaptureAudio(false);
      QObject::connect(control, &TLumipic::recordingStarted, [this] { ++controlStarted; });
      QObject::connect(control, &TLumipic::recordingFinished, [this] { ++controlFinished; });
      recorder->setControl(control);
    }
    if (!control->Connected()) control->Connect(0);
    ends.clear();
    states.clear();
    controlStarted = controlFinished = 0;
    const QString file = data.filePath(QString("%1.avi").arg(c.name));
    ASSERT_TRUE(recorder->record(file));
    ASSERT_TRUE(WaitForFrames(2));
    c.end(*this);
    ASSERT_TRUE(WaitForEnd());
    QTest::qWait(50);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(controlStarted, 1);
    EXPECT_EQ(controlFinished, 1);
    EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::StoppedState);
    EXPECT_EQ(states.back(), TLumipicRecorder::StoppedState);
    EXPECT_EQ(recorder->control(), control.data());  // null once the control is gone
    if (HaveFfmpeg()) {
      EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toLongLong(), ends[0].frames);
    }
  }
}

TEST_F(Recorder, DestroyedRecorderLeavesAWholeFileAndTheControlTellsItsEnd) {
  const QString file = data.filePath("orphan.avi");
  ASSERT_TRUE(recorder->record(file));
  ASSERT_TRUE(WaitForFrames(3));
  delete recorder;
  ASSERT_TRUE(QTest::qWaitFor([&] { return controlFinished == 1; }, 5000));
  EXPECT_EQ(controlStarted, 1);
  if (HaveFfmpeg()) {
    EXPECT_GE(ProbeVideo(file)["nb_read_frames"].toLongLong(), 3);
  }
}

TEST_F(Recorder, MovedToAnotherControlEndsTheRecordingFirst) {
  ASSERT_TRUE(recorder->record(data.filePath("moved.avi")));
  ASSERT_TRUE(WaitForFrames(2));
  TLumipic other;
  QSignalSpy moved(recorder, &TLumipicRecorder::controlChanged);
  recorder->setControl(&other);
  // Told at once; the old control's recording is completed a turn later, and told there.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].result, TLumipic::RecordingResult::Stopped);
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::StoppedState);
  ASSERT_EQ(moved.size(), 1);
  EXPECT_EQ(recorder->control(), &other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controlFinished == 1; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(Recorder, CallsFromAnotherThreadAreRefused) {
  bool began = true;
  std::thread caller([&] {
    began = recorder->record(data.filePath("thread.avi"));
    recorder->pause();
    recorder->stop();
  });
  caller.join();
  EXPECT_FALSE(began);
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::StoppedState);
  EXPECT_FALSE(QFile::exists(data.filePath("thread.avi")));
  EXPECT_EQ(controlStarted, 0);
}

TEST_F(Recorder, RefusalsChangeNothingAndSayWhy) {
  QSignalSpy errors(control, &TLumipic::errorOccurred);
  // A file that cannot be made: refused by the control's window, with its reason.
  EXPECT_FALSE(recorder->record(data.filePath("missing/folder/file.avi")));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::FileCannotBeCreated);
  EXPECT_FALSE(recorder->record(QString(600, 'x') + ".avi"));
  EXPECT_EQ(errors.size(), 2);
  EXPECT_FALSE(recorder->record(QString("a") + QChar(u'\0') + "b.avi"));
  EXPECT_EQ(errors.size(), 3);
  // Nothing to pause, resume or stop.
  recorder->pause();
  recorder->resume();
  recorder->stop();
  // Recording already: the second request is refused, the first goes on.
  ASSERT_TRUE(recorder->record(data.filePath("first.avi")));
  EXPECT_FALSE(recorder->record(data.filePath("second.avi")));
  recorder->resume();  // not paused
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::RecordingState);
  recorder->stop();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_FALSE(QFile::exists(data.filePath("second.avi")));
  // Without a connection, or without a control, nothing starts.
  control->Disconnect();
  EXPECT_FALSE(recorder->record(data.filePath("disconnected.avi")));
  TLumipicRecorder alone;
  EXPECT_FALSE(alone.record(data.filePath("alone.avi")));
  EXPECT_EQ(states,
            (std::vector<State>{TLumipicRecorder::RecordingState, TLumipicRecorder::StoppedState}));
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(Recorder, StartCaptureKeepsItsSetUpItsConfirmationAndItsOwnRecordings) {
  CAPTUREPARMS before{};
  ASSERT_TRUE(capCaptureGetSetup(control->CapWnd(), &before, sizeof before));
  ASSERT_TRUE(recorder->record(data.filePath("recorder.avi")));
  ASSERT_TRUE(WaitForFrames(2));
  recorder->stop();
  ASSERT_TRUE(WaitForEnd());
  CAPTUREPARMS after{};
  ASSERT_TRUE(capCaptureGetSetup(control->CapWnd(), &after, sizeof after));
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

  // StartCapture asks first, as before; cancelled, nothing is recorded.
  platform_testing::AnswerDialogs(false);
  platform_testing::ClearShownDialogs();
  control->StartCapture(data.filePath("asked.avi"));
  EXPECT_EQ(platform_testing::ShownDialogs().size(), 1u);
  EXPECT_FALSE(QFile::exists(data.filePath("asked.avi")));

  // A recording of StartCapture's own is not the recorder's.
  platform_testing::AnswerDialogs(true);
  control->setOkToCapture(false);
  ends.clear();
  states.clear();
  QTimer::singleShot(300, control, [this] { control->StopCapture(); });
  control->StartCapture(data.filePath("nested.avi"));
  EXPECT_EQ(controlFinished, 2);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(recorder->recorderState(), TLumipicRecorder::StoppedState);
}

}  // namespace
