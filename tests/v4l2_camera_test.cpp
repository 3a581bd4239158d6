#include <gtest/gtest.h>

#include <QDialog>
#include <QSpinBox>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fake_camera.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/vfw/drivers/test_pattern.h"

namespace {

class Camera : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
    platform_testing::AnswerDialogs(true);
    control.setConnectAs(caNone);
    control.setOnFrame(TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr v) {
      received.push_back(ReadFrameBlock(h, v));
    }));
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    platform_testing::SetDialogHook(nullptr);
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  bool AskFormat(int width, int height, int bits, DWORD compression) {
    BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
    return SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, sizeof header,
                        reinterpret_cast<LPARAM>(&header)) != 0;
  }
  BITMAPINFOHEADER CurrentFormat() {
    BITMAPINFOHEADER header{};
    capGetVideoFormat(control.CapWnd(), &header, sizeof header);
    return header;
  }

  FakeCamera fake;
  std::vector<ReceivedFrame> received;
  TLumipic control;  // after the fake: destroyed first
};

TEST_F(Camera, CamerasComeBeforeTheTestPattern) {
  char name[101], version[101];
  ASSERT_TRUE(capGetDriverDescriptionA(0, name, 100, version, 100));
  EXPECT_STREQ(name, "Fake Camera");
  EXPECT_STREQ(version, "5.10.3");
  ASSERT_TRUE(capGetDriverDescriptionA(1, name, 100, version, 100))
      << "the node that cannot capture is left out";
  EXPECT_STREQ(name, kTestPatternName);
  EXPECT_FALSE(capGetDriverDescriptionA(2, name, 100, version, 100));
  EXPECT_TRUE(fake.openFds.empty());
}

TEST_F(Camera, CardNameWithoutTerminatorIsCutAtItsField) {
  fake.card = std::string(40, 'k');  // fills all 32 bytes of the field
  platform_testing::ResetDrivers();
  char name[101], version[101];
  ASSERT_TRUE(capGetDriverDescriptionA(0, name, 100, version, 100));
  EXPECT_EQ(std::string(name), std::string(32, 'k'));
}

TEST_F(Camera, StreamsTheNewestFrameAsADecompressedPicture) {
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  // The control asked for 24-bit rows, which this camera does not offer: it keeps YUY2.
  EXPECT_EQ(CurrentFormat().biCompression, FOURCC_YUY2);
  EXPECT_EQ(CurrentFormat().biWidth, 640);
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd())) << "no frame has arrived";
  fake.Produce(3, 60);  // lumas 60, 61, 62: only the newest is handed over
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].image.size(), QSize(640, 480));
  EXPECT_EQ(received[0].bytesUsed, 640u * 480 * 2);
  const int expected = int((62 - 16) * 1.164 + 0.5);
  EXPECT_NEAR(qGray(received[0].image.pixel(10, 10)), expected, 2);
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  fake.Produce(1);
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()))
      << "buffers go back to the camera";
}

TEST_F(Camera, FormatRequestsTakeOnlyWhatTheCameraHas) {
  control.Connect(0);
  EXPECT_TRUE(AskFormat(320, 240, 16, FOURCC_YUY2));
  EXPECT_EQ(CurrentFormat().biWidth, 320);
  EXPECT_FALSE(AskFormat(300, 200, 16, FOURCC_YUY2)) << "the camera would change the size";
  EXPECT_EQ(CurrentFormat().biWidth, 320);
  EXPECT_FALSE(AskFormat(320, 240, 32, BI_RGB));
  EXPECT_TRUE(AskFormat(640, 480, 24, FOURCC_MJPG));
  EXPECT_EQ(CurrentFormat().biCompression, FOURCC_MJPG);
  // While streaming, too.
  ASSERT_TRUE(AskFormat(320, 240, 16, FOURCC_YUY2));
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_TRUE(AskFormat(640, 480, 16, FOURCC_YUY2));
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_EQ(received.back().image.size(), QSize(640, 480));
}

TEST_F(Camera, UnpluggedCameraStopsDeliveringAndCleansUp) {
  control.Connect(0);
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_GT(fake.mapped, 0);
  fake.unplugged = true;
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  fake.unplugged = false;
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd())) << "a lost camera stays lost";
  control.Disconnect();
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_EQ(fake.mapped, 0);
}

TEST_F(Camera, DestroyedWhileStreamingLeavesNothingOpen) {
  {
    TLumipic other;
    other.setConnectAs(caPreview);
    other.Connect(0);
    fake.Produce(1);
    platform_testing::DeliverFrameNow(other.CapWnd());
  }
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_EQ(fake.mapped, 0);
  EXPECT_FALSE(fake.streaming);
}

TEST_F(Camera, SourceDialogSetsTheCameraControls) {
  control.Connect(0);
  platform_testing::SetDialogHook(
      [](QDialog& dialog) { dialog.findChild<QSpinBox*>("Brightness")->setValue(200); });
  EXPECT_TRUE(control.DlgVideoSource());
  EXPECT_EQ(fake.controls[V4L2_CID_BRIGHTNESS], 200);
  EXPECT_EQ(fake.controls[V4L2_CID_AUTO_WHITE_BALANCE], 1);
  EXPECT_FALSE(control.DlgVideoDisplay()) << "a camera has no display dialog";
  platform_testing::SetDialogHook(nullptr);
  EXPECT_TRUE(control.DlgVideoFormat());
}

}  // namespace
