// The duration of a Matroska file that is still being written. The muxer leaves room for it in
// the segment's information (a Void element of 11 bytes) and fills it in only at the end; a
// writer that puts the duration there as the file grows lets readers that go by the header
// (MediaInfo among them) tell the length of a file cut off by a crash.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Where the room for the duration lies in the file's first bytes (the header as written before
// the first cluster); -1 when the header keeps none.
std::int64_t FindMatroskaDurationRoom(const std::vector<std::uint8_t>& header);

// The Duration element that fills that room: `milliseconds` at the muxer's default timestamp
// scale of a millisecond.
std::array<std::uint8_t, 11> MatroskaDurationElement(double milliseconds);
