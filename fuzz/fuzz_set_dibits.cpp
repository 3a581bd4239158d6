// SetDIBits with any header, colour table, bits, start line, line count, bitmap and block.
// The header and table lie in a global block of their own size (the platform bounds them) or,
// on the caller's side of the contract, made whole as far as the header counts. The bits lie
// in a global block of their size (the platform bounds them) or in exactly the rows asked for,
// against a guard page, so a read past them faults even inside libyuv.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzed_format.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/image.h"
#include "platform/win32/dib.h"
#include "platform/win32/gdi.h"
#include "platform/win32/global_memory.h"

namespace {

// A copy of `bytes` in a global block of exactly their size.
struct Block {
  explicit Block(const std::vector<std::uint8_t>& bytes)
      : handle(GlobalAlloc(GMEM_MOVEABLE, bytes.size())) {
    if (handle == 0) std::abort();
    address = static_cast<std::uint8_t*>(GlobalLock(handle));
    if (!bytes.empty()) std::memcpy(address, bytes.data(), bytes.size());
  }
  ~Block() { GlobalFree(handle); }
  HGLOBAL handle;
  std::uint8_t* address;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const UINT startScan = in.ConsumeIntegralInRange<UINT>(0, 80);
  const UINT scanLines =
      in.ConsumeBool() ? in.ConsumeIntegral<UINT>() : in.ConsumeIntegralInRange<UINT>(0, 80);
  const int bitmapWidth = in.ConsumeIntegralInRange(0, 64);
  const int bitmapHeight = in.ConsumeIntegralInRange(0, 64);
  const bool formatInBlock = in.ConsumeBool();
  const bool bitsInBlock = in.ConsumeBool();
  const UINT colorUse = in.ConsumeBool() ? DIB_RGB_COLORS : in.ConsumeIntegral<UINT>();

  const std::vector<std::uint8_t> format =
      FuzzedFormat(in, sizeof(BITMAPINFOHEADER) + kMaxColorTableBytes, 96);
  const std::vector<std::uint8_t> bits = in.ConsumeRemainingBytes<std::uint8_t>();

  TBitmap bitmap;
  bitmap.setWidth(bitmapWidth);
  bitmap.setHeight(bitmapHeight);
  TCanvas canvas;

  // The header and table.
  std::vector<std::uint8_t> whole;
  const BITMAPINFO* info = nullptr;
  std::unique_ptr<Block> formatBlock;
  if (formatInBlock) {
    formatBlock = std::make_unique<Block>(format);
    info = reinterpret_cast<const BITMAPINFO*>(formatBlock->address);
  } else {
    whole = WholeFormat(format.data(), format.size());
    if (whole.empty()) return 0;  // the caller's side: a header that names what it holds
    info = reinterpret_cast<const BITMAPINFO*>(whole.data());
  }

  // The bits.
  std::unique_ptr<GuardedFrame> guarded;
  std::unique_ptr<Block> bitsBlock;
  const void* rows = nullptr;
  std::size_t rowsBytes = bits.size();
  if (bitsInBlock) {
    bitsBlock = std::make_unique<Block>(bits);
    rows = bitsBlock->address;
  } else {
    // The caller's side: exactly the rows asked for, as far as the header describes them.
    DibLayout layout;
    if (!DescribeFormat(info, formatInBlock ? format.size() : whole.size(), &layout) ||
        !IsRgbDib(layout) || startScan >= UINT(layout.height)) {
      rowsBytes = std::min<std::size_t>(bits.size(), 64);
    } else {
      const UINT lines = std::min<UINT>(scanLines, UINT(layout.height) - startScan);
      rowsBytes = std::size_t(lines) * layout.stride;
    }
    std::vector<std::uint8_t> padded(rowsBytes, 0);
    if (!padded.empty() && !bits.empty()) {
      std::memcpy(padded.data(), bits.data(), std::min(bits.size(), rowsBytes));
    }
    guarded = std::make_unique<GuardedFrame>(padded);
    rows = guarded->data();
  }

  const int written =
      SetDIBits(canvas.Handle(), bitmap.Handle(), startScan, scanLines, rows, info, colorUse);
  DibLayout layout;
  if (written < 0) std::abort();
  if (written > 0) {
    // Rows written were asked for, lie inside the picture and, from a block, inside the block.
    if (!DescribeDib(info->bmiHeader, &layout)) std::abort();
    if (UINT(written) > scanLines || startScan + UINT(written) > UINT(layout.height)) std::abort();
    if (bitsBlock && std::size_t(written) * layout.stride > rowsBytes) std::abort();
  }
  return 0;
}
