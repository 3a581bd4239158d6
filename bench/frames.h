// Test-pattern frames of a given size and format, made once for a benchmark.
#pragma once

#include <vector>

#include "platform/vfw/drivers/test_pattern.h"

struct BenchFrame {
  std::vector<std::uint8_t> format;  // header and any colour table
  std::vector<std::uint8_t> bits;
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(format.data()); }
};

inline BenchFrame MakeFrame(int width, int height, int bits, DWORD compression) {
  TestPatternDriver driver;
  BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
  driver.SetFormat(header);
  BenchFrame frame;
  frame.format = driver.Format();
  FrameView view;
  driver.ReadFrame(&view);
  frame.bits.assign(view.data, view.data + view.bytes);
  reinterpret_cast<BITMAPINFOHEADER*>(frame.format.data())->biSizeImage = DWORD(view.bytes);
  return frame;
}
