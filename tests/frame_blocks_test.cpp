// Frame blocks reuse their memory between frames while every handle stays its own: a stale
// handle finds nothing, a block still locked keeps its bytes, sizes may change at any frame.
#include <gtest/gtest.h>

#include <cstring>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/global_memory_internal.h"

namespace {

constexpr std::size_t kFrameBytes = 640 * 480 * 3;  // large enough to be recycled

TEST(GlobalBlockReuse, AFreedBlocksMemoryServesTheNextOneUnderANewHandle) {
  const HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, kFrameBytes);
  ASSERT_NE(first, 0u);
  auto* firstBytes = static_cast<std::uint8_t*>(GlobalLock(first));
  std::memset(firstBytes, 0xab, kFrameBytes);
  GlobalUnlock(first);
  ASSERT_EQ(GlobalFree(first), 0u);

  const std::size_t recycled = platform_testing::RecycledGlobalStorage();
  const HGLOBAL second = GlobalAlloc(GHND, kFrameBytes - 100);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(platform_testing::RecycledGlobalStorage(), recycled + 1);
  EXPECT_NE(second, first);
  EXPECT_EQ(GlobalSize(second), kFrameBytes - 100);
  auto* secondBytes = static_cast<std::uint8_t*>(GlobalLock(second));
  EXPECT_EQ(secondBytes, firstBytes);
  // Zeroed on request even though the memory was used before.
  EXPECT_EQ(secondBytes[0], 0);
  EXPECT_EQ(secondBytes[kFrameBytes - 101], 0);

  // The old handle names nothing, although its memory lives on in the new block.
  EXPECT_EQ(GlobalLock(first), nullptr);
  EXPECT_EQ(GlobalUnlock(first), FALSE);
  EXPECT_EQ(GlobalSize(first), 0u);
  EXPECT_EQ(GlobalFree(first), first);
  GlobalUnlock(second);
  EXPECT_EQ(GlobalFree(second), 0u);

  // A much smaller block does not take a frame's worth of memory.
  const HGLOBAL small = GlobalAlloc(GMEM_MOVEABLE, kFrameBytes / 4);
  EXPECT_NE(GlobalLock(small), firstBytes);
  GlobalUnlock(small);
  GlobalFree(small);
}

// A frame's rows start a cache line after their header, recycled storage or not; the block
// is still 8-byte aligned and exactly as large as asked, to its last byte.
TEST(GlobalBlockReuse, BlocksAlignedAtAnOffsetStayWholeAndEightByteAligned) {
  for (std::size_t offset : {std::size_t(40), std::size_t(40 + 256 * 4), std::size_t(52)}) {
    for (std::size_t bytes : {std::size_t(100), kFrameBytes, kFrameBytes + 8, kFrameBytes}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", " << bytes << " bytes");
      const HGLOBAL block = GlobalAllocAligningOffset(GMEM_ZEROINIT, bytes, offset);
      ASSERT_NE(block, 0u);
      auto* start = static_cast<std::uint8_t*>(GlobalLock(block));
      const auto at = reinterpret_cast<std::uintptr_t>(start);
      EXPECT_EQ(at % 8, 0u);
      if (offset % 8 == 0) {
        EXPECT_EQ((at + offset) % 64, 0u);
      }
      EXPECT_EQ(GlobalSize(block), bytes);
      EXPECT_EQ(GlobalBytesFrom(start), bytes);
      EXPECT_EQ(GlobalBytesFrom(start + bytes - 1), 1u);
      EXPECT_EQ(start[0] | start[bytes - 1], 0);
      std::memset(start, 0x5a, bytes);  // all of it is the block's
      GlobalUnlock(block);
      EXPECT_EQ(GlobalFree(block), 0u);
    }
  }
}

TEST(GlobalBlockReuse, ABlockFreedWhileLockedKeepsItsBytesUntilTheNextOneIsFreedLocked) {
  const HGLOBAL kept = GlobalAlloc(GMEM_MOVEABLE, kFrameBytes);
  auto* keptBytes = static_cast<std::uint8_t*>(GlobalLock(kept));
  std::memset(keptBytes, 0x11, kFrameBytes);
  ASSERT_EQ(GlobalFree(kept), 0u);  // freed with the lock still taken
  EXPECT_EQ(GlobalLock(kept), nullptr);

  for (int i = 0; i < 3; ++i) {
    const HGLOBAL next = GlobalAlloc(GMEM_MOVEABLE, kFrameBytes);
    auto* nextBytes = static_cast<std::uint8_t*>(GlobalLock(next));
    EXPECT_NE(nextBytes, keptBytes);
    std::memset(nextBytes, 0x22, kFrameBytes);
    GlobalUnlock(next);
    GlobalFree(next);
  }
  EXPECT_EQ(keptBytes[0], 0x11);
  EXPECT_EQ(keptBytes[kFrameBytes - 1], 0x11);

  // The next block freed while locked takes its place; the first then serves new blocks.
  const HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, kFrameBytes);
  GlobalLock(second);
  GlobalFree(second);
  bool reused = false;
  std::vector<HGLOBAL> taken;
  for (int i = 0; i < 4 && !reused; ++i) {
    taken.push_back(GlobalAlloc(GMEM_MOVEABLE, kFrameBytes));
    reused = GlobalLock(taken.back()) == keptBytes;
    GlobalUnlock(taken.back());
  }
  EXPECT_TRUE(reused);
  for (HGLOBAL h : taken) GlobalFree(h);
}

class FrameBlocks : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
  }

  bool AskFormat(int width, int height, int bits) {
    return AskCaptureFormat(control.CapWnd(), width, height, bits);
  }

  TLumipic control;
};

TEST_F(FrameBlocks, AHandlerThatKeepsALockedBlockSeesItsFrameAndAStaleHandleAfterIt) {
  struct Kept {
    std::int32_t h = 0;
    const std::uint8_t* bytes = nullptr;
    std::vector<std::uint8_t> copy;
  };
  std::vector<Kept> kept;
  std::vector<std::uint32_t> numbers;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t h, PVideoHdr v) {
    if (!kept.empty()) {
      // The block of the last frame is gone for its handle, but its bytes are untouched.
      EXPECT_EQ(GlobalLock(HGLOBAL(kept.back().h)), nullptr);
      EXPECT_EQ(GlobalUnlock(HGLOBAL(kept.back().h)), FALSE);
      EXPECT_EQ(std::memcmp(kept.back().bytes, kept.back().copy.data(), kept.back().copy.size()),
                0);
    }
    numbers.push_back(StampedFrameNumber(ReadFrameBlock(h, v).image));
    // Locked and never unlocked: the handler keeps reading it until the next frame.
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(HGLOBAL(h)));
    ASSERT_NE(bytes, nullptr);
    kept.push_back({h, bytes, std::vector<std::uint8_t>(bytes, bytes + GlobalSize(HGLOBAL(h)))});
  }));
  control.Connect(0);
  ASSERT_TRUE(AskFormat(320, 240, 24));
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(kept.size(), 4u);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_NE(kept[i].h, kept[i - 1].h);
    EXPECT_NE(kept[i].bytes, kept[i - 1].bytes) << "a locked frame's memory was reused at once";
    EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  }
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
}

TEST_F(FrameBlocks, SizesChangingBetweenFramesGiveWholeFramesAndSteadyFramesReuseMemory) {
  std::vector<ReceivedFrame> received;
  std::vector<std::size_t> blockSizes;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t h, PVideoHdr v) {
    blockSizes.push_back(GlobalSize(HGLOBAL(h)));
    received.push_back(ReadFrameBlock(h, v));
  }));
  control.Connect(0);
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  struct Size {
    int width, height, bits;
  };
  for (const Size& size : {Size{320, 240, 24}, Size{640, 480, 32}, Size{160, 120, 24},
                           Size{640, 480, 24}, Size{320, 240, 24}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << "x" << size.bits);
    ASSERT_TRUE(AskFormat(size.width, size.height, size.bits));
    received.clear();
    blockSizes.clear();
    const std::size_t recycled = platform_testing::RecycledGlobalStorage();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(blockSizes[i], 40 + DibStride(size.width, size.bits) * size.height);
      ASSERT_EQ(received[i].image.size(), QSize(size.width, size.height));
      const Difference d =
          CompareWithPattern(received[i].image, StampedFrameNumber(received[i].image));
      EXPECT_EQ(d.largest, 0);
    }
    // Past the first frame of a size, each frame takes the memory of the one before.
    if (blockSizes[0] >= 64 * 1024) {
      EXPECT_GE(platform_testing::RecycledGlobalStorage(), recycled + 2);
    }
  }
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
}

}  // namespace
