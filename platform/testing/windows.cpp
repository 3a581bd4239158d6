// Windows, messages, global memory, beeps and frame delivery.
#include <utility>

#include "platform/testing.h"
#include "platform/testing/service.h"
#include "platform/vfw/capture_window.h"
#include "platform/win32/table_counts.h"

void platform_testing::SetMessageObserver(MessageObserver observer) {
  CurrentTestService().observer.messages = std::move(observer);
}

// The leading :: reaches the global function of the same name; without it the call would find this
// function again and recurse without end.
std::size_t platform_testing::LiveGlobalBlocks() { return ::LiveGlobalBlocks(); }

std::size_t platform_testing::RecycledGlobalStorage() { return ::RecycledGlobalStorage(); }

std::size_t platform_testing::LiveWindows() { return ::LiveWindows(); }

int platform_testing::BeepCount() { return CurrentTestService().beeps.count; }

bool platform_testing::DeliverFrameNow(HWND captureWindow) {
  // The cast gives null for a window that is not a CaptureWindow, so such a handle yields false,
  // the same answer as a TakeFrame that fails.
  auto* window = dynamic_cast<CaptureWindow*>(WindowFromHandle(captureWindow));
  return window && window->TakeFrame();
}
