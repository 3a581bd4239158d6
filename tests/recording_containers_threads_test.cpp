// The Matroska and MP4 writer's worker thread: frames handed over while it encodes, a queue that
// fills, a writer ended or destroyed with frames still waiting. Files are read back in this
// process by libavformat's demuxers, so that the test runs under ThreadSanitizer without
// starting other programs.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/media_writer.h"

namespace {

// The tests feed copies of one test-pattern frame to a MediaWriter, count the WriteFrame calls
// answered Queued, and hold that count against the writer's own figures and the video packets
// PacketsIn demuxes. Source supplies the format and the pixels, and Writer picks the container
// from the file's name. A file is read back only after Finish() or the writer's destructor, since
// until then accepted frames may still be waiting for the encoder.
constexpr DWORD kPeriod = 40000;

// The video packets a demuxer finds in the file; -1 when it cannot be opened.
int PacketsIn(const QString& file) {
  // Null makes avformat_open_input allocate the context. When opening fails it frees what it
  // allocated, so the early return has nothing to release.
  AVFormatContext* format = nullptr;
  const QByteArray name = file.toLocal8Bit();
  if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0) return -1;
  int packets = 0;
  AVPacket* packet = av_packet_alloc();
  // The end of the file and a read error both give a negative value, so a damaged file shows up as
  // too low a count rather than as -1.
  while (av_read_frame(format, packet) >= 0) {
    if (format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++packets;
    }
    // The same packet is used for each read, so its reference to the data must be dropped before
    // the next one.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return packets;
}

struct Source {
  Source(int width, int height) {
    const BITMAPINFOHEADER header{40, width, height, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
    driver.SetFormat(header);
    FrameView view;
    driver.ReadFrame(&view);
    // The pixels are copied out, so the tests can hand over the same frame again and again without
    // going back to the driver.
    frame.assign(view.data, view.data + view.bytes);
  }
  TestPatternDriver driver;
  std::vector<std::uint8_t> frame;
};

std::unique_ptr<MediaWriter> Writer(const QString& file, const Source& source, VideoCodec codec) {
  CompressionSettings settings;
  settings.codec = codec;
  const auto container = MediaWriter::ContainerFor(file.toStdString());
  // A name that no container matches gives a null writer, which the tests catch with ASSERT_NE
  // before using it.
  if (!container) return nullptr;
  return MediaWriter::Create(CaptureFile::Open(file.toStdString(), nullptr), *container,
                             source.driver.Format(), kPeriod, settings);
}

TEST(RecordingContainersThreads, EveryCodecIsWrittenOnTheWorkerFrameForFrame) {
  struct Case {
    const char* file;
    VideoCodec codec;
  };
  const Source source(160, 120);
  QTemporaryDir dir;
  for (const Case& c : {Case{"raw.mkv", VideoCodec::Raw}, Case{"mjpeg.mkv", VideoCodec::Mjpeg},
                        Case{"h264.mkv", VideoCodec::H264}, Case{"ffv1.mkv", VideoCodec::Ffv1},
                        Case{"h264.mp4", VideoCodec::H264}, Case{"mjpeg.mp4", VideoCodec::Mjpeg}}) {
    SCOPED_TRACE(c.file);
    const QString file = dir.filePath(c.file);
    auto writer = Writer(file, source, c.codec);
    ASSERT_NE(writer, nullptr);
    int queued = 0;
    for (int i = 0; i < 40; ++i) {
      const auto taken = writer->WriteFrame(i, source.frame.data(), source.frame.size());
      ASSERT_NE(taken, MediaWriter::Taken::Refused);
      // A Dropped frame is tolerated here, because a slow machine may fall behind even with the
      // pauses. The checks below therefore compare with this count and not with 40.
      if (taken == MediaWriter::Taken::Queued) ++queued;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(writer->Finish());
    EXPECT_TRUE(writer->Began());
    EXPECT_EQ(writer->FramesWritten(), queued);
    EXPECT_EQ(writer->FramesLost(), 0);
    EXPECT_EQ(PacketsIn(file), queued);
  }
}

TEST(RecordingContainersThreads, AFullQueueDropsFramesAndKeepsTheRest) {
  // Lossless frames of this size take the encoder longer than handing them over does.
  const Source source(1280, 720);
  QTemporaryDir dir;
  const QString file = dir.filePath("full.mkv");
  auto writer = Writer(file, source, VideoCodec::Ffv1);
  ASSERT_NE(writer, nullptr);
  int queued = 0, dropped = 0;
  for (int i = 0; i < 60; ++i) {
    switch (writer->WriteFrame(i, source.frame.data(), source.frame.size())) {
      case MediaWriter::Taken::Queued:
        ++queued;
        break;
      case MediaWriter::Taken::Dropped:
        ++dropped;
        break;
      case MediaWriter::Taken::Refused:
        FAIL() << "frame " << i << " refused";
    }
  }
  EXPECT_GT(dropped, 0) << "the encoder kept up with no wait at all";
  // Frames are dropped only for want of room, so at least a whole queue must have been accepted
  // first.
  EXPECT_GE(queued, int(writer->QueueFrames()));
  // A dropped frame's place is taken: the next one goes after it.
  EXPECT_EQ(writer->WriteFrame(59, source.frame.data(), source.frame.size()),
            MediaWriter::Taken::Refused);
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(writer->FramesWritten(), queued);
  EXPECT_EQ(PacketsIn(file), queued);
}

TEST(RecordingContainersThreads, AWriterDestroyedWithFramesWaitingCompletesItsFile) {
  const Source source(640, 480);
  QTemporaryDir dir;
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Ffv1}) {
    const QString file = dir.filePath("destroyed.mkv");
    int queued = 0;
    {
      // Finish() is not called in this scope: leaving it destroys the writer, which has to encode
      // and write what is still queued.
      auto writer = Writer(file, source, codec);
      ASSERT_NE(writer, nullptr);
      for (int i = 0; i < 12; ++i) {
        if (writer->WriteFrame(i, source.frame.data(), source.frame.size()) ==
            MediaWriter::Taken::Queued) {
          ++queued;
        }
      }
    }
    EXPECT_GT(queued, 0);
    EXPECT_EQ(PacketsIn(file), queued);
    // Both codecs use the same name, so the first file must not be there to be counted for the
    // second.
    QFile::remove(file);
  }
}

TEST(RecordingContainersThreads, AWriterThatNeverTookAFrameLeavesNoFile) {
  const Source source(64, 48);
  QTemporaryDir dir;
  const QString file = dir.filePath("empty.mp4");
  auto writer = Writer(file, source, VideoCodec::H264);
  ASSERT_NE(writer, nullptr);
  // Finishing with no frames counts as success even though no file results, and the writer still
  // refuses frames afterwards.
  EXPECT_TRUE(writer->Finish());
  EXPECT_FALSE(writer->Began());
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_EQ(writer->WriteFrame(0, source.frame.data(), source.frame.size()),
            MediaWriter::Taken::Refused);
}

}  // namespace
