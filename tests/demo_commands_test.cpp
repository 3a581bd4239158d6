/*
 * Drives the demo form through its buttons, radio items and list lines, and checks the connection,
 * the requests sent and the picture shown. Drivers are installed before the form is built, and
 * video is then opened with a click. Tests of shown frames go on to choose Preview and then None,
 * which installs the frame callback, and deliver frames by hand. Scripted drivers serve where a
 * test needs a refused format, an open count or a fixed frame size, and the test pattern where
 * pixels are compared.
 */
#include <gtest/gtest.h>

#include <QRadioButton>

#include "control/capture_messages.h"
#include "demo/Unit2.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/driver_registry.h"

namespace {

// Drivers are removed after the base set-up, so a test's list holds just what it installs.
class DemoCommands : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
  }

  // Items count from 0: None, Preview, Overlay. There is no range check, and clicking the item
  // already chosen runs no handler.
  static void ChooseRadio(TForm1& form, int item) {
    form.RadioGroup1->findChildren<QRadioButton*>()[item]->click();
  }

  // Emits the list's signal directly, without a mouse event. A negative line leaves the selection
  // alone and passes the first item.
  static void DoubleClickLine(TForm1& form, int line) {
    if (line >= 0) form.ListBox1->setItemIndex(line);
    emit form.ListBox1->itemDoubleClicked(form.ListBox1->item(std::max(line, 0)));
  }

  static QSize PictureSize(TForm1& form) {
    TBitmap* bitmap = form.img->Picture()->Bitmap();
    return {bitmap->Width(), bitmap->Height()};
  }
};

// Covers two ways to have no selection: an empty list, and a list with a driver whose index is set
// to -1.
TEST_F(DemoCommands, OpenVideoNeedsASelectedLine) {
  {
    TForm1 form;  // no drivers: an empty list
    form.BitBtn2->click();
    EXPECT_FALSE(form.video->Connected());
  }
  platform_testing::InstallTestPattern(0);
  TForm1 form;
  form.ListBox1->setItemIndex(-1);
  form.BitBtn2->click();
  EXPECT_FALSE(form.video->Connected());
}

TEST_F(DemoCommands, OpenVideoTwiceKeepsTheConnectionAndResizesThePictureAgain) {
  platform_testing::InstallTestPattern(0);
  TForm1 form;
  form.BitBtn2->click();
  ASSERT_TRUE(form.video->Connected());
  const HWND window = form.video->CapWnd();
  EXPECT_EQ(PictureSize(form), QSize(160, 120));
  // Spoils the width so that a second resize can be seen; otherwise 160 x 120 could be left over
  // from the first click.
  form.img->Picture()->Bitmap()->setWidth(3);
  form.BitBtn2->click();
  EXPECT_EQ(form.video->CapWnd(), window);
  EXPECT_EQ(PictureSize(form), QSize(160, 120));
}

// Connecting succeeds here, but the format request is refused and the driver's own 12-byte format
// is too short to copy, so the form has no size to apply and 7 x 5 must stay.
TEST_F(DemoCommands, FailedFormatRequestLeavesThePictureAlone) {
  auto script = std::make_shared<DriverScript>();
  script->format = std::vector<std::uint8_t>(12, 0);  // no whole header to copy
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  platform_testing::InstallScriptedDriver(0, script);
  TForm1 form;
  form.img->Picture()->Bitmap()->setWidth(7);
  form.img->Picture()->Bitmap()->setHeight(5);
  form.BitBtn2->click();
  ASSERT_TRUE(form.video->Connected());
  EXPECT_EQ(PictureSize(form), QSize(7, 5));
}

// A double click before opening or after closing must not open a driver; the second driver's open
// count stays at 1 after the single switch made in between.
TEST_F(DemoCommands, DoubleClickSwitchesTheDriverOnlyWhileOpen) {
  auto second = std::make_shared<DriverScript>();
  platform_testing::InstallTestPattern(0);
  platform_testing::InstallScriptedDriver(1, second);
  TForm1 form;
  DoubleClickLine(form, 1);
  EXPECT_FALSE(form.video->Connected());
  EXPECT_EQ(second->opened, 0);

  form.ListBox1->setItemIndex(0);
  form.BitBtn2->click();
  const HWND window = form.video->CapWnd();
  DoubleClickLine(form, 1);
  EXPECT_EQ(second->opened, 1);
  EXPECT_EQ(form.video->CapWnd(), window);

  form.BitBtn3->click();
  EXPECT_FALSE(form.video->Connected());
  DoubleClickLine(form, 1);
  EXPECT_FALSE(form.video->Connected());
  EXPECT_EQ(second->opened, 1);
}

// Drivers at 0 and 2 give two lines, but the second line asks for driver 1, not 2.
TEST_F(DemoCommands, ListPositionIsUsedAsTheDriverIndex) {
  auto at0 = std::make_shared<DriverScript>(), at2 = std::make_shared<DriverScript>();
  platform_testing::InstallScriptedDriver(0, at0);
  platform_testing::InstallScriptedDriver(2, at2);
  TForm1 form;
  ASSERT_EQ(form.ListBox1->Count(), 2);
  form.ListBox1->setItemIndex(1);
  form.BitBtn2->click();  // opens index 1, where no driver answers
  EXPECT_FALSE(form.video->Connected());
  EXPECT_EQ(at2->opened, 0);
}

TEST_F(DemoCommands, DisplayModeCommandsSendTheirRequests) {
  auto script = std::make_shared<DriverScript>();
  script->canOverlay = true;
  platform_testing::InstallScriptedDriver(0, script);
  TForm1 form;
  form.BitBtn2->click();
  MessageLog log;
  // Steps run in order on one form, each starting from the state the last one left: the second
  // click on preview unchecks it, and the second None finds None already chosen.
  struct Step {
    const char* command;
    std::function<void()> click;
    std::vector<std::pair<UINT, WPARAM>> sent;  // display requests, in order
  };
  for (const Step& step : std::vector<Step>{
           {"preview checked", [&] { form.preview->click(); }, {{WM_CAP_SET_PREVIEW, 1}}},
           {"preview unchecked: overlay",
            [&] { form.preview->click(); },
            {{WM_CAP_SET_OVERLAY, 1}}},
           {"radio Preview", [&] { ChooseRadio(form, 1); }, {{WM_CAP_SET_PREVIEW, 1}}},
           {"radio Overlay", [&] { ChooseRadio(form, 2); }, {{WM_CAP_SET_OVERLAY, 1}}},
           {"radio None",
            [&] { ChooseRadio(form, 0); },
            {{WM_CAP_SET_PREVIEW, 0}, {WM_CAP_SET_OVERLAY, 0}}},
           {"radio None again: no handler", [&] { ChooseRadio(form, 0); }, {}},
           {"scaled", [&] { form.scaled->click(); }, {{WM_CAP_SET_SCALE, 1}}},
           {"unscaled", [&] { form.scaled->click(); }, {{WM_CAP_SET_SCALE, 0}}},
           {"fps up", [&] { form.fps->stepUp(); }, {{WM_CAP_SET_PREVIEWRATE, 62}}},
       }) {
    SCOPED_TRACE(step.command);
    log.Clear();
    step.click();
    std::vector<std::pair<UINT, WPARAM>> sent;
    for (const SentMessage& m : log.sent) {
      // Choosing None also installs the frame callback; that request is left out to compare
      // display requests alone.
      if (m.message != WM_CAP_SET_CALLBACK_FRAME) sent.emplace_back(m.message, m.wParam);
    }
    EXPECT_EQ(sent, step.sent);
  }
  // The step up ended at 16 frames a second, and 1000 / 16 = 62.5 ms was sent as 62 above.
  EXPECT_EQ(form.video->Fps(), 16);
}

TEST_F(DemoCommands, NoneShowsEveryFrameInTheThumbnail) {
  platform_testing::InstallTestPattern(0);
  TForm1 form;
  form.BitBtn2->click();
  // Preview comes first so that None is a change of choice and its handler runs.
  ChooseRadio(form, 1);
  ChooseRadio(form, 0);  // None: the frame callback is installed
  ASSERT_TRUE(platform_testing::DeliverFrameNow(form.video->CapWnd()));
  const QImage& picture = form.img->Picture()->Bitmap()->Image();
  ASSERT_EQ(picture.size(), QSize(160, 120));
  const std::uint32_t number = StampedFrameNumber(picture);
  EXPECT_EQ(CompareWithPattern(picture, number).largest, 0);
  EXPECT_EQ(form.Label3->text(), QString("%1 %1").arg(160 * 120 * 3));
  // The thumbnail shows it, stretched to its bounds.
  EXPECT_EQ(form.img->grab().toImage().pixel(100, 100), picture.pixel(100, 100));
  ASSERT_TRUE(platform_testing::DeliverFrameNow(form.video->CapWnd()));
  // picture refers to the bitmap's own image, so it shows the second frame without being fetched
  // again.
  EXPECT_EQ(StampedFrameNumber(picture), number + 1);
}

TEST_F(DemoCommands, EightBitFramesShowTheirRealColours) {
  platform_testing::InstallTestPattern(0);
  TForm1 form;
  form.video->setDepth(vd8bits);
  form.BitBtn2->click();
  ChooseRadio(form, 1);
  ChooseRadio(form, 0);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(form.video->CapWnd()));
  const QImage& picture = form.img->Picture()->Bitmap()->Image();
  EXPECT_EQ(CompareWithPattern(picture, StampedFrameNumber(picture)).largest, 0);
}

// biSizeImage is 512 while the frame has 20 x 15 = 300 bytes, so a label showing one number twice
// would fail.
TEST_F(DemoCommands, InfoLabelShowsBufferLengthAndBytesUsed) {
  auto script = std::make_shared<DriverScript>();
  script->format = DriverScript::MakeFormat(20, 15, 8, BI_RGB, 256);
  reinterpret_cast<BITMAPINFOHEADER*>(script->format.data())->biSizeImage = 512;
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  script->frames.push_back(std::vector<std::uint8_t>(300, 1));
  platform_testing::InstallScriptedDriver(0, script);
  TForm1 form;
  form.BitBtn2->click();
  ChooseRadio(form, 1);
  ChooseRadio(form, 0);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(form.video->CapWnd()));
  EXPECT_EQ(form.Label3->text(), "512 300");
  EXPECT_EQ(form.Label3->x(), 420);
  EXPECT_EQ(form.Label3->width(), form.Label3->sizeHint().width());
}

TEST_F(DemoCommands, NextFrameGoesIntoAReplacedPicture) {
  platform_testing::InstallTestPattern(0);
  TForm1 form;
  form.BitBtn2->click();
  ChooseRadio(form, 1);
  ChooseRadio(form, 0);
  QImage grabbed(160, 120, QImage::Format_RGB32);
  grabbed.fill(Qt::darkRed);
  form.img->Picture()->Assign(grabbed);  // as "Grab picture" does
  ASSERT_TRUE(platform_testing::DeliverFrameNow(form.video->CapWnd()));
  const QImage& picture = form.img->Picture()->Bitmap()->Image();
  EXPECT_EQ(CompareWithPattern(picture, StampedFrameNumber(picture)).largest, 0);
}

// Calls the handler directly with a handle that names no block. The label is filled from the
// header alone, so it still changes, while the picture must stay blue.
TEST_F(DemoCommands, AFrameBlockThatCannotBeLockedIsSkipped) {
  platform_testing::InstallTestPattern(0);
  TForm1 form;
  form.img->Picture()->Bitmap()->setWidth(4);
  form.img->Picture()->Bitmap()->setHeight(4);
  form.img->Picture()->Bitmap()->Image().fill(Qt::blue);
  VIDEOHDR header{};
  header.dwBufferLength = 8;
  header.dwBytesUsed = 4;
  form.videoFrame(form.video, 0x7ffffff, &header);
  EXPECT_EQ(form.Label3->text(), "8 4");
  EXPECT_EQ(form.img->Picture()->Bitmap()->Image().pixel(0, 0), QColor(Qt::blue).rgb());
}

}  // namespace
