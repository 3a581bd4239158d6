// The check that a motion-JPEG picture arrived whole, against pictures made by the encoder and
// damaged the ways cameras and transfers damage them.
#include <gtest/gtest.h>

#include <functional>

#include "platform/vfw/jpeg_completeness.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/win32/dib.h"

namespace {

// Fills a 24-bit bitmap with bytes that vary from one to the next, so the scan holds real data to
// cut, and encodes it with quality 90. An encoder failure comes back as an empty vector, which is
// why callers check the size before they damage or cut anything.
std::vector<std::uint8_t> Encoded(int width, int height) {
  std::vector<std::uint8_t> format =
      MakeFormatBlock(width, height, 24, BI_RGB, DWORD(DibStride(width, 24) * height));
  std::vector<std::uint8_t> rows(DibStride(width, 24) * height);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 13 ^ (i >> 5));
  JpegFrameEncoder encoder(format);
  VIDEOHDR frame{};
  frame.lpData = rows.data();
  frame.dwBytesUsed = DWORD(rows.size());
  if (!encoder.Encode(frame, 90)) return {};
  return {encoder.Data(), encoder.Data() + encoder.Size()};
}

// Where the first marker `code` lies (its 0xFF), outside the entropy-coded data.
std::size_t MarkerAt(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
  // Starts behind the two bytes of the start marker, so 0 can't be a real position and serves as
  // "not found". The bound keeps both length bytes readable.
  for (std::size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i] != 0xff) return 0;
    if (jpeg[i + 1] == code) return i;
    // The big-endian length counts its own two bytes but not the marker's, so length bytes 0x00
    // 0x11 (17) move on by 19.
    i += 2 + (std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return 0;
}

TEST(JpegCompleteness, WholePicturesPassAndDamagedOnesFail) {
  const std::vector<std::uint8_t> whole = Encoded(96, 64);
  ASSERT_GT(whole.size(), 200u);
  // A position of 0 would send the damage below to the start marker, and those cases would fail
  // for the wrong reason.
  ASSERT_NE(MarkerAt(whole, 0xc0), 0u);
  ASSERT_NE(MarkerAt(whole, 0xda), 0u);
  using Damage = std::function<void(std::vector<std::uint8_t>&)>;
  struct Case {
    const char* what;
    Damage damage;
    bool passes;
  };
  const Case cases[] = {
      {"as encoded", [](auto&) {}, true},
      {"zeros after its end", [](auto& j) { j.resize(j.size() + 4000, 0); }, true},
      {"fill bytes after its end", [](auto& j) { j.resize(j.size() + 7, 0xff); }, true},
      {"cut in its scan", [](auto& j) { j.resize(j.size() / 2); }, false},
      {"cut before its end marker", [](auto& j) { j.resize(j.size() - 2); }, false},
      {"cut in its end marker", [](auto& j) { j.resize(j.size() - 1); }, false},
      {"cut in its scan and padded",
       [](auto& j) {
         // The padding makes up for the lost bytes, so neither the size nor trailing zeros may
         // count as proof of an end.
         j.resize(j.size() * 3 / 4);
         j.resize(j.size() + 3000, 0);
       },
       false},
      {"cut in its headers", [](auto& j) { j.resize(MarkerAt(j, 0xda) + 5); }, false},
      {"no start marker", [](auto& j) { j[1] = 0x00; }, false},
      {"no frame header", [](auto& j) { j[MarkerAt(j, 0xc0) + 1] = 0xfe; }, false},
      {"a segment longer than the picture",
       [](auto& j) {
         const std::size_t at = MarkerAt(j, 0xda);
         j[at + 2] = 0xff, j[at + 3] = 0xff;
       },
       false},
      {"a segment length below its own",
       [](auto& j) {
         const std::size_t at = MarkerAt(j, 0xc0);
         // A length of 1 is less than the two bytes the length field itself takes.
         j[at + 2] = 0, j[at + 3] = 1;
       },
       false},
      {"empty", [](auto& j) { j.clear(); }, false},
      {"only its start marker", [](auto& j) { j.resize(2); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so no damage carries over to the next.
    std::vector<std::uint8_t> jpeg = whole;
    c.damage(jpeg);
    EXPECT_EQ(JpegLooksComplete(jpeg.data(), jpeg.size()), c.passes);
  }
  // A null pointer has to be refused even though the size claims 100 bytes.
  EXPECT_FALSE(JpegLooksComplete(nullptr, 100));
}

TEST(JpegCompleteness, EveryCutOfAPictureFails) {
  const std::vector<std::uint8_t> whole = Encoded(40, 24);
  ASSERT_FALSE(whole.empty());
  // Tries each prefix from no bytes at all up to one byte short of the whole picture.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    ASSERT_FALSE(JpegLooksComplete(whole.data(), size)) << size << " of " << whole.size();
  }
  EXPECT_TRUE(JpegLooksComplete(whole.data(), whole.size()));
}

}  // namespace
