// Frames taken beside the GUI thread: a session's reader wakes only when its driver's
// descriptor is readable and stops for a descriptor that fails; the test pattern's session
// reads it on a worker, makes the forms wanted there, and the GUI thread hands each frame over
// in order (motion JPEG decoded several at a time, still in order); a GUI thread too slow for
// the frames gets the newest few, the rest counted as dropped; and frames in flight or held by
// the application survive every way the driver goes away or changes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/pixels/formats.h"
#include "platform/testing.h"
#include "platform/vfw/capture_session.h"
#include "platform/vfw/capture_window.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/stream_clock.h"
#include "platform/win32/dib.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A driver whose descriptor the test controls: an eventfd counting the frames that arrived,
// or a descriptor that fails in one of the ways a device's can.
class DescriptorDriver : public CaptureDriver {
 public:
  enum class Fault { None, ReadableThenLost, HungUp, NotOpen };
  explicit DescriptorDriver(Fault fault)
      : fault_(fault), format_(MakeFormatBlock(16, 8, 24, BI_RGB, 16 * 8 * 3)) {
    switch (fault) {
      case Fault::None:
      case Fault::ReadableThenLost:
        fd_ = eventfd(fault == Fault::None ? 0 : 1, EFD_NONBLOCK | EFD_CLOEXEC);
        break;
      case Fault::HungUp: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
          close(ends[1]);  // the other end went: readable for ever, with nothing to read
          fd_ = ends[0];
        }
        break;
      }
      case Fault::NotOpen:
        fd_ = 1 << 20;  // past any descriptor this process has open
        break;
    }
  }
  ~DescriptorDriver() override {
    if (fault_ != Fault::NotOpen && fd_ >= 0) close(fd_);
  }
  bool Open() override { return true; }
  const std::vector<std::uint8_t>& Format() const override { return format_; }
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return 16 * 8 * 3; }
  int EventDescriptor() const override { return fd_; }
  bool ReadableBesideGuiThread() const override { return true; }
  void ServiceDescriptor() override {
    if (fault_ != Fault::None) return;  // what makes these descriptors readable stays
    std::uint64_t count = 0;
    if (read(fd_, &count, sizeof count) == ssize_t(sizeof count)) arrived_ += count;
  }
  FrameStatus ReadFrame(FrameView* frame) override {
    const int reads = ++reads_;
    if (fault_ != Fault::None) return reads >= 3 ? FrameStatus::Lost : FrameStatus::NotReady;
    if (arrived_ == 0) return FrameStatus::NotReady;
    --arrived_;
    frame->data = ring_.Take(MaxFrameBytes(), &frame->hold);
    frame->bytes = MaxFrameBytes();
    std::memset(frame->data, int(number_++), frame->bytes);
    return FrameStatus::Ready;
  }
  // A frame arrives: the descriptor becomes readable.
  void Arrive() {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof one), ssize_t(sizeof one));
  }
  int Reads() const { return reads_.load(); }

 private:
  const Fault fault_;
  int fd_ = -1;
  std::vector<std::uint8_t> format_;
  FrameBufferRing ring_;
  std::uint64_t arrived_ = 0;
  std::uint8_t number_ = 1;
  std::atomic<int> reads_{0};
};

bool Readable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) == 1;
}

TEST(SessionDescriptor, FramesAreTakenWhenTheDescriptorIsReadableAndOnlyThen) {
  DescriptorDriver driver(DescriptorDriver::Fault::None);
  const std::unique_ptr<CaptureSession> session = CaptureSession::Make(driver, StreamClockNs(), 1);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Start());
  // Nothing arrives: the reader never reads, and the GUI thread is never woken.
  EXPECT_FALSE(Readable(session->ReadyDescriptor(), 200));
  EXPECT_EQ(driver.Reads(), 0);
  // Frames arrive one by one: each is read once and waits, in order, for the GUI thread.
  for (int i = 0; i < 3; ++i) {
    driver.Arrive();
    ASSERT_TRUE(Readable(session->ReadyDescriptor(), 2000)) << "frame " << i;
    session->ServiceReady();
  }
  TakenFrame taken;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session->Next(&taken)) << "frame " << i;
    ASSERT_TRUE(taken.frame && taken.data);
    EXPECT_EQ(taken.data[0], std::uint8_t(i + 1));
    EXPECT_GT(taken.streamNs, 0);
  }
  EXPECT_FALSE(session->Next(&taken));
  EXPECT_EQ(driver.Reads(), 3);
  EXPECT_FALSE(session->Lost());
  session->Stop();
  EXPECT_FALSE(session->Running());
}

TEST(SessionDescriptor, ADescriptorThatFailsEndsTheSessionAsLostAndIsReadNoMore) {
  const std::vector<std::pair<const char*, DescriptorDriver::Fault>> cases = {
      {"readable for an error", DescriptorDriver::Fault::ReadableThenLost},
      {"hung up", DescriptorDriver::Fault::HungUp},
      {"not open", DescriptorDriver::Fault::NotOpen},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    DescriptorDriver driver(fault);
    const std::unique_ptr<CaptureSession> session =
        CaptureSession::Make(driver, StreamClockNs(), 1);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->Start());
    ASSERT_TRUE(Readable(session->ReadyDescriptor(), 2000)) << "the GUI thread is told";
    QElapsedTimer waited;
    waited.start();
    while (!session->Lost() && waited.elapsed() < 2000) std::this_thread::yield();
    EXPECT_TRUE(session->Lost());
    const int reads = driver.Reads();
    EXPECT_LE(reads, 3) << "a bounded number of reads";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(driver.Reads(), reads) << "no reads once lost";
    TakenFrame taken;
    EXPECT_FALSE(session->Next(&taken));
    session->Stop();
    EXPECT_FALSE(session->Start()) << "a lost session does not start again";
  }
}

struct Seen {
  std::uint32_t number = 0;
  DWORD capturedMs = 0;
  bool onGuiThread = false;
  bool readable = false;
};

class SessionTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    platform_testing::AnswerDialogs(true);
    control = std::make_unique<TLumipic>();
    control->setConnectAs(caNone);
    control->setOnFrame(TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr v) {
      const ReceivedFrame frame = ReadFrameBlock(h, v);
      Seen seen;
      seen.onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
      seen.capturedMs = v->dwTimeCaptured;
      if (!frame.image.isNull()) {
        const Difference d = CompareWithPattern(frame.image, StampedFrameNumber(frame.image));
        // Motion JPEG is lossy: its frames are told by their mean difference.
        seen.readable = lossy ? d.mean <= 4 : d.largest <= 8;
      }
      seen.number = frame.image.isNull() ? 0 : StampedFrameNumber(frame.image);
      frames.push_back(seen);
    }));
  }
  void TearDown() override {
    control.reset();
    platform_testing::AnswerDialogs(std::nullopt);
    PlatformTest::TearDown();
  }
  void Connect(int fps) {
    control->setFps(fps);
    control->Connect(0);
    ASSERT_TRUE(control->Connected());
    ASSERT_TRUE(AskCaptureFormat(control->CapWnd(), 160, 120, 24));
  }
  CaptureWindow* Window() { return CaptureWindow::FromHandle(control->CapWnd()); }
  static void ExpectInOrder(const std::vector<Seen>& seen) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].onGuiThread) << "frame " << i;
      EXPECT_TRUE(seen[i].readable) << "frame " << i;
      if (i > 0) {
        EXPECT_GT(seen[i].number, seen[i - 1].number) << "frame " << i;
      }
    }
  }

  std::unique_ptr<TLumipic> control;
  std::vector<Seen> frames;
  bool lossy = false;
};

TEST_F(SessionTest, FramesTakenOnTheWorkerReachOnFrameInOrderOnTheGuiThread) {
  Connect(30);
  QTest::qWait(500);
  EXPECT_GE(frames.size(), 10u);
  EXPECT_LE(frames.size(), 18u);
  ExpectInOrder(frames);
  EXPECT_EQ(Window()->FramesDropped(), 0u);
}

TEST_F(SessionTest, ASlowGuiThreadGetsTheNewestFewFramesAndTheRestAreCountedAsDropped) {
  Connect(60);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.empty(); }, 2000));
  frames.clear();
  // The GUI thread is busy elsewhere for half a second: about 30 frames arrive meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  QCoreApplication::processEvents();
  const std::vector<Seen> burst = frames;
  // The worker took them while the GUI thread slept; it kept the newest in flight.
  ASSERT_GE(burst.size(), 2u);
  EXPECT_LE(burst.size(), 4u);
  EXPECT_GE(Window()->FramesDropped(), 20u);
  EXPECT_LE(Window()->FramesDropped(), 36u);
  ExpectInOrder(burst);
  EXPECT_GE(burst.back().capturedMs - burst.front().capturedMs, 10u)
      << "frames taken one after another, not one read after the wait";
  QTest::qWait(200);
  ExpectInOrder(frames);
}

// Each way the frames in flight lose their driver, with the frame signal's pictures kept by
// the application past it.
TEST_F(SessionTest, FramesInFlightAndPicturesKeptSurviveTheDriverGoingOrChanging) {
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<TLumipic>&)>>>
      endings = {
          {"disconnect", [](std::unique_ptr<TLumipic>& c) { c->Disconnect(); }},
          {"control destroyed", [](std::unique_ptr<TLumipic>& c) { c.reset(); }},
          {"format change",
           [](std::unique_ptr<TLumipic>& c) {
             EXPECT_TRUE(AskCaptureFormat(c->CapWnd(), 320, 240, 16));
           }},
          {"source dialog",
           [](std::unique_ptr<TLumipic>& c) {
             SendMessageA(c->CapWnd(), WM_CAP_DLG_VIDEOSOURCE, 0, 0);
           }},
          {"reconnect", [](std::unique_ptr<TLumipic>& c) { c->Connect(0); }},
      };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    if (!control) SessionTest::SetUp();
    std::vector<QImage> kept;
    QObject::connect(control.get(), &TLumipic::frameCaptured,
                     [&](const QImage& image, qint64) { kept.push_back(image); });
    Connect(120);
    control->SetPreview(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return kept.size() >= 3; }, 2000));
    // Frames pile up in flight while the GUI thread is away, then the driver goes or changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    end(control);
    QTest::qWait(50);
    for (const QImage& image : kept) {
      ASSERT_FALSE(image.isNull());
      EXPECT_LE(CompareWithPattern(image, StampedFrameNumber(image)).largest, 8);
    }
    if (control) ExpectInOrder(frames);
    frames.clear();
    control.reset();
  }
}

TEST_F(SessionTest, FormatChangesWhileTheWorkerRunsGiveWholeFramesOfOneFormat) {
  Connect(120);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(AskCaptureFormat(control->CapWnd(), i % 2 ? 320 : 160, i % 2 ? 240 : 120, 24));
    QTest::qWait(15);
  }
  EXPECT_GE(frames.size(), 10u);
  for (const Seen& seen : frames) EXPECT_TRUE(seen.readable);
}

TEST_F(SessionTest, MotionJpegDecodedSeveralAtATimeStillArrivesInOrder) {
  lossy = true;
  control->setFps(120);
  control->Connect(0);
  ASSERT_TRUE(control->Connected());
  ASSERT_TRUE(AskCaptureFormat(control->CapWnd(), 640, 480, 24, FOURCC_MJPG));
  std::vector<QImage> pictures;
  QObject::connect(control.get(), &TLumipic::frameCaptured,
                   [&](const QImage& image, qint64) { pictures.push_back(image); });
  // Bounded by time, not counted in it: a sanitizer build on a busy machine encodes slowly.
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 20; }, 10000)) << frames.size();
  ExpectInOrder(frames);
  ASSERT_EQ(pictures.size(), frames.size());
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    EXPECT_GT(StampedFrameNumber(pictures[i]), StampedFrameNumber(pictures[i - 1])) << i;
  }
}

}  // namespace
