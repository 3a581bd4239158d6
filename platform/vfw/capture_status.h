// What a capture window reports of its state through WM_CAP_GET_STATUS.
#pragma once

#include "../public_header_begin.h"

#include "../win32/win_types.h"

namespace lumipic::platform {

using HPALETTE = std::uint32_t;

struct POINT {
  LONG x;
  LONG y;
};

// GetStatus zeroes this record and copies no more of it than the caller's size, so a shorter
// buffer gets the leading fields only: their order and widths must stay.
struct CAPSTATUS {
  UINT uiImageWidth;
  UINT uiImageHeight;
  BOOL fLiveWindow;
  BOOL fOverlayWindow;
  BOOL fScale;
  // GetStatus never sets it, so it reads 0, 0.
  POINT ptScroll;
  BOOL fUsingDefaultPalette;
  BOOL fAudioHardware;
  BOOL fCapFileExists;
  DWORD dwCurrentVideoFrame;
  DWORD dwCurrentVideoFramesDropped;
  DWORD dwCurrentWaveSamples;
  DWORD dwCurrentTimeElapsedMS;
  HPALETTE hPalCurrent;
  BOOL fCapturingNow;
  DWORD dwReturn;
  UINT wNumVideoAllocated;
  UINT wNumAudioAllocated;
};

}  // namespace lumipic::platform

#include "../public_header_end.h"
