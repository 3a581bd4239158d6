/*
 * Turns each capture request into one synchronous SendMessageA to the capture window, packing the
 * arguments into WPARAM and LPARAM. Send reduces the answer to a bool; the user data and the
 * format size are returned as values instead. Since the call returns only after the message was
 * handled, buffers and structures on the stack can be passed by address. Nothing is remembered
 * between calls.
 */
#include "control/capture_messages.h"

#include <cstring>

#include "platform/logging.h"

namespace lumipic::platform {

namespace {

// Any nonzero answer counts as true, so a request answered by a number must not go through here.
bool Send(HWND hWnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  return SendMessageA(hWnd, message, wParam, lParam) != 0;
}

// The cast drops const as well, so one helper serves both the buffers a window reads and those it
// fills.
LPARAM Address(const void* pointer) { return reinterpret_cast<LPARAM>(pointer); }

}  // namespace

bool capSetCallbackOnYield(HWND hWnd, CAPYIELDCALLBACK proc) {
  return Send(hWnd, WM_CAP_SET_CALLBACK_YIELD, 0, reinterpret_cast<LPARAM>(proc));
}

bool capSetCallbackOnFrame(HWND hWnd, CAPVIDEOCALLBACK proc) {
  return Send(hWnd, WM_CAP_SET_CALLBACK_FRAME, 0, reinterpret_cast<LPARAM>(proc));
}

// An answer of 0 can mean that nothing was stored or that 0 was.
LRESULT capGetUserData(HWND hWnd) { return SendMessageA(hWnd, WM_CAP_GET_USER_DATA, 0, 0); }

bool capSetUserData(HWND hWnd, LPARAM data) { return Send(hWnd, WM_CAP_SET_USER_DATA, 0, data); }

bool capDriverConnect(HWND hWnd, int index) {
  return Send(hWnd, WM_CAP_DRIVER_CONNECT, WPARAM(index));
}

bool capDriverDisconnect(HWND hWnd) { return Send(hWnd, WM_CAP_DRIVER_DISCONNECT); }

bool capFileSetCaptureFile(HWND hWnd, std::string_view name) {
  // This has to come before the copy: the buffer below holds kMaxCaptureFileName bytes and the
  // final NUL, no more.
  if (name.size() > kMaxCaptureFileName) {
    qCDebug(lcControl) << "capture file name refused: longer than" << kMaxCaptureFileName
                       << "bytes";
    return false;
  }
  // The window takes the name up to its first NUL: a name holding one would name another file.
  if (name.find('\0') != std::string_view::npos) {
    qCDebug(lcControl) << "capture file name refused: it holds a NUL character";
    return false;
  }
  char buffer[kMaxCaptureFileName + 1];
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes. An empty name is still sent, as an empty string.
  if (!name.empty()) std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return Send(hWnd, WM_CAP_FILE_SET_CAPTURE_FILE, 0, Address(buffer));
}

bool capEditCopy(HWND hWnd) { return Send(hWnd, WM_CAP_EDIT_COPY); }
bool capDlgVideoFormat(HWND hWnd) { return Send(hWnd, WM_CAP_DLG_VIDEOFORMAT); }
bool capDlgVideoSource(HWND hWnd) { return Send(hWnd, WM_CAP_DLG_VIDEOSOURCE); }
bool capDlgVideoDisplay(HWND hWnd) { return Send(hWnd, WM_CAP_DLG_VIDEODISPLAY); }
bool capDlgVideoCompression(HWND hWnd) { return Send(hWnd, WM_CAP_DLG_VIDEOCOMPRESSION); }

bool capGetVideoFormat(HWND hWnd, void* buffer, int size) {
  return Send(hWnd, WM_CAP_GET_VIDEOFORMAT, WPARAM(size), Address(buffer));
}

int capGetVideoFormatSize(HWND hWnd) {
  // The same message as capGetVideoFormat, but with no buffer and a size of 0, asks for the
  // length. Call this first to know how large a buffer to pass there.
  return int(SendMessageA(hWnd, WM_CAP_GET_VIDEOFORMAT, 0, 0));
}

bool SetVideoFormat(HWND hWnd, int bitCount, int width, int height) {
  // Only the header is sent, without a colour table, whatever the depth. The fields not set below
  // stay 0, which for BI_RGB is a valid image size; a positive height means rows stored bottom-up.
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = WORD(bitCount);
  header.biCompression = BI_RGB;
  return Send(hWnd, WM_CAP_SET_VIDEOFORMAT, sizeof header, Address(&header));
}

bool capPreview(HWND hWnd, bool on) { return Send(hWnd, WM_CAP_SET_PREVIEW, on ? 1 : 0); }
bool capOverlay(HWND hWnd, bool on) { return Send(hWnd, WM_CAP_SET_OVERLAY, on ? 1 : 0); }

bool capPreviewRate(HWND hWnd, std::uint16_t milliseconds) {
  return Send(hWnd, WM_CAP_SET_PREVIEWRATE, WPARAM(milliseconds));
}

bool capPreviewScale(HWND hWnd, bool on) { return Send(hWnd, WM_CAP_SET_SCALE, on ? 1 : 0); }
// With fYield set in the set-up, as the recorder sets it, the recording goes on in the event loop
// after this returns.
bool capCaptureSequence(HWND hWnd) { return Send(hWnd, WM_CAP_SEQUENCE); }

bool capCaptureSetSetup(HWND hWnd, const CAPTUREPARMS* parms, int size) {
  return Send(hWnd, WM_CAP_SET_SEQUENCE_SETUP, WPARAM(size), Address(parms));
}

// The recorder reads the set-up here, changes a copy and later puts the first one back, so it
// gives up when this returns false.
bool capCaptureGetSetup(HWND hWnd, CAPTUREPARMS* parms, int size) {
  return Send(hWnd, WM_CAP_GET_SEQUENCE_SETUP, WPARAM(size), Address(parms));
}

bool capCaptureStop(HWND hWnd) { return Send(hWnd, WM_CAP_STOP); }

bool capGetStatus(HWND hWnd, CAPSTATUS* status, int size) {
  return Send(hWnd, WM_CAP_GET_STATUS, WPARAM(size), Address(status));
}

}  // namespace lumipic::platform
