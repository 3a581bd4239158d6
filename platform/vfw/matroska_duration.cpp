#include "platform/vfw/matroska_duration.h"

#include <bit>
#include <cstring>

namespace {

constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint64_t kUnknownSize = ~std::uint64_t(0);

// An EBML variable-length number at `at`: its value (the marker bit kept for IDs, dropped for
// sizes) and its length in bytes; false past the end or for a malformed one.
bool ReadVint(const std::vector<std::uint8_t>& bytes, std::size_t at, bool keepMarker,
              std::uint64_t* value, std::size_t* length) {
  if (at >= bytes.size() || bytes[at] == 0) return false;
  const int n = std::countl_zero(bytes[at]) + 1;
  if (at + std::size_t(n) > bytes.size()) return false;
  std::uint64_t v = keepMarker ? bytes[at] : bytes[at] & (0xFFu >> n);
  bool allOnes = v == (0xFFu >> n);
  for (int i = 1; i < n; ++i) {
    v = v << 8 | bytes[at + std::size_t(i)];
    allOnes = allOnes && bytes[at + std::size_t(i)] == 0xFF;
  }
  *value = !keepMarker && allOnes ? kUnknownSize : v;
  *length = std::size_t(n);
  return true;
}

struct Element {
  std::uint32_t id = 0;
  std::size_t body = 0;    // where its contents begin
  std::uint64_t size = 0;  // of its contents; kUnknownSize when the header does not say
};

bool ReadElement(const std::vector<std::uint8_t>& bytes, std::size_t at, Element* e) {
  std::uint64_t id = 0, size = 0;
  std::size_t idLength = 0, sizeLength = 0;
  if (!ReadVint(bytes, at, true, &id, &idLength) ||
      !ReadVint(bytes, at + idLength, false, &size, &sizeLength)) {
    return false;
  }
  e->id = std::uint32_t(id);
  e->body = at + idLength + sizeLength;
  e->size = size;
  return true;
}

}  // namespace

std::int64_t FindMatroskaDurationRoom(const std::vector<std::uint8_t>& header) {
  Element e;
  std::size_t at = 0;
  // The EBML header, then the segment, whose size stays open while the file grows.
  if (!ReadElement(header, at, &e) || e.size == kUnknownSize) return -1;
  at = e.body + std::size_t(e.size);
  if (!ReadElement(header, at, &e) || e.id != kSegment) return -1;
  for (at = e.body; ReadElement(header, at, &e) && e.size != kUnknownSize;
       at = e.body + std::size_t(e.size)) {
    if (e.id != kInfo) continue;
    const std::size_t end = e.body + std::size_t(e.size);
    Element child;
    for (std::size_t in = e.body;
         in < end && ReadElement(header, in, &child) && child.size != kUnknownSize;
         in = child.body + std::size_t(child.size)) {
      if (child.id == kVoid && child.body + child.size - in == 11) return std::int64_t(in);
    }
    return -1;
  }
  return -1;
}

std::array<std::uint8_t, 11> MatroskaDurationElement(double milliseconds) {
  std::array<std::uint8_t, 11> element{0x44, 0x89, 0x88};  // Duration, 8 bytes
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(milliseconds);
  for (int i = 0; i < 8; ++i) element[std::size_t(3 + i)] = std::uint8_t(bits >> (56 - 8 * i));
  return element;
}
