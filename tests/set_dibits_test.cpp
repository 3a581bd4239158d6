/*
 * Checks SetDIBits against pictures whose every pixel can be computed again. Encode packs the
 * colours of SourceColor into a DIB of a given depth and row order, SetDIBits copies its rows into
 * a Target prefilled with a marker colour, and the tests read the bitmap back pixel by pixel. A
 * pixel must hold either the source colour for its place or the marker, so both wrong and stray
 * writes show. The tests cover whole pictures, bands of scan lines and refused input.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <vector>

#include "platform/toolkit/image.h"
#include "platform/win32/dib.h"
#include "platform/win32/gdi.h"
#include "platform/win32/global_memory.h"

namespace {

// Colours every format can hold exactly: channels whose top five bits, repeated, give them.
QRgb SourceColor(int x, int y) {
  // Repeating the top three bits fills the low ones, so cutting to five bits and widening again
  // loses nothing: 5 becomes 41, and 41 >> 3 is 5 again.
  auto exact = [](int v5) { return (v5 << 3) | (v5 >> 2); };
  return qRgb(exact((x * 7 + y) & 31), exact((y * 5 + 3) & 31), exact((x + y * 3) & 31));
}

// A reference encoder: the DIB's format block (header and table) and its rows.
struct Dib {
  std::vector<std::uint8_t> format;
  std::vector<std::uint8_t> rows;
  // Points into `format`, so it holds only while this Dib lives and its vector is not resized.
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(format.data()); }
};

// Builds the picture in memory with y counted from the top whatever the row order. An 8-bit
// picture may have at most 256 distinct colours, as the table has no room for more; the largest
// used here has 16 x 8 = 128 pixels.
Dib Encode(int width, int height, int bits, bool bottomUp) {
  Dib dib;
  const int colors = bits == 8 ? 256 : 0;
  dib.format.assign(40 + colors * 4, 0);
  BITMAPINFOHEADER h{
      40, width, bottomUp ? height : -height, 1, WORD(bits), BI_RGB, 0, 0, 0, DWORD(colors), 0};
  std::memcpy(dib.format.data(), &h, 40);
  // Rows are padded to whole 32-bit words: 5 pixels of 24 bits take 15 bytes, so the stride is 16
  // and one poisoned byte follows.
  const std::size_t stride = ((std::size_t(width) * bits + 31) / 32) * 4;
  dib.rows.assign(stride * height, 0xcd);  // padding is poisoned: it must not be read as pixels
  std::vector<QRgb> palette;
  for (int y = 0; y < height; ++y) {
    // Bottom-up rows are stored last first: with a height of 4, y = 0 goes to stored row 3.
    std::uint8_t* row = dib.rows.data() + stride * (bottomUp ? height - 1 - y : y);
    for (int x = 0; x < width; ++x) {
      const QRgb c = SourceColor(x, y);
      switch (bits) {
        case 8: {
          // The table grows in order of first appearance; a colour met again finds its old index
          // and rewrites the same entry.
          auto it = std::find(palette.begin(), palette.end(), c);
          if (it == palette.end()) it = palette.insert(palette.end(), c);
          const int index = int(it - palette.begin());
          RGBQUAD q{BYTE(qBlue(c)), BYTE(qGreen(c)), BYTE(qRed(c)), 0};
          std::memcpy(dib.format.data() + 40 + index * 4, &q, 4);
          row[x] = std::uint8_t(index);
          break;
        }
        case 16: {
          // Five bits a channel, with red in bits 10 to 14, green in 5 to 9 and blue in 0 to 4;
          // the top bit stays clear.
          const std::uint16_t v =
              std::uint16_t((qRed(c) >> 3) << 10 | (qGreen(c) >> 3) << 5 | qBlue(c) >> 3);
          std::memcpy(row + 2 * x, &v, 2);
          break;
        }
        case 24:
          row[3 * x] = BYTE(qBlue(c)), row[3 * x + 1] = BYTE(qGreen(c)),
                  row[3 * x + 2] = BYTE(qRed(c));
          break;
        case 32: {
          const std::uint32_t v = c & 0xffffff;
          std::memcpy(row + 4 * x, &v, 4);
          break;
        }
      }
    }
  }
  EXPECT_LE(palette.size(), 256u);
  return dib;
}

struct Target {
  Target(int width, int height) {
    bitmap.setWidth(width);
    bitmap.setHeight(height);
    bitmap.Image().fill(kUntouched);
  }
  // No source colour can equal this: its red, 0x12, is not a five-bit value widened by SourceColor
  // (2 gives 16, 3 gives 24).
  static constexpr QRgb kUntouched = 0xff123456;
  TBitmap bitmap;
  TCanvas canvas;
};

TEST(SetDIBits, WritesEveryFormatPixelForPixel) {
  struct Case {
    int bits, width, height;
    bool bottomUp;
    int bitmapWidth, bitmapHeight;
  };
  for (const Case& c :
       {Case{8, 16, 8, true, 16, 8}, Case{8, 5, 3, false, 5, 3}, Case{16, 5, 4, true, 5, 4},
        Case{16, 6, 4, false, 6, 4}, Case{24, 5, 3, true, 5, 3}, Case{24, 7, 5, false, 9, 6},
        Case{32, 3, 3, true, 3, 3}, Case{32, 4, 6, false, 4, 6},
        Case{24, 8, 10, true, 6, 4},   // more rows and columns than the bitmap
        Case{8, 3, 2, true, 8, 8}}) {  // a bitmap larger than the DIB
    SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.width << "x" << c.height
                                    << (c.bottomUp ? " bottom-up" : " top-down"));
    const Dib dib = Encode(c.width, c.height, c.bits, c.bottomUp);
    Target target(c.bitmapWidth, c.bitmapHeight);
    // The result counts the scan lines taken from the DIB, not the rows that fit: the 8x10 picture
    // must give 10 even on a bitmap 4 rows high.
    EXPECT_EQ(SetDIBits(target.canvas.Handle(), target.bitmap.Handle(), 0, UINT(c.height),
                        dib.rows.data(), dib.info(), DIB_RGB_COLORS),
              c.height);
    const QImage& out = target.bitmap.Image();
    for (int y = 0; y < c.bitmapHeight; ++y) {
      for (int x = 0; x < c.bitmapWidth; ++x) {
        // Pixels outside the DIB must keep the marker, and DIB pixels outside the bitmap are
        // simply never looked up.
        const QRgb want = x < c.width && y < c.height ? SourceColor(x, y) : Target::kUntouched;
        ASSERT_EQ(out.pixel(x, y), want | 0xff000000u) << x << "," << y;
      }
    }
  }
}

TEST(SetDIBits, WritesOnlyTheScanLinesGiven) {
  // Scan lines 2 and 3 of a 6-line bottom-up DIB are rows 3 and 2 from the top.
  const Dib dib = Encode(4, 6, 24, true);
  Target target(4, 6);
  const std::size_t stride = DibStride(4, 24);
  // The pointer goes to the first line handed over, not to the start of the DIB, hence the skip of
  // two strides of 12 bytes.
  EXPECT_EQ(SetDIBits(target.canvas.Handle(), target.bitmap.Handle(), 2, 2,
                      dib.rows.data() + 2 * stride, dib.info(), DIB_RGB_COLORS),
            2);
  for (int y = 0; y < 6; ++y) {
    const bool written = y == 2 || y == 3;
    EXPECT_EQ(target.bitmap.Image().pixel(1, y),
              (written ? SourceColor(1, y) : Target::kUntouched) | 0xff000000u)
        << y;
  }
  // More lines asked than the DIB has: only those it has are written.
  EXPECT_EQ(SetDIBits(target.canvas.Handle(), target.bitmap.Handle(), 4, 10,
                      dib.rows.data() + 4 * stride, dib.info(), DIB_RGB_COLORS),
            2);
}

// Each case spoils one argument of a call that is otherwise good, so a refusal can be put down to
// that argument alone.
TEST(SetDIBits, BadInputWritesNothing) {
  const Dib dib = Encode(8, 8, 24, true);
  Target target(8, 8);
  const HDC dc = target.canvas.Handle();
  const HBITMAP bitmap = target.bitmap.Handle();
  // The bad headers are made in copies, leaving `dib` valid for the other cases.
  Dib overflowing = dib;
  reinterpret_cast<BITMAPINFOHEADER*>(overflowing.format.data())->biWidth = 0x7fffffff;
  Dib unknown = dib;
  reinterpret_cast<BITMAPINFOHEADER*>(unknown.format.data())->biBitCount = 7;
  // Rows in a global block that holds fewer bytes than the header claims.
  const HGLOBAL shortBlock = GlobalAlloc(GMEM_MOVEABLE, dib.rows.size() - 1);
  // SetDIBits receives only this address and no length, so the refusal expected below has to come
  // from the size of the block behind it.
  void* shortRows = GlobalLock(shortBlock);
  HBITMAP stale;
  {
    TBitmap gone;
    // The handle is taken while the bitmap lives and used after the scope has destroyed it.
    stale = gone.Handle();
  }
  struct Case {
    const char* fault;
    HDC dc;
    HBITMAP bitmap;
    const void* bits;
    const BITMAPINFO* info;
    UINT colorUse;
  };
  for (const Case& c :
       {Case{"null bits", dc, bitmap, nullptr, dib.info(), DIB_RGB_COLORS},
        Case{"null header", dc, bitmap, dib.rows.data(), nullptr, DIB_RGB_COLORS},
        Case{"sizes overflow", dc, bitmap, dib.rows.data(), overflowing.info(), DIB_RGB_COLORS},
        Case{"unknown depth", dc, bitmap, dib.rows.data(), unknown.info(), DIB_RGB_COLORS},
        Case{"rows past the block", dc, bitmap, shortRows, dib.info(), DIB_RGB_COLORS},
        Case{"stale bitmap", dc, stale, dib.rows.data(), dib.info(), DIB_RGB_COLORS},
        Case{"no device context", 0, bitmap, dib.rows.data(), dib.info(), DIB_RGB_COLORS},
        Case{"palette colours", dc, bitmap, dib.rows.data(), dib.info(), 1}}) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(SetDIBits(c.dc, c.bitmap, 0, 8, c.bits, c.info, c.colorUse), 0);
    // One pixel is enough for a full copy: it would put SourceColor(0, 0), which is (0, 24, 0),
    // here. The target is shared, so the marker must survive every case in turn.
    EXPECT_EQ(target.bitmap.Image().pixel(0, 0), Target::kUntouched);
  }
  GlobalUnlock(shortBlock);
  GlobalFree(shortBlock);
}

}  // namespace
