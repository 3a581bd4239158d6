// The one clock every stream of a capture is stamped on: CLOCK_MONOTONIC, the clock the
// kernel stamps camera buffers with and a sound device's timestamps can be asked on. Frames
// carry it from the moment they are taken, so a second stream (sound) recorded beside them
// lines up by its stamps alone, whichever thread took either.
#pragma once

#include <time.h>

#include <cstdint>

inline std::int64_t StreamClockNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
