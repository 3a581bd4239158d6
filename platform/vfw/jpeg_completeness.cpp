#include "platform/vfw/jpeg_completeness.h"

#include <cstring>

namespace {

constexpr std::uint8_t kStartOfImage = 0xd8;
constexpr std::uint8_t kEndOfImage = 0xd9;
constexpr std::uint8_t kStartOfScan = 0xda;

bool IsFrameHeader(std::uint8_t marker) {
  // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool StandsAlone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7);  // TEM, RST0 to RST7
}

}  // namespace

bool JpegLooksComplete(const std::uint8_t* data, std::size_t bytes) {
  if (!data || bytes < 4 || data[0] != 0xff || data[1] != kStartOfImage) return false;
  const std::uint8_t* const end = data + bytes;
  const std::uint8_t* at = data + 2;
  bool frame = false;
  for (;;) {
    // A marker: 0xFF, any fill bytes of 0xFF, then its code.
    if (at >= end || *at != 0xff) return false;
    while (at < end && *at == 0xff) ++at;
    if (at >= end) return false;
    const std::uint8_t marker = *at++;
    if (marker == 0x00) return false;         // a stuffed byte outside a scan
    if (marker == kEndOfImage) return false;  // an end before any scan
    if (marker == kStartOfImage) return false;
    if (StandsAlone(marker)) continue;
    // A segment: a length that counts itself, within the picture.
    if (end - at < 2) return false;
    const std::size_t length = std::size_t(at[0]) << 8 | at[1];
    if (length < 2 || std::size_t(end - at) < length) return false;
    if (IsFrameHeader(marker)) {
      if (length < 8 + 3) return false;  // precision, size, at least one component
      frame = true;
    }
    at += length;
    if (marker != kStartOfScan) continue;
    if (!frame) return false;  // a scan needs the frame header before it
    // Entropy-coded data up to the next marker: 0xFF followed by neither a stuffed 0x00 nor a
    // restart marker.
    for (;;) {
      const void* found = std::memchr(at, 0xff, std::size_t(end - at));
      if (!found) return false;  // cut off in the scan
      at = static_cast<const std::uint8_t*>(found);
      const std::uint8_t* next = at + 1;
      while (next < end && *next == 0xff) ++next;
      if (next >= end) return false;
      if (*next == 0x00 || (*next >= 0xd0 && *next <= 0xd7)) {
        at = next + 1;
        continue;
      }
      if (*next == kEndOfImage) return true;  // whatever follows is padding
      at = next - 1;  // another segment: more tables, or the next scan of a progressive picture
      break;
    }
  }
}
