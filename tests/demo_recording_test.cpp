// What the demonstration window shows of a recording: where the file lands, before it starts,
// and a mark over the live picture while it runs.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include "demo/Unit2.h"
#include "fixtures.h"
#include "platform/vfw/recording_mark.h"
#include "platform/win32/drive_paths.h"

namespace {

class DemoRecording : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallTestPattern(0);
  }

  static QWidget* CaptureWindowOf(TForm1& form) {
    return form.video->findChild<QWidget*>("Lumipicture");
  }
  static bool IsMarkRed(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) < 40 && qBlue(pixel) < 40;
  }
  // The centre of the mark's red dot.
  static constexpr QPoint kDot{9, 10};
};

TEST_F(DemoRecording, TheConfirmationNamesTheFileAndWhereItLands) {
  TForm1 form;
  form.video->setCaptureAudio(false);  // the confirmation of a recording of video alone
  form.BitBtn2->click();
  ASSERT_TRUE(form.video->Connected());
  platform_testing::AnswerDialogs(false);
  form.BitBtn6->click();
  const std::string landsAt = DriveFolder('c') + "/avitest.avi";
  EXPECT_EQ(platform_testing::ShownDialogs(),
            std::vector<std::string>{"Select OK to start recording video to c:\\avitest.avi.\n"
                                     "The file is saved as " +
                                     landsAt + "."});
}

TEST_F(DemoRecording, TheCaptureWindowShowsThatItRecordsAndHowFar) {
  TForm1 form;
  form.BitBtn2->click();
  ASSERT_TRUE(form.video->Connected());
  QWidget* window = CaptureWindowOf(form);
  ASSERT_TRUE(window);
  EXPECT_FALSE(IsMarkRed(window->grab().toImage().pixel(kDot))) << "no mark before recording";

  // Over the live picture, and without one: then the mark alone changes as time passes.
  QImage overPicture, early, later;
  QTimer::singleShot(300, &form, [&] {
    overPicture = window->grab().toImage();
    form.video->SetPreview(false);
  });
  QTimer::singleShot(500, &form, [&] { early = window->grab().toImage(); });
  QTimer::singleShot(1700, &form, [&] {
    later = window->grab().toImage();
    form.BitBtn5->click();
  });
  form.BitBtn6->click();
  ASSERT_FALSE(later.isNull()) << "the recording ended early";
  EXPECT_TRUE(IsMarkRed(overPicture.pixel(kDot)));
  EXPECT_TRUE(IsMarkRed(early.pixel(kDot)));
  EXPECT_TRUE(IsMarkRed(later.pixel(kDot)));
  const QRect text(16, 2, 100, 16);  // beside the dot: time and frames
  EXPECT_NE(early.copy(text), later.copy(text)) << "the time and frame count move on";
  // Outside the mark the window is black: the mark is all that is drawn without a picture.
  EXPECT_EQ(later.pixel(80, 100), QColor(Qt::black).rgb());

  EXPECT_FALSE(IsMarkRed(window->grab().toImage().pixel(kDot))) << "gone once it ended";
}

TEST(RecordingMark, SaysTheTimeRecordedAndTheFramesKept) {
  EXPECT_EQ(RecordingMarkText(0, 0), "0:00 \u00b7 0 frames");
  EXPECT_EQ(RecordingMarkText(999, 1), "0:00 \u00b7 1 frame");
  EXPECT_EQ(RecordingMarkText(65'400, 981), "1:05 \u00b7 981 frames");
  EXPECT_EQ(RecordingMarkText(3'600'000, 54'000), "60:00 \u00b7 54000 frames");
}

}  // namespace
