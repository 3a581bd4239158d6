// How the PipeWire camera reads a buffer a producer hands over: where its planes lie inside
// the blocks, and when its frame was captured by the stamps of its header.
#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/vfw/drivers/pipewire_camera.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The chunk a producer fills in says where the frame lies; only what lies inside the block's
// mapped bytes is read.
TEST(PipeWireFrames, PlanesLieInsideTheirBlocks) {
  struct Case {
    const char* what;
    spa_chunk chunk;
    std::size_t offset, bytes;
    std::uint32_t stride;
  };
  const Case cases[] = {
      {"a chunk inside", {16, 64, 32, 0}, 16, 64, 32},
      {"a chunk running past the end", {96, 64, 0, 0}, 96, 32, 0},
      {"a chunk starting past the end", {4000000000u, 64, 32, 0}, 128, 0, 32},
      {"a negative stride", {0, 128, -64, 0}, 0, 128, 0},
  };
  std::vector<std::uint8_t> mapped(128);
  for (const Case& c : cases) {
    spa_chunk chunk = c.chunk;
    spa_data block{};
    block.maxsize = std::uint32_t(mapped.size());
    block.data = mapped.data();
    block.chunk = &chunk;
    const spa_buffer buffer{0, 1, nullptr, &block};
    CameraPlane planes[4];
    ASSERT_EQ(PlanesOfBuffer(buffer, planes), 1) << c.what;
    EXPECT_EQ(planes[0].data, mapped.data() + c.offset) << c.what;
    EXPECT_EQ(planes[0].bytes, c.bytes) << c.what;
    EXPECT_EQ(planes[0].stride, c.stride) << c.what;
  }
}

// Stamps on the monotonic clock are taken as they are, stamps on a producer's clock count from
// its first frame's arrival; a producer's stamps may be anywhere in 64 bits. The same moment is
// given on the monotonic clock, where a recording's sound is placed, unless it lies before it.
TEST(PipeWireFrames, StampsAnywhereGiveTimesFromTheOpening) {
  // Opened 100 s after the monotonic clock's start: stamps near 0 are on another clock.
  const std::int64_t second = 1000000000, opened = 100 * second;
  struct Frame {
    std::int64_t pts;
    std::uint64_t seq;
    std::int64_t arrives;
    PipeWireStamp stamp;
  };
  const struct {
    const char* what;
    std::vector<Frame> frames;
  } cases[] = {
      {"the monotonic clock",
       {{opened + 2 * second,
         7,
         opened + 2 * second + 5000000,
         {2000, 7, (opened + 2 * second) / 1000}}}},
      {"a producer's clock from 1, then at its end",
       {{1, 0, opened + second, {1000, 0, (opened + second) / 1000}},
        {kMax, 1, opened + 2 * second, {(kMax - opened) / 1000000, 1, kMax / 1000}}}},
      {"a producer's clock from its end, then back at 1",
       {{kMax, 0, opened + second, {1000, 0, (opened + second) / 1000}},
        {1, 1, opened + 2 * second, {0, 1, -1}}}},
      {"a frame number past a frame number's range",
       {{opened + second,
         std::uint64_t(kMax) + 1,
         opened + second,
         {1000, -1, (opened + second) / 1000}}}},
      {"no stamp", {{0, 5, opened + second, {-1, -1}}}},
  };
  for (const auto& c : cases) {
    PipeWireClock clock(opened);
    for (const Frame& frame : c.frames) {
      spa_meta_header header{};
      header.pts = frame.pts;
      header.seq = frame.seq;
      const PipeWireStamp stamp = clock.Read(&header, frame.arrives);
      EXPECT_EQ(stamp.capturedMs, frame.stamp.capturedMs) << c.what;
      EXPECT_EQ(stamp.sequence, frame.stamp.sequence) << c.what;
      EXPECT_EQ(stamp.capturedMonotonicUs, frame.stamp.capturedMonotonicUs) << c.what;
    }
  }
}

}  // namespace
