// Once the first frame of a format has set up its blocks and buffers, a frame on its way from
// the driver through the capture window, the frame callback and the decompressor to OnFrame
// allocates nothing, for every input format, the smallest frames too; nor does one shown in
// the preview.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <tuple>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "tests/allocation_count.h"

namespace {
std::atomic<bool> counting{false};
}  // namespace

// Every allocation of the program counts while the test looks.
bool CountsThisAllocation() { return counting.load(std::memory_order_relaxed); }

namespace {

constexpr UINT kDriverIndex = 3;

void InstallStoredFrame(int width, int height, int bits, DWORD compression) {
  TestPatternDriver pattern;
  pattern.SetFormat(BITMAPINFOHEADER{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0});
  FrameView view;
  pattern.ReadFrame(&view);
  std::vector<std::uint8_t> format = pattern.Format();
  reinterpret_cast<BITMAPINFOHEADER*>(format.data())->biSizeImage = DWORD(view.bytes);
  platform_testing::InstallStoredFrameDriver(
      kDriverIndex, std::move(format),
      std::vector<std::uint8_t>(view.data, view.data + view.bytes));
}

class SteadyPath : public PlatformTest {};

struct FrameCounter {
  int delivered = 0;
  void VideoFrame(TObject*, std::int32_t h, PVideoHdr) { delivered += h != 0; }
};

TEST_F(SteadyPath, AllocatesNothingPerFrame) {
  struct Source {
    const char* name;
    int bits;
    DWORD compression;
  };
  for (const Source& s : {Source{"24-bit rows", 24, BI_RGB}, Source{"32-bit rows", 32, BI_RGB},
                          Source{"YUY2", 16, FOURCC_YUY2}, Source{"UYVY", 16, FOURCC_UYVY},
                          Source{"motion JPEG", 24, FOURCC_MJPG}}) {
    for (const auto& [width, height, preview] :
         {std::tuple{160, 120, false}, std::tuple{640, 480, false}, std::tuple{320, 240, true}}) {
      SCOPED_TRACE(testing::Message() << s.name << " " << width << "x" << height
                                      << (preview ? ", preview shown" : ", OnFrame"));
      InstallStoredFrame(width, height, s.bits, s.compression);
      TLumipic control;
      control.resize(width, height);
      control.setConnectAs(preview ? caPreview : caNone);
      // A method, as a form's handler is: too large a call for std::function to keep inline.
      FrameCounter counter;
      control.setOnFrame(TOnFrameEvent(&counter, &FrameCounter::VideoFrame));
      control.Connect(int(kDriverIndex));
      ASSERT_TRUE(control.Connected());
      control.setFps(1);  // the timer stays out of the way
      for (int i = 0; i < 3; ++i) platform_testing::DeliverFrameNow(control.CapWnd());  // set-up
      allocations = 0;
      counting = true;
      for (int i = 0; i < 20; ++i) platform_testing::DeliverFrameNow(control.CapWnd());
      counting = false;
      EXPECT_EQ(counter.delivered, preview ? 0 : 23);  // a previewing control has no frame callback
      EXPECT_EQ(allocations.load(), 0) << "allocations in 20 frames";
      control.Disconnect();
    }
  }
  platform_testing::RemoveDriver(kDriverIndex);
}

}  // namespace
