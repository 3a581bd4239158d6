// The video capture service: capture windows and the requests they answer, the driver list,
// the service's version and the image decompressor.
#pragma once

#include "../public_header_begin.h"

#include <cstddef>

#include "../win32/bitmap_records.h"
#include "../win32/win_types.h"

namespace lumipic::platform {

constexpr UINT WM_CAP_START = WM_USER;
constexpr UINT WM_CAP_SET_CALLBACK_YIELD = WM_CAP_START + 4;
constexpr UINT WM_CAP_SET_CALLBACK_FRAME = WM_CAP_START + 5;
constexpr UINT WM_CAP_GET_USER_DATA = WM_CAP_START + 8;
constexpr UINT WM_CAP_SET_USER_DATA = WM_CAP_START + 9;
constexpr UINT WM_CAP_DRIVER_CONNECT = WM_CAP_START + 10;
constexpr UINT WM_CAP_DRIVER_DISCONNECT = WM_CAP_START + 11;
constexpr UINT WM_CAP_DRIVER_GET_CAPS = WM_CAP_START + 14;
constexpr UINT WM_CAP_FILE_SET_CAPTURE_FILE = WM_CAP_START + 20;
constexpr UINT WM_CAP_EDIT_COPY = WM_CAP_START + 30;
constexpr UINT WM_CAP_DLG_VIDEOFORMAT = WM_CAP_START + 41;
constexpr UINT WM_CAP_DLG_VIDEOSOURCE = WM_CAP_START + 42;
constexpr UINT WM_CAP_DLG_VIDEODISPLAY = WM_CAP_START + 43;
constexpr UINT WM_CAP_GET_VIDEOFORMAT = WM_CAP_START + 44;
constexpr UINT WM_CAP_SET_VIDEOFORMAT = WM_CAP_START + 45;
constexpr UINT WM_CAP_DLG_VIDEOCOMPRESSION = WM_CAP_START + 46;
constexpr UINT WM_CAP_SET_PREVIEW = WM_CAP_START + 50;
constexpr UINT WM_CAP_SET_OVERLAY = WM_CAP_START + 51;
constexpr UINT WM_CAP_SET_PREVIEWRATE = WM_CAP_START + 52;
constexpr UINT WM_CAP_SET_SCALE = WM_CAP_START + 53;
constexpr UINT WM_CAP_GET_STATUS = WM_CAP_START + 54;
constexpr UINT WM_CAP_GRAB_FRAME = WM_CAP_START + 60;
constexpr UINT WM_CAP_SEQUENCE = WM_CAP_START + 62;
constexpr UINT WM_CAP_SET_SEQUENCE_SETUP = WM_CAP_START + 64;
constexpr UINT WM_CAP_GET_SEQUENCE_SETUP = WM_CAP_START + 65;
constexpr UINT WM_CAP_STOP = WM_CAP_START + 68;
constexpr UINT WM_CAP_ABORT = WM_CAP_START + 69;

// Longest capture file name, in bytes, that a capture window takes.
constexpr std::size_t kMaxCaptureFileName = 512;

constexpr DWORD VHDR_DONE = 0x1;
constexpr DWORD VHDR_PREPARED = 0x2;
constexpr DWORD VHDR_INQUEUE = 0x4;
constexpr DWORD VHDR_KEYFRAME = 0x8;

struct VIDEOHDR {
  BYTE* lpData;
  DWORD dwBufferLength;
  DWORD dwBytesUsed;
  DWORD dwTimeCaptured;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD_PTR dwReserved[4];
};
static_assert(sizeof(void*) != 8 || sizeof(VIDEOHDR) == 72);
using PVideoHdr = VIDEOHDR*;
using LPVIDEOHDR = VIDEOHDR*;

struct CAPTUREPARMS {
  DWORD dwRequestMicroSecPerFrame;
  BOOL fMakeUserHitOKToCapture;
  UINT wPercentDropForError;
  BOOL fYield;
  DWORD dwIndexSize;
  UINT wChunkGranularity;
  BOOL fUsingDOSMemory;
  UINT wNumVideoRequested;
  BOOL fCaptureAudio;
  UINT wNumAudioRequested;
  UINT vKeyAbort;
  BOOL fAbortLeftMouse;
  BOOL fAbortRightMouse;
  BOOL fLimitEnabled;
  UINT wTimeLimit;
  BOOL fMCIControl;
  BOOL fStepMCIDevice;
  DWORD dwMCIStartTime;
  DWORD dwMCIStopTime;
  BOOL fStepCaptureAt2x;
  UINT wStepCaptureAverageFrames;
  DWORD dwAudioBufferSize;
  BOOL fDisableWriteCache;
  UINT AVStreamMaster;
};
static_assert(sizeof(CAPTUREPARMS) == 96);

// Callbacks that a capture window calls; their addresses travel in lParam.
using CAPVIDEOCALLBACK = LRESULT (*)(HWND window, LPVIDEOHDR header);
using CAPYIELDCALLBACK = LRESULT (*)(HWND window);

// A capture window, child of `parent`; 0 when it cannot be created.
LUMIPIC_EXPORT HWND capCreateCaptureWindowA(LPCSTR windowName, DWORD style, int x, int y, int width,
                                            int height, HWND parent, int id);

// Name and version text of the driver at index 0 to 9, each terminated within its buffer.
// FALSE when no driver is installed at the index.
LUMIPIC_EXPORT BOOL capGetDriverDescriptionA(UINT driverIndex, LPSTR name, int nameSize,
                                             LPSTR version, int versionSize);

// The service's version: major in the top byte, minor in the next, build in the low 16 bits.
LUMIPIC_EXPORT DWORD VideoForWindowsVersion();

// Decompresses one frame into a global memory block holding a packed bottom-up DIB
// (header, colour table where the output has one, rows). With a null output format the
// service chooses: RGB input keeps its depth, YUV and MJPEG become 24-bit. The input
// header's biSizeImage is the number of frame bytes at `inputBits`. 0 for anything unreadable.
LUMIPIC_EXPORT HANDLE ICImageDecompress(HIC decompressor, UINT flags, const BITMAPINFO* inputFormat,
                                        const void* inputBits, const BITMAPINFO* outputFormat);

}  // namespace lumipic::platform

#include "../public_header_end.h"
