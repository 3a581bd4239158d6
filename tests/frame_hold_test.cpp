// Frames hold their driver's buffer: a frame kept by its holder stays readable past the
// driver's next frames, its format changes and its end, and a camera whose consumer keeps
// every frame still has buffers to fill.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/pixels/frame.h"
#include "platform/testing/fake_camera.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/drivers/v4l2_camera.h"

namespace {

struct Kept {
  FrameView view;
  std::vector<std::uint8_t> bytes;  // what the frame held when it was handed over
};

Kept Keep(const FrameView& view) {
  return {view, std::vector<std::uint8_t>(view.data, view.data + view.bytes)};
}

void ExpectUnchanged(const std::vector<Kept>& kept, const std::string& when) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i].view.hold) << when << ": frame " << i << " came without a hold";
    EXPECT_EQ(std::memcmp(kept[i].view.data, kept[i].bytes.data(), kept[i].bytes.size()), 0)
        << when << ": frame " << i << " was written over while it was held";
  }
}

class FrameHold : public PlatformTest {
 protected:
  FakeCamera fake;
};

struct DriverCase {
  const char* name;
  std::function<std::unique_ptr<CaptureDriver>(FakeCamera&)> make;
  // Makes the next frame arrive, for drivers that need it.
  std::function<void(FakeCamera&, int)> arrive;
  BITMAPINFOHEADER other;  // a second format the driver takes
};

std::vector<DriverCase> Drivers() {
  const auto header = [](int width, int height, int bits, DWORD compression) {
    return BITMAPINFOHEADER{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
  };
  auto script = std::make_shared<DriverScript>();
  return {
      {"test pattern", [](FakeCamera&) { return std::make_unique<TestPatternDriver>(); },
       [](FakeCamera&, int) {}, header(160, 120, 16, FOURCC_YUY2)},
      {"test pattern, motion JPEG",
       [](FakeCamera&) {
         auto driver = std::make_unique<TestPatternDriver>();
         driver->SetFormat(BITMAPINFOHEADER{40, 320, 240, 1, 24, FOURCC_MJPG, 0, 0, 0, 0, 0});
         return driver;
       },
       [](FakeCamera&, int) {}, header(160, 120, 24, BI_RGB)},
      {"scripted driver",
       [script](FakeCamera&) { return std::make_unique<ScriptedDriver>(script); },
       [script](FakeCamera&, int n) {
         script->frames.push_back(std::vector<std::uint8_t>(320 * 240 * 3, std::uint8_t(n)));
       },
       header(64, 48, 24, BI_RGB)},
      {"camera, frames in its buffers",
       [](FakeCamera& fake) { return std::make_unique<V4l2Camera>("/dev/video0", fake); },
       [](FakeCamera& fake, int n) { fake.Produce(1, 16 + n); }, header(320, 240, 16, FOURCC_YUY2)},
      {"camera, frames converted",
       [](FakeCamera& fake) {
         fake.pixelFormat = V4L2_PIX_FMT_NV12;  // handed over as YUY2 rows
         return std::make_unique<V4l2Camera>("/dev/video0", fake);
       },
       [](FakeCamera& fake, int n) { fake.Produce(1, 16 + n); }, header(320, 240, 16, FOURCC_YUY2)},
  };
}

TEST_F(FrameHold, HeldFramesOutliveTheNextFramesFormatChangesAndTheDriver) {
  for (const DriverCase& driverCase : Drivers()) {
    SCOPED_TRACE(driverCase.name);
    std::unique_ptr<CaptureDriver> driver = driverCase.make(fake);
    ASSERT_TRUE(driver->Open());
    std::vector<Kept> kept;
    for (int i = 0; i < 6; ++i) {
      driverCase.arrive(fake, i);
      FrameView view;
      ASSERT_EQ(driver->ReadFrame(&view), FrameStatus::Ready) << i;
      kept.push_back(Keep(view));
    }
    ExpectUnchanged(kept, "after the next frames");
    ASSERT_TRUE(driver->SetFormat(driverCase.other));
    driverCase.arrive(fake, 9);
    FrameView after;
    EXPECT_EQ(driver->ReadFrame(&after), FrameStatus::Ready);
    ExpectUnchanged(kept, "after a format change");
    driver.reset();
    ExpectUnchanged(kept, "after the driver's end");
    // A frame outliving its driver is still made into pictures.
    const std::vector<std::uint8_t> format =
        TestPatternFormat(320, 240, 24, BI_RGB);  // a 24-bit frame's rows read as such
    if (kept.front().bytes.size() == 320 * 240 * 3) {
      PixelFrame frame;
      frame.Reset(FrameFormat::Describe(format), kept.front().view.data, kept.front().view.bytes,
                  true, false, QSize(), kept.front().view.hold);
      kept.clear();
      EXPECT_NE(frame.Upright(), nullptr);
    }
  }
  EXPECT_EQ(fake.mapped, 0) << "the last holder unmaps a camera's buffer";
}

TEST_F(FrameHold, ACameraWhoseConsumerKeepsEveryFrameNeverRunsOutOfBuffers) {
  for (bool multiPlanar : {false, true}) {
    SCOPED_TRACE(multiPlanar ? "multi-planar" : "single-planar");
    fake.multiPlanar = multiPlanar;
    V4l2Camera camera("/dev/video0", fake);
    ASSERT_TRUE(camera.Open());
    std::vector<Kept> kept;
    // Far more frames than the camera has buffers, each kept by a slow consumer; grey frames
    // count up by one, so each read is the frame that arrived just before it.
    for (int i = 0; i < 24; ++i) {
      fake.Produce(1, 16);
      FrameView view;
      ASSERT_EQ(camera.ReadFrame(&view), FrameStatus::Ready) << "frame " << i;
      if (!kept.empty()) {
        EXPECT_EQ(view.data[0], std::uint8_t(kept.back().bytes[0] + 1)) << "frame " << i;
      }
      kept.push_back(Keep(view));
    }
    ExpectUnchanged(kept, "while every frame is kept");
    // Let go, the buffers are lent again: the frames lie in the device's buffers once more.
    std::uint8_t last = kept.back().bytes[0];
    kept.clear();
    for (int i = 0; i < 8; ++i) {
      fake.Produce(1, 16);
      FrameView view;
      ASSERT_EQ(camera.ReadFrame(&view), FrameStatus::Ready) << "frame " << i << " after";
      EXPECT_EQ(view.data[0], ++last);
    }
  }
  EXPECT_EQ(fake.mapped, 0);
}

}  // namespace
