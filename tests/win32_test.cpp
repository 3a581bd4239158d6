#include <gtest/gtest.h>

#include <QWidget>

#include "platform/testing.h"
#include "platform/win32/beep.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/system_metrics.h"
#include "platform/win32/window.h"

namespace {

// A window that answers every message with its number and counts what it is sent.
class EchoWindow : public WindowObject {
 public:
  QWidget* Widget() override { return &widget; }
  LRESULT WindowProc(UINT message, WPARAM, LPARAM) override {
    ++received;
    return LRESULT(message);
  }
  QWidget widget;
  int received = 0;
};

TEST(Win32, HandlesThatNameNothingAnswerZero) {
  EchoWindow window;
  const HWND live = window.Handle();
  HWND freed;
  {
    EchoWindow gone;
    freed = gone.Handle();
  }
  for (HWND handle : {HWND(0), HWND(0x7fffffff), freed}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(SendMessageA(handle, 0x400, 1, 2), 0);
    EXPECT_EQ(DestroyWindow(handle), FALSE);
    EXPECT_EQ(IsWindow(handle), FALSE);
  }
  EXPECT_EQ(window.received, 0);
  EXPECT_EQ(SendMessageA(live, 0x401, 0, 0), 0x401);
  EXPECT_EQ(window.received, 1);
}

TEST(Win32, HandlesAreNeverReused) {
  HWND first;
  {
    EchoWindow window;
    first = window.Handle();
  }
  EchoWindow next;
  EXPECT_NE(next.Handle(), first);
  EXPECT_EQ(SendMessageA(first, 0x400, 0, 0), 0);
}

TEST(Win32, DestroyWindowReleasesTheHandleOfAControl) {
  EchoWindow window;
  const HWND handle = window.Handle();
  EXPECT_EQ(DestroyWindow(handle), TRUE);
  EXPECT_EQ(IsWindow(handle), FALSE);
  EXPECT_EQ(DestroyWindow(handle), FALSE);
  EXPECT_NE(window.Handle(), handle);  // made anew on next use
}

TEST(Win32, GlobalMemoryLocksOnlyLiveBlocks) {
  const std::size_t before = platform_testing::LiveGlobalBlocks();
  const HGLOBAL block = GlobalAlloc(GHND, 64);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(GlobalSize(block), 64u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[63], 0);
  EXPECT_EQ(GlobalUnlock(block), FALSE);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), before + 1);
  EXPECT_EQ(GlobalFree(block), 0u);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), before);

  for (HGLOBAL bad : {HGLOBAL(0), HGLOBAL(0x7ffffff0), block}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GlobalUnlock(bad), FALSE);
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GlobalFree(bad), bad);
  }
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), before);
}

TEST(Win32, EmptyBlockStillLocksToAnAddress) {
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
  EXPECT_NE(GlobalLock(block), nullptr);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), 0u);
}

TEST(Win32, SystemMetricsAndBeep) {
  EXPECT_GT(GetSystemMetrics(SM_CYCAPTION), 0);
  EXPECT_GT(GetSystemMetrics(SM_CYDLGFRAME), 0);
  EXPECT_EQ(GetSystemMetrics(12345), 0);
  const int before = platform_testing::BeepCount();
  EXPECT_EQ(MessageBeep(MB_OK), TRUE);
  EXPECT_EQ(platform_testing::BeepCount(), before + 1);
}

}  // namespace
