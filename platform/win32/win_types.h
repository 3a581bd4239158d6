// The platform's scalar and handle types. Handles are 32-bit numbers handed out by handle
// tables, never pointers; 0 means none. Message parameters are pointer-sized, as on the
// platform's 64-bit builds, so an address travels whole in lParam.
//
// The platform's names live in namespace lumipic::platform, so that an application's own
// (or X11's) BOOL, BYTE or None never meet them. An application that wants them in its global
// scope includes <lumipic/platform/global_names.h>; the library's own code gets them there
// through LUMIPIC_PLATFORM_NAMES_GLOBAL, which its build defines.
#pragma once

#include "../public_header_begin.h"

#include <cstdint>

namespace lumipic::platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using LPSTR = char*;
using LPCSTR = const char*;

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using DWORD_PTR = std::uintptr_t;

using HWND = std::uint32_t;
using HGLOBAL = std::uint32_t;
using HANDLE = std::uint32_t;
using HBITMAP = std::uint32_t;
using HDC = std::uint32_t;
using HIC = std::uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT WM_USER = 0x400;

constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;

}  // namespace lumipic::platform

#ifdef LUMIPIC_PLATFORM_NAMES_GLOBAL
using namespace lumipic::platform;
#endif

#include "../public_header_end.h"
