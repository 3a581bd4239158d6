// The sound stream of the AVI file beside its video: interleaved, past 1 GB in the extended
// layout, and told by the headers while the file grows. Read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <cstring>

#include "platform/vfw/avi_writer.h"
#include "platform/vfw/capture_file.h"
#include "platform/win32/dib.h"
#include "tests/audio_probe.h"
#include "tests/avi_probe.h"

namespace {

constexpr PcmFormat kStereo{48000, 2};

// Builds the 40-byte header of an uncompressed 24-bit picture as raw bytes. For 16x16 a row takes
// 48 bytes, so the image size is 768.
std::vector<std::uint8_t> Format(int width, int height) {
  std::vector<std::uint8_t> format(40);
  BITMAPINFOHEADER h{40, width, height, 1, 24, BI_RGB, DWORD(DibStride(width, 24) * height),
                     0,  0,     0,      0};
  std::memcpy(format.data(), &h, 40);
  return format;
}

// Passing null for audio gives a file without a sound stream; by default it gets kStereo.
std::unique_ptr<AviWriter> Writer(const QString& path, int width, int height,
                                  const PcmFormat* audio = &kStereo) {
  return AviWriter::Create(CaptureFile::Open(path.toStdString(), nullptr), Format(width, height),
                           40000, nullptr, audio);
}

// One frame period of sound at 25 frames a second: the left channel counts the frames, the
// right one holds the period's number.
std::vector<std::int16_t> Period(int index, std::int64_t firstFrame) {
  // 48000 / 25 is 1920 sample frames, so 3840 interleaved values.
  std::vector<std::int16_t> samples(2 * kStereo.rate / 25);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    // The ramp wraps at 30000 to stay within 16 bits. As callers pass a running firstFrame, it
    // continues from one period to the next, and a lost or repeated stretch shows up as a wrong
    // value.
    samples[2 * i] = std::int16_t((firstFrame + std::int64_t(i)) % 30000);
    samples[2 * i + 1] = std::int16_t(index);
  }
  return samples;
}

// Separates the two causes of refusal: the first writer has a frame but no sound stream, the
// second has the stream but no frame yet.
TEST(AudioAvi, SoundIsRefusedBeforeTheFirstFrameAndWithoutASoundStream) {
  QTemporaryDir dir;
  const std::vector<std::int16_t> samples = Period(0, 0);
  auto video = Writer(dir.filePath("video.avi"), 16, 16, nullptr);
  ASSERT_TRUE(video);
  std::vector<std::uint8_t> frame(DibStride(16, 24) * 16, 0x20);
  ASSERT_TRUE(video->WriteFrame(0, frame.data(), frame.size()));
  EXPECT_FALSE(video->WriteAudio(samples.data(), samples.size() / 2)) << "no sound stream";
  auto both = Writer(dir.filePath("both.avi"), 16, 16);
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->WriteAudio(samples.data(), samples.size() / 2)) << "before the first frame";
  // Holds whether the file does not exist yet or exists with no bytes.
  EXPECT_FALSE(QFile::exists(dir.filePath("both.avi")) && QFile(dir.filePath("both.avi")).size())
      << "nothing written before the first frame";
}

TEST(AudioAvi, SoundInterleavedWithFramesPastOneGigabyteReadsBackWhole) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the file back";
  QTemporaryDir dir;
  // 1 GiB plus 64 MiB, 1,140,850,688 bytes. At 6,220,800 bytes a frame the loop runs 184 times.
  // Eleven of those slots stay empty, and the 173 frames written still make 1,076,198,400 bytes,
  // just past 1 GiB.
  constexpr std::uint64_t kTarget = (std::uint64_t(1) << 30) + (64 << 20);
  // Asks for three times the target, so a small disk skips the test instead of failing it.
  if (QStorageInfo(dir.path()).bytesAvailable() < qint64(3 * kTarget)) {
    GTEST_SKIP() << "less than 3 GB free for a file past 1 GB";
  }
  const int width = 1920, height = 1080;
  const std::size_t frameBytes = DibStride(width, 24) * height;
  const int frames = int(kTarget / frameBytes) + 1;
  std::vector<std::uint8_t> frame(frameBytes, 0x40);
  const QString file = dir.filePath("large.avi");
  std::int64_t soundFrames = 0;
  {
    auto writer = Writer(file, width, height);
    ASSERT_TRUE(writer);
    for (int i = 0; i < frames; ++i) {
      // A dropped frame leaves its slot empty; the sound goes on.
      if (i % 17 != 5) {
        ASSERT_TRUE(writer->WriteFrame(i, frame.data(), frame.size())) << i;
      }
      const std::vector<std::int16_t> period = Period(i, soundFrames);
      ASSERT_TRUE(writer->WriteAudio(period.data(), period.size() / 2)) << i;
      soundFrames += std::int64_t(period.size() / 2);
    }
    EXPECT_EQ(writer->AudioFramesWritten(), soundFrames);
    // Finish() completes the file, and the enclosing block then destroys the writer before
    // anything reads it back.
    ASSERT_TRUE(writer->Finish());
  }
  const auto streams = ProbeStreams(file);
  ASSERT_TRUE(streams.contains("audio"));
  // The empty slots count as frames too: 184 are expected, not 173.
  EXPECT_EQ(streams["video"]["nb_frames"].toInt(), frames);
  QProcess decoder;
  decoder.start("ffmpeg", {"-v", "error", "-i", file, "-map", "0:a:0", "-f", "s16le", "-"});
  decoder.waitForFinished(60000);
  const QByteArray bytes = decoder.readAllStandardOutput();
  // A sample frame is two channels of two bytes, so 184 periods of 1920 give 1,413,120 bytes.
  ASSERT_EQ(std::int64_t(bytes.size()), soundFrames * 4) << "every sample, once";
  const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.constData());
  // Checks a sample of the left channel only. The step 997 shares no factor with 1920, so the
  // checks fall at varied places within the periods.
  for (std::int64_t i = 0; i < soundFrames; i += 997) {
    ASSERT_EQ(samples[2 * i], std::int16_t(i % 30000)) << "in order, sample frame " << i;
  }
}

TEST(AudioAvi, AFileCutOffWhileItGrowsTellsItsSoundUpToItsLastSecond) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the file back";
  QTemporaryDir dir;
  const QString file = dir.filePath("growing.avi");
  auto writer = Writer(file, 32, 24);
  ASSERT_TRUE(writer);
  std::vector<std::uint8_t> frame(DibStride(32, 24) * 24, 0x40);
  std::int64_t soundFrames = 0;
  // 78 frames make 3.12 seconds, a little past the third full second, so the headers should by
  // then tell of three.
  for (int i = 0; i < 25 * 3 + 3; ++i) {
    ASSERT_TRUE(writer->WriteFrame(i, frame.data(), frame.size()));
    const std::vector<std::int16_t> period = Period(i, soundFrames);
    ASSERT_TRUE(writer->WriteAudio(period.data(), period.size() / 2));
    soundFrames += std::int64_t(period.size() / 2);
  }
  // The file as a power cut would leave it: no index, headers as last brought up to date.
  const QString cut = dir.filePath("cut.avi");
  // Copied while the writer is still alive and Finish() has not been called; the copy is what gets
  // probed.
  ASSERT_TRUE(QFile::copy(file, cut));
  const auto streams = ProbeStreams(cut);
  ASSERT_TRUE(streams.contains("video") && streams.contains("audio"));
  const std::vector<std::int16_t> samples = DecodeSound(cut);
  // The bounds are 144,000 and 149,760: the sound of the unfinished fourth second may be missing,
  // but no more may appear than was written.
  EXPECT_GE(std::int64_t(samples.size()), 3 * kStereo.rate) << "three seconds of sound at least";
  EXPECT_LE(std::int64_t(samples.size()), soundFrames);
}

}  // namespace
