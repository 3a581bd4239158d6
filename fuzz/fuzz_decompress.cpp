// Feeds the decompressor a format header, a colour table and frame bytes from the fuzzer.
// Input: 40 header bytes, then kMaxColorTableBytes of table, then the frame. The frame is
// copied against a guard page, so any read past it faults, even inside libyuv or
// libjpeg-turbo, which the sanitizers do not see into.
#include <cstring>
#include <vector>

#include "platform/testing/scripted_driver.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kFormatBytes = sizeof(BITMAPINFOHEADER) + kMaxColorTableBytes;
  std::vector<std::uint8_t> format(kFormatBytes, 0);
  std::memcpy(format.data(), data, std::min(size, kFormatBytes));
  const std::size_t frameBytes = size > kFormatBytes ? size - kFormatBytes : 0;
  // biSizeImage 0 would tell the decompressor to trust the header for the frame's size.
  if (frameBytes == 0) return 0;
  const GuardedFrame frame(std::vector<std::uint8_t>(data + kFormatBytes, data + size));
  const std::uint8_t* bits = frame.data();

  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
  // The caller's side of the contract: biSizeImage never claims more than the frame holds,
  // and the format holds all its header counts (headers of any length, up to 1024 bytes).
  if (header->biSizeImage == 0 || header->biSizeImage > frameBytes) {
    header->biSizeImage = DWORD(frameBytes);
  }
  const std::vector<std::uint8_t> whole = WholeFormat(format.data(), format.size());
  if (whole.empty()) return 0;

  const HANDLE h =
      ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(whole.data()), bits, nullptr);
  if (h != 0) {
    // Touch the whole output so that a short block shows.
    const auto* block = static_cast<const volatile std::uint8_t*>(GlobalLock(h));
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < GlobalSize(h); ++i) sum ^= block[i];
    (void)sum;
    GlobalUnlock(h);
    GlobalFree(h);
  }
  return 0;
}
