// Format bytes from a fuzzer's input: any header, colour table and length, with the picture's
// sides held small so that every run stays cheap. Everything else stays as odd as the input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/win32/bitmap_records.h"

inline std::vector<std::uint8_t> FuzzedFormat(FuzzedDataProvider& in, std::size_t maxBytes,
                                              LONG maxSide = 64) {
  std::vector<std::uint8_t> format =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, maxBytes));
  if (format.size() >= sizeof(BITMAPINFOHEADER)) {
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
    header->biWidth = std::clamp<LONG>(header->biWidth, -4, maxSide);
    header->biHeight = std::clamp<LONG>(header->biHeight, -maxSide, maxSide);
  }
  return format;
}
