// The control's failures in the demonstration window's standard error box: what failed, why,
// and for a recording how many frames it kept. The control reports them through its
// errorOccurred signal; here the signal is sent as the control would, at the moment it would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include "control/capture_messages.h"
#include "demo/Unit2.h"
#include "fixtures.h"
#include "message_log.h"
#include "platform/vfw/drivers/scripted_driver.h"

namespace {

using Code = TLumipic::ErrorCode;

class DemoErrors : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(data.isValid());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallScriptedDriver(0, script, "Camera", "2.0");
    platform_testing::AnswerDialogs(true);
    platform_testing::ClearShownDialogs();
  }
  void TearDown() override {
    platform_testing::SetMessageObserver(nullptr);
    platform_testing::AnswerDialogs(std::nullopt);
    qunsetenv("XDG_DATA_HOME");
    PlatformTest::TearDown();
  }

  // The control reports `code` while it tries to attach a driver.
  static void FailWhenConnecting(TForm1& form, Code code, QString text) {
    platform_testing::SetMessageObserver([&form, code, text](HWND, UINT message, WPARAM, LPARAM) {
      if (message == WM_CAP_DRIVER_CONNECT) emit form.video->errorOccurred(code, text);
    });
  }

  static std::vector<std::string> Boxes() {
    QCoreApplication::processEvents();
    return platform_testing::ShownDialogs();
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  QTemporaryDir data;
};

TEST_F(DemoErrors, OpenVideoThatFailsSaysWhichDriverAndWhy) {
  struct Case {
    Code code;
    QString text;
    std::string box;
  };
  const std::vector<Case> cases = {
      {Code::DeviceBusy, "Another program is using the camera.",
       "\"0 - Camera 2.0\" could not be opened. Another program is using the camera."},
      {Code::PermissionDenied, "/dev/video0 cannot be opened by this user.",
       "\"0 - Camera 2.0\" could not be opened. /dev/video0 cannot be opened by this user. "
       "Cameras can be opened by the members of the group that owns the device, usually "
       "\"video\": add yourself with \"sudo adduser $USER video\", then log in again."},
      {Code::PermissionDenied, "Only the members of group \"plugdev\" may open /dev/video0.",
       "\"0 - Camera 2.0\" could not be opened. Only the members of group \"plugdev\" may "
       "open /dev/video0."},
      {Code::NoUsableFormat, "The camera offers no picture format that can be shown.",
       "\"0 - Camera 2.0\" could not be opened. The camera offers no picture format that can "
       "be shown."},
      {Code::DeviceError, "", "\"0 - Camera 2.0\" could not be opened. No reason was given."},
  };
  script->refuseOpen = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    platform_testing::ClearShownDialogs();
    TForm1 form;
    FailWhenConnecting(form, c.code, c.text);
    form.BitBtn2->click();
    EXPECT_FALSE(form.video->Connected());
    EXPECT_TRUE(platform_testing::ShownDialogs().empty()) << "no box inside the command";
    EXPECT_EQ(Boxes(), std::vector<std::string>{c.box});
    platform_testing::SetMessageObserver(nullptr);
  }
}

TEST_F(DemoErrors, OneBoxForOneFailedCommandAndNoneWithoutASelectedLine) {
  script->refuseOpen = true;
  TForm1 form;
  platform_testing::SetMessageObserver([&form](HWND, UINT message, WPARAM, LPARAM) {
    if (message != WM_CAP_DRIVER_CONNECT) return;
    emit form.video->errorOccurred(Code::DeviceBusy, "Another program is using the camera.");
    emit form.video->errorOccurred(Code::FormatRefused, "The format was refused.");
  });
  form.BitBtn2->click();
  EXPECT_EQ(Boxes().size(), 1u);

  platform_testing::ClearShownDialogs();
  form.ListBox1->setItemIndex(-1);
  form.BitBtn2->click();
  EXPECT_EQ(Boxes(), std::vector<std::string>{}) << "no line selected: nothing happens";
}

TEST_F(DemoErrors, ARecordingThatEndedByItselfSaysWhyAndHowManyFramesItKept) {
  struct Case {
    Code code;
    QString text;
  };
  for (const Case& c : std::vector<Case>{
           {Code::DeviceLost, "The camera was unplugged."},
           {Code::DiskFull, "The disk holding /home/user/.local/share/lumipic/drives/c is full."},
           {Code::WriteFailed, "Writing the file failed: input/output error."},
       }) {
    SCOPED_TRACE(c.text.toStdString());
    platform_testing::ClearShownDialogs();
    script->lost = false;
    TForm1 form;
    form.BitBtn2->click();
    ASSERT_TRUE(form.video->Connected());
    // The recording runs a while, then its device goes and the control reports why.
    QTimer::singleShot(500, &form, [&] {
      script->lost = true;
      emit form.video->errorOccurred(c.code, c.text);
    });
    form.BitBtn6->click();
    CAPSTATUS status{};
    ASSERT_TRUE(capGetStatus(form.video->CapWnd(), &status, sizeof status));
    EXPECT_FALSE(status.fCapturingNow);
    ASSERT_GE(status.dwCurrentVideoFrame, 2u) << "the frames of the recording that ended";
    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u) << "the confirmation, then the failure";
    EXPECT_EQ(boxes[1], QString("The recording to c:\\avitest.avi ended by itself. %1 %2 frames "
                                "were kept in the file.")
                            .arg(c.text)
                            .arg(status.dwCurrentVideoFrame)
                            .toStdString());
  }
}

TEST_F(DemoErrors, AFailureOutsideACommandIsShownOnceTheControlHasReturned) {
  TForm1 form;
  emit form.video->errorOccurred(Code::DeviceLost, "The camera was unplugged.");
  EXPECT_TRUE(platform_testing::ShownDialogs().empty()) << "no box inside the control's call";
  EXPECT_EQ(Boxes(), std::vector<std::string>{"The camera was unplugged."});
}

}  // namespace
