// The control's failures in the demonstration window's standard error box: what failed, why,
// and for a recording how many frames it kept. The control reports them through its
// errorOccurred signal; here the signal is sent as the control would, at the moment it would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "control/capture_messages.h"
#include "demo/Unit2.h"
#include "fixtures.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/capture_failure.h"
#include "platform/win32/drive_paths.h"

namespace {

using Code = TLumipic::ErrorCode;

// Gives every test a scripted driver at index 0, whose name and version make up the line "0 -
// Camera 2.0" quoted in the expected boxes. The installed driver shares `script` with the test, so
// a test can change the driver's behaviour after SetUp, even while a recording runs.
class DemoErrors : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallScriptedDriver(0, script, "Camera", "2.0");
  }
  void TearDown() override {
    // Observers capture a form that is local to the test body and gone by now, so none may stay
    // installed.
    platform_testing::SetMessageObserver(nullptr);
    AnsweredPlatformTest::TearDown();
  }

  // The control reports `code` while it tries to attach a driver.
  static void FailWhenConnecting(TForm1& form, Code code, QString text) {
    platform_testing::SetMessageObserver([&form, code, text](HWND, UINT message, WPARAM, LPARAM) {
      if (message == WM_CAP_DRIVER_CONNECT) emit form.video->errorOccurred(code, text);
    });
  }

  // Returns all boxes logged since the last ClearShownDialogs, which for a recording includes the
  // confirmation. Calling ShownDialogs directly instead tells what was shown before the event loop
  // had a turn.
  static std::vector<std::string> Boxes() {
    // What the control and the window left for the next turns of the event loop.
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    return platform_testing::ShownDialogs();
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
};

TEST_F(DemoErrors, OpenVideoThatFailsSaysWhichDriverAndWhy) {
  // The driver refuses to open and says why, as a camera's driver does; the control reports it.
  struct Case {
    CaptureFailure failure;
    std::string box;
  };
  // The two PermissionDenied cases differ in their reason: the one that names no group gets advice
  // about joining "video" added, the one that names "plugdev" is shown unchanged. The last case
  // has no reason at all and expects a general sentence with the driver's name.
  const std::vector<Case> cases = {
      {{CaptureError::DeviceBusy, "Another program is using the camera."},
       "\"0 - Camera 2.0\" could not be opened. Another program is using the camera."},
      {{CaptureError::PermissionDenied, "/dev/video0 cannot be opened by this user."},
       "\"0 - Camera 2.0\" could not be opened. /dev/video0 cannot be opened by this user. "
       "Cameras can be opened by the members of the group that owns the device, usually "
       "\"video\": add yourself with \"sudo adduser $USER video\", then log in again."},
      {{CaptureError::PermissionDenied,
        "Only the members of group \"plugdev\" may open /dev/video0."},
       "\"0 - Camera 2.0\" could not be opened. Only the members of group \"plugdev\" may "
       "open /dev/video0."},
      {{CaptureError::NoUsableFormat, "The camera offers no picture format that can be shown."},
       "\"0 - Camera 2.0\" could not be opened. The camera offers no picture format that can "
       "be shown."},
      {{},
       "\"0 - Camera 2.0\" could not be opened. The capture driver \"Camera\" could not "
       "open its device."},
  };
  script->refuseOpen = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    // The log runs on across the cases; without clearing it the second case would find two boxes.
    platform_testing::ClearShownDialogs();
    script->failure = c.failure;
    TForm1 form;
    form.BitBtn2->click();
    EXPECT_FALSE(form.video->Connected());
    // Has to come before Boxes(), which turns the event loop and so lets the waiting box appear.
    EXPECT_TRUE(platform_testing::ShownDialogs().empty()) << "no box inside the command";
    EXPECT_EQ(Boxes(), std::vector<std::string>{c.box});
  }
}

TEST_F(DemoErrors, AFormatTheDriverRefusesOpensWithoutABox) {
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  // A reason is there to be shown, so the empty list below means that the window chose to show no
  // box, not that it lacked a text.
  script->failure = {CaptureError::FormatRefused, "The camera cannot deliver 160 x 120."};
  TForm1 form;
  form.BitBtn2->click();
  EXPECT_TRUE(form.video->Connected());
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
}

TEST_F(DemoErrors, OneBoxForOneFailedCommandAndNoneWithoutASelectedLine) {
  script->refuseOpen = true;
  TForm1 form;
  // Sends two errors within a single connection attempt, from inside the click on BitBtn2. Only
  // the number of boxes is checked, not which of the two texts is shown.
  platform_testing::SetMessageObserver([&form](HWND, UINT message, WPARAM, LPARAM) {
    if (message != WM_CAP_DRIVER_CONNECT) return;
    emit form.video->errorOccurred(Code::DeviceBusy, "Another program is using the camera.");
    emit form.video->errorOccurred(Code::FormatRefused, "The format was refused.");
  });
  form.BitBtn2->click();
  EXPECT_EQ(Boxes().size(), 1u);

  platform_testing::ClearShownDialogs();
  // The observer is still installed, so any attempt to connect would send errors again and bring
  // up a box.
  form.ListBox1->setItemIndex(-1);
  form.BitBtn2->click();
  EXPECT_EQ(Boxes(), std::vector<std::string>{}) << "no line selected: nothing happens";
}

// What the control said of the recording when it ended.
struct Finished {
  // Stays -1 if recordingFinished never came, which the checks for at least 2 frames then catch.
  qint64 frames = -1;
  // The path as the control reports it. The box shows it next to the fixed name c:\avitest.avi, so
  // the expected text is built from it.
  QString path;
};

TEST_F(DemoErrors, ACameraLostWhileRecordingEndsItWithOneBoxThatSaysWhyAndWhatWasKept) {
  // Set from the start but without effect on opening, since refuseOpen is not set; it becomes the
  // reason once the driver is lost.
  script->failure = {CaptureError::DeviceLost, "The camera was unplugged."};
  TForm1 form;
  form.video->setCaptureAudio(false);  // video alone: sound has tests of its own
  form.BitBtn2->click();
  ASSERT_TRUE(form.video->Connected());
  Finished finished;
  QObject::connect(form.video, &TLumipic::recordingFinished,
                   [&](TLumipic::RecordingResult, qint64 frames, qint64, const QString& path) {
                     finished = {frames, path};
                   });
  // Has to be set before the click on BitBtn6, which returns only after the recording has ended.
  // The camera goes missing about half a second into it.
  QTimer::singleShot(500, &form, [&] { script->lost = true; });
  form.BitBtn6->click();
  const std::vector<std::string> boxes = Boxes();
  ASSERT_GE(finished.frames, 2);
  EXPECT_FALSE(form.video->Connected()) << "the control let the lost camera go";
  ASSERT_EQ(boxes.size(), 2u) << "the confirmation, then the failure, once";
  // boxes[0] is the confirmation. The frame count depends on timing, so the text takes it from the
  // signal instead of a fixed number.
  EXPECT_EQ(boxes[1], QString("The recording to c:\\avitest.avi ended by itself. The camera "
                              "was unplugged. %1 frames were kept in %2.")
                          .arg(finished.frames)
                          .arg(finished.path)
                          .toStdString());
}

TEST_F(DemoErrors, AWriteFailureDuringARecordingSaysWhyAndHowManyFramesItKept) {
  // The control reports a full disk or a failed write while the recording command runs.
  for (const auto& [code, text] : std::vector<std::pair<Code, QString>>{
           {Code::DiskFull, "The disk holding the file is full."},
           {Code::WriteFailed, "Writing the file failed: input/output error."}}) {
    SCOPED_TRACE(text.toStdString());
    platform_testing::ClearShownDialogs();
    TForm1 form;
    form.video->setCaptureAudio(false);  // video alone: sound has tests of its own
    form.BitBtn2->click();
    ASSERT_TRUE(form.video->Connected());
    Finished finished;
    QObject::connect(form.video, &TLumipic::recordingFinished,
                     [&](TLumipic::RecordingResult, qint64 frames, qint64, const QString& path) {
                       finished = {frames, path};
                     });
    // The error is sent while the recording still runs, and only then is it stopped; the box
    // therefore says that it ended by itself despite the click on BitBtn5. The captures code =
    // code and text = text make copies, because a C++17 lambda cannot capture structured bindings
    // by name.
    QTimer::singleShot(500, &form, [&, code = code, text = text] {
      emit form.video->errorOccurred(code, text);
      form.BitBtn5->click();
    });
    form.BitBtn6->click();
    const std::vector<std::string> boxes = Boxes();
    ASSERT_GE(finished.frames, 2);
    ASSERT_EQ(boxes.size(), 2u) << "the confirmation, then the failure";
    // Each arg() fills the lowest place number left, so a reason containing something like "%1"
    // would upset the values after it.
    EXPECT_EQ(boxes[1], QString("The recording to c:\\avitest.avi ended by itself. %1 %2 frames "
                                "were kept in %3.")
                            .arg(text)
                            .arg(finished.frames)
                            .arg(finished.path)
                            .toStdString());
  }
}

TEST_F(DemoErrors, ARecordingRefusedBeforeItBeganSaysItDidNotBegin) {
  const QString folder = QString::fromStdString(DriveFolder('c'));
  // The link is made before anything has been recorded in the first round, so the folder must
  // exist already.
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = folder + "/avitest.avi";
  const std::string box = QString(
                              "The recording to c:\\avitest.avi did not begin. %1 is a link; a "
                              "capture file is never written through a link.")
                              .arg(file)
                              .toStdString();
  // The second round makes a good recording first, to show that its frames are not mentioned when
  // the next one is refused.
  for (const bool recordedBefore : {false, true}) {
    SCOPED_TRACE(recordedBefore ? "after a recording that kept frames" : "the first recording");
    // Clears away the link left by the first round; remove() deletes the link itself, not what it
    // points to. There may be nothing to delete, so the result is not checked.
    QFile::remove(file);
    TForm1 form;
    form.video->setCaptureAudio(false);  // video alone: sound has tests of its own
    form.BitBtn2->click();
    ASSERT_TRUE(form.video->Connected());
    if (recordedBefore) {
      QTimer::singleShot(300, &form, [&form] { form.BitBtn5->click(); });
      form.BitBtn6->click();
      ASSERT_TRUE(QFile::exists(file));
      // QFile::link fails if the name is taken, so the recording has to go before the link can
      // have its place.
      ASSERT_TRUE(QFile::remove(file));
    }
    ASSERT_TRUE(QFile::link(folder + "/elsewhere.avi", file));
    // Drops the confirmation of the earlier recording, so that both rounds expect exactly two
    // boxes.
    platform_testing::ClearShownDialogs();
    form.BitBtn6->click();
    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u) << "the confirmation, then the failure";
    EXPECT_EQ(boxes[1], box);
  }
  // The link's target was never created, so it could exist only if a recording had followed the
  // link.
  EXPECT_FALSE(QFile::exists(folder + "/elsewhere.avi")) << "nothing written through the link";
}

TEST_F(DemoErrors, AReasonThatIsNoWholeSentenceIsEndedInTheBox) {
  script->refuseOpen = true;
  // Neither a capital nor a full stop: the box adds the stop and leaves the first letter as it is,
  // giving "the camera is busy."
  script->failure = {CaptureError::DeviceBusy, "the camera is busy"};
  TForm1 form;
  form.BitBtn2->click();
  EXPECT_EQ(Boxes(), std::vector<std::string>{
                         "\"0 - Camera 2.0\" could not be opened. the camera is busy."});
}

TEST_F(DemoErrors, AFailureOutsideACommandIsShownOnceTheControlHasReturned) {
  TForm1 form;
  // No button was clicked, so there is no command to name: the box holds the reason alone, without
  // a "could not be opened" before it.
  emit form.video->errorOccurred(Code::DeviceLost, "The camera was unplugged.");
  EXPECT_TRUE(platform_testing::ShownDialogs().empty()) << "no box inside the control's call";
  EXPECT_EQ(Boxes(), std::vector<std::string>{"The camera was unplugged."});
}

}  // namespace
