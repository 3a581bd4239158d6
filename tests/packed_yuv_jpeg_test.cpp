// Packed YUV frames encoded a band at a time give the very pictures that libjpeg-turbo's
// one-call encoder makes from the whole frame's full-range planes, at every size the bands
// and blocks can split awkwardly, and a picture that does not fit is refused without harm.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <libyuv.h>
#include <vector>

#include "platform/vfw/packed_yuv_jpeg.h"
#include "platform/win32/bitmap_records.h"

namespace {

// A frame with detail everywhere, also in the last rows and columns, and levels outside
// video range, which must be clamped.
std::vector<std::uint8_t> MakeFrame(int width, int height) {
  const int pairs = (width + 1) / 2;
  std::vector<std::uint8_t> frame(std::size_t(pairs) * 4 * height);
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < pairs * 4; ++i)
      frame[std::size_t(y) * pairs * 4 + i] = std::uint8_t((y * 37 + i * 11 + (i * y) % 29) * 7);
  }
  return frame;
}

// The reference: planes of the whole frame, widened to full range, in one call.
std::vector<std::uint8_t> EncodeInOneCall(const std::vector<std::uint8_t>& frame,
                                          std::uint32_t fourcc, int width, int height,
                                          int quality) {
  const int cw = (width + 1) / 2;
  std::vector<std::uint8_t> y(std::size_t(width) * height), u(std::size_t(cw) * height),
      v(u.size());
  (fourcc == FOURCC_YUY2 ? libyuv::YUY2ToI422 : libyuv::UYVYToI422)(
      frame.data(), cw * 4, y.data(), width, u.data(), cw, v.data(), cw, width, height);
  for (auto& s : y) s = std::uint8_t(std::clamp(((s - 16) * 149 + 64) >> 7, 0, 255));
  for (auto* plane : {&u, &v}) {
    for (auto& s : *plane)
      s = std::uint8_t(std::clamp(128 + (((s - 128) * 146 + 64) >> 7), 0, 255));
  }
  const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
  const int strides[3] = {width, cw, cw};
  tjhandle encoder = tjInitCompress();
  std::vector<std::uint8_t> out(tjBufSize(width, height, TJSAMP_422));
  unsigned char* data = out.data();
  unsigned long size = out.size();
  const int failed =
      tjCompressFromYUVPlanes(encoder, planes, width, strides, height, TJSAMP_422, &data, &size,
                              quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  tjDestroy(encoder);
  out.resize(failed ? 0 : size);
  return out;
}

TEST(PackedYuvJpeg, GivesTheOneCallEncodersPicturesByteForByte) {
  struct Case {
    int width, height, quality;
  };
  // Sizes whole in blocks and bands, a part band at the bottom, a part block at the right,
  // a picture shorter than one band and a picture two pixels wide.
  const Case cases[] = {{64, 48, 85}, {640, 480, 85}, {170, 101, 85},  {2, 3, 85},
                        {322, 7, 50}, {96, 17, 97},   {1920, 1080, 75}};
  PackedYuvJpeg encoder;  // one encoder for every case: nothing of a frame is left behind
  for (std::uint32_t fourcc : {FOURCC_YUY2, FOURCC_UYVY}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " q" << c.quality
                                      << (fourcc == FOURCC_YUY2 ? " YUY2" : " UYVY"));
      const auto frame = MakeFrame(c.width, c.height);
      const auto expected = EncodeInOneCall(frame, fourcc, c.width, c.height, c.quality);
      ASSERT_FALSE(expected.empty());
      std::vector<std::uint8_t> out(tjBufSize(c.width, c.height, TJSAMP_422));
      const std::size_t size = encoder.Encode(frame.data(), fourcc, c.width, c.height, c.quality,
                                              out.data(), out.size());
      out.resize(size);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(PackedYuvJpeg, RefusesWhatItCannotEncodeAndGoesOnAfterwards) {
  const auto frame = MakeFrame(64, 48);
  PackedYuvJpeg encoder;
  std::vector<std::uint8_t> out(tjBufSize(64, 48, TJSAMP_422));
  EXPECT_EQ(encoder.Encode(frame.data(), FOURCC_YUY2, 64, 48, 85, out.data(), 100), 0u)
      << "a picture larger than its room";
  EXPECT_EQ(encoder.Encode(frame.data(), FOURCC_MJPG, 64, 48, 85, out.data(), out.size()), 0u);
  EXPECT_EQ(encoder.Encode(frame.data(), FOURCC_YUY2, 0, 48, 85, out.data(), out.size()), 0u);
  EXPECT_EQ(encoder.Encode(frame.data(), FOURCC_YUY2, 64, -1, 85, out.data(), out.size()), 0u);
  const std::size_t size =
      encoder.Encode(frame.data(), FOURCC_YUY2, 64, 48, 85, out.data(), out.size());
  out.resize(size);
  EXPECT_EQ(out, EncodeInOneCall(frame, FOURCC_YUY2, 64, 48, 85));
}

}  // namespace
