// What the platform itself asks of global memory.
#pragma once

#include <cstddef>

#include "platform/win32/global_memory.h"

// Bytes from `address` to the end of the live global block that holds it (0 at its end, and
// for an empty block); the largest size_t when no live block holds it (memory the platform
// cannot see the end of). 0 off the GUI thread, where no block may be read.
std::size_t GlobalBytesFrom(const void* address);

// GlobalAlloc for a block whose byte at `offset` starts a cache line, such as the first row of
// a packed DIB after its header: rows written there are copied at full speed. The block's
// start keeps the 8-byte alignment every global block has. An `offset` that is not a multiple
// of 8 is not honoured.
HGLOBAL GlobalAllocAligningOffset(UINT flags, std::size_t bytes, std::size_t offset);
