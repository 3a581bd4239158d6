#pragma once

#include "platform/win32/win_types.h"

constexpr UINT MB_OK = 0;

// Plays the system's short default sound.
BOOL MessageBeep(UINT type);
