// The platform's scalar and handle types. Handles are 32-bit numbers handed out by handle
// tables, never pointers; 0 means none. Message parameters are pointer-sized, as on the
// platform's 64-bit builds, so an address travels whole in lParam.
#pragma once

#include <cstdint>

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

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr UINT WM_USER = 0x400;

constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
