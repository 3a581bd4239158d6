// What the platform itself asks of global memory.
#pragma once

#include <cstddef>

// Bytes from `address` to the end of the live global block that holds it (0 at its end, and
// for an empty block); the largest size_t when no live block holds it (memory the platform
// cannot see the end of).
std::size_t GlobalBytesFrom(const void* address);
