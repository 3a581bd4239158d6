// Replaces the program's operator new and delete, so that a test can count the allocations
// made while it looks. Include it in one file of a test program only, after defining
// `CountsThisAllocation()` in the global namespace: true when an allocation made now, on the
// calling thread, counts.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

bool CountsThisAllocation();

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t bytes) {
  if (CountsThisAllocation()) allocations.fetch_add(1);
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  if (CountsThisAllocation()) allocations.fetch_add(1);
  return std::malloc(bytes ? bytes : 1);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
