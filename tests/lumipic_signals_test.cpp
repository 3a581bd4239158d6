// The control's state, error and frame signals, against the scripted driver and the test
// pattern: what an application connected to them is told, and when.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "file_size_limit.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/testing/scripted_driver.h"

namespace {

using Code = TLumipic::ErrorCode;

// Index 0 is the scripted driver, for refusals, losses and counts; index 1 is the test pattern,
// for real pictures. Changing `script` in a test changes how driver 0 behaves from then on, since
// both hold the same object.
class LumipicSignals : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallScriptedDriver(0, script);
    platform_testing::InstallTestPattern(1);
  }

  // The errors told so far, as (code, text).
  static std::vector<std::pair<Code, QString>> Errors(const QSignalSpy& spy) {
    std::vector<std::pair<Code, QString>> errors;
    // Each spy entry is one emission with its arguments in order: the code first, the text second.
    for (const QList<QVariant>& e : spy) errors.emplace_back(e[0].value<Code>(), e[1].toString());
    return errors;
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
};

TEST_F(LumipicSignals, ConnectAndDisconnectAreToldOnce) {
  TLumipic control;
  QSignalSpy connected(&control, &TLumipic::connected);
  QSignalSpy disconnected(&control, &TLumipic::disconnected);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  control.Connect(0);
  ASSERT_EQ(connected.count(), 1);
  EXPECT_EQ(connected[0][0].toInt(), 0);
  // Index 1 has a working driver, so the call would succeed if it were tried. That the connected
  // count stays at 1 shows it is turned away because a connection exists.
  control.Connect(1);  // already connected: nothing happens, nothing is told
  control.Disconnect();
  control.Disconnect();
  EXPECT_EQ(connected.count(), 1);
  EXPECT_EQ(disconnected.count(), 1);
  EXPECT_EQ(errors.count(), 0);
}

TEST_F(LumipicSignals, FailedConnectionsSayWhy) {
  struct Case {
    const char* name;
    int index;
    CaptureFailure driverSays;  // the scripted driver's reason for refusing to open
    Code code;
    const char* text;  // a part of the text told
  };
  const Case cases[] = {
      {"no driver at the index",
       5,
       {},
       Code::DeviceError,
       "No capture driver is installed at index 5"},
      {"busy",
       0,
       {CaptureError::DeviceBusy, "The camera is in use by another program."},
       Code::DeviceBusy,
       "in use by another program"},
      {"no permission",
       0,
       {CaptureError::PermissionDenied, "No permission for /dev/video0: join the group video."},
       Code::PermissionDenied,
       "group video"},
      {"refused without a reason", 0, {}, Code::DeviceError, "could not open its device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the cases at index 0 reach the script. Index 5 has no driver at all, so its error must
    // come from the control's side. Both script fields are rewritten on every pass because the
    // script outlives the case.
    script->refuseOpen = c.index == 0;
    script->failure = c.driverSays;
    TLumipic control;
    QSignalSpy connected(&control, &TLumipic::connected);
    QSignalSpy disconnected(&control, &TLumipic::disconnected);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    control.Connect(c.index);
    EXPECT_FALSE(control.Connected());
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(disconnected.count(), 0);  // it never was connected
    // One failed attempt gives exactly one error, and the entry read next has to exist.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(Errors(errors)[0].first, c.code);
    EXPECT_TRUE(Errors(errors)[0].second.contains(c.text))
        << Errors(errors)[0].second.toStdString();
  }
}

TEST_F(LumipicSignals, RefusedFormatIsToldAndTheConnectionStands) {
  // The driver holds 320 x 240 and turns down every other format, while the control asks for its
  // default of 24 bits at 160 x 120. Both sizes have to appear in the text told, and the refusal
  // must not cost the connection.
  script->format = DriverScript::MakeFormat(320, 240, 16, FOURCC_YUY2);
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  TLumipic control;
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  control.Connect(0);
  EXPECT_TRUE(control.Connected());
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(Errors(errors)[0].first, Code::FormatRefused);
  EXPECT_EQ(Errors(errors)[0].second,
            "The device cannot deliver 24-bit 160 x 120 frames; it keeps 320 x 240.");
}

TEST_F(LumipicSignals, LostDeviceDisconnectsAndIsTold) {
  struct Case {
    const char* name;
    TLMPConnectAs mode;
    bool handler;  // an OnFrame handler is assigned
  };
  // Two separate reasons to fetch frames: a handler without any display, and a preview without a
  // handler. The loss has to be noticed on either path.
  for (const Case& c :
       {Case{"frames to the handler", caNone, true}, Case{"preview", caPreview, false}}) {
    SCOPED_TRACE(c.name);
    TLumipic control;
    control.setConnectAs(c.mode);
    if (c.handler)
      control.setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    // The spies are attached after connecting, so they count only what the loss causes.
    QSignalSpy lost(&control, &TLumipic::deviceLost);
    QSignalSpy disconnected(&control, &TLumipic::disconnected);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    // Starts as true: a false afterwards proves both that the slot ran and that the control was
    // already disconnected when it did.
    bool connectedWhenTold = true;
    QObject::connect(&control, &TLumipic::deviceLost,
                     [&] { connectedWhenTold = control.Connected(); });
    script->failure = {CaptureError::DeviceLost, "The camera was unplugged."};
    script->lost = true;
    // The window's own ticks find the device gone.
    ASSERT_TRUE(lost.wait(2000));
    EXPECT_FALSE(control.Connected());
    EXPECT_EQ(control.CapWnd(), 0u);
    EXPECT_FALSE(connectedWhenTold);
    EXPECT_EQ(lost.count(), 1);
    EXPECT_EQ(disconnected.count(), 1);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(Errors(errors)[0],
              std::make_pair(Code::DeviceLost, QString("The camera was unplugged.")));
    // The device has to work again for the reconnection below, and the next case starts from the
    // same shared script.
    script->lost = false;
    script->failure = {};
    control.Connect(0);  // and it connects again
    EXPECT_TRUE(control.Connected());
  }
}

TEST_F(LumipicSignals, LostDeviceFoundByAGrabIsHandledAfterTheRequest) {
  TLumipic control;
  // With no display, no handler and nobody on frameCaptured the window fetches nothing by itself,
  // so the loss can only be found by the grabs made here.
  control.setConnectAs(caNone);
  control.Connect(0);
  QSignalSpy lost(&control, &TLumipic::deviceLost);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  script->lost = true;
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // A second failed grab before the event loop runs must not announce the loss again: one
  // deviceLost and one error are expected below.
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // Not torn down inside the window's own work; at the next turn of the event loop.
  EXPECT_TRUE(control.Connected());
  QCoreApplication::processEvents();
  EXPECT_FALSE(control.Connected());
  EXPECT_EQ(lost.count(), 1);
  // With no reason from the driver, the window gives one.
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(
      Errors(errors)[0],
      std::make_pair(Code::DeviceLost, QString("The capture device stopped delivering frames.")));
}

// Frames of the test pattern told through frameCaptured, in each display mode.
TEST_F(LumipicSignals, FrameSignalInEveryDisplayMode) {
  struct Case {
    const char* name;
    TLMPConnectAs mode;
    bool handler;
  };
  // The four cases cover every ConnectAs value, and caNone both with and without a handler,
  // because the signal has to work where neither display nor OnFrame asks for frames.
  for (const Case& c : {Case{"no display, no handler", caNone, false},
                        Case{"no display, with OnFrame", caNone, true},
                        Case{"preview", caPreview, false}, Case{"overlay", caOverlay, false}}) {
    SCOPED_TRACE(c.name);
    TLumipic control;
    control.resize(160, 120);
    control.setConnectAs(c.mode);
    control.setFps(60);
    int handled = 0;
    if (c.handler)
      control.setOnFrame(
          TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) { ++handled; }));
    control.Connect(1);
    ASSERT_TRUE(control.Connected());
    std::vector<QImage> images;
    std::vector<qint64> times;
    // The slot keeps the images after the signal has returned, so each must still hold its own
    // frame when it is compared further down.
    QObject::connect(&control, &TLumipic::frameCaptured, [&](const QImage& image, qint64 us) {
      images.push_back(image);
      times.push_back(us);
    });
    QSignalSpy spy(&control, &TLumipic::frameCaptured);
    // At most 50 waits of 100 ms, about five seconds in all; the loop ends as soon as four images
    // are there.
    for (int i = 0; i < 50 && images.size() < 4; ++i) spy.wait(100);
    ASSERT_GE(images.size(), 4u);
    for (std::size_t i = 0; i < images.size(); ++i) {
      ASSERT_EQ(images[i].size(), QSize(160, 120));
      // Right way up: the pattern of the frame number it carries, where it belongs.
      EXPECT_LE(CompareWithPattern(images[i], StampedFrameNumber(images[i])).largest, 2) << i;
      if (i > 0) {
        // Times must grow strictly, and neighbouring images must carry different frame numbers, so
        // no frame is told twice in a row.
        EXPECT_GT(times[i], times[i - 1]);
        EXPECT_NE(StampedFrameNumber(images[i]), StampedFrameNumber(images[i - 1]));
      }
    }
    // The handler runs exactly when one was assigned; being connected to the signal neither
    // replaces it nor calls for one.
    EXPECT_EQ(handled > 0, c.handler);  // OnFrame keeps its own rule beside the signal
  }
}

TEST_F(LumipicSignals, FramesAreTakenOnlyWhileSomeoneWantsThem) {
  TLumipic control;
  control.setConnectAs(caNone);
  control.setFps(100);
  control.Connect(0);
  // Nothing shows, no handler, no one connected: the window takes no frames at all.
  QTest::qWait(60);
  EXPECT_EQ(script->framesRead, 0);
  // Connecting to the signal is all that happens here, after the control is already connected to
  // its driver. That alone must start the fetching.
  const QMetaObject::Connection connection =
      QObject::connect(&control, &TLumipic::frameCaptured, [](const QImage&, qint64) {});
  // Polls for up to two seconds, since the first frame may take a while on a slow machine.
  for (int i = 0; i < 200 && script->framesRead == 0; ++i) QTest::qWait(10);
  EXPECT_GT(script->framesRead, 0);
  QObject::disconnect(connection);
  QTest::qWait(200);  // the next tick finds no one and stops the ticks
  const int read = script->framesRead;
  // At 100 frames a second, running ticks would read about ten more frames in this time, so an
  // unchanged count means they have stopped.
  QTest::qWait(100);
  EXPECT_EQ(script->framesRead, read);
}

TEST_F(LumipicSignals, PreviewSharesItsPictureWithTheSignal) {
  TLumipic control;
  control.Connect(1);  // preview, the default
  QImage first;
  QObject::connect(&control, &TLumipic::frameCaptured,
                   [&](const QImage& image, qint64) { first = image; });
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_FALSE(first.isNull());
  // The window's own copy and ours are one buffer, until one of them is written.
  EXPECT_FALSE(first.isDetached());
}

TEST_F(LumipicSignals, ResizedControlTakesItsCaptureWindowAlongWhenAsked) {
  TLumipic control;
  control.show();
  control.Connect(0);
  // Connecting asked the driver for a format once. The same count is checked at the end to show
  // that resizing asks for nothing more.
  ASSERT_EQ(script->formatRequests.size(), 1u);
  QWidget* window = WindowFromHandle(control.CapWnd())->Widget();
  control.resize(320, 240);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(160, 120));  // by default the window keeps its size

  QSignalSpy changes(&control, &TLumipic::FollowSizeChanged);
  // The control is already 320 x 240 here and no resize follows, so the window can only reach that
  // size through the setter itself.
  control.setFollowSize(true);  // follows at once, then with every resize
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(window->geometry(), QRect(0, 0, 320, 240));
  // The first size equals the current one and must leave the geometry alone; 97 x 31 shows that
  // odd sizes are taken as they are.
  for (const QSize& size : {QSize(320, 240), QSize(97, 31), QSize(640, 480)}) {
    control.resize(size);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->geometry(), QRect(QPoint(0, 0), size));
  }
  // The driver is asked nothing new: the format follows only at the next ConnectDriver.
  EXPECT_EQ(script->formatRequests.size(), 1u);
  CAPSTATUS status{};
  ASSERT_TRUE(capGetStatus(control.CapWnd(), &status, sizeof status));
  // The window has grown to 640 x 480, yet the picture inside is still 160 wide: window size and
  // capture format are separate.
  EXPECT_EQ(status.uiImageWidth, 160u);
}

// The control is a member, so it is built before SetUp and destroyed after TearDown. `data` is
// declared before it and therefore goes last, which keeps the folder in place for as long as the
// control exists.
class LumipicRecordingSignals : public LumipicSignals {
 protected:
  void SetUp() override {
    LumipicSignals::SetUp();
    ASSERT_TRUE(data.isValid());
    // Points the user's data folder at the temporary one, so that nothing is left in the real one.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    // The dropped-frames box of a slow machine is answered, not shown.
    platform_testing::AnswerDialogs(true);
    control.setConnectAs(caNone);
    // With OkToCapture on, StartCapture first asks for a confirmation; off, it begins at once.
    control.setOkToCapture(false);
    control.setFps(30);
    // Recordings of video alone: recorded sound has tests of its own.
    control.setCaptureAudio(false);
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    // The environment belongs to the whole process. Left set, it would point later tests at a
    // folder that has been deleted.
    qunsetenv("XDG_DATA_HOME");
    LumipicSignals::TearDown();
  }
  QTemporaryDir data;
  TLumipic control;
};

TEST_F(LumipicRecordingSignals, StartAndEndOfARecording) {
  control.Connect(1);
  const QString file = data.filePath("stopped.avi");
  QSignalSpy started(&control, &TLumipic::recordingStarted);
  QSignalSpy finished(&control, &TLumipic::recordingFinished);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  int frames = 0;
  // The application's processing goes on while recording, and stops it after five frames.
  QObject::connect(&control, &TLumipic::frameCaptured, [&](const QImage&, qint64) {
    // Called from a slot while StartCapture is still on the stack. The comparison is with exactly
    // 5, so the stop is asked for once even if another frame follows.
    if (++frames == 5) control.StopCapture();
  });
  QObject::connect(&control, &TLumipic::recordingStarted, [&] { EXPECT_EQ(finished.count(), 0); });
  // Does not return until the recording is over: it runs its own loop, in which the slots above
  // are called. That is why both signals can be checked straight after it.
  control.StartCapture(file);
  ASSERT_EQ(started.count(), 1);
  EXPECT_EQ(started[0][0].toString(), file);
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished[0][0].value<TLumipic::RecordingResult>(), TLumipic::RecordingResult::Stopped);
  // The arguments are the result, frames recorded, frames dropped and file. The fifth frame, whose
  // slot asked for the stop, is counted.
  EXPECT_EQ(finished[0][1].toLongLong(), 5);
  EXPECT_GE(finished[0][2].toLongLong(), 0);  // a busy machine may drop some
  EXPECT_EQ(finished[0][3].toString(), file);
  EXPECT_EQ(errors.count(), 0);
  EXPECT_TRUE(QFile::exists(file));
}

TEST_F(LumipicRecordingSignals, RecordingsThatCannotBeginSayWhy) {
  control.Connect(1);
  QDir(data.path()).mkdir("locked");
  // Readable and enterable but not writable, so creating a file inside must fail.
  QFile::setPermissions(data.filePath("locked"), QFile::ReadOwner | QFile::ExeOwner);
  QDir(data.path()).mkdir("folder");
  // The link's target does not exist. Should anything be written through the link, elsewhere.avi
  // would appear, which is checked after the loop.
  ASSERT_TRUE(QFile::link(data.filePath("elsewhere.avi"), data.filePath("link.avi")));
  struct Case {
    QString file;
    Code code;
    QString text;  // a part of the text told
  };
  const QString folder = "the name ends in a folder, not a file.";
  // The empty and overlong names never reach the file system's own checks: 600 letters are 600
  // bytes, over the limit of 512 the text names. A folder is told differently depending on whether
  // the name ends in a slash.
  const Case cases[] = {
      {data.filePath("missing/folder/x.avi"), Code::FileCannotBeCreated, "missing/folder/x.avi"},
      {data.filePath("locked/x.avi"), Code::FileCannotBeCreated, "locked/x.avi"},
      {"", Code::FileCannotBeCreated, "The capture file name is empty."},
      {QString(600, 'a'), Code::FileCannotBeCreated,
       "The capture file name is 600 bytes long; at most 512 bytes are taken."},
      {".", Code::FileCannotBeCreated, ". cannot be used as a capture file: " + folder},
      {"..", Code::FileCannotBeCreated, ".. cannot be used as a capture file: " + folder},
      {"/", Code::FileCannotBeCreated, "/ cannot be used as a capture file: " + folder},
      {data.filePath("folder/"), Code::FileCannotBeCreated,
       data.filePath("folder/") + " cannot be used as a capture file: " + folder},
      {data.filePath("folder"), Code::FileCannotBeCreated,
       data.filePath("folder") + " is a folder, not a file."},
      {data.filePath("link.avi"), Code::FileCannotBeCreated,
       data.filePath("link.avi") + " is a link; a capture file is never written through a link."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    if (c.file.contains("locked") && access(data.filePath("locked").toLocal8Bit(), W_OK) == 0)
      continue;  // root writes anywhere
    // New spies for every case, so that the counts start at zero although the control is the same
    // throughout.
    QSignalSpy started(&control, &TLumipic::recordingStarted);
    QSignalSpy finished(&control, &TLumipic::recordingFinished);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    control.StartCapture(c.file);
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(finished.count(), 0) << "a recording that never began does not end";
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(Errors(errors)[0].first, c.code);
    const QString text = Errors(errors)[0].second;
    EXPECT_TRUE(text.contains(c.text)) << text.toStdString();
    EXPECT_TRUE(text.endsWith('.')) << "a whole sentence: " << text.toStdString();
  }
  EXPECT_FALSE(QFile::exists(data.filePath("elsewhere.avi"))) << "nothing written through a link";
  // Cancelling the confirmation is no error.
  control.setOkToCapture(true);
  // Answers the confirmation with no. The recording is then simply not begun, and the user's own
  // choice is not reported back as an error.
  platform_testing::AnswerDialogs(false);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  control.StartCapture(data.filePath("cancelled.avi"));
  EXPECT_EQ(errors.count(), 0);
}

TEST_F(LumipicRecordingSignals, FullDiskEndsTheRecordingAndSaysSo) {
  control.Connect(1);
  const QString file = data.filePath("full.avi");
  // The file may not grow past about twenty raw frames, as on a disk that fills up.
  FileSizeLimit full(20 * 160 * 120 * 3 + 8192);
  ASSERT_TRUE(full.Set());
  QSignalSpy finished(&control, &TLumipic::recordingFinished);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  int frames = 0;
  QObject::connect(&control, &TLumipic::frameCaptured, [&](const QImage&, qint64) {
    // Ends the recording if the limit should not take effect, so that the test fails on its checks
    // and does not run on forever.
    if (++frames == 200) control.StopCapture();  // not reached: the disk fills first
  });
  control.StartCapture(file);
  // Lifted only after StartCapture has returned, so the limit also holds while the file is being
  // finished.
  full.Lift();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished[0][0].value<TLumipic::RecordingResult>(), TLumipic::RecordingResult::Failed);
  // Raw frames alone would fill the limit after twenty. The lower bound of 15 leaves room for
  // whatever else goes into the file; 200 would mean that the stop ended it and not the disk.
  EXPECT_GE(finished[0][1].toLongLong(), 15);
  EXPECT_LT(finished[0][1].toLongLong(), 200);
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(Errors(errors)[0].first, Code::DiskFull);
  EXPECT_TRUE(Errors(errors)[0].second.contains("The disk is full"))
      << Errors(errors)[0].second.toStdString();
  // A full disk ends the recording, not the connection: the device itself is still fine.
  EXPECT_TRUE(control.Connected());
}

TEST_F(LumipicRecordingSignals, DeviceLostWhileRecordingIsToldOnceAfterTheRecording) {
  // Index 0, because only the scripted driver can be made to lose its device through `script`.
  control.Connect(0);
  std::vector<std::string> order;
  QObject::connect(&control, &TLumipic::recordingFinished, [&](TLumipic::RecordingResult result) {
    order.push_back(result == TLumipic::RecordingResult::Failed ? "failed" : "ended");
  });
  QObject::connect(&control, &TLumipic::deviceLost, [&] { order.push_back("lost"); });
  QObject::connect(&control, &TLumipic::errorOccurred, [&](Code code) {
    order.push_back(code == Code::DeviceLost ? "error: lost" : "error: other");
  });
  int frames = 0;
  QObject::connect(&control, &TLumipic::frameCaptured, [&](const QImage&, qint64) {
    // The device goes away in the middle of the recording, from inside the slot for the third
    // frame.
    if (++frames == 3) script->lost = true;
  });
  control.StartCapture(data.filePath("lost.avi"));
  // The loss is handled on a later turn of the event loop, which may come only after StartCapture
  // has returned.
  QCoreApplication::processEvents();
  // The recording's end comes first, then the loss, then a single error. The failed recording adds
  // no error of its own, since both have the same cause.
  EXPECT_EQ(order, (std::vector<std::string>{"failed", "lost", "error: lost"}));
  EXPECT_FALSE(control.Connected());
}

// Every recordingStarted gets one recordingFinished, also when the recording is ended by
// taking its driver away from inside its own loop; the end is told before the disconnection.
TEST_F(LumipicRecordingSignals, ARecordingEndedByDisconnectingIsToldOnceBeforeTheDisconnection) {
  struct Case {
    const char* how;
    bool fromTimer;  // else from the frame signal's slot
    std::function<void(TLumipic&)> end;
    bool connectedAfter;
  };
  const Case cases[] = {
      {"Disconnect from a slot", false, [](TLumipic& c) { c.Disconnect(); }, false},
      {"Disconnect from a timer", true, [](TLumipic& c) { c.Disconnect(); }, false},
      {"another driver from a timer", true, [](TLumipic& c) { c.ConnectDriver(0); }, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    control.Connect(1);
    ASSERT_TRUE(control.Connected());
    const QString file = data.filePath(QString("taken%1.avi").arg(++number));
    std::vector<std::string> order;
    // Receiver for this pass's connections. The control lives on into the next pass, while the
    // slots refer to locals of this one; when `context` goes, Qt drops the connections with it.
    QObject context;
    QObject::connect(&control, &TLumipic::recordingStarted, &context,
                     [&] { order.push_back("started"); });
    QObject::connect(
        &control, &TLumipic::recordingFinished, &context, [&](TLumipic::RecordingResult result) {
          order.push_back(result == TLumipic::RecordingResult::Stopped ? "finished"
                                                                       : "finished badly");
        });
    QObject::connect(&control, &TLumipic::disconnected, &context,
                     [&] { order.push_back("disconnected"); });
    QSignalSpy finished(&control, &TLumipic::recordingFinished);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    int frames = 0;
    QTimer timer;
    // A zero timer fires on the next turn of the loop: still inside StartCapture, but no longer
    // inside the frame signal's slot. Ending the recording has to work from both places.
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &context, [&] { c.end(control); });
    QObject::connect(&control, &TLumipic::frameCaptured, &context, [&](const QImage&, qint64) {
      // Acts on the third frame alone; frames before and after it pass without effect.
      if (++frames != 3) return;
      if (c.fromTimer) {
        timer.start(0);
      } else {
        c.end(control);
      }
    });
    // Ends by itself should the recording outlive its driver: then the test fails below.
    QTimer::singleShot(3000, &context, [&] { control.StopCapture(); });
    control.StartCapture(file);
    QCoreApplication::processEvents();
    // Changing to another driver ends the recording but leaves the control connected, so no
    // disconnection is told in that case.
    const std::vector<std::string> told =
        c.connectedAfter ? std::vector<std::string>{"started", "finished"}
                         : std::vector<std::string>{"started", "finished", "disconnected"};
    EXPECT_EQ(order, told);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_GE(finished[0][1].toLongLong(), 3);
    EXPECT_EQ(finished[0][3].toString(), file);
    // Taking the driver away on purpose counts as a normal stop: the result is Stopped and no
    // error is raised.
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(QFileInfo(file).size() > 0);
    EXPECT_EQ(control.Connected(), c.connectedAfter);
    // Connect does nothing on a connected control, so every pass has to leave it disconnected for
    // the next.
    control.Disconnect();
  }
}

// A control destroyed while it records still ends the recording with its file completed, and
// tells it before `disconnected`, as its destructor tells that: the pairing holds for every
// application that counts on it.
TEST_F(LumipicRecordingSignals, AControlDestroyedWhileRecordingTellsTheEndBeforeItGoes) {
  // On the heap, so that it can be deleted while it records; the QPointer turns null at that
  // moment, which later lines rely on.
  QPointer<TLumipic> doomed = new TLumipic;
  doomed->setConnectAs(caNone);
  doomed->setOkToCapture(false);
  doomed->setFps(30);
  doomed->Connect(1);
  ASSERT_TRUE(doomed->Connected());
  const QString file = data.filePath("destroyed.avi");
  std::vector<std::string> order;
  QObject context;
  QObject::connect(doomed, &TLumipic::recordingFinished, &context,
                   [&] { order.push_back("finished"); });
  QObject::connect(doomed, &TLumipic::disconnected, &context,
                   [&] { order.push_back("disconnected"); });
  QObject::connect(doomed, &QObject::destroyed, &context, [&] { order.push_back("destroyed"); });
  int frames = 0;
  QObject::connect(doomed, &TLumipic::frameCaptured, &context, [&](const QImage&, qint64) {
    // The deletion waits for the next turn of the loop, so the control is not destroyed within its
    // own frame signal. StartCapture is still running then and has to return although its object
    // is gone.
    if (++frames == 3) QTimer::singleShot(0, &context, [&] { delete doomed.data(); });
  });
  QTimer::singleShot(3000, &context, [&] {
    // The control is normally gone by now, hence the check; if it is not, this ends a recording
    // that would otherwise go on.
    if (doomed) doomed->StopCapture();
  });
  doomed->StartCapture(file);
  QCoreApplication::processEvents();
  EXPECT_TRUE(doomed.isNull());
  // `destroyed` is sent by QObject's own destructor, after that of the control, so the other two
  // have to be told before it.
  EXPECT_EQ(order, (std::vector<std::string>{"finished", "disconnected", "destroyed"}));
  EXPECT_TRUE(QFileInfo(file).size() > 0);
  // The fixture's own control is never connected in this test, so a window still alive would be
  // one the deleted control left behind.
  EXPECT_EQ(platform_testing::LiveWindows(), 0u);
}

}  // namespace
