// Recordings at the limits: frame periods from 1 us to 2^32 - 1 us, a time limit with no frame
// coming, file names with an embedded NUL, and top-down frames that must play the right way up.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/drivers/test_pattern.h"

namespace {

// One scripted driver at index 0, and a control with no display mode and no confirmation. A test
// shapes `script`, which the driver shares, before it connects.
class RecordingLimits : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(dir.isValid());
    platform_testing::RemoveAllDrivers();
    // The driver keeps the format each test gives it.
    script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
    platform_testing::InstallScriptedDriver(0, script);
    platform_testing::AnswerDialogs(true);
    control.setConnectAs(caNone);
    control.setOkToCapture(false);
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    platform_testing::ClearShownDialogs();
    PlatformTest::TearDown();
  }

  // Records through the capture window with this set-up; the time it took, in milliseconds.
  // A recording still running after `watchdogMs` is stopped, so a limit that never fires
  // shows as a long recording, not a hung test.
  qint64 Record(const QString& file, DWORD period, UINT timeLimit, int watchdogMs = 4000) {
    // The recording goes through the window's own messages and not through StartCapture, so a test
    // can ask for a raw period such as 0xffffffff that no whole frame rate gives. The set-up is
    // read first and then changed, which keeps the members not named here.
    EXPECT_TRUE(capFileSetCaptureFile(control.CapWnd(), file.toStdString()));
    CAPTUREPARMS parms{};
    EXPECT_TRUE(capCaptureGetSetup(control.CapWnd(), &parms, sizeof parms));
    parms.dwRequestMicroSecPerFrame = period;
    // A `timeLimit` of 0 turns the limit off; the watchdog or a frame handler then has to end the
    // recording.
    parms.fLimitEnabled = timeLimit != 0;
    parms.wTimeLimit = timeLimit;
    parms.fMakeUserHitOKToCapture = FALSE;
    EXPECT_TRUE(capCaptureSetSetup(control.CapWnd(), &parms, sizeof parms));
    // Being local, the watchdog dies on return and cannot stop a later recording. It can fire
    // because the recording runs the event loop.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [this] { capCaptureStop(control.CapWnd()); });
    watchdog.start(watchdogMs);
    QElapsedTimer took;
    took.start();
    // Returns when the recording has ended, which makes the elapsed time its length.
    capCaptureSequence(control.CapWnd());
    return took.elapsed();
  }

  QTemporaryDir dir;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  TLumipic control;
};

// The shortest period, the first with the top bit set, and the largest: read as signed 32-bit
// numbers, the last two would be negative.
constexpr DWORD kPeriods[] = {1, 0x80000000u, 0xffffffffu};

TEST_F(RecordingLimits, TimeLimitFiresOnTimeWhateverThePeriodAndWithNoFrameComing) {
  script->format = DriverScript::MakeFormat(16, 16, 24);
  script->repeatLast = false;  // no frame ever comes
  control.Connect(0);
  // 66667 us, about 15 frames a second, is the ordinary period to compare with. The largest is
  // about 4295 seconds, so a limit looked at once a period would run into the 4000 ms watchdog and
  // miss the bound of 1500.
  for (DWORD period : {DWORD(66667), kPeriods[0], kPeriods[1], kPeriods[2]}) {
    SCOPED_TRACE(period);
    const qint64 ms = Record(dir.filePath("limit.avi"), period, 1);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1500) << "the one-second limit fired late or not at all";
  }
}

TEST_F(RecordingLimits, ExtremePeriodsGiveFilesWithAPositiveRate) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  const std::vector<std::uint8_t> format = DriverScript::MakeFormat(16, 16, 24);
  const std::vector<std::uint8_t> frame(DibStride(16, 24) * 16, 0x40);
  for (DWORD period : kPeriods) {
    SCOPED_TRACE(period);
    const QString file = dir.filePath("period.avi");
    // The three periods share one name; without the removal, a file from the period before could
    // be read instead.
    QFile::remove(file);
    {
      std::unique_ptr<AviWriter> writer = AviWriter::Create(file.toStdString(), format, period);
      ASSERT_NE(writer, nullptr);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->WriteFrame(i, frame.data(), frame.size()));
      ASSERT_TRUE(writer->Finish());
    }
    EXPECT_EQ(ProbeVideo(file)["nb_read_frames"], "3");
    // The stream's clock as stored: one tick a frame period.
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=time_base", "-of", "csv=p=0", file});
    probe.waitForFinished(60000);
    const QStringList base =
        QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed().split('/');
    ASSERT_EQ(base.size(), 2);
    // ffprobe prints the time base as a fraction of a second: "1/1000" is a tick of 0.001 s.
    const double tick = base[0].toDouble() / base[1].toDouble();
    EXPECT_GT(tick, 0);
    // Up to the fastest rate the file format keeps, a thousand frames a second.
    const double stored = std::max(double(period), double(AviWriter::kShortestPeriodUs));
    EXPECT_NEAR(tick * 1e6, stored, stored * 1e-6 + 0.5);
  }
}

// An index is a place in time. WriteFrame takes a frame whose index is not negative and lies above
// that of the last one written. A refused frame does not end the file: in 0, 4, 2, 5 the 2 is
// refused, the 5 is still taken, and Finish succeeds.
TEST_F(RecordingLimits, FramesTakeTheirPlacesInOrder) {
  const std::vector<std::uint8_t> format = DriverScript::MakeFormat(16, 16, 24);
  const std::vector<std::uint8_t> frame(DibStride(16, 24) * 16, 0x40);
  struct Case {
    const char* name;
    std::vector<std::int64_t> indices;
    std::vector<bool> written;
  };
  for (const Case& c : {Case{"in order with a gap", {0, 1, 5}, {true, true, true}},
                        Case{"the same place twice", {0, 0, 1}, {true, false, true}},
                        Case{"back in time", {0, 4, 2, 5}, {true, true, false, true}},
                        Case{"before the start", {-1, 0}, {false, true}}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AviWriter> writer =
        AviWriter::Create(dir.filePath("order.avi").toStdString(), format, 33333);
    ASSERT_NE(writer, nullptr);
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      EXPECT_EQ(writer->WriteFrame(c.indices[i], frame.data(), frame.size()), c.written[i]) << i;
    }
    EXPECT_TRUE(writer->Finish());
  }
}

// A period of 1 us asks for a million places in the second. At eight bytes, the size of a chunk
// header in a RIFF file, that many empty chunks would take 8,000,000 bytes, over the 4,194,304
// allowed. A thousand frames of 16 * 3 * 16 = 768 bytes fit easily.
TEST_F(RecordingLimits, ShortestPeriodRecordsFramesWithoutFloodingTheFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  script->format = DriverScript::MakeFormat(16, 16, 24);
  control.Connect(0);
  const QString file = dir.filePath("fast.avi");
  const qint64 ms = Record(file, 1, 1);
  EXPECT_LT(ms, 1500);
  const auto probe = ProbeVideo(file);
  EXPECT_GT(probe["nb_read_frames"].toInt(), 0);
  // One second of frames and the empty chunks that keep their time: far below a million.
  EXPECT_LT(QFile(file).size(), 4 * 1024 * 1024);
}

TEST_F(RecordingLimits, NamesWithAnEmbeddedNulAreRefused) {
  control.Connect(0);
  // Cut at the NUL, the name would record to another file, until stopped.
  QTimer::singleShot(2000, &control, [this] { control.StopCapture(); });
  MessageLog log;
  control.StartCapture(dir.filePath("safe.avi") + QChar(u'\0') + "x");
  EXPECT_FALSE(QFile::exists(dir.filePath("safe.avi")));
  EXPECT_TRUE(log.sent.empty()) << "a name that would be cut short sends nothing";
  // The length is given because a plain C string would end at the NUL, leaving "a". This name is
  // refused unsent; the empty one is sent and then refused, hence the count of one below.
  EXPECT_FALSE(capFileSetCaptureFile(control.CapWnd(), std::string_view("a\0b.avi", 7)));
  EXPECT_FALSE(capFileSetCaptureFile(control.CapWnd(), std::string_view()));
  EXPECT_EQ(log.Only(WM_CAP_FILE_SET_CAPTURE_FILE).size(), 1u) << "only the empty name is sent";
  EXPECT_TRUE(capFileSetCaptureFile(control.CapWnd(), dir.filePath("plain.avi").toStdString()));
}

// Frames of the test pattern in a given RGB format, rows in the format's own order.
std::vector<std::uint8_t> PatternFrame(std::uint32_t number, int width, int height, int bits,
                                       bool topDown) {
  const std::size_t stride = DibStride(width, bits);
  std::vector<std::uint8_t> rows(stride * height, 0);
  for (int y = 0; y < height; ++y) {
    // Bottom-up rows are stored last first: with a height of 48, row 0 of the picture goes to row
    // 47 of the buffer.
    std::uint8_t* row = rows.data() + stride * (topDown ? y : height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = TestPatternColor(number, x, y, width, height);
      if (bits == 24) {
        row[3 * x] = BYTE(c), row[3 * x + 1] = BYTE(c >> 8), row[3 * x + 2] = BYTE(c >> 16);
      } else if (bits == 32) {
        std::memcpy(row + 4 * x, &c, 4);
      } else {
        // Five bits a channel, red on top: 0x00FF8040 gives 31, 16 and 8, so 31 << 10 | 16 << 5 |
        // 8 = 0x7E08.
        const std::uint16_t v =
            std::uint16_t((c >> 19 & 0x1f) << 10 | (c >> 11 & 0x1f) << 5 | (c >> 3 & 0x1f));
        std::memcpy(row + 2 * x, &v, 2);
      }
    }
  }
  return rows;
}

TEST_F(RecordingLimits, TopDownFramesPlayTheRightWayUp) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is needed to decode recordings";
  constexpr int kW = 64, kH = 48;
  struct Case {
    int bits;
    bool topDown;
  };
  for (const Case& c : {Case{24, true}, Case{32, true}, Case{16, true}, Case{24, false}}) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.topDown ? " bits top-down" : " bits"));
    // A negative height marks a top-down bitmap. The control is connected again below so that the
    // driver opens with the new format.
    script->format = DriverScript::MakeFormat(kW, c.topDown ? -kH : kH, c.bits);
    script->frames.clear();
    for (std::uint32_t n = 0; n < 3; ++n) {
      script->frames.push_back(PatternFrame(n, kW, kH, c.bits, c.topDown));
    }
    script->repeatLast = false;
    control.Disconnect();
    control.Connect(0);
    const QString file = dir.filePath("orientation.avi");
    QFile::remove(file);
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      if (++seen == 3) control.StopCapture();
    }));
    Record(file, 33333, 0);
    // The handler refers to `seen`, which ends with this pass of the loop, so it is taken off
    // first.
    control.setOnFrame(TOnFrameEvent());
    ASSERT_EQ(seen, 3);
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["height"], QString::number(kH));
    const QImage first = DecodeFrame(file, 0, kW, kH);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(StampedFrameNumber(first), 0u);
    // 16-bit frames keep five bits a channel.
    EXPECT_LE(CompareWithPattern(first, 0).largest, c.bits == 16 ? 8 : 0);
    const QImage last = DecodeFrame(file, 2, kW, kH);
    ASSERT_FALSE(last.isNull());
    EXPECT_EQ(StampedFrameNumber(last), 2u);
  }
}

}  // namespace
