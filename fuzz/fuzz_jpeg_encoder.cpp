// The recorder's motion-JPEG encoder with any frame format and frame bytes: DIB rows, YUY2 and
// UYVY a band at a time, everything else through a picture. A picture it says it made must be
// a JPEG of the format's size. Input: one byte of quality, 40 header bytes,
// kMaxColorTableBytes of table, then the frame, which lies against a guard page so that a
// read past it faults, even inside libyuv or libjpeg.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/testing/scripted_driver.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/win32/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kFormatBytes = sizeof(BITMAPINFOHEADER) + kMaxColorTableBytes;
  if (size < 1 + sizeof(BITMAPINFOHEADER)) return 0;
  const int quality = 1 + data[0] % 100;
  ++data;
  --size;
  std::vector<std::uint8_t> format(kFormatBytes, 0);
  std::memcpy(format.data(), data, std::min(size, kFormatBytes));
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
  // Sides held small so that runs stay cheap; sides the platform refuses stay as they are.
  auto small = [](LONG side, LONG low, LONG high) {
    return side < -kMaxDibSide || side > kMaxDibSide ? side : std::clamp(side, low, high);
  };
  header->biWidth = small(header->biWidth, -4, 64);
  header->biHeight = small(header->biHeight, -64, 64);
  const std::size_t frameBytes = size > kFormatBytes ? size - kFormatBytes : 0;
  if (frameBytes == 0) return 0;  // the recorder drops frames that hold no bytes
  const GuardedFrame frame(std::vector<std::uint8_t>(data + kFormatBytes, data + size));

  JpegFrameEncoder encoder(format);
  VIDEOHDR video{};
  video.lpData = frame.data();
  video.dwBufferLength = video.dwBytesUsed = DWORD(frameBytes);
  for (int pass = 0; pass < 2; ++pass) {  // the second frame reuses what the first set up
    if (!encoder.Encode(video, quality)) return 0;
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const int failed = tjDecompressHeader3(decoder, const_cast<unsigned char*>(encoder.Data()),
                                           static_cast<unsigned long>(encoder.Size()), &width,
                                           &height, &subsampling, &colorspace);
    tjDestroy(decoder);
    if (failed || width != header->biWidth || height != std::abs(header->biHeight)) std::abort();
  }
  return 0;
}
