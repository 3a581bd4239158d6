/*
 * Passes the version query to the current capture service; a call that GuiThreadOrRefuse turns
 * down gets 0.
 */
#include "platform/capture_service.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/gui_thread.h"

DWORD lumipic::platform::VideoForWindowsVersion() {
  if (!GuiThreadOrRefuse(GuiCall::VideoForWindowsVersion)) return 0;
  return CaptureService::Current().Version();
}
