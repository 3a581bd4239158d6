/*
 * Feeds hand-built bitmap headers and pixel bytes to ICImageDecompress and checks the memory block
 * it returns. A good result is a global memory handle whose block holds a 40-byte header, then the
 * colour table or masks if there are some, then rows stored bottom-up; the caller locks it to read
 * and must free it. Bad input must give 0 and leave no block behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/pixels/frame.h"
#include "platform/testing.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

#include <QImage>

namespace {

// A BITMAPINFO in a byte buffer, with room for the largest colour table after the 40-byte header.
// header() and info() point into the vector, so the Input must outlive their use.
struct Input {
  std::vector<std::uint8_t> format = std::vector<std::uint8_t>(40 + kMaxColorTableBytes, 0);
  BITMAPINFOHEADER& header() { return *reinterpret_cast<BITMAPINFOHEADER*>(format.data()); }
  const BITMAPINFO* info() { return reinterpret_cast<const BITMAPINFO*>(format.data()); }
};

// A negative height makes the rows top-down, as usual in a DIB header.
Input Rgb(int width, int height, int bits, std::size_t bytes) {
  Input in;
  in.header() =
      BITMAPINFOHEADER{40, width, height, 1, WORD(bits), BI_RGB, DWORD(bytes), 0, 0, 0, 0};
  return in;
}

TEST(Decompressor, UnreadableInputGivesNoBlock) {
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  std::vector<std::uint8_t> bits(4096, 0x11);
  struct Case {
    const char* fault;
    BITMAPINFOHEADER header;
  };
  // Some rows miss by a single byte: 32 x 32 at 24 bits needs 96 x 32 = 3072 bytes and biSizeImage
  // says 3071; YUY2 needs 64 x 32 = 2048 and gets 2047. The first MJPEG row fails on content, as
  // the bytes are all 0x11 while a JPEG begins with FF D8.
  for (const Case& c : std::vector<Case>{
           {"header too small", {39, 8, 8, 1, 24, BI_RGB, 256, 0, 0, 0, 0}},
           {"zero width", {40, 0, 8, 1, 24, BI_RGB, 256, 0, 0, 0, 0}},
           {"negative width", {40, -8, 8, 1, 24, BI_RGB, 256, 0, 0, 0, 0}},
           {"zero height", {40, 8, 0, 1, 24, BI_RGB, 256, 0, 0, 0, 0}},
           {"sides past the limit", {40, 16385, 8, 1, 24, BI_RGB, 4096, 0, 0, 0, 0}},
           {"rows past the limit", {40, 16384, 16384, 1, 32, BI_RGB, 4096, 0, 0, 0, 0}},
           {"fewer bytes than rows", {40, 32, 32, 1, 24, BI_RGB, 3071, 0, 0, 0, 0}},
           {"unknown bit count", {40, 8, 8, 1, 12, BI_RGB, 4096, 0, 0, 0, 0}},
           {"too many colours", {40, 8, 8, 1, 8, BI_RGB, 64, 0, 0, 257, 0}},
           {"bit fields at 24 bits", {40, 8, 8, 1, 24, BI_BITFIELDS, 256, 0, 0, 0, 0}},
           {"unknown compression",
            {40, 8, 8, 1, 24, MakeFourCC('X', 'V', 'I', 'D'), 256, 0, 0, 0, 0}},
           {"YUY2 short", {40, 32, 32, 1, 16, FOURCC_YUY2, 2047, 0, 0, 0, 0}},
           {"MJPEG not a JPEG", {40, 32, 32, 1, 24, FOURCC_MJPG, 4096, 0, 0, 0, 0}},
           {"MJPEG empty", {40, 32, 32, 1, 24, FOURCC_MJPG, 0, 0, 0, 0, 0}},
       }) {
    SCOPED_TRACE(c.fault);
    Input in;
    in.header() = c.header;
    EXPECT_EQ(ICImageDecompress(0, 0, in.info(), bits.data(), nullptr), 0u);
  }
  Input ok = Rgb(8, 8, 24, 192);
  EXPECT_EQ(ICImageDecompress(0, 0, nullptr, bits.data(), nullptr), 0u);
  EXPECT_EQ(ICImageDecompress(0, 0, ok.info(), nullptr, nullptr), 0u);
  // A well-formed format, but with 32 bits where the input has 24.
  Input other = Rgb(8, 8, 32, 256);
  EXPECT_EQ(ICImageDecompress(0, 0, ok.info(), bits.data(), other.info()), 0u)
      << "an output format it does not produce is refused";
  // Also catches a block allocated before a fault was found and then not freed.
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
}

TEST(Decompressor, TopDownRowsComeOutBottomUpAndPadded) {
  // 3 x 2 pixels, 24 bits: rows of 9 bytes padded to 12.
  Input in = Rgb(3, -2, 24, 24);
  std::vector<std::uint8_t> bits(24, 0);
  for (int i = 0; i < 9; ++i) bits[i] = 0xaa;       // top row
  for (int i = 0; i < 9; ++i) bits[12 + i] = 0x55;  // bottom row
  const HANDLE h = ICImageDecompress(0, 0, in.info(), bits.data(), nullptr);
  ASSERT_NE(h, 0u);
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(h));
  BITMAPINFOHEADER out;
  std::memcpy(&out, block, 40);
  EXPECT_EQ(out.biHeight, 2);
  EXPECT_EQ(out.biSizeImage, 24u);
  EXPECT_EQ(GlobalSize(h), 40u + 24u);
  EXPECT_EQ(block[40], 0x55);  // first stored row is the bottom one
  EXPECT_EQ(block[40 + 12], 0xaa);
  GlobalUnlock(h);
  GlobalFree(h);
}

TEST(Decompressor, PaletteAndBitFieldsTravelWithTheRows) {
  Input in = Rgb(4, 1, 8, 4);
  // Two colours of 4 bytes each give an 8-byte table, so the rows start at 40 + 8 = 48 and the
  // block ends at 52.
  in.header().biClrUsed = 2;
  auto* table = reinterpret_cast<RGBQUAD*>(in.format.data() + 40);
  table[0] = {1, 2, 3, 0};
  table[1] = {4, 5, 6, 0};
  const std::uint8_t bits[4] = {0, 1, 1, 0};
  HANDLE h = ICImageDecompress(0, 0, in.info(), bits, nullptr);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GlobalSize(h), 40u + 8u + 4u);
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(h));
  EXPECT_EQ(std::memcmp(block + 40, table, 8), 0);
  EXPECT_EQ(std::memcmp(block + 48, bits, 4), 0);
  GlobalUnlock(h);
  GlobalFree(h);

  Input fields = Rgb(2, 1, 16, 4);
  fields.header().biCompression = BI_BITFIELDS;
  const DWORD masks[3] = {0xf800, 0x07e0, 0x001f};  // 5-6-5
  // Three DWORD masks take 12 bytes after the header, which is why the rows are read from offset
  // 52 below.
  std::memcpy(fields.format.data() + 40, masks, sizeof masks);
  const std::uint16_t pixels[2] = {0xf800, 0x07e0};
  h = ICImageDecompress(0, 0, fields.info(), pixels, nullptr);
  ASSERT_NE(h, 0u);
  const auto* info = static_cast<const BITMAPINFO*>(GlobalLock(h));
  QImage image;
  ASSERT_TRUE(DibToImage(info, reinterpret_cast<const std::uint8_t*>(info) + 52, 4, &image));
  // 0xf800 sets all five red bits, which must scale up to 255; a plain shift by three would give
  // 248.
  EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(1, 0), qRgb(0, 255, 0));
  GlobalUnlock(h);
  GlobalFree(h);
}

}  // namespace
