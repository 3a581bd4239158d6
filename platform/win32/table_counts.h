// How much the platform's tables hold now: for diagnostics, such as a check that nothing leaked.
#pragma once

#include <cstddef>

std::size_t LiveWindows();
std::size_t LiveGlobalBlocks();
// How many times a new global block got the storage of a freed one.
std::size_t RecycledGlobalStorage();
