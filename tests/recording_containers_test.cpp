// Matroska and MP4 recordings: every container and codec recorded from the test pattern and
// read back by readers this project did not write (ffprobe and ffmpeg, GStreamer's demuxers,
// MediaInfo); what a killed recording keeps; a disk that fills up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdlib>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "fixtures.h"
#include "platform/pixels/convert.h"
#include "platform/pixels/formats.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/media_writer.h"
#include "platform/vfw/recording.h"
#include "platform/vfw/video_encoder.h"
#include "small_disk.h"

namespace {

constexpr DWORD kPeriod = 40000;  // 25 frames a second
constexpr int kPerSecond = 25;

CAPTUREPARMS RecordingSetup() {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriod;
  return setup;
}

// The test pattern in one of its formats, frame after frame.
class Pattern {
 public:
  Pattern(int width, int height, int bits, DWORD compression) {
    const BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
    ready_ = driver_.SetFormat(header);
  }
  bool Ready() const { return ready_; }
  const std::vector<std::uint8_t>& Format() const { return driver_.Format(); }
  // The next frame, stamped `number` frame periods after the first.
  VIDEOHDR Next(int number) {
    FrameView view;
    if (driver_.ReadFrame(&view) != FrameStatus::Ready) return {};
    last_ = view;
    VIDEOHDR frame{};
    frame.lpData = view.data;
    frame.dwBytesUsed = frame.dwBufferLength = DWORD(view.bytes);
    frame.dwTimeCaptured = DWORD(std::int64_t(number) * kPeriod / 1000);
    return frame;
  }
  // The frame `frame` as the project's own converter shows it.
  QImage Picture(const VIDEOHDR& frame) const {
    DibLayout layout;
    DescribeFormat(Format().data(), Format().size(), &layout, nullptr);
    QImage image(layout.width, layout.height, QImage::Format_RGB32);
    PixelSource source{layout, Format().data(), frame.lpData, frame.dwBytesUsed};
    PixelTarget target{PixelForm::Bgrx32, image.bits(), image.bytesPerLine(), 1,
                       layout.width,      layout.height};
    return ConvertPixels(source, target) ? image : QImage();
  }

 private:
  TestPatternDriver driver_;
  FrameView last_;
  bool ready_ = false;
};

CompressionSettings Compression(VideoCodec codec, int quality = 85) {
  CompressionSettings settings;
  settings.codec = codec;
  settings.quality = quality;
  return settings;
}

// Mean difference per channel between two pictures of one size.
double MeanDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
             std::abs(qBlue(p) - qBlue(q));
    }
  }
  return sum / (3.0 * a.width() * a.height());
}

bool HaveGstreamer() {
  if (QStandardPaths::findExecutable("gst-launch-1.0").isEmpty()) return false;
  QProcess inspect;
  inspect.start("gst-inspect-1.0", {"matroskademux"});
  inspect.waitForFinished(30000);
  return inspect.exitStatus() == QProcess::NormalExit && inspect.exitCode() == 0;
}

struct GstreamerView {
  QString caps;  // the video stream's caps as the demuxer gives them
  int frames = 0;
};

// What GStreamer's demuxer for the file finds in it: caps and buffers.
GstreamerView ReadWithGstreamer(const QString& file) {
  const QString demuxer = file.endsWith(".mp4") ? "qtdemux" : "matroskademux";
  QProcess launch;
  launch.start("gst-launch-1.0", {"filesrc", "location=" + file, "!", demuxer, "!", "fakesink",
                                  "silent=false", "-v"});
  launch.waitForFinished(60000);
  GstreamerView view;
  for (const QString& line : QString::fromLocal8Bit(launch.readAllStandardOutput()).split('\n')) {
    if (line.contains("last-message = chain")) ++view.frames;
    const int at = line.indexOf("GstPad:sink: caps = ");
    if (at >= 0 && view.caps.isEmpty()) view.caps = line.mid(at + 20);
  }
  return view;
}

// True when GStreamer has an element of this name.
bool HaveGstreamerElement(const QString& name) {
  QProcess inspect;
  inspect.start("gst-inspect-1.0", {name});
  inspect.waitForFinished(30000);
  return inspect.exitStatus() == QProcess::NormalExit && inspect.exitCode() == 0;
}

// The frames GStreamer decodes from the file (its decoder chosen by decodebin).
int DecodeWithGstreamer(const QString& file) {
  QProcess launch;
  launch.start("gst-launch-1.0", {"filesrc", "location=" + file, "!", "decodebin", "!",
                                  "video/x-raw", "!", "fakesink", "silent=false", "-v"});
  launch.waitForFinished(60000);
  if (launch.exitCode() != 0) return -1;
  return int(QString::fromLocal8Bit(launch.readAllStandardOutput()).count("last-message = chain"));
}

// Frames and duration (ms) as MediaInfo reads them; empty without MediaInfo.
QStringList ReadWithMediaInfo(const QString& file) {
  if (QStandardPaths::findExecutable("mediainfo").isEmpty()) return {};
  QProcess info;
  info.start("mediainfo", {"--Inform=Video;%FrameCount%|%Duration%|%Format%", file});
  info.waitForFinished(60000);
  return QString::fromLocal8Bit(info.readAllStandardOutput()).trimmed().split('|');
}

// --- Every container with every codec ------------------------------------------------------

struct Combination {
  const char* name;
  const char* extension;
  VideoCodec codec;
  int bits;
  DWORD compression;
  const char* probedCodec;  // null: the container cannot hold it, the recording is refused
  const char* probedPixels;
  const char* gstCaps;     // how the caps begin
  const char* gstDecoder;  // the element that decodes them, where GStreamer has it
  // Frame 0 against the source as this project decodes it, mean difference per channel;
  // another JPEG decoder's rounding alone makes a few.
  double tolerance;
};

TEST(RecordingContainers, EveryContainerAndCodecReadsBackInOtherReaders) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed to read recordings back";
  const bool gstreamer = HaveGstreamer();
  if (!gstreamer) std::puts("GStreamer's demuxers are missing: read by ffprobe only");
  const int width = 160, height = 120, frames = 20;
  // Each row's source is chosen to take another way to the encoder.
  const Combination table[] = {
      {"mkv raw YUY2 kept", "mkv", VideoCodec::Raw, 16, FOURCC_YUY2, "rawvideo", "yuyv422",
       "video/x-raw", "", 0.0},
      {"mkv raw RGB made YUY2", "mkv", VideoCodec::Raw, 24, BI_RGB, "rawvideo", "yuyv422",
       "video/x-raw", "", 8.0},
      {"mkv raw MJPEG kept", "mkv", VideoCodec::Raw, 24, FOURCC_MJPG, "mjpeg", nullptr,
       "image/jpeg", "jpegdec", 3.0},
      {"mkv MJPEG from RGB", "mkv", VideoCodec::Mjpeg, 24, BI_RGB, "mjpeg", nullptr, "image/jpeg",
       "jpegdec", 6.0},
      {"mkv H.264 from YUY2", "mkv", VideoCodec::H264, 16, FOURCC_YUY2, "h264", "yuv420p",
       "video/x-h264", "avdec_h264", 6.0},
      {"mkv H.264 from 32-bit", "mkv", VideoCodec::H264, 32, BI_RGB, "h264", "yuv420p",
       "video/x-h264", "avdec_h264", 8.0},
      {"mkv FFV1 from RGB", "mkv", VideoCodec::Ffv1, 24, BI_RGB, "ffv1", "bgr0", "video/x-ffv",
       "avdec_ffv1", 0.0},
      {"mkv FFV1 from YUY2", "mkv", VideoCodec::Ffv1, 16, FOURCC_YUY2, "ffv1", "yuv422p",
       "video/x-ffv", "avdec_ffv1", 0.0},
      {"mp4 MJPEG from YUY2", "mp4", VideoCodec::Mjpeg, 16, FOURCC_YUY2, "mjpeg", nullptr,
       "image/jpeg", "jpegdec", 6.0},
      {"mp4 MJPEG kept", "mp4", VideoCodec::Raw, 24, FOURCC_MJPG, "mjpeg", nullptr, "image/jpeg",
       "jpegdec", 3.0},
      {"mp4 H.264 from RGB", "mp4", VideoCodec::H264, 24, BI_RGB, "h264", "yuv420p", "video/x-h264",
       "avdec_h264", 8.0},
      {"mp4 raw refused", "mp4", VideoCodec::Raw, 24, BI_RGB, nullptr, nullptr, nullptr, nullptr,
       0},
      {"mp4 FFV1 refused", "mp4", VideoCodec::Ffv1, 16, FOURCC_YUY2, nullptr, nullptr, nullptr,
       nullptr, 0},
  };
  QTemporaryDir dir;
  for (const Combination& c : table) {
    SCOPED_TRACE(c.name);
    const QString file = dir.filePath(QString("pattern.%1").arg(c.extension));
    Pattern pattern(width, height, c.bits, c.compression);
    ASSERT_TRUE(pattern.Ready());
    CaptureFailure failure;
    auto recording = Recording::Create(file.toStdString(), pattern.Format(), RecordingSetup(),
                                       Compression(c.codec), &failure);
    if (!c.probedCodec) {
      EXPECT_EQ(recording, nullptr);
      EXPECT_EQ(failure.code, CaptureError::WriteFailed);
      EXPECT_TRUE(failure.text.contains(".mkv")) << failure.text.toStdString();
      EXPECT_FALSE(QFile::exists(file));
      continue;
    }
    ASSERT_NE(recording, nullptr) << failure.text.toStdString();
    QImage first;
    for (int i = 0; i < frames; ++i) {
      const VIDEOHDR frame = pattern.Next(i);
      if (i == 0) first = pattern.Picture(frame);
      recording->Write(frame);
      QThread::usleep(kPeriod / 4);  // well ahead of the clock, slow enough for the encoder
    }
    ASSERT_TRUE(recording->Finish());
    EXPECT_EQ(recording->End(), RecordingEnd::Stopped);
    const std::int64_t told = recording->FramesCaptured();
    EXPECT_EQ(told + recording->FramesDropped(), frames);
    EXPECT_GE(told, frames / 2) << "most frames were dropped";
    recording.reset();

    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["codec_name"], c.probedCodec);
    if (c.probedPixels) {
      EXPECT_EQ(probe["pix_fmt"], c.probedPixels);
    }
    EXPECT_EQ(probe["width"], QString::number(width));
    EXPECT_EQ(probe["height"], QString::number(height));
    EXPECT_EQ(probe["r_frame_rate"], "25/1");
    EXPECT_LE(std::abs(probe["nb_read_frames"].toInt() - told), 1) << told;
    const QImage decoded = DecodeFrame(file, 0, width, height);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_LE(MeanDifference(decoded, first), c.tolerance + 2.0);
    if (c.tolerance == 0.0 && c.compression == BI_RGB) {
      EXPECT_EQ(decoded, first);
    }
    if (gstreamer) {
      const GstreamerView view = ReadWithGstreamer(file);
      EXPECT_TRUE(view.caps.startsWith(c.gstCaps)) << view.caps.toStdString();
      EXPECT_TRUE(view.caps.contains(QString("width=(int)%1").arg(width)));
      EXPECT_TRUE(view.caps.contains(QString("height=(int)%1").arg(height)));
      EXPECT_LE(std::abs(view.frames - told), 1) << told;
      if (*c.gstDecoder == 0 || HaveGstreamerElement(c.gstDecoder)) {
        EXPECT_LE(std::abs(DecodeWithGstreamer(file) - told), 1) << told;
      } else {
        std::printf("%s: GStreamer has no %s: demuxed, not decoded\n", c.name, c.gstDecoder);
      }
    }
    QFile::remove(file);
  }
}

TEST(RecordingContainers, H264FallsBackToSoftwareWithoutAHardwareDevice) {
  Pattern pattern(64, 48, 16, FOURCC_YUY2);
  QTemporaryDir dir;
  auto writer = MediaWriter::Create(CaptureFile::Open(dir.filePath("h.mkv").toStdString(), nullptr),
                                    MediaContainer::Matroska, pattern.Format(), kPeriod,
                                    Compression(VideoCodec::H264));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->EncoderName(),
            VideoEncoder::HardwareH264Available() ? "h264_vaapi" : "libx264");
}

// The file's bytes for 2 seconds of noisy YUY2 frames (where quality costs bits, as on a
// camera's sensor) in H.264 at these settings; 0 on failure.
qint64 H264Bytes(int quality, int bitRateKbps) {
  const int width = 320, height = 240;
  const std::vector<std::uint8_t> format = TestPatternFormat(width, height, 16, FOURCC_YUY2);
  QTemporaryDir dir;
  const QString file = dir.filePath("rate.mkv");
  CompressionSettings settings = Compression(VideoCodec::H264, quality);
  settings.bitRateKbps = bitRateKbps;
  auto recording = Recording::Create(file.toStdString(), format, RecordingSetup(), settings);
  if (!recording) return 0;
  std::vector<std::uint8_t> bits(std::size_t(width) * height * 2);
  std::uint32_t seed = 1;
  for (int i = 0; i < 2 * kPerSecond; ++i) {
    for (std::uint8_t& b : bits) {
      seed = seed * 1664525u + 1013904223u;
      b = std::uint8_t(96 + (seed >> 27));  // mid grey with noise of 32 levels
    }
    VIDEOHDR frame{};
    frame.lpData = bits.data();
    frame.dwBytesUsed = frame.dwBufferLength = DWORD(bits.size());
    frame.dwTimeCaptured = DWORD(std::int64_t(i) * kPeriod / 1000);
    recording->Write(frame);
    QThread::usleep(kPeriod / 8);
  }
  if (!recording->Finish() || recording->FramesDropped() != 0) return 0;
  return QFile(file).size();
}

TEST(RecordingContainers, H264FollowsItsQualityOrItsBitRate) {
  const qint64 finest = H264Bytes(100, 0), coarsest = H264Bytes(1, 0);
  const qint64 lowRate = H264Bytes(100, 40);
  ASSERT_GT(finest, 0);
  EXPECT_LT(coarsest * 2, finest) << coarsest << " " << finest << " " << lowRate;
  // A bit rate set wins over the quality: 40 kbit/s for 2 seconds is 10 kB, within twice that.
  EXPECT_GT(lowRate, 0);
  EXPECT_LT(lowRate, 2 * 10000) << "finest " << finest;
}

TEST(RecordingContainers, AviFilesRefuseTheCodecsTheyCannotKeep) {
  Pattern pattern(64, 48, 24, BI_RGB);
  QTemporaryDir dir;
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Ffv1}) {
    const QString file = dir.filePath("refused.avi");
    CaptureFailure failure;
    EXPECT_EQ(Recording::Create(file.toStdString(), pattern.Format(), RecordingSetup(),
                                Compression(codec), &failure),
              nullptr);
    EXPECT_EQ(failure.code, CaptureError::WriteFailed);
    EXPECT_TRUE(failure.text.contains(".mkv")) << failure.text.toStdString();
    EXPECT_FALSE(QFile::exists(file));
  }
}

TEST(RecordingContainers, AnEncoderThatCannotOpenLeavesTheFileAsItWas) {
  // libx264 takes no odd sizes (a camera may send them; the test pattern does not): the
  // encoder's refusal comes after the file was opened.
  const std::vector<std::uint8_t> format =
      MakeFormatBlock(161, 121, 24, BI_RGB, DWORD(DibStride(161, 24) * 121));
  QTemporaryDir dir;
  const QString file = dir.filePath("odd.mkv");
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    if (earlier) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("an earlier recording");
    }
    CaptureFailure failure;
    EXPECT_EQ(Recording::Create(file.toStdString(), format, RecordingSetup(),
                                Compression(VideoCodec::H264), &failure),
              nullptr);
    EXPECT_EQ(failure.code, CaptureError::WriteFailed);
    EXPECT_TRUE(failure.text.contains("even width")) << failure.text.toStdString();
    if (earlier) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), "an earlier recording");
    } else {
      EXPECT_FALSE(QFile::exists(file));
    }
  }
}

TEST(RecordingContainers, TheContainerFollowsTheExtension) {
  for (const auto& [name, container] :
       std::initializer_list<std::pair<const char*, std::optional<MediaContainer>>>{
           {"a.mkv", MediaContainer::Matroska},
           {"b.MKV", MediaContainer::Matroska},
           {"dir.mkv/c.mp4", MediaContainer::Mp4},
           {"d.avi", std::nullopt},
           {"mkv", std::nullopt},
           {"e.mkv.avi", std::nullopt},
           {"f.mp4x", std::nullopt}}) {
    EXPECT_EQ(MediaWriter::ContainerFor(name), container) << name;
  }
}

// --- Killed recordings ---------------------------------------------------------------------

// A child process recording the test pattern live (one frame a period); it tells when
// `frames` frames were handed over, and waits there to be killed.
struct KilledRecording {
  pid_t child = -1;
  int ready = -1;  // the pipe it tells on
};

KilledRecording StartRecording(const QString& file, VideoCodec codec, int frames) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    Pattern pattern(320, 240, 16, FOURCC_YUY2);
    auto recording = Recording::Create(file.toStdString(), pattern.Format(), RecordingSetup(),
                                       Compression(codec));
    bool ok = recording != nullptr;
    for (int i = 0; ok && i < frames; ++i) {
      recording->Write(pattern.Next(i));
      ok = recording->Running();
      usleep(kPeriod);
    }
    (void)!write(ready[1], ok ? "k" : "f", 1);
    for (;;) pause();
  }
  close(ready[1]);
  return {child, ready[0]};
}

// Kills it once it told; true when it recorded every frame.
bool Kill(const KilledRecording& recording) {
  if (recording.child < 0) return false;
  char state = 0;
  const bool told = read(recording.ready, &state, 1) == 1;
  kill(recording.child, SIGKILL);
  waitpid(recording.child, nullptr, 0);
  close(recording.ready);
  return told && state == 'k';
}

TEST(RecordingContainers, AKilledRecordingPlaysUpToItsLastSecond) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  const bool gstreamer = HaveGstreamer();
  QTemporaryDir dir;
  const int frames = 3 * kPerSecond + 5;
  // A second, and the frames still on their way to the file (the encoder's queue).
  const int lost = kPerSecond + 3;
  struct Case {
    const char* file;
    VideoCodec codec;
    const char* format;  // as MediaInfo names it
    KilledRecording recording;
  };
  Case cases[] = {{"h264.mkv", VideoCodec::H264, "AVC", {}},
                  {"mjpeg.mkv", VideoCodec::Mjpeg, "V_MJPEG", {}},
                  {"h264.mp4", VideoCodec::H264, "AVC", {}},
                  {"mjpeg.mp4", VideoCodec::Mjpeg, "JPEG", {}}};
  // All at once, each on its own clock.
  for (Case& c : cases) c.recording = StartRecording(dir.filePath(c.file), c.codec, frames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Kill(c.recording));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const QString file = dir.filePath(c.file);
    const int probed = ProbeVideo(file)["nb_read_frames"].toInt();
    EXPECT_GE(probed, frames - lost);
    EXPECT_LE(probed, frames);
    // Every frame found decodes: the file ends with a whole piece.
    QProcess decode;
    decode.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    decode.waitForFinished(60000);
    EXPECT_EQ(decode.exitCode(), 0);
    EXPECT_EQ(decode.readAllStandardError(), QByteArray());
    if (gstreamer) {
      const int found = ReadWithGstreamer(file).frames;
      EXPECT_GE(found, frames - lost);
      EXPECT_LE(found, frames);
    }
    const QStringList info = ReadWithMediaInfo(file);
    if (!info.isEmpty()) {
      ASSERT_EQ(info.size(), 3) << info.join('|').toStdString();
      EXPECT_EQ(info[2], c.format);
      // MediaInfo tells the length of what plays, from the header.
      EXPECT_GE(info[1].toDouble(), (frames - lost) * kPeriod / 1000.0 - 1);
      EXPECT_LE(info[1].toDouble(), frames * kPeriod / 1000.0 + 1);
    }
  }
}

// --- A disk that fills up ------------------------------------------------------------------

TEST(RecordingContainers, AFullDiskEndsTheRecordingWithWhatTheFileHolds) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  struct Level {
    qint64 free;
    bool earlierFile;
  };
  for (const Level& level : {Level{0, false}, Level{0, true}, Level{600 << 10, false}}) {
    SCOPED_TRACE(level.free);
    SmallDisk disk(4 << 20);
    if (!disk.Ready()) GTEST_SKIP() << "a small file system cannot be mounted (needs root)";
    const QString file = disk.FilePath("full.mkv");
    const QByteArray earlier = "an earlier recording";
    if (level.earlierFile) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(earlier);
    }
    ASSERT_TRUE(disk.LeaveFree(level.free));
    Pattern pattern(320, 240, 16, FOURCC_YUY2);
    CaptureFailure failure;
    auto recording = Recording::Create(file.toStdString(), pattern.Format(), RecordingSetup(),
                                       Compression(VideoCodec::Raw), &failure);
    ASSERT_NE(recording, nullptr) << failure.text.toStdString();
    for (int i = 0; i < 400 && recording->Running(); ++i) {
      recording->Write(pattern.Next(i));
      QThread::usleep(2000);
    }
    recording->Finish();
    EXPECT_EQ(recording->End(), RecordingEnd::Failed) << "the disk never filled";
    EXPECT_EQ(recording->Failure().code, CaptureError::DiskFull);
    const std::int64_t told = recording->FramesCaptured();
    recording.reset();
    if (told == 0) {
      EXPECT_EQ(level.free, 0);
      if (level.earlierFile) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), earlier);
      } else {
        EXPECT_FALSE(QFile::exists(file));
      }
    } else {
      EXPECT_GT(level.free, 0);
      EXPECT_LE(std::abs(ProbeVideo(file)["nb_read_frames"].toInt() - told), 1) << told;
    }
  }
}

// --- Through the control -----------------------------------------------------------------

class ControlRecording : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    control.setFps(30);
    control.setOkToCapture(false);
    control.setCaptureAudio(false);  // the video alone; sound in these files is tested beside
    control.Connect(0);
  }
  // The compression dialog, answered: the codec at `index` in its list, and a bit rate.
  bool Choose(int index, int bitRateKbps) {
    platform_testing::SetDialogHook([=](QDialog& dialog) {
      if (auto* codec = dialog.findChild<QComboBox*>("codec")) codec->setCurrentIndex(index);
      if (auto* rate = dialog.findChild<QSpinBox*>("bitRate")) rate->setValue(bitRateKbps);
    });
    const bool shown = control.DlgVideoCompression();
    platform_testing::SetDialogHook(nullptr);
    return shown;
  }
  // Records until `frames` frames reached the frame handler, which then stops it.
  void RecordFrames(const QString& file, int frames) {
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&, frames](TObject*, std::int32_t, PVideoHdr) {
      if (++seen == frames) control.StopCapture();
    }));
    control.StartCapture(file);
    control.setOnFrame(TOnFrameEvent());
  }

  TLumipic control;
};

TEST_F(ControlRecording, TheCodecChosenInTheDialogIsKeptAndRecorded) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  ASSERT_TRUE(Choose(2, 0));  // H.264 by quality
  // Kept for the next dialog: it opens on H.264, and a cancelled one changes nothing.
  QString shownCodec;
  platform_testing::SetDialogHook([&](QDialog& dialog) {
    if (auto* codec = dialog.findChild<QComboBox*>("codec")) shownCodec = codec->currentText();
  });
  platform_testing::AnswerDialogs(false);
  ASSERT_TRUE(control.DlgVideoCompression());
  platform_testing::AnswerDialogs(true);
  platform_testing::SetDialogHook(nullptr);
  EXPECT_TRUE(shownCodec.startsWith("H.264")) << shownCodec.toStdString();

  for (const char* name : {"control.mkv", "control.mp4"}) {
    SCOPED_TRACE(name);
    const QString file = data.filePath(name);
    QSignalSpy finished(&control, &TLumipic::recordingFinished);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    RecordFrames(file, 12);
    EXPECT_EQ(errors.count(), 0);
    ASSERT_EQ(finished.count(), 1);
    const qint64 told = finished[0][1].toLongLong();
    EXPECT_GE(told, 6);
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["codec_name"], "h264");
    EXPECT_LE(std::abs(probe["nb_read_frames"].toInt() - told), 1) << told;
  }
}

TEST_F(ControlRecording, ACodecTheFileCannotHoldIsReportedAndLeavesNoFile) {
  struct Case {
    int codec;  // in the dialog's list
    const char* name;
  };
  for (const Case& c : {Case{2, "h264.avi"}, Case{3, "ffv1.avi"}, Case{3, "ffv1.mp4"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Choose(c.codec, 0));
    const QString file = data.filePath(c.name);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    QSignalSpy finished(&control, &TLumipic::recordingFinished);
    control.StartCapture(file);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors[0][1].toString().contains(".mkv")) << errors[0][1].toString().toStdString();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(QFile::exists(file));
  }
}

}  // namespace
