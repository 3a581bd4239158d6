// Global memory blocks, reached through handles and locked to get their address.
#pragma once

#include "../public_header_begin.h"

#include <cstddef>

#include "win_types.h"

namespace lumipic::platform {

constexpr UINT GMEM_FIXED = 0x0;
constexpr UINT GMEM_MOVEABLE = 0x2;
constexpr UINT GMEM_ZEROINIT = 0x40;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// 0 when the memory cannot be had.
LUMIPIC_EXPORT HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// The block's address; null for a handle that is not a live block.
LUMIPIC_EXPORT void* GlobalLock(HGLOBAL block);
// TRUE while the block stays locked by an earlier lock.
LUMIPIC_EXPORT BOOL GlobalUnlock(HGLOBAL block);
// 0 on success; the handle itself when it names no live block.
LUMIPIC_EXPORT HGLOBAL GlobalFree(HGLOBAL block);
// 0 for a handle that is not a live block.
LUMIPIC_EXPORT std::size_t GlobalSize(HGLOBAL block);

}  // namespace lumipic::platform

#include "../public_header_end.h"
