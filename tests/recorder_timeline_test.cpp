// A recording paused and resumed, fed frames with known capture times: frames taken while
// paused are neither written nor dropped, and the file's timeline goes on after the last frame
// written, without the paused span, read back by ffprobe.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <vector>

#include "avi_probe.h"
#include "platform/vfw/recording.h"
#include "platform/win32/dib.h"

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 8;
constexpr DWORD kPeriodUs = 20000;
constexpr int kPause = -1;
constexpr int kResume = -2;

struct Timeline {
  const char* name;
  std::vector<int> events;   // capture times in milliseconds, or kPause / kResume
  std::vector<int> packets;  // the file's frame times, in frame periods
  std::int64_t dropped;
};

// A recording of small 24-bit frames, one each kPeriodUs, into `file`.
std::unique_ptr<Recording> RecordTo(const QString& file) {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriodUs;
  return Recording::Create(
      file.toStdString(),
      MakeFormatBlock(kWidth, kHeight, 24, BI_RGB, DWORD(DibStride(kWidth, 24) * kHeight)), setup,
      CompressionSettings{});
}

// A frame of `pixels` captured `ms` after the recording's clock began.
VIDEOHDR FrameOf(std::vector<std::uint8_t>& pixels, int ms) {
  VIDEOHDR frame{};
  frame.lpData = pixels.data();
  frame.dwBufferLength = frame.dwBytesUsed = DWORD(pixels.size());
  frame.dwTimeCaptured = DWORD(ms);
  return frame;
}

TEST(RecorderTimeline, PausedSpanIsLeftOutOfTheFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::vector<std::uint8_t> pixels(std::size_t(DibStride(kWidth, 24) * kHeight), 0x55);
  const Timeline cases[] = {
      // The first frame after resuming lands right after the last one before pausing.
      {"long pause",
       {0, 20, 40, kPause, 60, 80, 100, kResume, 400, 420, 440},
       {0, 1, 2, 3, 4, 5},
       0},
      // A frame late after resuming still leaves its slots empty, as dropped.
      {"late frame after resuming", {0, 20, 40, kPause, 60, kResume, 400, 460}, {0, 1, 2, 3, 6}, 2},
      {"paused before the first frame", {kPause, 0, 20, kResume, 100, 120}, {0, 1}, 0},
      {"resumed at once", {0, 20, kPause, kResume, 40, 60}, {0, 1, 2, 3}, 0},
      {"pauses in a row", {0, kPause, 20, kResume, 900, kPause, 920, kResume, 5000}, {0, 1, 2}, 0},
  };
  for (const bool arrive : {false, true}) {
    for (const Timeline& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (arrive ? ", frames arriving" : ", at slots"));
      const QString file = dir.filePath("timeline.avi");
      std::unique_ptr<Recording> recording = RecordTo(file);
      ASSERT_TRUE(recording);
      for (const int event : c.events) {
        if (event == kPause || event == kResume) {
          recording->SetPaused(event == kPause);
          EXPECT_EQ(recording->Paused(), event == kPause);
          continue;
        }
        const VIDEOHDR frame = FrameOf(pixels, event);
        if (arrive) {
          recording->FrameArrived(frame);
        } else {
          recording->Write(frame);
        }
      }
      const int last = c.packets.back();
      EXPECT_EQ(recording->FramesCaptured(), std::int64_t(c.packets.size()));
      EXPECT_EQ(recording->FramesDropped(), c.dropped);
      EXPECT_EQ(recording->ElapsedMs(), DWORD(last * kPeriodUs / 1000));
      EXPECT_EQ(recording->DurationMs(), std::int64_t(last + 1) * kPeriodUs / 1000);
      ASSERT_TRUE(recording->Finish());
      recording.reset();
      EXPECT_EQ(PacketTimes(file), QList<int>(c.packets.begin(), c.packets.end()));
    }
  }
}

// A pause holds by capture time: what a camera captured before it and handed over after it is
// written; what it captured during it and handed over after the resume is left out.
TEST(RecorderTimeline, APauseHoldsByCaptureTimeWhateverTheFramesArriveLate) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe is needed to read recordings back";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::vector<std::uint8_t> pixels(std::size_t(DibStride(kWidth, 24) * kHeight), 0x55);
  struct Step {
    int pausedAt;    // a pause asked at this capture time (ms), or -1
    int resumedAt;   // a resume asked at this capture time (ms), or -1
    int capturedAt;  // else a frame captured at this time (ms), handed over now
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> packets;
  };
  const Case cases[] = {
      {"frames handed over after the pause that were captured before it",
       {{-1, -1, 0},
        {-1, -1, 20},
        {50, -1, 0},
        {-1, -1, 40},
        {-1, -1, 60},
        {-1, -1, 80},
        {-1, 200, 0},
        {-1, -1, 200},
        {-1, -1, 220}},
       {0, 1, 2, 3, 4}},
      {"frames handed over after the resume that were captured during the pause",
       {{-1, -1, 0},
        {-1, -1, 20},
        {30, -1, 0},
        {-1, 190, 0},
        {-1, -1, 160},
        {-1, -1, 180},
        {-1, -1, 200},
        {-1, -1, 220}},
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = dir.filePath("late.avi");
    std::unique_ptr<Recording> recording = RecordTo(file);
    ASSERT_TRUE(recording);
    // Capture times on the monotonic clock, from an origin of the test's own.
    constexpr std::int64_t kOriginUs = 1000000;
    for (const Step& step : c.steps) {
      if (step.pausedAt >= 0 || step.resumedAt >= 0) {
        const bool pause = step.pausedAt >= 0;
        recording->SetPaused(
            pause, kOriginUs + std::int64_t(pause ? step.pausedAt : step.resumedAt) * 1000);
        continue;
      }
      recording->FrameArrived(FrameOf(pixels, step.capturedAt),
                              kOriginUs + std::int64_t(step.capturedAt) * 1000);
    }
    EXPECT_EQ(recording->FramesCaptured(), std::int64_t(c.packets.size()));
    EXPECT_EQ(recording->FramesDropped(), 0);
    ASSERT_TRUE(recording->Finish());
    recording.reset();
    EXPECT_EQ(PacketTimes(file), QList<int>(c.packets.begin(), c.packets.end()));
  }
}

TEST(RecorderTimeline, AnEndedRecordingNeitherPausesNorResumes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::unique_ptr<Recording> recording = RecordTo(dir.filePath("ended.avi"));
  ASSERT_TRUE(recording);
  recording->Stop(RecordingEnd::Stopped);
  recording->SetPaused(true);
  EXPECT_FALSE(recording->Paused());
  EXPECT_EQ(recording->End(), RecordingEnd::Stopped);
}

}  // namespace
