// The live picture: every frame format shows as the picture it holds, a smaller scaled window
// shows the whole frame, and a damaged frame leaves the last picture standing.
#include <gtest/gtest.h>

#include <QWidget>
#include <cstring>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/pixels/jpeg.h"
#include "platform/testing/scripted_driver.h"
#include "platform/win32/window.h"

namespace {

class Preview : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caPreview);
  }

  bool AskFormat(int width, int height, int bits, DWORD compression) {
    return AskCaptureFormat(control.CapWnd(), width, height, bits, compression);
  }

  QImage Shown() { return WindowFromHandle(control.CapWnd())->Widget()->grab().toImage(); }

  TLumipic control;
};

TEST_F(Preview, EveryFrameFormatShowsItsPicture) {
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  struct Case {
    const char* name;
    int bits;
    DWORD compression;
    double tolerance;  // mean difference per channel; 0: exact
  };
  for (const Case& c :
       {Case{"8-bit", 8, BI_RGB, 0}, Case{"16-bit", 16, BI_RGB, 0}, Case{"24-bit", 24, BI_RGB, 0},
        Case{"32-bit", 32, BI_RGB, 0}, Case{"YUY2", 16, FOURCC_YUY2, 3.0},
        Case{"UYVY", 16, FOURCC_UYVY, 3.0}, Case{"MJPEG", 24, FOURCC_MJPG, 4.0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AskFormat(160, 120, c.bits, c.compression));
    for (int i = 0; i < 2; ++i) {  // the second frame reuses the first one's picture
      ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
      const QImage shown = Shown();
      ASSERT_EQ(shown.size(), QSize(160, 120));
      const Difference d = CompareWithPattern(shown, StampedFrameNumber(shown));
      if (c.tolerance == 0) {
        EXPECT_EQ(d.largest, 0);
      } else {
        EXPECT_LT(d.mean, c.tolerance);
      }
    }
  }
}

TEST_F(Preview, AScaledWindowSmallerThanTheFrameShowsTheWholeFrame) {
  struct Source {
    int bits;
    DWORD compression;
  };
  for (const Source& s : {Source{24, FOURCC_MJPG}, Source{24, BI_RGB}, Source{32, BI_RGB},
                          Source{16, FOURCC_YUY2}, Source{16, FOURCC_UYVY}}) {
    SCOPED_TRACE(testing::Message() << s.bits << " bits, " << s.compression);
    control.Disconnect();
    control.Connect(0);  // the pattern starts again at frame 0, before it moved
    control.SetScale(true);
    ASSERT_TRUE(AskFormat(1280, 960, s.bits, s.compression));
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    const QImage shown = Shown();
    ASSERT_EQ(shown.size(), QSize(160, 120));
    EXPECT_EQ(StampedFrameNumber(shown), 0u);
    // The bars and the stamped number scale with the picture, so the 160 x 120 pattern is
    // what a whole 1280 x 960 frame looks like at this size.
    const Difference d = CompareWithPattern(shown, 0);
    EXPECT_LT(d.mean, 8.0);
  }
}

TEST(PreviewScale, JpegIsDecodedAtTheSmallestScaleThatCoversTheWindow) {
  struct Case {
    QSize frame, drawnAt, decoded;
  };
  for (const Case& c :
       {Case{{4096, 2160}, {160, 120}, {512, 270}}, Case{{1920, 1080}, {640, 480}, {960, 540}},
        Case{{1920, 1080}, {1000, 100}, {1200, 675}}, Case{{640, 480}, {640, 480}, {640, 480}},
        Case{{640, 480}, {800, 600}, {640, 480}}, Case{{640, 480}, {}, {640, 480}}}) {
    SCOPED_TRACE(testing::Message() << c.frame.width() << "x" << c.frame.height() << " at "
                                    << c.drawnAt.width() << "x" << c.drawnAt.height());
    EXPECT_EQ(JpegScaledSize(c.frame.width(), c.frame.height(), c.drawnAt), c.decoded);
  }
}

TEST_F(Preview, ADamagedFrameLeavesTheLastPictureShown) {
  TestPatternDriver source;
  ASSERT_TRUE(source.SetFormat(BITMAPINFOHEADER{40, 160, 120, 1, 24, FOURCC_MJPG, 0, 0, 0, 0, 0}));
  FrameView view;
  ASSERT_EQ(source.ReadFrame(&view), FrameStatus::Ready);
  const std::vector<std::uint8_t> good(view.data, view.data + view.bytes);
  std::vector<std::uint8_t> damaged = good;
  // Nothing after the start marker: no picture at all. (Garbled scan data only raises
  // warnings; such frames are shown, as cameras send them.)
  std::memset(damaged.data() + 2, 0, damaged.size() - 2);

  auto script = std::make_shared<DriverScript>();
  script->format = DriverScript::MakeFormat(160, 120, 24, FOURCC_MJPG);
  reinterpret_cast<BITMAPINFOHEADER*>(script->format.data())->biSizeImage = DWORD(good.size());
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  script->repeatLast = false;
  std::vector<std::uint8_t> damagedFormat = script->format;
  reinterpret_cast<BITMAPINFOHEADER*>(damagedFormat.data())->biSizeImage = DWORD(damaged.size());
  ASSERT_EQ(ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(damagedFormat.data()),
                              damaged.data(), nullptr),
            0u)
      << "the damaged frame must be one that cannot be read";
  script->frames = {good, damaged};
  platform_testing::InstallScriptedDriver(1, script);
  control.Connect(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  const QImage before = Shown();
  EXPECT_LT(CompareWithPattern(before, 0).mean, 4.0);
  platform_testing::DeliverFrameNow(control.CapWnd());
  EXPECT_EQ(Shown(), before);
}

}  // namespace
