// The requests a capture window answers, one function each, named as the platform documents
// them. Each sends one synchronous message; a refused request, or one sent to a handle that
// names no window, comes back false (or 0).
#pragma once

#include "platform/public_header_begin.h"

#include <cstdint>
#include <string_view>

#include "platform/vfw/capture_status.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/window.h"

namespace lumipic::platform {

LUMIPIC_EXPORT bool capSetCallbackOnYield(HWND hWnd, CAPYIELDCALLBACK proc);
LUMIPIC_EXPORT bool capSetCallbackOnFrame(HWND hWnd, CAPVIDEOCALLBACK proc);
// The pointer-sized value stored with the window; 0 when none.
LUMIPIC_EXPORT LRESULT capGetUserData(HWND hWnd);
LUMIPIC_EXPORT bool capSetUserData(HWND hWnd, LPARAM data);
LUMIPIC_EXPORT bool capDriverConnect(HWND hWnd, int index);
LUMIPIC_EXPORT bool capDriverDisconnect(HWND hWnd);
// A name of more than kMaxCaptureFileName bytes, or one holding a NUL, is refused without
// sending anything.
LUMIPIC_EXPORT bool capFileSetCaptureFile(HWND hWnd, std::string_view name);
LUMIPIC_EXPORT bool capEditCopy(HWND hWnd);
LUMIPIC_EXPORT bool capDlgVideoFormat(HWND hWnd);
LUMIPIC_EXPORT bool capDlgVideoSource(HWND hWnd);
LUMIPIC_EXPORT bool capDlgVideoDisplay(HWND hWnd);
LUMIPIC_EXPORT bool capDlgVideoCompression(HWND hWnd);
// Copies at most `size` bytes of the current format into `buffer`.
LUMIPIC_EXPORT bool capGetVideoFormat(HWND hWnd, void* buffer, int size);
// Bytes of the full current format: header and colour table; 0 when none.
LUMIPIC_EXPORT int capGetVideoFormatSize(HWND hWnd);
// Asks for an uncompressed RGB format of this depth and size, rows bottom-up.
LUMIPIC_EXPORT bool SetVideoFormat(HWND hWnd, int bitCount, int width, int height);
LUMIPIC_EXPORT bool capPreview(HWND hWnd, bool on);
LUMIPIC_EXPORT bool capOverlay(HWND hWnd, bool on);
LUMIPIC_EXPORT bool capPreviewRate(HWND hWnd, std::uint16_t milliseconds);
LUMIPIC_EXPORT bool capPreviewScale(HWND hWnd, bool on);
LUMIPIC_EXPORT bool capCaptureSequence(HWND hWnd);
LUMIPIC_EXPORT bool capCaptureSetSetup(HWND hWnd, const CAPTUREPARMS* parms, int size);
LUMIPIC_EXPORT bool capCaptureGetSetup(HWND hWnd, CAPTUREPARMS* parms, int size);
LUMIPIC_EXPORT bool capCaptureStop(HWND hWnd);
LUMIPIC_EXPORT bool capGetStatus(HWND hWnd, CAPSTATUS* status, int size);

}  // namespace lumipic::platform

#include "platform/public_header_end.h"
