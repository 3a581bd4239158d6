/*
 * Drives a control with frames from a test pattern or a scripted driver and checks what reaches
 * its frame handler or its window. Each DeliverFrameNow call pushes one frame through
 * synchronously; the handler turns its block into a ReceivedFrame, and the test compares that list
 * with the expected pictures, headers and counts. Scripted tests install their driver at index 1
 * before connecting to it, since the fixture has already put the test pattern at index 0. Several
 * tests also compare the number of live global blocks before and after, so a frame that leaks its
 * block fails them even when its picture is right.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/driver_registry.h"

namespace {

class Frames : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    // The block is read inside the callback because the control frees it afterwards; tests look
    // only at what was read here.
    control.setOnFrame(TOnFrameEvent(nullptr, [this](TObject* sender, std::int32_t h, PVideoHdr v) {
      EXPECT_EQ(sender, &control);
      received.push_back(ReadFrameBlock(h, v));
    }));
  }

  bool AskFormat(int width, int height, int bits, DWORD compression) {
    return AskCaptureFormat(control.CapWnd(), width, height, bits, compression);
  }

  TLumipic control;
  // Grows by one per handler call, so a test that delivers in rounds must clear it before counting
  // again.
  std::vector<ReceivedFrame> received;
};

struct FormatCase {
  const char* name;
  int bits;
  DWORD compression;
  // Depth the handler must see, not the driver's: YUY2 goes in at 16 bits and comes out at 24,
  // while uncompressed formats keep their depth.
  int outBits;
  int outColors;
  double meanTolerance;  // 0: every pixel exact
};

TEST_F(Frames, EveryTestPatternFormatArrivesAsTheDecompressedPattern) {
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  for (const FormatCase& c :
       {FormatCase{"8-bit palette", 8, BI_RGB, 8, 256, 0},
        FormatCase{"16-bit", 16, BI_RGB, 16, 0, 0}, FormatCase{"24-bit", 24, BI_RGB, 24, 0, 0},
        FormatCase{"32-bit", 32, BI_RGB, 32, 0, 0}, FormatCase{"YUY2", 16, FOURCC_YUY2, 24, 0, 3.0},
        FormatCase{"UYVY", 16, FOURCC_UYVY, 24, 0, 3.0},
        FormatCase{"MJPEG", 24, FOURCC_MJPG, 24, 0, 3.0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AskFormat(320, 240, c.bits, c.compression));
    // Only the 8-bit case carries a color table in its format: 40 + 4 * 256 = 1064 bytes, against
    // 40 for the others.
    ASSERT_EQ(capGetVideoFormatSize(control.CapWnd()), int(40 + 4 * c.outColors * (c.bits == 8)));
    received.clear();
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ASSERT_EQ(received.size(), 2u);
    for (const ReceivedFrame& frame : received) {
      EXPECT_EQ(frame.header.biBitCount, c.outBits);
      EXPECT_EQ(frame.header.biClrUsed, DWORD(c.outColors));
      EXPECT_GT(frame.header.biHeight, 0);  // bottom-up
      EXPECT_EQ(frame.header.biCompression, BI_RGB);
      ASSERT_EQ(frame.image.size(), QSize(320, 240));
      // The picture is judged against the number stamped in it, so the test needn't know how many
      // frames were drawn before. At 320 x 240 the cells are 20 pixels wide and are sampled at x =
      // 10, 30 up to 310 on row 7; reading them by a brightness threshold lets the number survive
      // lossy formats.
      const Difference d = CompareWithPattern(frame.image, StampedFrameNumber(frame.image));
      if (c.meanTolerance == 0) {
        EXPECT_EQ(d.largest, 0);
      } else {
        EXPECT_LT(d.mean, c.meanTolerance);
      }
      EXPECT_EQ(frame.flags & (VHDR_DONE | VHDR_KEYFRAME), VHDR_DONE | VHDR_KEYFRAME);
      EXPECT_LE(frame.bytesUsed, frame.bufferLength);
    }
    EXPECT_EQ(StampedFrameNumber(received[1].image), StampedFrameNumber(received[0].image) + 1);
    EXPECT_LE(received[0].timeCaptured, received[1].timeCaptured);
    if (c.compression == BI_RGB) {
      // For 24 bits this is 960 * 240 = 230400 bytes; compressed sources are left out of this
      // check.
      EXPECT_EQ(received[0].bytesUsed, DibStride(320, c.bits) * 240);
    }
    EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks) << "the control frees every frame";
  }
}

TEST_F(Frames, PaletteOfAnEightBitFormatReachesTheHandler) {
  auto script = std::make_shared<DriverScript>();
  script->format = DriverScript::MakeFormat(16, 16, 8, BI_RGB, 256);
  auto* colors = reinterpret_cast<RGBQUAD*>(script->format.data() + 40);
  // RGBQUAD stores blue, green, red, so entry 200 is blue 200, green 55, red 7, the color expected
  // of every pixel below.
  for (int i = 0; i < 256; ++i) colors[i] = RGBQUAD{BYTE(i), BYTE(255 - i), 7, 0};
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };  // keep this format
  script->frames.push_back(std::vector<std::uint8_t>(16 * 16, 200));
  platform_testing::InstallScriptedDriver(1, script);
  control.Connect(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].colors.size(), 256u);
  EXPECT_EQ(received[0].image.pixel(3, 3), qRgb(7, 55, 200));
}

TEST_F(Frames, CorruptFramesAreDroppedAndTheNextOneArrives) {
  // Real MJPEG frames from the test pattern, then damaged copies between them. A frame cut
  // short still decodes (with a warning) and is shown; garbage and empty frames are dropped.
  TestPatternDriver source;
  BITMAPINFOHEADER mjpeg{40, 64, 48, 1, 24, FOURCC_MJPG, 0, 0, 0, 0, 0};
  ASSERT_TRUE(source.SetFormat(mjpeg));
  FrameView view;
  ASSERT_EQ(source.ReadFrame(&view), FrameStatus::Ready);
  const std::vector<std::uint8_t> good(view.data, view.data + view.bytes);
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  // As long as the good frame, so only its content can cause the drop.
  std::vector<std::uint8_t> garbage(good.size(), 0x5a);

  auto script = std::make_shared<DriverScript>();
  script->format = std::vector<std::uint8_t>(40);
  std::memcpy(script->format.data(), &mjpeg, 40);
  reinterpret_cast<BITMAPINFOHEADER*>(script->format.data())->biSizeImage = DWORD(good.size() * 2);
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  script->repeatLast = false;
  for (const auto& frame : {good, truncated, garbage, good, std::vector<std::uint8_t>{}, good}) {
    script->frames.push_back(frame);
  }
  platform_testing::InstallScriptedDriver(1, script);
  control.Connect(1);
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  for (int i = 0; i < 6; ++i) platform_testing::DeliverFrameNow(control.CapWnd());
  // Three good frames and the truncated one arrive; garbage and the empty frame don't.
  EXPECT_EQ(received.size(), 4u);
  for (const ReceivedFrame& frame : received) EXPECT_EQ(frame.image.size(), QSize(64, 48));
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
}

TEST_F(Frames, FormatShorterThanAHeaderDropsTheFrame) {
  auto script = std::make_shared<DriverScript>();
  script->format = std::vector<std::uint8_t>(20, 0xee);
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  script->frames.push_back(std::vector<std::uint8_t>(64, 1));
  platform_testing::InstallScriptedDriver(1, script);
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  control.Connect(1);
  ASSERT_TRUE(control.Connected());
  EXPECT_EQ(capGetVideoFormatSize(control.CapWnd()), 20);
  // Delivery reports true although the handler never runs, so the empty list is what proves the
  // drop.
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
}

TEST_F(Frames, PreviewDrawsFramesAndOverlayNeverReachesTheCallback) {
  control.setConnectAs(caPreview);
  control.Connect(0);
  QWidget* window = WindowFromHandle(control.CapWnd())->Widget();
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_TRUE(received.empty());
  // At its own size from the top-left corner: the 160 x 120 frame fills the window.
  QImage shown = window->grab().toImage();
  // The expected color is that of frame 0, so this must be the first frame taken from the driver.
  // The pattern color has no alpha, which the grabbed picture has as 0xff.
  EXPECT_EQ(shown.pixel(30, 100), 0xff000000u | TestPatternColor(0, 30, 100, 160, 120));
  EXPECT_EQ(shown.pixel(150, 100), 0xff000000u | TestPatternColor(0, 150, 100, 160, 120));

  control.SetScale(true);
  control.SetOverlay(true);
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_TRUE(received.empty());
  // Once overlay is off, the next frame goes to the handler, unlike the previewed one above.
  control.SetOverlay(false);
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_EQ(received.size(), 1u);
}

}  // namespace
