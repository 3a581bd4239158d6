// The pixel module against frames of known colours: every format the service reads, into every
// form (the decompressor's bottom-up 24-bit rows, the upright 32-bit picture, a reduced
// preview), at odd sizes; and the frame object, whose forms made from one another must match
// the forms made alone.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <libyuv.h>
#include <QImage>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pixels/convert.h"
#include "platform/pixels/frame.h"
#include "platform/testing.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

// The picture every frame shows: its top two rows one colour, the rest another, so that a
// picture turned over, or chroma taken from the wrong rows, shows.
constexpr QRgb kTop = 0xffc83c28;     // a red
// Differs from the top colour by well over the largest tolerance in each channel (red 200 against
// 40, for one), so a row showing the wrong colour cannot pass as a near match.
constexpr QRgb kBottom = 0xff2864b4;  // a blue
// Being even keeps the colour edge between chroma rows in the 4:2:0 formats: picture rows 0 and 1
// share one chroma row, rows 2 and 3 the next. An odd count would mix both colours in one sample
// and push pixels beside the edge out of tolerance.
constexpr int kTopRows = 2;

// Takes a row of the picture counted from the top, whatever order the frame stores its rows in;
// callers turn storage rows into picture rows first.
QRgb Expected(int y) { return y < kTopRows ? kTop : kBottom; }

// An encoded frame as a driver would hand it over: the format block (header, then any colour
// table), the pixel bytes, and the layout that DescribeFormat read from that block. The tests pass
// raw pointers into both vectors, so the frame has to outlive their use.
struct Frame {
  std::vector<std::uint8_t> format;
  std::vector<std::uint8_t> bits;
  DibLayout layout;
};

// The picture as top-down B G R A bytes.
std::vector<std::uint8_t> Argb(int width, int height) {
  std::vector<std::uint8_t> argb(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const QRgb c = Expected(y);
      // A QRgb is 0xAARRGGBB, so the red 0xffc83c28 is stored as 28 c8's partner order: 28, 3c,
      // c8, ff. This is the layout libyuv calls ARGB and TurboJPEG calls BGRX.
      std::uint8_t* p = argb.data() + (std::size_t(y) * width + x) * 4;
      p[0] = std::uint8_t(qBlue(c)), p[1] = std::uint8_t(qGreen(c)), p[2] = std::uint8_t(qRed(c));
      p[3] = 0xff;
    }
  }
  return argb;
}

// Draws the known picture once as 32-bit pixels, then has libyuv or TurboJPEG turn it into the
// asked format, so the input does not come from the code under test. Only BI_RGB honours bottomUp
// when storing rows; for other formats callers leave it true.
Frame Encode(int width, int height, int bits, DWORD compression, bool bottomUp = true) {
  Frame f;
  const std::vector<std::uint8_t> argb = Argb(width, height);
  const int as = width * 4;
  // Chroma sizes round up, so that an odd last column or row still has a sample: 5 x 3 gives 3
  // chroma columns and 2 chroma rows.
  const int w = width, h = height, cw = (width + 1) / 2, ch = (height + 1) / 2;
  int colors = 0;
  if (compression == BI_RGB) {
    const std::size_t stride = DibStride(width, bits);
    // Rows are padded to four bytes (5 pixels at 24 bits take 15 bytes, stored as 16). Zeroing the
    // buffer gives the padding a fixed value, since the writers below fill just the pixels.
    f.bits.assign(stride * height, 0);
    const int rows = bottomUp ? -h : h;  // libyuv turns the source over for a negative height
    if (bits == 24) libyuv::ARGBToRGB24(argb.data(), as, f.bits.data(), int(stride), w, rows);
    if (bits == 32) libyuv::ARGBCopy(argb.data(), as, f.bits.data(), int(stride), w, rows);
    if (bits == 16) libyuv::ARGBToARGB1555(argb.data(), as, f.bits.data(), int(stride), w, rows);
    if (bits == 8) {
      colors = 2;
      for (int y = 0; y < h; ++y) {
        // With h = 3 and rows from the bottom up, picture row 0 goes to storage row 2. The bytes
        // written are palette indexes: 0 for the top colour, 1 for the other, matching the table
        // filled in at the end.
        const int row = bottomUp ? h - 1 - y : y;
        std::memset(f.bits.data() + std::size_t(row) * stride, y < kTopRows ? 0 : 1,
                    std::size_t(w));
      }
    }
  } else if (compression == FOURCC_YUY2 || compression == FOURCC_UYVY ||
             compression == FOURCC_YVYU) {
    // Four bytes carry two pixels, so an odd width needs a whole last group: 5 pixels take 3
    // groups, 12 bytes a row.
    f.bits.resize(std::size_t(cw) * 4 * h);
    (compression == FOURCC_UYVY ? libyuv::ARGBToUYVY : libyuv::ARGBToYUY2)(
        argb.data(), as, f.bits.data(), cw * 4, w, h);
    // The bytes were written as YUY2, that is Y U Y V. Exchanging the second and fourth of each
    // group gives Y V Y U.
    if (compression == FOURCC_YVYU) {
      for (std::size_t i = 0; i + 3 < f.bits.size(); i += 4)
        std::swap(f.bits[i + 1], f.bits[i + 3]);
    }
  } else if (compression == FOURCC_MJPG) {
    // A null buffer with size 0 makes tjCompress2 allocate the output, which tjFree must release
    // after the copy. Full chroma and quality 100 keep the loss small: the colours change at row
    // 2, inside the first 8 x 8 block, where coarse quantisation would smear the edge.
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, argb.data(), w, as, h, TJPF_BGRX, &out, &size, TJSAMP_444, 100, 0);
    f.bits.assign(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
  } else {
    const bool full = compression == FOURCC_Y42B;
    // Y42B halves chroma in width alone, the other planar formats in height too. A 5 x 3 frame has
    // 15 luma bytes, then two chroma planes of 9 bytes each for Y42B or 6 each for the rest.
    const std::size_t luma = std::size_t(w) * h, chroma = std::size_t(cw) * (full ? h : ch);
    f.bits.resize(luma + 2 * chroma);
    std::uint8_t* y = f.bits.data();
    std::uint8_t* first = y + luma;
    std::uint8_t* second = first + chroma;
    // Here the two chroma components alternate in a single plane, so its rows are 2 * cw bytes
    // long and it fills the room of both planes.
    if (compression == FOURCC_NV12 || compression == FOURCC_NV21) {
      (compression == FOURCC_NV12 ? libyuv::ARGBToNV12 : libyuv::ARGBToNV21)(argb.data(), as, y, w,
                                                                             first, cw * 2, w, h);
    } else if (full) {
      libyuv::ARGBToI422(argb.data(), as, y, w, first, cw, second, cw, w, h);
    } else {
      // libyuv takes the U plane before the V plane, and YV12 stores V first, so U is sent to the
      // second plane and V to the first.
      const bool swapped = compression == FOURCC_YV12;
      libyuv::ARGBToI420(argb.data(), as, y, w, swapped ? second : first, cw,
                         swapped ? first : second, cw, w, h);
    }
  }
  // A negative height in the header marks rows stored from the top down. The block is made last
  // because the image size it records is not known for JPEG until compression is done.
  f.format = MakeFormatBlock(width, bottomUp ? height : -height, bits, compression,
                             DWORD(f.bits.size()), colors);
  if (colors) {
    // The colour table follows the 40-byte BITMAPINFOHEADER directly, and its entries are ordered
    // blue, green, red, reserved.
    auto* table = reinterpret_cast<RGBQUAD*>(f.format.data() + 40);
    table[0] = {BYTE(qBlue(kTop)), BYTE(qGreen(kTop)), BYTE(qRed(kTop)), 0};
    table[1] = {BYTE(qBlue(kBottom)), BYTE(qGreen(kBottom)), BYTE(qRed(kBottom)), 0};
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure here marks the
  // test failed and the frame is still returned.
  EXPECT_TRUE(DescribeFormat(f.format.data(), f.format.size(), &f.layout));
  return f;
}

// Within `tolerance` in every channel: YUV and JPEG round trips are not exact.
::testing::AssertionResult Near(QRgb got, QRgb want, int tolerance) {
  // The tolerance is inclusive, while alpha has to be exactly 255 whatever the tolerance.
  if (std::abs(qRed(got) - qRed(want)) <= tolerance &&
      std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
      std::abs(qBlue(got) - qBlue(want)) <= tolerance && qAlpha(got) == 255) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hex << got << " is not near " << want;
}

// The three bytes carry no alpha; qRgb supplies 255, which Near insists on.
QRgb Pixel24(const std::uint8_t* p) { return qRgb(p[2], p[1], p[0]); }

struct Format {
  const char* name;
  // Chooses the encoding for BI_RGB alone; for the other formats Encode just records it in the
  // header.
  int bits;
  DWORD compression;
  int tolerance;
};

// Zero is for formats that hold the colours exactly. The 16-bit form keeps five bits a channel, so
// 200 becomes 25 and comes back as 200 or 206 depending on how the low bits are refilled, within
// the 8 allowed.
constexpr Format kFormats[] = {
    {"8-bit palette", 8, BI_RGB, 0},     {"16-bit", 16, BI_RGB, 8},    {"24-bit", 24, BI_RGB, 0},
    {"32-bit", 32, BI_RGB, 0},           {"YUY2", 16, FOURCC_YUY2, 6}, {"UYVY", 16, FOURCC_UYVY, 6},
    {"YVYU", 16, FOURCC_YVYU, 6},        {"NV12", 12, FOURCC_NV12, 6}, {"NV21", 12, FOURCC_NV21, 6},
    {"I420", 12, FOURCC_I420, 6},        {"YV12", 12, FOURCC_YV12, 6}, {"Y42B", 16, FOURCC_Y42B, 6},
    {"motion JPEG", 24, FOURCC_MJPG, 8},
};

// The sizes cover a single column, odd widths with both odd and even heights, and row padding of
// different lengths. Each frame is converted twice, and the two results are compared with the
// picture and with each other.
TEST(PixelConverter, EveryFormatGivesItsColoursInEveryFormAtOddSizes) {
  for (const Format& f : kFormats) {
    for (const auto& [width, height] :
         {std::pair{5, 3}, std::pair{1, 3}, std::pair{7, 6}, std::pair{33, 17}}) {
      for (const bool bottomUp : {true, false}) {
        if (!bottomUp && f.compression != BI_RGB) continue;  // YUV rows always run down
        SCOPED_TRACE(testing::Message()
                     << f.name << " " << width << "x" << height << (bottomUp ? "" : " top-down"));
        const Frame frame = Encode(width, height, f.bits, f.compression, bottomUp);
        PixelSource source{frame.layout, frame.format.data(), frame.bits.data(), frame.bits.size()};

        // The decompressor's form: 24-bit rows, padded to four bytes, from the bottom up.
        const std::size_t stride = DibStride(width, 24);
        // The filler 0xee is 38 or more away from both colours in every channel, so a pixel the
        // converter never wrote fails the comparison.
        std::vector<std::uint8_t> rows(stride * height, 0xee);
        PixelTarget dib;
        dib.form = PixelForm::Bgr24;
        // The target starts at the picture's top row, which is last in memory, and a negative
        // stride walks back. For 5 x 3 with 16-byte rows, the picture's rows start at bytes 32, 16
        // and 0.
        dib.top = rows.data() + (height - 1) * stride;
        dib.stride = -std::ptrdiff_t(stride);
        dib.width = width, dib.height = height;
        ASSERT_TRUE(ConvertPixels(source, dib));

        // The frame signal's form: 32-bit pixels, the right way up.
        QImage upright(width, height, QImage::Format_RGB32);
        PixelTarget picture;
        picture.form = PixelForm::Bgrx32;
        picture.top = upright.bits();
        picture.stride = upright.bytesPerLine();
        picture.width = width, picture.height = height;
        ASSERT_TRUE(ConvertPixels(source, picture));

        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const QRgb fromRows = Pixel24(rows.data() + (height - 1 - y) * stride + 3 * x);
            ASSERT_TRUE(Near(fromRows, Expected(y), f.tolerance)) << "rows at " << x << "," << y;
            // Both forms come from one conversion: they agree to the bit.
            ASSERT_EQ(upright.pixel(x, y), fromRows) << "picture at " << x << "," << y;
          }
        }
      }
    }
  }
}

// At 34 x 20 drawn at 8 x 5 the reduction is 4: 20 / 4 gives 5 rows, and 34 / 4 rounds down to 8
// columns, leaving the last two source columns out.
TEST(PixelConverter, AReducedPictureKeepsEveryFourthRowAndPixel) {
  for (const Format& f : kFormats) {
    if (f.compression == FOURCC_MJPG) continue;  // decoded at a scale, which preview_test covers
    SCOPED_TRACE(f.name);
    const Frame frame = Encode(34, 20, f.bits, f.compression);
    const PixelScale scale = ScaleFor(frame.layout, QSize(8, 5));
    ASSERT_EQ(scale.reduction, 4);
    QImage reduced(scale.width, scale.height, QImage::Format_RGB32);
    PixelTarget target;
    target.form = PixelForm::Bgrx32;
    target.top = reduced.bits();
    target.stride = reduced.bytesPerLine();
    target.reduction = scale.reduction;
    target.width = scale.width, target.height = scale.height;
    ASSERT_TRUE(ConvertPixels(
        {frame.layout, frame.format.data(), frame.bits.data(), frame.bits.size()}, target));
    ASSERT_EQ(reduced.size(), QSize(8, 5));
    for (int y = 0; y < reduced.height(); ++y) {
      // Reduced rows 0 to 4 must show source rows 0, 4, 8, 12 and 16. Averaging instead of picking
      // would blend two red and two blue rows into the first one and fail.
      EXPECT_TRUE(Near(reduced.pixel(3, y), Expected(4 * y), f.tolerance)) << "row " << y;
    }
  }
}

TEST(PixelConverter, AFrameShorterThanItsFormatIsRefused) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const Frame frame = Encode(6, 4, f.bits, f.compression);
    std::vector<std::uint8_t> rows(DibStride(6, 24) * 4);
    PixelTarget target;
    target.top = rows.data();
    target.stride = std::ptrdiff_t(DibStride(6, 24));
    target.width = 6, target.height = 4;
    // The stated length alone is halved; the buffer behind the pointer stays whole. The refusal
    // therefore has to come from checking the length against the format, and it is expected of
    // motion JPEG as well.
    EXPECT_FALSE(ConvertPixels(
        {frame.layout, frame.format.data(), frame.bits.data(), frame.bits.size() / 2}, target));
  }
}

// What ICImageDecompress gives for the frame, its bytes after the header and table.
std::vector<std::uint8_t> Decompressed(const Frame& frame) {
  const HANDLE h = ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(frame.format.data()),
                                     frame.bits.data(), nullptr);
  // An empty result stands for a failed decompression, which callers check before comparing.
  if (h == 0) return {};
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(h));
  // Copies the block from its start for its full GlobalSize, so a comparison covers everything in
  // it. The copy is needed because the block is freed before returning.
  std::vector<std::uint8_t> bytes(block, block + GlobalSize(h));
  GlobalUnlock(h);
  GlobalFree(h);
  return bytes;
}

// Reference results are made first, with no frame on offer: the decompressor's block and the
// upright picture. Each use then builds a fresh PixelFrame, decompresses through it, and must give
// the same bytes and picture whichever forms were asked for in advance.
TEST(PixelFrame, FormsMadeFromOneAnotherMatchFormsMadeAlone) {
  struct Use {
    const char* name;
    bool upright, preview;
    QSize drawnAt;
  };
  for (const Format& f : kFormats) {
    const Frame frame = Encode(9, 7, f.bits, f.compression);
    const std::vector<std::uint8_t> alone = Decompressed(frame);
    ASSERT_FALSE(alone.empty()) << f.name;
    QImage uprightAlone;
    VIDEOHDR header{};
    header.lpData = const_cast<std::uint8_t*>(frame.bits.data());
    header.dwBufferLength = header.dwBytesUsed = DWORD(frame.bits.size());
    ASSERT_TRUE(FrameToImage(frame.format, header, &uprightAlone)) << f.name;
    const std::shared_ptr<const FrameFormat> format = FrameFormat::Describe(frame.format);
    ASSERT_TRUE(format);
    for (const Use& use : {Use{"rows alone", false, false, QSize()},
                           Use{"rows and the signal", true, false, QSize()},
                           Use{"rows and the preview", false, true, QSize()},
                           Use{"rows and a small preview", false, true, QSize(2, 2)}}) {
      SCOPED_TRACE(testing::Message() << f.name << ", " << use.name);
      PixelFrame pixels;
      pixels.Reset(format, frame.bits.data(), frame.bits.size(), use.upright, use.preview,
                   use.drawnAt);
      std::vector<std::uint8_t> offered;
      {
        // The offer lives just for this block. Decompressed passes the same format and the same
        // byte pointer that Reset was given, which is what lets FrameOffer::Find recognise the
        // frame.
        const FrameOffer offer(&pixels);
        offered = Decompressed(frame);  // through the frame on offer
      }
      EXPECT_EQ(offered, alone);
      // Asked for even in uses that did not request it in Reset: the picture must then be made on
      // demand, while the frame's bytes are still there.
      const QImage* upright = pixels.Upright();
      ASSERT_NE(upright, nullptr);
      EXPECT_EQ(upright->convertToFormat(QImage::Format_RGB32), uprightAlone);
      if (use.preview) {
        const QImage* preview = pixels.Preview();
        ASSERT_NE(preview, nullptr);
        // An empty size means no reduction, so the preview has to be the very same QImage object,
        // not an equal copy. At 2 x 2 it may be a smaller picture of its own, and its presence is
        // all that is checked.
        if (use.drawnAt.isEmpty()) {
          EXPECT_EQ(preview, upright) << "the picture is shared";
        }
      }
    }
  }
}

TEST(PixelFrame, APictureSomeoneHoldsIsNeverWrittenOver) {
  const Frame first = Encode(8, 4, 16, FOURCC_YUY2);
  Frame second = Encode(8, 4, 16, FOURCC_YUY2);
  // In YUY2 the even bytes are luma and the odd ones chroma; 16 is black in video range and 128 is
  // neutral chroma.
  for (std::size_t i = 0; i < second.bits.size(); ++i) second.bits[i] = i % 2 ? 128 : 16;  // black
  const std::shared_ptr<const FrameFormat> format = FrameFormat::Describe(first.format);
  ASSERT_TRUE(format);
  PixelFrame pixels;
  pixels.Reset(format, first.bits.data(), first.bits.size(), true, false, QSize());
  // Copying a QImage shares its pixel buffer, so this holds the very memory the next Reset might
  // otherwise reuse.
  const QImage kept = *pixels.Upright();
  pixels.Reset(format, second.bits.data(), second.bits.size(), true, false, QSize());
  ASSERT_NE(pixels.Upright(), nullptr);
  // constBits reads the address without detaching. Calling bits on a shared image would copy it
  // first, and the addresses would differ whatever the frame had done.
  EXPECT_NE(pixels.Upright()->constBits(), kept.constBits());
  EXPECT_TRUE(Near(kept.pixel(0, 0), kTop, 6)) << "the kept picture changed";
  EXPECT_TRUE(Near(pixels.Upright()->pixel(0, 0), 0xff000000u, 2));
  // Once the driver's bytes are gone, what was made stays and nothing new is made.
  pixels.Release();
  EXPECT_NE(pixels.Upright(), nullptr);
  // No preview was requested in Reset, and the bytes are now gone; the full-size picture already
  // made can still serve as one.
  EXPECT_EQ(pixels.Preview(), pixels.Upright());
}

// Starts from a lookup that succeeds and changes one thing at a time: the byte pointer, the
// length, the format, the format's length, and finally whether the frame still has its bytes.
TEST(PixelFrame, OnlyTheFrameOnOfferWithItsOwnBytesAndFormatIsFound) {
  const Frame frame = Encode(8, 4, 16, FOURCC_YUY2);
  const std::shared_ptr<const FrameFormat> format = FrameFormat::Describe(frame.format);
  PixelFrame pixels;
  pixels.Reset(format, frame.bits.data(), frame.bits.size(), false, false, QSize());
  const auto* info = reinterpret_cast<const BITMAPINFO*>(frame.format.data());
  const std::size_t bytes = frame.bits.size();
  // Reset alone does not make a frame findable; it takes a live FrameOffer.
  EXPECT_EQ(FrameOffer::Find(info, frame.format.size(), frame.bits.data(), bytes), nullptr);
  const FrameOffer offer(&pixels);
  EXPECT_EQ(FrameOffer::Find(info, frame.format.size(), frame.bits.data(), bytes), &pixels);
  EXPECT_EQ(FrameOffer::Find(info, frame.format.size(), frame.bits.data() + 4, bytes), nullptr)
      << "other bytes";
  EXPECT_EQ(FrameOffer::Find(info, frame.format.size(), frame.bits.data(), bytes - 1), nullptr)
      << "fewer bytes";
  std::vector<std::uint8_t> other = frame.format;
  // YUY2 and UYVY have the same bit depth and frame size, so the compression code is the sole
  // difference the lookup can go by.
  reinterpret_cast<BITMAPINFOHEADER*>(other.data())->biCompression = FOURCC_UYVY;
  EXPECT_EQ(FrameOffer::Find(reinterpret_cast<const BITMAPINFO*>(other.data()), other.size(),
                             frame.bits.data(), bytes),
            nullptr)
      << "another format";
  // Twenty bytes do not even cover the 40-byte header, so the lookup must not match on the part
  // that is there.
  EXPECT_EQ(FrameOffer::Find(info, 20, frame.bits.data(), bytes), nullptr) << "a cut format";
  // The offer is still alive at this point, so the lookup has to notice that the frame itself was
  // released.
  pixels.Release();
  EXPECT_EQ(FrameOffer::Find(info, frame.format.size(), frame.bits.data(), bytes), nullptr)
      << "a frame whose bytes went";
}

}  // namespace
