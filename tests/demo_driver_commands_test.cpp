#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>

#include "avi_probe.h"
#include "control/capture_messages.h"
#include "demo/Unit2.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/drive_paths.h"

namespace {

// Puts the test pattern at driver index 0 for every test. A test that needs another driver
// installs it at the same index before it builds its form.
class DemoDriverCommands : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallTestPattern(0);
  }
};

TEST_F(DemoDriverCommands, DialogButtonsBeepOnceAfterADialogWasShown) {
  TForm1 form;
  const std::vector<TBitBtn*> buttons = {form.DlgCompression, form.DlgDisplay, form.DlgFormat,
                                         form.DlgSource};
  int beeps = platform_testing::BeepCount();
  for (TBitBtn* button : buttons) button->click();  // no driver open: no dialog, no beep
  EXPECT_EQ(platform_testing::BeepCount(), beeps);
  EXPECT_TRUE(platform_testing::ShownDialogs().empty());

  form.BitBtn2->click();
  // No beep count is -1, so the first check in the loop fails if the hook never ran. Later buttons
  // are covered too: a hook that stays silent leaves the count of the button before, which is one
  // too low.
  int beepsWhileShown = -1;
  platform_testing::SetDialogHook(
      [&](QDialog&) { beepsWhileShown = platform_testing::BeepCount(); });
  for (TBitBtn* button : buttons) {
    SCOPED_TRACE(button->text().toStdString());
    beeps = platform_testing::BeepCount();
    button->click();
    EXPECT_EQ(beepsWhileShown, beeps) << "no beep before the dialog has returned";
    EXPECT_EQ(platform_testing::BeepCount(), beeps + 1);
  }
  EXPECT_EQ(platform_testing::ShownDialogs(),
            (std::vector<std::string>{"Video Compression", "Video Display", "Video Format",
                                      "Video Source"}));
  // Cancelled is shown all the same: it beeps too.
  platform_testing::AnswerDialogs(false);
  beeps = platform_testing::BeepCount();
  form.DlgSource->click();
  EXPECT_EQ(platform_testing::BeepCount(), beeps + 1);
}

TEST_F(DemoDriverCommands, DriverWithoutDialogsGivesNoBeep) {
  platform_testing::InstallScriptedDriver(0, std::make_shared<DriverScript>());
  TForm1 form;
  form.BitBtn2->click();
  // Read after the driver was opened, so that only the dialog buttons can change the count.
  const int beeps = platform_testing::BeepCount();
  for (TBitBtn* button : {form.DlgDisplay, form.DlgFormat, form.DlgSource}) button->click();
  EXPECT_EQ(platform_testing::BeepCount(), beeps);
  form.DlgCompression->click();  // the window's own dialog, for any driver
  EXPECT_EQ(platform_testing::BeepCount(), beeps + 1);
}

TEST_F(DemoDriverCommands, FormatDialogAppliesTheChosenFormat) {
  TForm1 form;
  form.BitBtn2->click();
  // The hook runs while the dialog is up, so the choices are made before it is answered. The boxes
  // are found by object name; findChild gives null for an unknown name, so renaming one crashes
  // the test instead of failing it.
  platform_testing::SetDialogHook([](QDialog& dialog) {
    dialog.findChild<QComboBox*>("size")->setCurrentText("320 x 240");
    dialog.findChild<QComboBox*>("pixelFormat")->setCurrentText("YUY2");
  });
  form.DlgFormat->click();
  BITMAPINFOHEADER header{};
  ASSERT_TRUE(capGetVideoFormat(form.video->CapWnd(), &header, sizeof header));
  EXPECT_EQ(header.biWidth, 320);
  EXPECT_EQ(header.biHeight, 240);
  EXPECT_EQ(header.biCompression, FOURCC_YUY2);
}

TEST_F(DemoDriverCommands, GrabPictureWithoutADriverChangesNothing) {
  TForm1 form;
  // Text on the clipboard and a width of 5 are marks that a grabbed frame would overwrite.
  QGuiApplication::clipboard()->setText("kept");
  form.img->Picture()->Bitmap()->setWidth(5);
  form.BitBtn4->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  EXPECT_EQ(form.img->Picture()->Bitmap()->Width(), 5);
  EXPECT_TRUE(platform_testing::ShownDialogs().empty());
}

TEST_F(DemoDriverCommands, GrabPictureShowsTheCurrentFrameAndLeavesItOnTheClipboard) {
  TForm1 form;
  form.BitBtn2->click();  // preview: a frame is taken for the copy
  form.BitBtn4->click();
  const QImage picture = form.img->Picture()->Bitmap()->Image();
  ASSERT_EQ(picture.size(), QSize(160, 120));
  // The frame number is read out of the picture itself, so the check holds for whichever frame was
  // grabbed. A largest difference of 0 asks for an exact copy.
  EXPECT_EQ(CompareWithPattern(picture, StampedFrameNumber(picture)).largest, 0);
  // QImage comparison looks at the format as well as the pixels, hence the conversion first.
  EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), picture);
}

TEST_F(DemoDriverCommands, ClipboardWithoutAPictureShowsTheErrorBox) {
  TForm1 form;
  form.BitBtn2->click();
  // A 9 x 9 picture cannot be mistaken for a frame of 160 x 120.
  form.img->Picture()->Bitmap()->setWidth(9);
  form.img->Picture()->Bitmap()->setHeight(9);
  // Another program replaces the clipboard as soon as the frame lands there.
  auto replace = QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] {
    // setText raises dataChanged again, inside this handler. By then the clipboard holds text and
    // no image, so the second call does nothing and the recursion ends.
    if (QGuiApplication::clipboard()->mimeData()->hasImage()) {
      QGuiApplication::clipboard()->setText("someone else's text");
    }
  });
  form.BitBtn4->click();
  // The clipboard outlives the test; left connected, the handler would replace images copied by
  // later tests.
  QObject::disconnect(replace);
  EXPECT_EQ(platform_testing::ShownDialogs(), std::vector<std::string>{"Invalid clipboard format"});
  EXPECT_EQ(form.img->Picture()->Bitmap()->Width(), 9) << "the image keeps its picture";
}

TEST_F(DemoDriverCommands, StartCaptureRecordsToTheFixedFileUntilStopCapture) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read the recording back";
  TForm1 form;
  form.BitBtn6->click();  // no driver open: nothing happens
  const QString file = QString::fromStdString(DriveFolder('c')) + "/avitest.avi";
  // Proves that the file probed below was written by the second click and not left from before.
  EXPECT_FALSE(QFile::exists(file));

  form.BitBtn2->click();
  // "Stop capture" is clicked while the recording runs.
  QTimer::singleShot(300, &form, [&] { form.BitBtn5->click(); });
  // This click returns only when the recording has ended, so the timer that stops it has to be set
  // beforehand; it fires from the events handled during the recording.
  form.BitBtn6->click();
  EXPECT_EQ(platform_testing::ShownDialogs().size(), 1u) << "asked for confirmation first";
  const auto probe = ProbeVideo(file);
  EXPECT_EQ(probe["width"], "160");
  EXPECT_EQ(probe["r_frame_rate"], "15/1");
  // 300 ms at 15 frames a second is about 4 frames; asking for 2 leaves room for a slow start.
  EXPECT_GE(probe["nb_read_frames"].toInt(), 2);
  EXPECT_TRUE(form.video->Connected());
}

}  // namespace
