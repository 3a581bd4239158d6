// Sound laid onto a recording's timeline from its capture stamps.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "platform/audio/audio_placement.h"

namespace {

// One channel at 1000 frames a second: a frame is a millisecond.
constexpr PcmFormat kMs{1000, 1};

AudioChunk Chunk(std::int64_t atMs, int frames, std::int16_t first) {
  AudioChunk chunk;
  chunk.capturedUs = atMs * 1000;
  chunk.samples.resize(std::size_t(frames));
  std::iota(chunk.samples.begin(), chunk.samples.end(), first);
  return chunk;
}

TEST(AudioPlacement, EachSamplePlaysWhenItWasCaptured) {
  struct Case {
    const char* what;
    std::vector<AudioChunk> chunks;
    std::vector<std::int16_t> placed;
    std::int64_t silence, leftOut;
  };
  const std::vector<Case> cases = {
      {"contiguous chunks", {Chunk(0, 3, 1), Chunk(3, 3, 4)}, {1, 2, 3, 4, 5, 6}, 0, 0},
      {"sound that begins after the first frame", {Chunk(2, 2, 1)}, {0, 0, 1, 2}, 2, 0},
      {"sound captured before the first frame", {Chunk(-2, 4, 1), Chunk(2, 1, 5)}, {3, 4, 5}, 0, 2},
      {"a gap between chunks",
       {Chunk(0, 2, 1), Chunk(40, 1, 3)},
       [] {
         std::vector<std::int16_t> v(41, 0);
         v[0] = 1, v[1] = 2, v[40] = 3;
         return v;
       }(),
       38,
       0},
      {"a chunk that repeats sound placed",
       {Chunk(0, 40, 1), Chunk(0, 45, 1)},
       [] {
         std::vector<std::int16_t> v(45);
         std::iota(v.begin(), v.end(), std::int16_t(1));
         return v;
       }(),
       0,
       40},
      {"one stamp gone astray",
       {Chunk(0, 10, 1), Chunk(100, 10, 11), Chunk(20, 10, 21)},
       [] {
         std::vector<std::int16_t> v(30);
         std::iota(v.begin(), v.end(), std::int16_t(1));
         return v;
       }(),
       0,
       0},
      {"a gap that the next stamp confirms",
       {Chunk(0, 10, 1), Chunk(50, 10, 11), Chunk(60, 10, 21)},
       [] {
         std::vector<std::int16_t> v(70, 0);
         std::iota(v.begin(), v.begin() + 10, std::int16_t(1));
         std::iota(v.begin() + 50, v.end(), std::int16_t(11));
         return v;
       }(),
       40,
       0},
      {"stamps that jitter by a millisecond",
       {Chunk(0, 10, 1), Chunk(11, 10, 11), Chunk(19, 10, 21), Chunk(31, 10, 31)},
       [] {
         std::vector<std::int16_t> v(40);
         std::iota(v.begin(), v.end(), std::int16_t(1));
         return v;
       }(),
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioPlacement placement(kMs, 0);
    std::vector<std::int16_t> out;
    for (const AudioChunk& chunk : c.chunks) placement.Place(chunk, &out);
    placement.Flush(&out);  // a chunk held back at the end goes where its stamp says
    EXPECT_EQ(out, c.placed);
    EXPECT_EQ(placement.Placed(), std::int64_t(out.size()));
    EXPECT_EQ(placement.Silence(), c.silence);
    EXPECT_EQ(placement.LeftOut(), c.leftOut);
  }
}

// `frames` samples counting up from `first`.
std::vector<std::int16_t> Ramp(std::int16_t first, int frames) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(frames));
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<std::int16_t> Joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> v;
  for (const auto& part : parts) v.insert(v.end(), part.begin(), part.end());
  return v;
}

TEST(AudioPlacement, APauseLeavesOutItsSoundAndTheRestFollowsOn) {
  // The input captures a ramp, sample value = capture millisecond + 1, in chunks given as
  // (ms, frames); pauses and resumes are at capture times, as the recording gives them.
  struct Step {
    char what;  // 'c' a chunk, 'p' pause, 'r' resume
    std::int64_t atMs;
    int frames = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::int16_t> placed;
    std::int64_t leftOut;
  };
  const std::vector<Case> cases = {
      {"sound of the pause arrives before it ends",
       {{'c', 0, 10}, {'p', 10}, {'c', 10, 10}, {'c', 20, 10}, {'r', 25}, {'c', 30, 10}},
       Joined({Ramp(1, 10), Ramp(26, 15)}),
       15},
      {"sound from before the pause arrives after it ended",
       {{'c', 0, 5}, {'p', 10}, {'r', 30}, {'c', 5, 10}, {'c', 15, 20}, {'c', 35, 5}},
       Joined({Ramp(1, 10), Ramp(31, 10)}),
       20},
      {"two pauses inside one late chunk",
       {{'c', 0, 5}, {'p', 5}, {'r', 10}, {'p', 15}, {'r', 20}, {'c', 5, 20}},
       Joined({Ramp(1, 5), Ramp(11, 5), Ramp(21, 5)}),
       10},
      {"a pause longer than the sound kept for it",
       [] {
         std::vector<Step> steps{{'c', 0, 10}, {'p', 10}};
         for (int at = 10; at < 3000; at += 100) steps.push_back({'c', at, 100});
         steps.push_back({'r', 2950});
         steps.push_back({'c', 3010, 10});
         return steps;
       }(),
       Joined({Ramp(1, 10), Ramp(2951, 70)}), 2940},
      {"pausing again while paused, resuming again after",
       {{'c', 0, 10}, {'p', 10}, {'p', 20}, {'r', 30}, {'r', 40}, {'c', 10, 30}},
       Joined({Ramp(1, 10), Ramp(31, 10)}),
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioPlacement placement(kMs, 0);
    std::vector<std::int16_t> out;
    for (const Step& step : c.steps) {
      if (step.what == 'c') {
        placement.Place(Chunk(step.atMs, step.frames, std::int16_t(step.atMs + 1)), &out);
      } else if (step.what == 'p') {
        placement.Pause(step.atMs * 1000);
      } else {
        placement.Resume(step.atMs * 1000, &out);
      }
    }
    EXPECT_EQ(out, c.placed);
    EXPECT_EQ(placement.Silence(), 0) << "no gap where the pause was";
    EXPECT_EQ(placement.LeftOut(), c.leftOut);
    // The sound goes on where the video does: the frame that plays at the resume comes next.
    EXPECT_EQ(placement.FrameAt((c.steps.back().atMs + c.steps.back().frames) * 1000),
              std::int64_t(out.size()));
  }
}

TEST(AudioPlacement, TheSoundEndsWithTheVideoAndAFillIsSilence) {
  AudioPlacement placement({1000, 2}, 5000);
  std::vector<std::int16_t> out;
  AudioChunk chunk;
  chunk.capturedUs = 5000;
  chunk.samples = {7, 8, 9, 10};  // two stereo frames
  placement.Place(chunk, &out);
  placement.FillTo(5000 + 5000, &out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));
  placement.FillTo(5000 + 1000, &out);  // already reached: nothing
  EXPECT_EQ(placement.Placed(), 5);
}

TEST(AudioPlacement, TenMinutesOfADriftingSoundCardStayWithinMillisecondsOfTheClock) {
  // A card up to 2000 parts a million fast or slow, stamps jittering by up to a millisecond either
  // way, 20 ms chunks at 48 kHz: each sample stays within a few milliseconds of its capture time.
  for (const double drift : {100e-6, -100e-6, 0.0, 2000e-6, -2000e-6}) {
    SCOPED_TRACE(drift);
    const PcmFormat format{48000, 1};
    AudioPlacement placement(format, 0);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(-1000, 1000);
    std::vector<std::int16_t> out;
    const int frames = 960;
    const double secondsPerFrame = 1.0 / (format.rate * (1 + drift));
    double worstMs = 0;
    std::int64_t captured = 0;  // frames the card captured so far
    for (int i = 0; i < 10 * 60 * 50; ++i) {
      const double atSeconds = double(captured) * secondsPerFrame + 0.25;
      AudioChunk chunk;
      chunk.capturedUs = std::llround(atSeconds * 1e6) + jitter(random);
      chunk.samples.assign(frames, 1);
      out.clear();
      placement.Place(chunk, &out);
      captured += frames;
      // The chunk's last sample: where it plays, against when it was captured.
      const double lastAt = atSeconds + (frames - 1) * secondsPerFrame;
      worstMs =
          std::max(worstMs, std::abs(double(placement.Placed() - 1) / format.rate - lastAt) * 1e3);
    }
    EXPECT_LT(worstMs, 5.0);
    const double corrected = double(placement.Silence() + placement.LeftOut()) - 0.25 * format.rate;
    EXPECT_LT(std::abs(corrected), 3 * std::abs(drift) * 600 * format.rate + 200)
        << "corrections follow the drift, no more";
  }
}

}  // namespace
