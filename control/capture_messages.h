// The requests a capture window answers, one function each, named as the platform documents
// them. Each sends one synchronous message; a refused request, or one sent to a handle that
// names no window, comes back false (or 0).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/vfw/capture_status.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/window.h"

bool capSetCallbackOnYield(HWND hWnd, CAPYIELDCALLBACK proc);
bool capSetCallbackOnFrame(HWND hWnd, CAPVIDEOCALLBACK proc);
// The pointer-sized value stored with the window; 0 when none.
LRESULT capGetUserData(HWND hWnd);
bool capSetUserData(HWND hWnd, LPARAM data);
bool capDriverConnect(HWND hWnd, int index);
bool capDriverDisconnect(HWND hWnd);
// A name of more than kMaxCaptureFileName bytes is refused without sending anything.
bool capFileSetCaptureFile(HWND hWnd, std::string_view name);
bool capEditCopy(HWND hWnd);
bool capDlgVideoFormat(HWND hWnd);
bool capDlgVideoSource(HWND hWnd);
bool capDlgVideoDisplay(HWND hWnd);
bool capDlgVideoCompression(HWND hWnd);
// Copies at most `size` bytes of the current format into `buffer`.
bool capGetVideoFormat(HWND hWnd, void* buffer, int size);
// Bytes of the full current format: header and colour table; 0 when none.
int capGetVideoFormatSize(HWND hWnd);
// Asks for an uncompressed RGB format of this depth and size, rows bottom-up.
bool SetVideoFormat(HWND hWnd, int bitCount, int width, int height);
bool capPreview(HWND hWnd, bool on);
bool capOverlay(HWND hWnd, bool on);
bool capPreviewRate(HWND hWnd, std::uint16_t milliseconds);
bool capPreviewScale(HWND hWnd, bool on);
bool capCaptureSequence(HWND hWnd);
bool capCaptureSetSetup(HWND hWnd, const CAPTUREPARMS* parms, int size);
bool capCaptureGetSetup(HWND hWnd, CAPTUREPARMS* parms, int size);
bool capCaptureStop(HWND hWnd);
bool capGetStatus(HWND hWnd, CAPSTATUS* status, int size);
