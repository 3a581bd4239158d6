#include "platform/testing.h"
#include "platform/vfw/vfw.h"

namespace {
// 1.0.0: major in the top byte, minor in the next, build in the low word.
constexpr DWORD kServiceVersion = 0x01000000;
DWORD version = kServiceVersion;
}  // namespace

DWORD lumipic::platform::VideoForWindowsVersion() { return version; }

void platform_testing::SetServiceVersion(DWORD value) { version = value; }
void platform_testing::ResetServiceVersion() { version = kServiceVersion; }
