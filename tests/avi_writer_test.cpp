/*
 * Checks the AVI writer at two extremes: input it has to turn down with a null result, and a file
 * past 1 GiB that an outside reader must still find whole. The large case writes from one reused
 * buffer, finishes and destroys the writer, and only then reads the file back through the probe
 * helpers.
 */
#include <gtest/gtest.h>

#include <QStorageInfo>
#include <QTemporaryDir>
#include <cstring>

#include "avi_probe.h"
#include "platform/vfw/avi_writer.h"
#include "platform/win32/dib.h"

namespace {

// Packs a bare 40-byte header with no colour table; 16 x 16 at 24 bits has 48-byte rows and an
// image size of 768.
std::vector<std::uint8_t> Format(int width, int height, int bits, DWORD compression = BI_RGB) {
  std::vector<std::uint8_t> format(40);
  BITMAPINFOHEADER h{
      40, width, height, 1, WORD(bits), compression, DWORD(DibStride(width, bits) * height),
      0,  0,     0,      0};
  std::memcpy(format.data(), &h, 40);
  return format;
}

TEST(AviWriter, RefusesWhatItCannotStore) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("x.avi").toStdString();
  EXPECT_EQ(AviWriter::Create(path, {}, 33333), nullptr);
  EXPECT_EQ(AviWriter::Create(path, Format(16, 16, 24), 0), nullptr);
  EXPECT_EQ(AviWriter::Create(path, Format(16, 16, 24, MakeFourCC('X', 'V', 'I', 'D')), 33333),
            nullptr);
  EXPECT_EQ(
      AviWriter::Create(dir.filePath("missing/x.avi").toStdString(), Format(16, 16, 24), 33333),
      nullptr);
}

TEST(AviWriter, FilesPastOneGigabyteStayValid) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read the file back";
  QTemporaryDir dir;
  constexpr std::uint64_t kTarget = (std::uint64_t(1) << 30) + (64 << 20);
  if (QStorageInfo(dir.path()).bytesAvailable() < qint64(3 * kTarget)) {
    GTEST_SKIP() << "less than 3 GB free for a file past 1 GB";
  }
  const int width = 1920, height = 1080;
  const std::vector<std::uint8_t> format = Format(width, height, 32);
  const std::size_t frameBytes = DibStride(width, 32) * height;
  // Rounds up past the target: 1,140,850,688 / 8,294,400 gives 137 whole frames, so 138 are
  // written.
  const int frames = int(kTarget / frameBytes) + 1;
  std::vector<std::uint8_t> frame(frameBytes, 0x40);
  const QString file = dir.filePath("large.avi");
  {
    auto writer = AviWriter::Create(file.toStdString(), format, 40000);
    ASSERT_NE(writer, nullptr);
    for (int i = 0; i < frames; ++i) {
      frame[0] = std::uint8_t(i);
      ASSERT_TRUE(writer->WriteFrame(i, frame.data(), frame.size())) << i;
    }
    ASSERT_TRUE(writer->Finish());
    EXPECT_GT(writer->BytesWritten(), std::uint64_t(1) << 30);
  }
  const auto probe = ProbeVideo(file);
  EXPECT_EQ(probe["nb_read_frames"].toInt(), frames);
  // A period of 40000 microseconds is 25 frames a second.
  EXPECT_EQ(probe["r_frame_rate"], "25/1");
  const QList<int> times = PacketTimes(file);
  ASSERT_EQ(times.size(), frames);
  // Stamps count from 0, so 138 frames end at 137.
  EXPECT_EQ(times.last(), frames - 1);
}

}  // namespace
