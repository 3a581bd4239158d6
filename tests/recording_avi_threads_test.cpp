// An AVI recording's file written on a worker thread: a disk that fills up under it, a disk so
// slow that the queue fills, the recording let go with frames still waiting, a frame the encoder
// cannot read. The disk's speed is the test's: every pwrite of this process passes a gate that
// the test can close. Files are read back in this process by libavformat, so that the test runs
// under ThreadSanitizer without starting other programs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/queued_avi_writer.h"
#include "platform/vfw/recording.h"
#include "platform/win32/dib.h"
#include "tests/allocation_count.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- The disk's gate ---------------------------------------------------------------------

// While closed, writes wait for it to open, for 20 seconds at the most.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool closed = false;
  std::thread::id gui;
  std::atomic<int> held{0};
  std::atomic<bool> heldGui{false};  // a write held up the GUI thread
};
Gate gate;

void CloseGate() {
  std::lock_guard lock(gate.mutex);
  gate.closed = true;
  gate.gui = std::this_thread::get_id();
  gate.held = 0;
  gate.heldGui = false;
}

void OpenGate() {
  {
    std::lock_guard lock(gate.mutex);
    gate.closed = false;
  }
  gate.opened.notify_all();
}

// --- Allocations made by the thread that counts them ---------------------------------------

thread_local bool countHere = false;

}  // namespace

bool CountsThisAllocation() { return countHere; }

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  using Real = ssize_t (*)(int, const void*, size_t, off_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite"));
  {
    std::unique_lock lock(gate.mutex);
    if (gate.closed) {
      ++gate.held;
      if (std::this_thread::get_id() == gate.gui) gate.heldGui = true;
      gate.opened.wait_for(lock, std::chrono::seconds(20), [] { return !gate.closed; });
    }
  }
  return real(fd, data, size, offset);
}

namespace {

constexpr DWORD kPeriod = 40000;  // 25 frames a second

// Opens the gate however the test ends.
struct GateOpener {
  ~GateOpener() { OpenGate(); }
};

bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The test pattern's frames in a format: YUY2 or 24-bit rows.
struct Source {
  Source(int width, int height, DWORD compression) {
    const WORD bits = compression == FOURCC_YUY2 ? 16 : 24;
    driver.SetFormat(BITMAPINFOHEADER{40, width, height, 1, bits, compression, 0, 0, 0, 0, 0});
    FrameView view;
    driver.ReadFrame(&view);
    frame.assign(view.data, view.data + view.bytes);
  }
  VIDEOHDR Header(int number) {
    VIDEOHDR header{};
    header.lpData = frame.data();
    header.dwBytesUsed = header.dwBufferLength = DWORD(frame.size());
    header.dwTimeCaptured = DWORD(std::int64_t(number) * kPeriod / 1000);
    return header;
  }
  TestPatternDriver driver;
  std::vector<std::uint8_t> frame;
};

std::unique_ptr<Recording> Record(const QString& file, const Source& source, bool mjpeg) {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriod;
  CompressionSettings compression;
  compression.codec = mjpeg ? VideoCodec::Mjpeg : VideoCodec::Raw;
  CaptureFailure failure;
  auto recording =
      Recording::Create(file.toStdString(), source.driver.Format(), setup, compression, &failure);
  EXPECT_NE(recording, nullptr) << failure.text.toStdString();
  return recording;
}

// The times of the video frames a demuxer finds in the file, empty chunks left out; {-1} when
// it cannot be opened.
std::vector<std::int64_t> FrameTimes(const QString& file) {
  AVFormatContext* format = nullptr;
  const QByteArray name = file.toLocal8Bit();
  if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0) return {-1};
  std::vector<std::int64_t> times;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    const AVStream* stream = format->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && packet->size > 0) {
      times.push_back(packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return times;
}

std::int64_t FramesIn(const QString& file) { return std::int64_t(FrameTimes(file).size()); }

// The sound stream's sample frames, in the order the file holds them: each packet's first
// sample's value (the test's sound counts its sample frames) and its length.
std::vector<std::pair<int, int>> SoundPackets(const QString& file, int frameBytes) {
  AVFormatContext* format = nullptr;
  const QByteArray name = file.toLocal8Bit();
  if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0) return {{-1, -1}};
  std::vector<std::pair<int, int>> packets;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    const AVStream* stream = format->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && packet->size >= frameBytes) {
      packets.emplace_back(reinterpret_cast<const std::int16_t*>(packet->data)[0],
                           packet->size / frameBytes);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return packets;
}

struct Kind {
  const char* name;
  DWORD compression;
  bool mjpeg;
};
// Raw rows written as they come, and YUY2 frames encoded on the worker.
constexpr Kind kKinds[] = {{"RawRows", BI_RGB, false}, {"MotionJpeg", FOURCC_YUY2, true}};

// A recording of one kind of frame, begun to a file of `name`.
class EachKindOfFrame : public testing::TestWithParam<Kind> {
 protected:
  void Begin(int width, int height, const char* name) {
    source.emplace(width, height, kind.compression);
    file = dir.filePath(name);
    recording = Record(file, *source, kind.mjpeg);
  }

  const Kind& kind = GetParam();
  QTemporaryDir dir;
  std::optional<Source> source;
  QString file;
  std::unique_ptr<Recording> recording;
};

TEST_P(EachKindOfFrame, AWriteThatFailsOnTheWorkerEndsTheRecordingWithTheFilesReason) {
  Begin(160, 120, "full.avi");
  ASSERT_NE(recording, nullptr);
  std::int64_t given = 0;
  {
    // Room for a few frames of either kind, as on a disk that fills up.
    FileSizeLimit full(kind.mjpeg ? 48 << 10 : 160 << 10);
    ASSERT_TRUE(full.Set());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; recording->Running() && Clock::now() < deadline; ++i, ++given) {
      recording->Write(source->Header(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_FALSE(recording->Running()) << "the file never filled";
  EXPECT_EQ(recording->End(), RecordingEnd::Failed);
  EXPECT_EQ(recording->Failure().code, CaptureError::DiskFull);
  EXPECT_TRUE(recording->Failure().text.contains("full"))
      << recording->Failure().text.toStdString();
  recording->Finish();
  // What is told is what the file holds: its frames up to the last one written whole.
  const std::int64_t told = recording->FramesCaptured();
  EXPECT_GT(told, 0);
  EXPECT_LT(told, given);
  EXPECT_EQ(recording->FramesWritten(), told);
  recording.reset();
  EXPECT_EQ(FramesIn(file), told);
}

TEST_P(EachKindOfFrame, ASlowDiskHoldsUpNeitherTheGuiThreadNorTheFramesInTheFile) {
  Begin(320, 240, "slow.avi");
  ASSERT_NE(recording, nullptr);
  // A second of frames reaches the file, its headers brought up to date once.
  constexpr int kBefore = 30;
  for (int i = 0; i < kBefore; ++i) {
    recording->Write(source->Header(i));
    ASSERT_TRUE(WaitFor([&] { return recording->FramesWritten() == i + 1; }));
  }
  // Then the disk stops taking anything.
  const GateOpener opener;
  CloseGate();
  constexpr int kWhileSlow = 40;
  const auto start = Clock::now();
  for (int i = kBefore; i < kBefore + kWhileSlow; ++i) recording->Write(source->Header(i));
  const auto handing = Clock::now() - start;
  ASSERT_TRUE(WaitFor([] { return gate.held.load() > 0; })) << "no write reached the disk";
  // Handing the frames over took no write's time: the gate held the worker, not this thread.
  EXPECT_FALSE(gate.heldGui.load());
  EXPECT_LT(handing, std::chrono::seconds(5));
  EXPECT_TRUE(recording->Running());
  // The queue filled: the rest were dropped and counted, the ones taken are told.
  const std::int64_t dropped = recording->FramesDropped();
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(recording->FramesCaptured() + dropped, kBefore + kWhileSlow);
  // The file reads up to its last checkpoint meanwhile.
  const std::int64_t readable = FramesIn(file);
  EXPECT_GE(readable, 25);
  EXPECT_LE(readable, kBefore);

  OpenGate();
  ASSERT_TRUE(recording->Finish());
  EXPECT_EQ(recording->End(), RecordingEnd::Stopped);
  EXPECT_EQ(recording->FramesDropped(), dropped);
  EXPECT_EQ(recording->FramesCaptured(), kBefore + kWhileSlow - dropped);
  EXPECT_EQ(recording->FramesWritten(), recording->FramesCaptured());
  const std::vector<std::int64_t> times = FrameTimes(file);
  EXPECT_EQ(std::int64_t(times.size()), recording->FramesCaptured());
  // The frames taken while the disk was slow came first in their run: the queue's room.
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], std::int64_t(i));
  recording.reset();
}

TEST_P(EachKindOfFrame, ARecordingLetGoWithFramesWaitingWritesThemAll) {
  Begin(640, 480, "let-go.avi");
  ASSERT_NE(recording, nullptr);
  const GateOpener opener;
  CloseGate();
  for (int i = 0; i < 20; ++i) recording->Write(source->Header(i));
  ASSERT_TRUE(WaitFor([] { return gate.held.load() > 0; }));
  const std::int64_t taken = recording->FramesCaptured();
  EXPECT_GT(taken, 1);
  // Destroyed unfinished, the worker still busy with the first frame and the rest waiting.
  OpenGate();
  recording.reset();
  EXPECT_EQ(FramesIn(file), taken);
}

TEST(RecordingAviThreads, AFrameTheEncoderCannotReadIsLostAndTheRecordingGoesOn) {
  QTemporaryDir dir;
  const QString file = dir.filePath("short.avi");
  Source source(64, 48, BI_RGB);
  auto recording = Record(file, source, true);
  ASSERT_NE(recording, nullptr);
  recording->Write(source.Header(0));
  VIDEOHDR cut = source.Header(1);
  cut.dwBytesUsed /= 2;
  recording->Write(cut);
  recording->Write(source.Header(2));
  ASSERT_TRUE(recording->Finish());
  EXPECT_EQ(recording->End(), RecordingEnd::Stopped);
  EXPECT_EQ(recording->FramesCaptured(), 2);
  EXPECT_EQ(recording->FramesDropped(), 1);
  recording.reset();
  EXPECT_EQ(FrameTimes(file), (std::vector<std::int64_t>{0, 2}));
}

TEST(RecordingAviThreads, SoundGivenBeforeTheFileBeganWaitsForItsFirstFrameInOrder) {
  QTemporaryDir dir;
  const QString file = dir.filePath("sound.avi");
  Source source(64, 48, BI_RGB);
  const PcmFormat pcm{8000, 1};
  auto writer = QueuedAviWriter::Create(CaptureFile::Open(file.toStdString(), nullptr),
                                        source.driver.Format(), kPeriod, 85, nullptr, &pcm);
  ASSERT_NE(writer, nullptr);
  // Sound counting its sample frames, given in three pieces around the frames.
  std::vector<std::int16_t> sound(960);
  for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = std::int16_t(i);
  // The first frame given cannot be encoded: the sound after it waits for the next, and the
  // file begins with that one, its sound from that frame's slot on.
  std::vector<std::uint8_t> cut(source.frame.begin(), source.frame.begin() + 100);
  ASSERT_EQ(writer->WriteFrame(0, cut.data(), cut.size()), RecordingWriter::Taken::Queued);
  ASSERT_TRUE(writer->WriteAudio(sound.data(), 320));
  ASSERT_EQ(writer->WriteFrame(1, source.frame.data(), source.frame.size()),
            RecordingWriter::Taken::Queued);
  ASSERT_TRUE(writer->WriteAudio(sound.data() + 320, 320));
  ASSERT_EQ(writer->WriteFrame(2, source.frame.data(), source.frame.size()),
            RecordingWriter::Taken::Queued);
  ASSERT_TRUE(writer->WriteAudio(sound.data() + 640, 320));
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(writer->FramesWritten(), 2);
  EXPECT_EQ(writer->FramesLost(), 1);
  EXPECT_EQ(writer->AudioFramesWritten(), 960);
  writer.reset();
  EXPECT_EQ(FrameTimes(file), (std::vector<std::int64_t>{0, 1}));
  // A frame's slot holds 320 sample frames at this rate: the lost frame's are left out.
  using Packets = std::vector<std::pair<int, int>>;
  EXPECT_EQ(SoundPackets(file, 2), (Packets{{320, 320}, {640, 320}}));
}

TEST_P(EachKindOfFrame, HandingAFrameOverAllocatesNothingOnceBuffersAreKept) {
  Begin(64, 48, "steady.avi");
  ASSERT_NE(recording, nullptr);
  long counted = 0;
  for (int i = 0; i < 60; ++i) {
    const bool steady = i >= 20;
    allocations = 0;
    countHere = steady;
    recording->Write(source->Header(i));
    countHere = false;
    counted += allocations.load();
    // One at a time, so that none is dropped.
    ASSERT_TRUE(WaitFor([&] { return recording->FramesWritten() == i + 1; }));
  }
  EXPECT_EQ(counted, 0);
  ASSERT_TRUE(recording->Finish());
  EXPECT_EQ(recording->FramesCaptured(), 60);
}

INSTANTIATE_TEST_SUITE_P(RecordingAviThreads, EachKindOfFrame, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
