// For applications that want the platform's names (HWND, BOOL, BITMAPINFOHEADER, GlobalLock,
// the capture requests of <lumipic/capture_messages.h> ...) in their global scope, as the
// platform's own documentation writes them. Without this header they stay in namespace
// lumipic::platform.
#pragma once

#include "vfw/capture_status.h"
#include "vfw/vfw.h"
#include "win32/bitmap_records.h"
#include "win32/global_memory.h"
#include "win32/win_types.h"
#include "win32/window.h"

using namespace lumipic::platform;
