/*
 * Hands each beep to the current capture service, ignoring the requested type.
 */
#include "platform/win32/beep.h"

#include "platform/capture_service.h"

BOOL MessageBeep(UINT) {
  CaptureService::Current().Beep();
  return TRUE;
}
