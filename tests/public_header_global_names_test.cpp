// An application that asks for the platform's names in its global scope, as the platform's
// documentation writes them, gets them all, the same entities as in lumipic::platform.
#include <lumipic/Lumipic.h>
#include <lumipic/capture_messages.h>
#include <lumipic/lumipic_recorder.h>
#include <lumipic/lumipic_still_capture.h>
#include <lumipic/platform/global_names.h>
#include <type_traits>

static_assert(std::is_same_v<HWND, lumipic::platform::HWND>);
static_assert(std::is_same_v<BITMAPINFOHEADER, lumipic::platform::BITMAPINFOHEADER>);
static_assert(sizeof(CAPSTATUS) == sizeof(lumipic::platform::CAPSTATUS));
static_assert(TRUE == 1 && FALSE == 0 && WM_CAP_DRIVER_CONNECT == WM_USER + 10);

int main() {
  // Unqualified calls reach the library's functions.
  bool (*connect)(HWND, int) = &capDriverConnect;
  void* (*lock)(HGLOBAL) = &GlobalLock;
  return connect == &lumipic::platform::capDriverConnect && lock == &lumipic::platform::GlobalLock
             ? 0
             : 1;
}
