// Test hooks for windows, messages, global memory, beeps and frame delivery.
#include <utility>

#include "platform/test_seams.h"
#include "platform/testing.h"
#include "platform/vfw/capture_window.h"

namespace {

int& Beeps() {
  static int beeps = 0;
  return beeps;
}

// Beeps are counted from the start of a test program that asks for them.
const bool kCountingBeeps = [] {
  test_seams::Beeped() = [] { ++Beeps(); };
  return true;
}();

}  // namespace

void platform_testing::SetMessageObserver(MessageObserver observer) {
  test_seams::MessageSent() = std::move(observer);
}

std::size_t platform_testing::LiveGlobalBlocks() { return test_seams::LiveGlobalBlocks(); }

std::size_t platform_testing::RecycledGlobalStorage() {
  return test_seams::RecycledGlobalStorage();
}

std::size_t platform_testing::LiveWindows() { return test_seams::LiveWindows(); }

int platform_testing::BeepCount() { return Beeps(); }

bool platform_testing::DeliverFrameNow(HWND captureWindow) {
  auto* window = dynamic_cast<CaptureWindow*>(WindowFromHandle(captureWindow));
  return window && window->TakeFrame();
}
