/*
 * Records with a TLumipic control and judges the result by the file left on disk, the messages
 * sent and the set-up the capture window kept. StartCapture runs the recording inside the call and
 * returns once it has ended, so something set up beforehand has to end it: the frame handler, a
 * timer, a full disk or a lost driver. Files are then read back with ffprobe and ffmpeg, and
 * decoded pictures are compared with the test pattern of the frame number stamped in them. The
 * last tests cover drive-letter paths and Motion JPEG from several frame formats.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <limits>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "file_size_limit.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/capture_observer.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/drive_paths.h"

namespace {

// The base class answers dialogs and brings `data`, the folder many tests write into. The test
// pattern sits at index 0, but nothing is connected yet, so that a test can set depth, rate and
// display mode first.
class Recording : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    control.setFps(30);
    // Recordings of video alone: recorded sound has tests of its own.
    control.setCaptureAudio(false);
  }

  // Records until `frames` frames reached the frame handler, which then stops the recording.
  void RecordFrames(const QString& file, int frames, std::function<void(int)> each = {}) {
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&, frames](TObject*, std::int32_t, PVideoHdr) {
      // Frames already taken when the recording was told to stop may still come before it
      // has: they are not the recording's.
      if (seen == frames) return;
      // The count goes up before `each` runs, so `each` sees 1 for the first frame. The stop comes
      // after it, from inside the handler.
      ++seen;
      if (each) each(seen);
      if (seen == frames) control.StopCapture();
    }));
    control.StartCapture(file);
    // The handler holds references to locals of this call and must not outlive it.
    control.setOnFrame(TOnFrameEvent());
    EXPECT_EQ(seen, frames);
  }

  CAPTUREPARMS SetupOf() {
    CAPTUREPARMS parms{};
    EXPECT_TRUE(capCaptureGetSetup(control.CapWnd(), &parms, sizeof parms));
    return parms;
  }

  // The hook runs for whatever dialog is shown next, so the widgets are looked up by name and
  // passed over when missing. It stays until it is reset, which is why `quality` is captured by
  // value.
  static void ChooseMjpeg(int quality) {
    platform_testing::SetDialogHook([quality](QDialog& dialog) {
      if (auto* codec = dialog.findChild<QComboBox*>("codec")) codec->setCurrentIndex(1);
      if (auto* q = dialog.findChild<QSpinBox*>("quality")) q->setValue(quality);
    });
  }

  TLumipic control;
};

TEST_F(Recording, SetupCarriesTheFrameRateAndTheConfirmation) {
  control.Connect(0);
  platform_testing::AnswerDialogs(false);  // the confirmation is cancelled: nothing recorded
  struct Case {
    int fps;
    bool ok;
    DWORD period;
  };
  // The period is 1000000 / fps cut to whole microseconds: 15 gives 66666 and 90 gives 11111. A
  // rate of 0 counts as one frame a second.
  for (const Case& c : {Case{1, true, 1000000}, Case{15, true, 66666}, Case{90, true, 11111},
                        Case{15, false, 66666}, Case{0, true, 1000000}}) {
    SCOPED_TRACE(c.fps);
    control.setFps(c.fps);
    control.setOkToCapture(c.ok);
    // Without the confirmation the recording does start; the zero timer fires inside its event
    // loop and ends it.
    if (!c.ok) QTimer::singleShot(0, &control, [&] { control.StopCapture(); });
    control.StartCapture("/tmp/../" + data.path() + "/setup.avi");
    const CAPTUREPARMS parms = SetupOf();
    EXPECT_EQ(parms.dwRequestMicroSecPerFrame, c.period);
    EXPECT_EQ(parms.fMakeUserHitOKToCapture, c.ok ? TRUE : FALSE);
    EXPECT_EQ(parms.wPercentDropForError, 10u);
    EXPECT_EQ(parms.fYield, FALSE);
    EXPECT_EQ(parms.fUsingDOSMemory, TRUE);
    EXPECT_EQ(parms.fCaptureAudio, FALSE);
    EXPECT_EQ(parms.fLimitEnabled, FALSE);
    EXPECT_EQ(parms.fMCIControl, FALSE);
    EXPECT_EQ(parms.dwAudioBufferSize, 10000u);
    EXPECT_EQ(parms.fDisableWriteCache, FALSE);
    // Members the control does not write keep the window's defaults.
    EXPECT_EQ(parms.vKeyAbort, 0x1Bu);
    EXPECT_EQ(parms.fAbortLeftMouse, TRUE);
    EXPECT_EQ(parms.fAbortRightMouse, TRUE);
  }
  // The pass without the confirmation may leave a recording behind; what must not be left is an
  // empty file.
  EXPECT_FALSE(QFile::exists(data.filePath("setup.avi")) &&
               QFile(data.filePath("setup.avi")).size() == 0);
}

TEST_F(Recording, SetupIsExchangedBySizeWithoutOverrunningEitherRecord) {
  control.Connect(0);
  // The guard bytes follow the record. The size passed covers both, but the window fills just the
  // part it knows, so the guard must still hold 0xab.
  struct Padded {
    CAPTUREPARMS parms;
    std::uint8_t guard[16];
  } padded;
  std::memset(&padded, 0xab, sizeof padded);
  ASSERT_TRUE(capCaptureGetSetup(control.CapWnd(), &padded.parms, sizeof padded));
  for (std::uint8_t b : padded.guard) ASSERT_EQ(b, 0xab);
  CAPTUREPARMS half;
  std::memset(&half, 0xcd, sizeof half);
  // Eight bytes cover the first two members of four bytes each; wPercentDropForError is the third
  // and keeps its 0xcd fill. The 66667 is the window's own default, not the control's 30 frames a
  // second, because StartCapture, which sends that rate, has not run.
  ASSERT_TRUE(capCaptureGetSetup(control.CapWnd(), &half, 8));
  EXPECT_EQ(half.dwRequestMicroSecPerFrame, 66667u);
  EXPECT_EQ(half.wPercentDropForError, 0xcdcdcdcdu);
  padded.parms.dwRequestMicroSecPerFrame = 5000;
  ASSERT_TRUE(capCaptureSetSetup(control.CapWnd(), &padded.parms, sizeof padded));
  EXPECT_EQ(SetupOf().dwRequestMicroSecPerFrame, 5000u);
}

TEST_F(Recording, RefusedFileNameStopsBeforeAnySetup) {
  control.Connect(0);
  MessageLog log;
  // A name of 513 characters is refused with no message sent. The empty name is sent and refused,
  // and nothing follows it: no set-up and no sequence.
  control.StartCapture(QString(513, 'x'));
  EXPECT_TRUE(log.sent.empty());
  control.StartCapture("");
  EXPECT_EQ(log.Numbers(), std::vector<UINT>{WM_CAP_FILE_SET_CAPTURE_FILE});
}

TEST_F(Recording, EveryOperationWithoutAWindowFails) {
  MessageLog log;
  control.StartCapture("c:\\avitest.avi");
  EXPECT_FALSE(control.StopCapture());
  EXPECT_FALSE(control.DlgVideoCompression());
  EXPECT_FALSE(control.DlgVideoDisplay());
  EXPECT_FALSE(control.DlgVideoFormat());
  EXPECT_FALSE(control.DlgVideoSource());
  EXPECT_FALSE(control.CopyToClipboard());
  // Seven calls give seven messages to window 0, as StartCapture stops after its first one, the
  // file name, when that fails. Mapping a drive path makes the drive's folder, so its absence
  // shows that the name got no further.
  for (const SentMessage& m : log.sent) EXPECT_EQ(m.window, 0u);
  EXPECT_EQ(log.sent.size(), 7u);
  EXPECT_TRUE(platform_testing::ShownDialogs().empty());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(DriveFolder('c'))));
}

TEST_F(Recording, ConfirmationCancelledLeavesNoFile) {
  control.Connect(0);
  platform_testing::AnswerDialogs(false);
  MessageLog log;
  // The question is asked while WM_CAP_SEQUENCE is handled, so the message is sent once although
  // the answer is no.
  control.StartCapture("c:\\avitest.avi");
  ASSERT_EQ(log.Only(WM_CAP_SEQUENCE).size(), 1u);
  EXPECT_EQ(platform_testing::ShownDialogs().size(), 1u);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(DriveFolder('c')) + "/avitest.avi"));
}

// The expected names are those ffprobe prints. A tolerance of 0 asks for an exact match of the
// pixels; another value bounds the mean, as JPEG is lossy.
struct RoundTrip {
  const char* name;
  TLMPVideoBits depth;
  bool mjpeg;
  const char* codec;
  const char* pixelFormat;
  double tolerance;  // mean difference per channel
};

TEST_F(Recording, RecordedFilesReadBackFrameForFrame) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed to read recordings back";
  for (const RoundTrip& c : {RoundTrip{"raw 24-bit", vd24bits, false, "rawvideo", "bgr24", 0},
                             RoundTrip{"raw 8-bit", vd8bits, false, "rawvideo", "pal8", 0},
                             RoundTrip{"MJPEG", vd24bits, true, "mjpeg", "yuvj422p", 4.0}}) {
    SCOPED_TRACE(c.name);
    control.Disconnect();
    // The depth is set between the two calls because it takes effect on connecting.
    control.setDepth(c.depth);
    control.Connect(0);
    if (c.mjpeg) {
      ChooseMjpeg(90);
      ASSERT_TRUE(control.DlgVideoCompression());
      platform_testing::SetDialogHook(nullptr);
    }
    const QString file = QString::fromStdString(DriveFolder('c')) + "/avitest.avi";
    // Removed so that the file of the case before cannot pass for this one. The control is given
    // the Windows path below; `file` is where that path maps to.
    QFile::remove(file);
    RecordFrames("c:\\avitest.avi", 12);
    ASSERT_TRUE(QFile::exists(file));
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["codec_name"], c.codec);
    EXPECT_EQ(probe["pix_fmt"], c.pixelFormat);
    EXPECT_EQ(probe["width"], "160");
    EXPECT_EQ(probe["height"], "120");
    EXPECT_EQ(probe["r_frame_rate"], "30/1");
    const int frames = probe["nb_read_frames"].toInt();
    EXPECT_EQ(frames, 12);
    for (int index : {0, frames - 1}) {
      const QImage decoded = DecodeFrame(file, index, 160, 120);
      ASSERT_FALSE(decoded.isNull()) << index;
      // The stamp in the picture says which pattern to compare with, so the driver's own count
      // need not start with the recording.
      const Difference d = CompareWithPattern(decoded, StampedFrameNumber(decoded));
      if (c.tolerance == 0) {
        EXPECT_EQ(d.largest, 0) << index;
      } else {
        EXPECT_LT(d.mean, c.tolerance) << index;
      }
    }
  }
}

TEST_F(Recording, EveryDisplayModeRecordsEveryFrame) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed to read recordings back";
  struct Case {
    const char* name;
    TLMPConnectAs mode;
    bool listener;  // someone is connected to frameCaptured
  };
  for (const Case& c :
       {Case{"none", caNone, false}, Case{"preview", caPreview, false},
        Case{"overlay", caOverlay, false}, Case{"overlay, frames told", caOverlay, true}}) {
    SCOPED_TRACE(c.name);
    control.Disconnect();
    control.setConnectAs(c.mode);
    control.setOkToCapture(false);
    int handled = 0;
    control.setOnFrame(
        TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) { ++handled; }));
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    CAPSTATUS status{};
    ASSERT_TRUE(capGetStatus(control.CapWnd(), &status, sizeof status));
    ASSERT_EQ(bool(status.fOverlayWindow), c.mode == caOverlay);
    int told = 0;
    QMetaObject::Connection listening;
    if (c.listener) {
      listening = QObject::connect(&control, &TLumipic::frameCaptured,
                                   [&](const QImage&, qint64) { ++told; });
    }
    // Stopped once the window counts eight frames recorded, from outside the frame path.
    QTimer poll;
    // In overlay the frame handler is not called and so cannot end the recording; this timer asks
    // the window for its count instead.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      CAPSTATUS now{};
      if (capGetStatus(control.CapWnd(), &now, sizeof now) && now.dwCurrentVideoFrame >= 8)
        control.StopCapture();
    });
    poll.start(5);
    QTimer::singleShot(5000, &control, [&] { control.StopCapture(); });  // a failsafe
    QSignalSpy finished(&control, &TLumipic::recordingFinished);
    const QString file = data.filePath(QString("%1.avi").arg(int(c.mode)));
    control.StartCapture(file);
    poll.stop();
    QObject::disconnect(listening);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].value<TLumipic::RecordingResult>(),
              TLumipic::RecordingResult::Stopped);
    const qint64 frames = finished[0][1].toLongLong();
    EXPECT_GE(frames, 8);
    ASSERT_TRUE(QFile::exists(file));
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["nb_read_frames"].toLongLong(), frames);
    const QImage last = DecodeFrame(file, int(frames) - 1, 160, 120);
    ASSERT_FALSE(last.isNull());
    EXPECT_EQ(CompareWithPattern(last, StampedFrameNumber(last)).largest, 0);
    // Overlay never reaches the frame handler; its frames are still told to listeners.
    if (c.mode == caOverlay) {
      EXPECT_EQ(handled, 0);
    }
    if (c.listener) {
      // Frames that come before the recording starts can be told as well, so `told` may exceed the
      // count in the file.
      EXPECT_GE(told, frames);
    }
  }
}

TEST_F(Recording, AFrameRateBeyondAMillionRecordsAtTheFastestRateAFileKeeps) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  control.setOkToCapture(false);
  control.Connect(0);
  // 1000000 / 1000001 is 0 in whole microseconds, and a recording with a period of 0 is refused,
  // so these rates need a period of at least 1 us. The file then keeps 1000 frames a second.
  for (const int fps : {1000001, 2000000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(fps);
    control.setFps(fps);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    QSignalSpy finished(&control, &TLumipic::recordingFinished);
    const QString file = data.filePath("fast.avi");
    RecordFrames(file, 3);
    EXPECT_EQ(errors.count(), 0);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][1].toLongLong(), 3);
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["r_frame_rate"], "1000/1");
    EXPECT_EQ(probe["nb_read_frames"], "3");
  }
}

TEST_F(Recording, ASetUpWithoutAFramePeriodIsRefusedWithItsNumbers) {
  control.Connect(0);
  CAPTUREPARMS parms = SetupOf();
  // The window takes a period of zero in the set-up; it is the start of the recording that refuses
  // it.
  parms.dwRequestMicroSecPerFrame = 0;
  parms.fMakeUserHitOKToCapture = FALSE;
  ASSERT_TRUE(capCaptureSetSetup(control.CapWnd(), &parms, sizeof parms));
  ASSERT_TRUE(capFileSetCaptureFile(control.CapWnd(), data.filePath("none.avi").toStdString()));
  EXPECT_FALSE(capCaptureSequence(control.CapWnd()));
  EXPECT_EQ(LastCaptureFailure(control.CapWnd()).text,
            "The frame period asked for is 0 microseconds; a recording needs one of at least 1.");
  EXPECT_FALSE(QFile::exists(data.filePath("none.avi")));
}

TEST_F(Recording, LateFramesAreDroppedKeepingTimeAndReported) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  control.Connect(0);
  const QString file = data.filePath("late.avi");
  // Each frame handler takes three frame periods: about two of every three slots are lost.
  RecordFrames(file, 6, [](int) { usleep(100000); });
  // Dropped slots are empty chunks: the six frames keep their times, about three periods apart.
  const QList<int> times = PacketTimes(file);
  ASSERT_EQ(times.size(), 6);
  // Six frames in a row would end at place 5. At three periods a frame, the five gaps lose about
  // two places each, ten together; asking for eight leaves room for timing.
  EXPECT_GE(times.last(), 5 + 8);
  bool reported = false;
  for (const std::string& text : platform_testing::ShownDialogs()) {
    reported = reported || text.find("were dropped") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(Recording, UnwritableFolderGivesNoFileAndNoRecording) {
  control.Connect(0);
  QDir(data.path()).mkdir("locked");
  // The folder may be read and entered but not written to. Root is not held back by permission
  // bits, so as root the file is aimed at /proc, where it cannot be created.
  QFile::setPermissions(data.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  const QString blocked =
      geteuid() == 0 ? "/proc/lumipic-recording.avi" : data.filePath("locked/x.avi");
  MessageLog log;
  int frames = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) { ++frames; }));
  control.StartCapture(blocked);
  // The name is accepted and the sequence is sent; the recording fails after that, before a frame
  // reaches the handler.
  EXPECT_EQ(log.Only(WM_CAP_SEQUENCE).size(), 1u);
  EXPECT_FALSE(QFile::exists(blocked));
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(SendMessageA(control.CapWnd(), WM_CAP_SEQUENCE, 0, 0), FALSE);
}

TEST_F(Recording, FullDiskEndsTheRecordingWithAReadableFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  control.Connect(0);
  const QString file = data.filePath("full.avi");
  // The file may not grow past about twenty raw frames, as on a disk that fills up.
  FileSizeLimit full(20 * 160 * 120 * 3 + 8192);
  ASSERT_TRUE(full.Set());
  int seen = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
    if (++seen == 200) control.StopCapture();  // not reached: the disk fills first
  }));
  control.StartCapture(file);
  full.Lift();
  EXPECT_LT(seen, 200);
  const auto probe = ProbeVideo(file);
  EXPECT_EQ(probe["codec_name"], "rawvideo");
  EXPECT_GE(probe["nb_read_frames"].toInt(), 15);
  // A frame cut off by the limit must not be counted: the last one listed has to decode and match
  // pixel for pixel.
  const QImage last = DecodeFrame(file, probe["nb_read_frames"].toInt() - 1, 160, 120);
  ASSERT_FALSE(last.isNull());
  EXPECT_EQ(CompareWithPattern(last, StampedFrameNumber(last)).largest, 0);
  // And the control records again.
  RecordFrames(data.filePath("after.avi"), 3);
  EXPECT_EQ(ProbeVideo(data.filePath("after.avi"))["nb_read_frames"].toInt() >= 3, true);
}

TEST_F(Recording, LostDriverEndsTheRecordingWithAReadableFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  auto script = std::make_shared<DriverScript>();
  platform_testing::InstallScriptedDriver(1, script);
  control.Connect(1);
  const QString file = data.filePath("lost.avi");
  int seen = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
    // Nothing here stops the recording. The driver is lost inside the fifth frame's handler, that
    // frame is still written, no sixth comes, and StartCapture returns by itself.
    if (++seen == 5) script->lost = true;
  }));
  control.StartCapture(file);
  EXPECT_EQ(seen, 5);
  const auto probe = ProbeVideo(file);
  EXPECT_EQ(probe["width"], "160");
  EXPECT_EQ(probe["nb_read_frames"].toInt(), 5);
  // The device back: recording works again.
  script->lost = false;
  control.ConnectDriver(1);
  RecordFrames(data.filePath("again.avi"), 2);
}

TEST_F(Recording, HundredStartsAndStopsLeaveNothingBehind) {
  control.setFps(90);
  control.setOkToCapture(false);
  control.Connect(0);
  // Counted after connecting, so the capture window and what it holds are in the baseline; growth
  // over the hundred recordings is then a leak.
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  const std::size_t windows = platform_testing::LiveWindows();
  for (int i = 0; i < 100; ++i) RecordFrames(data.filePath("cycle.avi"), 2);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
  EXPECT_EQ(platform_testing::LiveWindows(), windows);
}

TEST_F(Recording, ClosingTheWindowWhileRecordingFinishesTheFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  control.Connect(0);
  const QString file = data.filePath("closed.avi");
  int seen = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
    // Disconnect takes the capture window away from inside its own frame handler. The fourth
    // frame, in the handler at that moment, still belongs in the file.
    if (++seen == 4) control.Disconnect();
  }));
  control.StartCapture(file);
  EXPECT_FALSE(control.Connected());
  EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toInt(), 4);
}

TEST_F(Recording, DrivePathsStayInsideTheirFolder) {
  const QString c = QString::fromStdString(DriveFolder('c'));
  EXPECT_EQ(QString::fromStdString(MapDrivePath("c:\\avitest.avi").value()), c + "/avitest.avi");
  EXPECT_TRUE(QDir(c).exists()) << "made on first use";
  // Drive letters match in either case, both kinds of slash separate, and the folders in between
  // are made.
  EXPECT_EQ(QString::fromStdString(MapDrivePath("C:/clips\\day 1/a.avi").value()),
            c + "/clips/day 1/a.avi");
  EXPECT_TRUE(QDir(c + "/clips/day 1").exists());
  EXPECT_EQ(QString::fromStdString(MapDrivePath("d:x.avi").value()),
            QString::fromStdString(DriveFolder('d')) + "/x.avi");
  EXPECT_EQ(MapDrivePath("/tmp/plain.avi").value(), "/tmp/plain.avi");
  EXPECT_EQ(MapDrivePath("relative/plain.avi").value(), "relative/plain.avi");
  QFile::link("/tmp", c + "/out");
  // Refused are paths that climb above the drive's folder, that leave it through the link made
  // above, or that name no file: "c:" and "c:\" stop at the folder, and "c:\clips\.." leads back
  // to it.
  for (const char* escape : {"c:\\..\\x.avi", "c:\\clips\\..\\..\\x.avi", "c:..\\x.avi", "c:\\",
                             "c:", "c:\\out\\x.avi", "c:\\clips\\.."}) {
    EXPECT_FALSE(MapDrivePath(escape).has_value()) << escape;
  }
  EXPECT_FALSE(MapDrivePath("").has_value());
}

}  // namespace

namespace {

// Motion JPEG is encoded from the frames as the driver delivers them, whatever their format,
// and reads back as the picture that was captured.
TEST_F(Recording, MotionJpegIsEncodedFromEveryFrameFormat) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed to read recordings back";
  struct Source {
    const char* name;
    int bits;
    DWORD compression;
  };
  control.Connect(0);
  ChooseMjpeg(90);
  // The codec is chosen once and has to hold across the format changes below.
  ASSERT_TRUE(control.DlgVideoCompression());
  platform_testing::SetDialogHook(nullptr);
  for (const Source& s : {Source{"24-bit rows", 24, BI_RGB}, Source{"32-bit rows", 32, BI_RGB},
                          Source{"16-bit rows", 16, BI_RGB}, Source{"YUY2", 16, FOURCC_YUY2},
                          Source{"UYVY", 16, FOURCC_UYVY}}) {
    SCOPED_TRACE(s.name);
    // 16-bit rows, YUY2 and UYVY share a depth and differ in compression, so both numbers go into
    // the file name. The other tests here see the pattern at 160 x 120, so at 320 x 240 a format
    // that was not taken shows in the width.
    BITMAPINFOHEADER header{40, 320, 240, 1, WORD(s.bits), s.compression, 0, 0, 0, 0, 0};
    ASSERT_TRUE(SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, sizeof header,
                             reinterpret_cast<LPARAM>(&header)));
    const QString file = data.filePath(QString("mjpeg-%1-%2.avi").arg(s.bits).arg(s.compression));
    RecordFrames(file, 6);
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["codec_name"], "mjpeg");
    EXPECT_EQ(probe["width"], "320");
    EXPECT_EQ(probe["height"], "240");
    ASSERT_EQ(probe["nb_read_frames"].toInt(), 6);
    const QImage decoded = DecodeFrame(file, 5, 320, 240);
    ASSERT_FALSE(decoded.isNull());
    // Upright, in full-range colour, and the frame that was taken.
    const Difference d = CompareWithPattern(decoded, StampedFrameNumber(decoded));
    EXPECT_LT(d.mean, 4.0);
  }
}

}  // namespace
