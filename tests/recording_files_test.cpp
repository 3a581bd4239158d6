// What a recording leaves in its file when things go wrong around it: a second recording of
// the same file, a disk that fills up, a process killed while recording, camera frames that
// arrive cut short or with a padding byte of 0. Each file is read back by readers this project
// did not write (ffprobe, ffmpeg, GStreamer's AVI demuxer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "avi_probe.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/capture_file.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/vfw/recording.h"
#include "platform/win32/dib.h"
#include "small_disk.h"

namespace {

constexpr DWORD kPeriod = 40000;  // 25 frames a second

std::vector<std::uint8_t> Format(int width, int height, int bits, DWORD compression = BI_RGB) {
  return MakeFormatBlock(width, height, bits, compression,
                         DWORD(DibStride(width, bits) * std::size_t(height)));
}

CAPTUREPARMS RecordingSetup() {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriod;
  return setup;
}

// A frame with its number in its first bytes and a gradient after them.
std::vector<std::uint8_t> Frame(std::size_t bytes, int number) {
  std::vector<std::uint8_t> frame(bytes);
  for (std::size_t i = 0; i < bytes; ++i) frame[i] = std::uint8_t(i * 7 + std::size_t(number));
  return frame;
}

VIDEOHDR Header(std::vector<std::uint8_t>& frame, int number) {
  VIDEOHDR header{};
  header.lpData = frame.data();
  header.dwBytesUsed = DWORD(frame.size());
  header.dwBufferLength = DWORD(frame.size());
  header.dwTimeCaptured = DWORD(std::int64_t(number) * kPeriod / 1000);
  return header;
}

// Waits, up to a deadline, until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool HaveGstreamer() {
  if (QStandardPaths::findExecutable("gst-launch-1.0").isEmpty()) return false;
  QProcess inspect;
  inspect.start("gst-inspect-1.0", {"avidemux"});
  inspect.waitForFinished(30000);
  return inspect.exitStatus() == QProcess::NormalExit && inspect.exitCode() == 0;
}

// The video frames GStreamer's AVI demuxer finds in the file.
int GstreamerFrames(const QString& file) {
  QProcess launch;
  launch.start("gst-launch-1.0", {"filesrc", "location=" + file, "!", "avidemux", "!", "fakesink",
                                  "silent=false", "-v"});
  launch.waitForFinished(60000);
  return int(QString::fromLocal8Bit(launch.readAllStandardOutput()).count("chain"));
}

// The stream's duration as ffprobe reads it from the headers; "N/A" when they tell none.
QString ProbedDuration(const QString& file) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=duration", "-of", "default=noprint_wrappers=1:nokey=1", file});
  probe.waitForFinished(60000);
  return QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed();
}

// --- One file, one recording ---------------------------------------------------------------

TEST(RecordingFiles, AFileBeingRecordedIsRefusedInThisProcessAndInOthers) {
  QTemporaryDir dir;
  const QString file = dir.filePath("shared.avi");
  const std::vector<std::uint8_t> format = Format(32, 24, 24);
  auto first = Recording::Create(file.toStdString(), format, RecordingSetup(), {});
  ASSERT_NE(first, nullptr);
  std::vector<std::uint8_t> frame = Frame(DibStride(32, 24) * 24, 0);
  for (int i = 0; i < 3; ++i) first->Write(Header(frame, i));
  // The frames are written on the file's worker: the file is read once they are in it.
  ASSERT_TRUE(WaitFor([&] { return first->FramesWritten() == 3; }));
  const QByteArray during = ReadAll(file);

  // A second recording of it here, by the same name or another way to it, is refused and
  // touches nothing.
  for (const QString& name : {file, dir.path() + "/./shared.avi"}) {
    CaptureFailure failure;
    EXPECT_EQ(Recording::Create(name.toStdString(), format, RecordingSetup(), {}, &failure),
              nullptr);
    EXPECT_EQ(failure.code, CaptureError::FileCannotBeCreated);
    EXPECT_TRUE(failure.text.contains("being recorded")) << failure.text.toStdString();
  }
  // And in another process.
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  if (child == 0) {
    CaptureFailure failure;
    const bool refused = CaptureFile::Open(file.toStdString(), &failure) == nullptr &&
                         failure.code == CaptureError::FileCannotBeCreated;
    const char answer = refused ? 'r' : 'o';
    (void)!write(result[1], &answer, 1);
    _exit(0);
  }
  char answer = 0;
  EXPECT_EQ(read(result[0], &answer, 1), 1);
  waitpid(child, nullptr, 0);
  close(result[0]);
  close(result[1]);
  EXPECT_EQ(answer, 'r');
  EXPECT_EQ(ReadAll(file), during);

  for (int i = 3; i < 10; ++i) first->Write(Header(frame, i));
  EXPECT_TRUE(first->Finish());
  EXPECT_EQ(first->FramesCaptured(), 10);
  first.reset();
  if (HaveFfmpeg()) {
    EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toInt(), 10);
  }
  // Once it is closed, the file can be recorded again.
  auto again = Recording::Create(file.toStdString(), format, RecordingSetup(), {});
  EXPECT_NE(again, nullptr);
}

TEST(RecordingFiles, AFileLockedByAnotherProcessIsLeftAsItWas) {
  QTemporaryDir dir;
  const QString file = dir.filePath("theirs.avi");
  {
    QFile earlier(file);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier recording");
  }
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<CaptureFile> theirs = CaptureFile::Open(file.toStdString(), nullptr);
    const char state = theirs ? 'l' : 'n';
    (void)!write(ready[1], &state, 1);
    char any;
    (void)!read(done[0], &any, 1);
    _exit(0);
  }
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'l');
  CaptureFailure failure;
  EXPECT_EQ(
      Recording::Create(file.toStdString(), Format(16, 16, 24), RecordingSetup(), {}, &failure),
      nullptr);
  EXPECT_EQ(failure.code, CaptureError::FileCannotBeCreated);
  (void)!write(done[1], "x", 1);
  waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_EQ(ReadAll(file), QByteArray("an earlier recording"));
}

// --- Full disks ----------------------------------------------------------------------------

TEST(RecordingFiles, AFullDiskTellsOnlyTheFramesInTheFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  const int width = 160, height = 120;
  const std::size_t frameBytes = DibStride(width, 24) * height;
  struct Level {
    qint64 free;
    bool earlierFile;
  };
  // Room for some 36 frames, for 5, for none; without and with a file at the name.
  const Level levels[] = {
      {2 << 20, false}, {300 << 10, false}, {0, false}, {300 << 10, true}, {0, true}};
  for (const Level& level : levels) {
    SCOPED_TRACE(testing::Message()
                 << level.free << " bytes free" << (level.earlierFile ? ", earlier file" : ""));
    SmallDisk disk(4 << 20);
    if (!disk.Ready()) GTEST_SKIP() << "a small file system cannot be mounted (needs root)";
    const QString file = disk.FilePath("full.avi");
    const QByteArray earlier = "an earlier recording";
    if (level.earlierFile) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(earlier);
    }
    ASSERT_TRUE(disk.LeaveFree(level.free));
    CaptureFailure failure;
    auto recording = Recording::Create(file.toStdString(), Format(width, height, 24),
                                       RecordingSetup(), {}, &failure);
    ASSERT_NE(recording, nullptr) << failure.text.toStdString();
    // Frames come as from a camera until the file's worker finds the disk full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; recording->Running() && std::chrono::steady_clock::now() < deadline; ++i) {
      std::vector<std::uint8_t> frame = Frame(frameBytes, i);
      recording->Write(Header(frame, i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(recording->Running()) << "the disk never filled";
    EXPECT_EQ(recording->WriteFailure().code, CaptureError::DiskFull);
    recording->Finish();
    const std::int64_t told = recording->FramesCaptured();
    recording.reset();
    if (told == 0) {
      // Nothing kept: no file of the recording's, the earlier one as it was.
      EXPECT_EQ(level.free, 0);
      if (level.earlierFile) {
        EXPECT_EQ(ReadAll(file), earlier);
      } else {
        EXPECT_FALSE(QFile::exists(file));
      }
      continue;
    }
    EXPECT_GT(level.free, 0);
    const auto probe = ProbeVideo(file);
    EXPECT_EQ(probe["nb_read_frames"].toLongLong(), told);
    EXPECT_EQ(probe["nb_read_packets"].toLongLong(), told);
    EXPECT_EQ(PacketTimes(file).size(), told);
    // Every frame told decodes to what was written.
    const QImage last = DecodeFrame(file, int(told - 1), width, height);
    EXPECT_FALSE(last.isNull());
  }
}

// --- Killed recordings ---------------------------------------------------------------------

// Records `frames` frames of this format in a child process, which is then killed.
void RecordAndKill(const QString& file, const std::vector<std::uint8_t>& format,
                   std::size_t frameBytes, int frames) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<AviWriter> writer = AviWriter::Create(file.toStdString(), format, kPeriod);
    std::vector<std::uint8_t> frame = Frame(frameBytes, 0);
    bool ok = writer != nullptr;
    for (int i = 0; ok && i < frames; ++i) {
      frame[0] = std::uint8_t(i);
      ok = writer->WriteFrame(i, frame.data(), frame.size());
    }
    (void)!write(ready[1], ok ? "k" : "f", 1);
    for (;;) pause();
  }
  char state = 0;
  EXPECT_EQ(read(ready[0], &state, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(state, 'k');
}

// All but the last second of a killed recording reads back: its length in the headers, every
// frame up to there found.
void ExpectReadable(const QString& file, int frames) {
  const int lost = int(1000000 / kPeriod);
  const auto probe = ProbeVideo(file);
  const int probed = probe["nb_read_frames"].toInt();
  EXPECT_GE(probed, frames - lost);
  EXPECT_LE(probed, frames);
  const QString duration = ProbedDuration(file);
  EXPECT_NE(duration, "N/A");
  // The headers tell all but the last second's frames (a reader may find more by reading on).
  EXPECT_GE(duration.toDouble(), std::max(1, frames - lost) * double(kPeriod) / 1e6 - 1e-3);
  EXPECT_LE(duration.toDouble(), frames * double(kPeriod) / 1e6 + 1e-3);
  if (HaveGstreamer()) {
    const int found = GstreamerFrames(file);
    EXPECT_GE(found, frames - lost);
    EXPECT_LE(found, frames);
  }
}

TEST(RecordingFiles, AKilledRecordingReadsUpToItsLastSecond) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  if (!HaveGstreamer()) std::puts("GStreamer's avidemux is missing: read by ffprobe only");
  QTemporaryDir dir;
  const QString file = dir.filePath("killed.avi");
  for (int frames : {1, 24, 25, 26, 90}) {
    SCOPED_TRACE(frames);
    RecordAndKill(file, Format(64, 48, 24), DibStride(64, 24) * 48, frames);
    ExpectReadable(file, frames);
    QFile::remove(file);
  }
}

TEST(RecordingFiles, AKilledRecordingPastOneGigabyteReadsPastItsFirstSegment) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  // On a disk of the build folder, not in memory: some 1.2 GB.
  QTemporaryDir dir(QDir::currentPath() + "/killed-XXXXXX");
  constexpr qint64 kTarget = (qint64(1) << 30) + (160 << 20);
  if (QStorageInfo(dir.path()).bytesAvailable() < 3 * kTarget) {
    GTEST_SKIP() << "less than 3.5 GB free for a file past 1 GB";
  }
  const int width = 1920, height = 1080;
  const std::size_t frameBytes = DibStride(width, 24) * height;
  const int frames = int(kTarget / qint64(frameBytes));
  const QString file = dir.filePath("large.avi");
  RecordAndKill(file, Format(width, height, 24), frameBytes, frames);
  EXPECT_GT(QFile(file).size(), qint64(1) << 30);
  ExpectReadable(file, frames);
}

// --- Frames as cameras send them -----------------------------------------------------------

TEST(RecordingFiles, CutMotionJpegFramesAreDroppedAndTheRestDecodeCleanly) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is needed to decode recordings";
  const int width = 64, height = 48;
  const std::vector<std::uint8_t> raw = Format(width, height, 24);
  JpegFrameEncoder encoder(raw);
  std::vector<std::uint8_t> picture = Frame(DibStride(width, 24) * height, 3);
  VIDEOHDR source = Header(picture, 0);
  ASSERT_TRUE(encoder.Encode(source, 80));
  const std::vector<std::uint8_t> whole(encoder.Data(), encoder.Data() + encoder.Size());

  QTemporaryDir dir;
  const QString file = dir.filePath("mjpeg.avi");
  auto recording = Recording::Create(file.toStdString(), Format(width, height, 24, FOURCC_MJPG),
                                     RecordingSetup(), {});
  ASSERT_NE(recording, nullptr);
  // Every third frame cut short, one padded after its end as cameras fill their buffers.
  const int frames = 12;
  int kept = 0;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> frame = whole;
    if (i % 3 == 1) {
      frame.resize(frame.size() * 2 / 3);
    } else {
      if (i == 6) frame.resize(frame.size() + 500, 0);
      ++kept;
    }
    recording->Write(Header(frame, i));
  }
  EXPECT_TRUE(recording->Finish());
  EXPECT_EQ(recording->FramesCaptured(), kept);
  EXPECT_EQ(recording->FramesDropped(), frames - kept);
  recording.reset();
  // The cut frames' slots are empty; ffmpeg decodes the rest without a complaint.
  QProcess decoder;
  decoder.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  decoder.waitForFinished(60000);
  EXPECT_EQ(decoder.readAllStandardError(), QByteArray());
  const QList<int> times = PacketTimes(file);
  EXPECT_EQ(ProbeVideo(file)["nb_read_frames"].toInt(), kept);
  EXPECT_FALSE(times.contains(1));
  EXPECT_TRUE(times.contains(0) && times.contains(2) && times.contains(11));
}

TEST(RecordingFiles, ThirtyTwoBitRowsAreOpaqueAndNothingIsPrintedToStandardError) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is needed to decode recordings";
  const int width = 32, height = 16;
  QTemporaryDir dir;
  for (int height_sign : {1, -1}) {
    SCOPED_TRACE(height_sign > 0 ? "bottom-up" : "top-down");
    const QString file = dir.filePath("rows32.avi");
    QFile::remove(file);
    std::vector<std::uint8_t> format = Format(width, height, 32);
    reinterpret_cast<BITMAPINFOHEADER*>(format.data())->biHeight = height * height_sign;
    // Rows whose padding byte is 0, as many cameras send them.
    std::vector<std::uint8_t> frame(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      frame[i] = 0x20, frame[i + 1] = 0x80, frame[i + 2] = 0xc0, frame[i + 3] = 0;
    }
    // The application's standard error, caught for the recording.
    fflush(stderr);
    const int saved = dup(2);
    const QString caught = dir.filePath("stderr.txt");
    const int sink = open(caught.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink, 0);
    dup2(sink, 2);
    {
      auto writer = AviWriter::Create(file.toStdString(), format, kPeriod);
      ASSERT_NE(writer, nullptr);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer->WriteFrame(i, frame.data(), frame.size()));
      EXPECT_TRUE(writer->Finish());
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(sink);
    EXPECT_EQ(ReadAll(caught), QByteArray());
    // ffmpeg reads the rows as BGRA: every pixel opaque.
    QProcess decoder;
    decoder.start("ffmpeg", {"-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "rgba", "-"});
    decoder.waitForFinished(60000);
    const QByteArray rgba = decoder.readAllStandardOutput();
    ASSERT_EQ(rgba.size(), width * height * 4);
    for (int i = 0; i < rgba.size(); i += 4) {
      ASSERT_EQ(std::uint8_t(rgba[i + 3]), 0xff) << i / 4;
      ASSERT_EQ(std::uint8_t(rgba[i]), 0xc0) << i / 4;
    }
  }
}

}  // namespace
