// The control's frames reach a QVideoSink in the camera's own pixel format where Qt shows it,
// converted once where it does not, with their capture times, and show the test pattern.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "multimedia/video_sink_feed.h"
#include "platform/pixels/formats.h"
#include "platform/testing/scripted_driver.h"

namespace {

using Lumipic::CameraFrame;
using Lumipic::VideoSinkFeed;

// Drives a TLumipic control by hand and checks what a VideoSinkFeed passes on to a QVideoSink, or
// what a listener to the control's own frame signal gets. The fixture's sink appends each frame to
// `received`, so a test attaches a feed, connects the control, delivers frames and then reads that
// vector. Tests that need exact bytes or a refused format script a driver of their own at index 1,
// beside the pattern at 0. The lifetime cases build their own control, sink and feed, because they
// destroy some of them midway.
class SinkFeed : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Starts from an empty driver list, so index 0 is the pattern and index 1 is free for a test's
    // own driver.
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    // QVideoFrame is explicitly shared: each copy kept here holds a reference to the frame's
    // buffer and does not duplicate its pixels.
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink,
                     [this](const QVideoFrame& frame) { received.push_back(frame); });
  }

  TLumipic control;
  QVideoSink sink;
  std::vector<QVideoFrame> received;
};

// One row of the format table: what the camera is asked for and what the sink must then receive.
// Subsampled YUV and JPEG lose detail and get a tolerance; the uncompressed RGB rows must match
// exactly.
struct SinkCase {
  const char* name;
  int bits;
  DWORD compression;
  QVideoFrameFormat::PixelFormat expected;
  double meanTolerance;  // against the pattern, per channel; 0: every pixel exact
};

TEST_F(SinkFeed, EachCameraFormatArrivesInTheFormatQtShowsWithIncreasingTimes) {
  // RGB32 is defined by QImage as a 32-bit word, so its byte order depends on the host; Qt is
  // asked for the matching video format instead of one being named.
  const QVideoFrameFormat::PixelFormat rgb32 =
      QVideoFrameFormat::pixelFormatFromImageFormat(QImage::Format_RGB32);
  // A local of the test, so it is destroyed before the fixture's control and sink that it was
  // given.
  VideoSinkFeed feed(&control, &sink);
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  for (const SinkCase& c :
       {SinkCase{"YUY2 as it is", 16, FOURCC_YUY2, QVideoFrameFormat::Format_YUYV, 4},
        SinkCase{"UYVY as it is", 16, FOURCC_UYVY, QVideoFrameFormat::Format_UYVY, 4},
        SinkCase{"motion JPEG decoded", 24, FOURCC_MJPG, rgb32, 3},
        SinkCase{"32-bit rows turned upright", 32, BI_RGB, rgb32, 0},
        SinkCase{"24-bit rows converted", 24, BI_RGB, rgb32, 0},
        SinkCase{"16-bit rows converted", 16, BI_RGB, rgb32, 0},
        SinkCase{"8-bit palette converted", 8, BI_RGB, rgb32, 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AskCaptureFormat(control.CapWnd(), 320, 240, c.bits, c.compression));
    // Frames left from the case before would upset the count of three and the order check below.
    received.clear();
    for (int i = 0; i < 3; ++i) {
      QThread::msleep(2);  // the pattern stamps whole milliseconds
      ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    }
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) {
      const QVideoFrame& frame = received[i];
      EXPECT_EQ(frame.pixelFormat(), c.expected);
      EXPECT_EQ(frame.size(), QSize(320, 240));
      if (i > 0) {
        // Distinct frames in order; their times are whole milliseconds, so a frame the camera's
        // clock made and one a grab made within the same millisecond share one.
        EXPECT_GE(frame.startTime(), received[i - 1].startTime());
        // Times may tie, so strict order is proven by the number the pattern puts into the picture
        // itself.
        EXPECT_GT(
            StampedFrameNumber(frame.toImage().convertToFormat(QImage::Format_RGB32)),
            StampedFrameNumber(received[i - 1].toImage().convertToFormat(QImage::Format_RGB32)));
      }
    }
    // Qt's own conversion of what it was given shows the pattern, upright.
    const QImage shown = received.back().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(320, 240));
    // The expected picture is the one for the number read from this frame, so the check does not
    // depend on how many frames went before.
    const Difference d = CompareWithPattern(shown, StampedFrameNumber(shown));
    // A mean below 0 can never hold, so a tolerance of 0 is checked through the largest difference
    // instead.
    if (c.meanTolerance == 0) {
      EXPECT_EQ(d.largest, 0);
    } else {
      EXPECT_LT(d.mean, c.meanTolerance);
    }
  }
  // Seven formats with three frames each give 21, all through one feed that stays attached while
  // the format changes.
  EXPECT_EQ(feed.framesFed(), 21);
}

// Frames of `width` x `height` as NV12 planes: luma rising along each row, chroma fixed.
std::vector<std::uint8_t> Nv12Frame(int width, int height) {
  // NV12 takes 12 bits a pixel: 64 x 48 gives 3072 bytes of luma and 1536 of chroma, 4608 in all.
  std::vector<std::uint8_t> bytes(std::size_t(width) * height * 3 / 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bytes[std::size_t(y) * width + x] = std::uint8_t(16 + x + y);
  std::memset(bytes.data() + std::size_t(width) * height, 0x60, std::size_t(width) * height / 2);
  return bytes;
}

TEST_F(SinkFeed, SemiPlanarFramesKeepTheirPlanesByteForByte) {
  auto script = std::make_shared<DriverScript>();
  script->format = DriverScript::MakeFormat(64, 48, 12, FOURCC_NV12);
  // Refuses each format it is asked about, so the script's own NV12 has to be the one in use.
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  const std::vector<std::uint8_t> bytes = Nv12Frame(64, 48);
  script->frames.push_back(bytes);
  platform_testing::InstallScriptedDriver(1, script);
  VideoSinkFeed feed(&control, &sink);
  control.Connect(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(received.size(), 1u);
  QVideoFrame frame = received[0];
  ASSERT_EQ(frame.pixelFormat(), QVideoFrameFormat::Format_NV12);
  // bits() and bytesPerLine() hold only while the frame is mapped, and map() is not const, hence
  // the copy above.
  ASSERT_TRUE(frame.map(QVideoFrame::ReadOnly));
  for (int plane = 0; plane < 2; ++plane) {
    // Luma has all 48 rows. The interleaved chroma has half as many, equally wide, and starts at
    // byte 64 * 48 = 3072.
    const int rows = plane == 0 ? 48 : 24;
    const std::uint8_t* want = bytes.data() + (plane == 0 ? 0 : 64 * 48);
    for (int row = 0; row < rows; ++row) {
      // Qt may pad its rows, so the mapped side steps by bytesPerLine while the source steps by
      // 64; padding is not compared.
      ASSERT_EQ(
          std::memcmp(frame.bits(plane) + row * frame.bytesPerLine(plane), want + row * 64, 64), 0)
          << "plane " << plane << " row " << row;
    }
  }
  frame.unmap();
}

TEST_F(SinkFeed, AFrameShorterThanItsFormatIsNotFed) {
  auto script = std::make_shared<DriverScript>();
  script->format = DriverScript::MakeFormat(64, 48, 16, FOURCC_YUY2);
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  // YUY2 takes two bytes a pixel, so a whole frame has 64 * 2 * 48 = 6144 bytes and this one 6016.
  script->frames.push_back(std::vector<std::uint8_t>(64 * 2 * 47, 0x80));  // a row missing
  script->frames.push_back(std::vector<std::uint8_t>(64 * 2 * 48, 0x80));
  script->repeatLast = false;
  platform_testing::InstallScriptedDriver(1, script);
  VideoSinkFeed feed(&control, &sink);
  control.Connect(1);
  // The result of this delivery is left open: what counts is that the short frame stays out of the
  // sink and that the whole one after it still arrives.
  platform_testing::DeliverFrameNow(control.CapWnd());
  EXPECT_TRUE(received.empty());
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].pixelFormat(), QVideoFrameFormat::Format_YUYV);
}

TEST_F(SinkFeed, AKeptCameraFrameHoldsItsBufferPastLaterFrames) {
  auto script = std::make_shared<DriverScript>();
  script->format = DriverScript::MakeFormat(32, 16, 16, FOURCC_YUY2);
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  for (int i = 0; i < 6; ++i)
    script->frames.push_back(std::vector<std::uint8_t>(32 * 2 * 16, std::uint8_t(i)));
  platform_testing::InstallScriptedDriver(1, script);
  std::vector<CameraFrame> kept;
  // These copies are the holders that must keep the pixels readable, each frame filled with its
  // own index so that a reused buffer would show a wrong value.
  QObject::connect(&control, &TLumipic::cameraFrameCaptured, &control,
                   [&](const CameraFrame& frame) { kept.push_back(frame); });
  control.Connect(1);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  control.Disconnect();  // the driver is gone; its frames stay with their holders
  ASSERT_EQ(kept.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const CameraFrame& frame = kept[std::size_t(i)];
    EXPECT_EQ(frame.fourcc(), FOURCC_YUY2);
    EXPECT_EQ(frame.size(), QSize(32, 16));
    EXPECT_EQ(frame.stride(), 64);
    ASSERT_EQ(frame.bytes(), 32 * 2 * 16);
    // The scripted driver makes a frame's pages inaccessible once its last holder lets go: a
    // frame that was not held would fault here.
    EXPECT_EQ(frame.bits()[frame.bytes() - 1], i);
  }
}

TEST_F(SinkFeed, CameraFramesAloneMakeTheWindowTakeFramesAndNoListenerNone) {
  auto script = std::make_shared<DriverScript>();
  script->withDescriptor = true;
  platform_testing::InstallScriptedDriver(1, script);
  control.Connect(1);
  script->Arrive();
  // Gives the control a turn of the event loop in which it could have read the frame, so that a
  // count of 0 means something.
  QCoreApplication::processEvents();
  EXPECT_EQ(script->readCalls, 0) << "nothing listens: no frame is read";
  int frames = 0;
  // There is no second Arrive: the frame already waiting must be read once somebody listens.
  QObject::connect(&control, &TLumipic::cameraFrameCaptured, &control,
                   [&](const CameraFrame&) { ++frames; });
  // At most 20 turns, each capped at 10 ms, so a frame that never comes fails the test instead of
  // hanging it.
  for (int i = 0; i < 20 && frames == 0; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(frames, 1);
}

}  // namespace

namespace {

// What goes first, or goes from inside the feed's own work, leaves nothing dangling.
struct LifetimeCase {
  const char* name;
  // Done after the first frame was fed; `sink` and `feed` may be reset.
  std::function<void(std::unique_ptr<QVideoSink>&, std::unique_ptr<VideoSinkFeed>&)> act;
  qint64 fedAfter;  // frames the sink saw after the second delivery (-1: no sink to ask)
};

// Has no members, since each case needs objects it can destroy in an order of its own.
class FeedLifetime : public PlatformTest {};

TEST_F(FeedLifetime, TheFeedOutlivesOrFollowsWhatItConnects) {
  for (const LifetimeCase& c : std::vector<LifetimeCase>{
           {"sink destroyed", [](auto&sink, auto&) { sink.reset(); }, -1},
           {"feed destroyed", [](auto&, auto&feed) { feed.reset(); }, 1},
           {"sink swapped for none", [](auto&, auto&feed) { feed->setVideoSink(nullptr); }, 1},
           {"feed deleted by the sink's receiver",
            [](auto&sink, auto&feed) {
              // Qt calls receivers in the order they were connected, so the second frame is
              // counted first (1 + 1 = 2) and then the feed is destroyed from inside its own
              // delivery.
              QObject::connect(sink.get(), &QVideoSink::videoFrameChanged, sink.get(),
                               [&feed] { feed.reset(); });
            },
            2}}) {
    SCOPED_TRACE(c.name);
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    TLumipic control;
    control.setConnectAs(caNone);
    auto sink = std::make_unique<QVideoSink>();
    int seen = 0;
    QObject::connect(sink.get(), &QVideoSink::videoFrameChanged, sink.get(),
                     [&seen](const QVideoFrame& frame) { seen += frame.isValid(); });
    // Declared last, so a feed that outlives its case is still destroyed before the sink and the
    // control.
    auto feed = std::make_unique<VideoSinkFeed>(&control, sink.get());
    control.Connect(0);
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ASSERT_EQ(seen, 1);
    c.act(sink, feed);
    // Comes after the case has acted and must do no harm whatever is gone by now, so its result is
    // not asserted.
    platform_testing::DeliverFrameNow(control.CapWnd());
    if (c.fedAfter >= 0) {
      EXPECT_EQ(seen, c.fedAfter);
    }
    // The feed is still there in two cases, the sink destroyed and the sink swapped for none, and
    // in both it must hold no pointer to the old sink.
    if (feed) {
      EXPECT_EQ(feed->videoSink(), nullptr) << "a feed whose sink went feeds none";
    }
    control.Disconnect();
  }
}

}  // namespace
