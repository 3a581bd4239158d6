// Sound as a recording takes it: 16-bit signed little-endian PCM, interleaved channels, in
// chunks stamped with the moment their first sample was captured.
#pragma once

#include <cstdint>
#include <vector>

struct PcmFormat {
  std::uint32_t rate = 48000;  // sample frames a second
  std::uint16_t channels = 2;  // interleaved in each frame

  std::uint32_t FrameBytes() const { return 2u * channels; }
  bool operator==(const PcmFormat&) const = default;
};

struct AudioChunk {
  // When the first sample frame was captured, on CLOCK_MONOTONIC, in microseconds.
  std::int64_t capturedUs = 0;
  std::vector<std::int16_t> samples;  // whole frames: a multiple of the channel count
};

// Microseconds on CLOCK_MONOTONIC, the one clock that video frames and sound are stamped on.
std::int64_t MonotonicMicroseconds();
