// Format bytes from a fuzzer's input: any header, colour table and length, with the picture's
// sides held small so that every run stays cheap. Everything else stays as odd as the input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/win32/dib.h"

inline std::vector<std::uint8_t> FuzzedFormat(FuzzedDataProvider& in, std::size_t maxBytes,
                                              LONG maxSide = 64) {
  std::vector<std::uint8_t> format =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, maxBytes));
  if (format.size() >= sizeof(BITMAPINFOHEADER)) {
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
    // Sides the platform takes are held small; those it refuses (past kMaxDibSide, down to
    // the most negative LONG) stay as they are, so that the refusals are fuzzed too.
    auto small = [](LONG side, LONG low, LONG high) {
      return side < -kMaxDibSide || side > kMaxDibSide ? side : std::clamp(side, low, high);
    };
    header->biWidth = small(header->biWidth, -4, maxSide);
    header->biHeight = small(header->biHeight, -maxSide, maxSide);
  }
  return format;
}
