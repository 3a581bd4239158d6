#include "platform/test_seams.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/gui_thread.h"

namespace {
// 1.0.0: major in the top byte, minor in the next, build in the low word.
constexpr DWORD kServiceVersion = 0x01000000;
}  // namespace

DWORD lumipic::platform::VideoForWindowsVersion() {
  if (!GuiThreadOrRefuse(GuiCall::VideoForWindowsVersion)) return 0;
  return test_seams::ServiceVersion().value_or(kServiceVersion);
}
