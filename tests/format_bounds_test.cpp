// Every reader of a format block reads it by its real size: headers longer than 40 bytes,
// colour tables and bit masks that are there or missing, blocks shorter than their header.
// And numbers at their limits: masks of all ones, empty global blocks, empty formats.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstring>
#include <limits>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/pixels/frame.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/image.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/gdi.h"

namespace {

// Rows take 4, 12 or 16 bytes at 8, 24 or 32 bits, so none needs padding.
constexpr int kWidth = 4, kHeight = 2;

// A 4 x 2 frame's format. Headers of 52 bytes and more carry the bit-field masks inside
// (where the longer header records keep them); shorter ones have them after the header.
struct FormatCase {
  // Stored as biSize and also the length of the block before any table; it must be at least 40,
  // since FormatBlock copies a full BITMAPINFOHEADER into it.
  DWORD headerBytes;
  int bits;
  DWORD compression;
  bool table;             // the colour table or masks that belong after the header are there
  std::size_t cutTo = 0;  // the block ends here (0: where it should)
  bool refused = false;   // no reader may take it
};

// Masks that put red in the low byte: read from the wrong place they give other colours.
constexpr DWORD kMasks[3] = {0x000000ff, 0x0000ff00, 0x00ff0000};
constexpr QRgb kPalette[4] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff};

// The header is written as if the block were complete: an 8-bit format counts 4 colours even when
// the table is left out, and biSize stays the same when cutTo shortens the block. A reader that
// trusts the header instead of the block's size would run past the end.
std::vector<std::uint8_t> FormatBlock(const FormatCase& c) {
  std::vector<std::uint8_t> block(c.headerBytes, 0);
  BITMAPINFOHEADER h{c.headerBytes,
                     kWidth,
                     kHeight,
                     1,
                     WORD(c.bits),
                     c.compression,
                     DWORD(DibStride(kWidth, c.bits) * kHeight),
                     0,
                     0,
                     c.bits == 8 ? 4u : 0u,
                     0};
  std::memcpy(block.data(), &h, sizeof h);
  if (c.compression == BI_BITFIELDS) {
    // The three masks take 12 bytes after the first 40, so a header of 52 bytes has just enough
    // room for them.
    if (c.headerBytes >= 52) {
      std::memcpy(block.data() + 40, kMasks, sizeof kMasks);
    } else if (c.table) {
      block.insert(block.end(), reinterpret_cast<const std::uint8_t*>(kMasks),
                   reinterpret_cast<const std::uint8_t*>(kMasks) + sizeof kMasks);
    }
  }
  if (c.bits == 8 && c.table) {
    for (QRgb color : kPalette) {
      // A colour table stores blue first, the reverse of the order in which the QRgb values above
      // are written.
      const RGBQUAD q{BYTE(qBlue(color)), BYTE(qGreen(color)), BYTE(qRed(color)), 0};
      block.insert(block.end(), reinterpret_cast<const std::uint8_t*>(&q),
                   reinterpret_cast<const std::uint8_t*>(&q) + 4);
    }
  }
  if (c.cutTo) block.resize(c.cutTo);
  return block;
}

QRgb PixelColor(int x, int y) {
  static constexpr QRgb kColors[kHeight][kWidth] = {
      {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff},
      {0xff808080, 0xff0000ff, 0xff00ff00, 0xffff0000}};
  return kColors[y][x];
}

// The frame's rows, bottom-up; 8-bit frames index the palette above.
std::vector<std::uint8_t> FrameRows(const FormatCase& c) {
  const std::size_t stride = DibStride(kWidth, c.bits);
  std::vector<std::uint8_t> rows(stride * kHeight, 0);
  for (int y = 0; y < kHeight; ++y) {
    // Picture row 0 goes last in memory: with 12-byte rows it starts at byte 12 and row 1 at byte
    // 0.
    std::uint8_t* row = rows.data() + stride * (kHeight - 1 - y);
    for (int x = 0; x < kWidth; ++x) {
      const QRgb color = PixelColor(x, y);
      if (c.bits == 8) {
        // The top row uses palette entries 0, 1, 2, 3 and the second 3, 0, 1, 2, so swapped rows
        // or a shifted table would show.
        row[x] = std::uint8_t((x + y * 3) % 4);
      } else if (c.bits == 24) {
        row[3 * x] = BYTE(qBlue(color)), row[3 * x + 1] = BYTE(qGreen(color)),
                row[3 * x + 2] = BYTE(qRed(color));
      } else {
        // Red goes in the low byte to agree with kMasks; a plain 32-bit DIB has blue there.
        const std::uint32_t v = std::uint32_t(qRed(color)) | std::uint32_t(qGreen(color)) << 8 |
                                std::uint32_t(qBlue(color)) << 16;
        std::memcpy(row + 4 * x, &v, 4);
      }
    }
  }
  return rows;
}

// What the frame shows: an 8-bit frame whose table is missing shows black.
QRgb Expected(const FormatCase& c, int x, int y) {
  if (c.bits != 8) return PixelColor(x, y);
  return c.table ? kPalette[(x + y * 3) % 4] : 0xff000000;
}

void ExpectPicture(const FormatCase& c, const QImage& image, const char* reader) {
  SCOPED_TRACE(reader);
  ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Alpha is forced to opaque on the picture's side, so only the colours are compared.
      EXPECT_EQ(image.pixel(x, y) | 0xff000000u, Expected(c, x, y)) << x << "," << y;
    }
  }
}

// A copy of `bytes` in a global block of exactly its size.
struct GlobalCopy {
  // The exact size matters: the block's length is what a reader can check the header against, so
  // any slack would hide a read past the end.
  explicit GlobalCopy(const std::vector<std::uint8_t>& bytes)
      : handle(GlobalAlloc(GMEM_MOVEABLE, bytes.size())) {
    if (!bytes.empty()) std::memcpy(GlobalLock(handle), bytes.data(), bytes.size());
  }
  ~GlobalCopy() { GlobalFree(handle); }
  void* data() const { return GlobalLock(handle); }
  HGLOBAL handle;
};

// The driver and the tests share one script, so a test changes the format or the frames of the
// connected driver by assigning to it.
class FormatBounds : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallScriptedDriver(0, script);
    control.setConnectAs(caNone);
    // Each call of the handler adds an entry, so an empty `received` means the control did not
    // pass the frame on at all.
    control.setOnFrame(TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr v) {
      received.push_back(ReadFrameBlock(h, v));
    }));
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  TLumipic control;
  std::vector<ReceivedFrame> received;
};

// Each case sends one format and frame through five readers: the frame callback, the clipboard
// copy, ICImageDecompress, SetDIBits and the AVI writer. All must refuse the cases marked so. The
// others must give the same picture everywhere, except that the AVI writer takes no bit fields.
TEST_F(FormatBounds, EveryReaderTakesLongHeadersByTheBlocksRealSize) {
  std::vector<FormatCase> cases;
  // 40 is the plain header, and 108 and 124 are the V4 and V5 headers. 41 puts whatever follows
  // the header at an odd address.
  for (DWORD size : {40u, 41u, 64u, 108u, 124u}) {
    cases.push_back({size, 8, BI_RGB, true});
    cases.push_back({size, 8, BI_RGB, false});  // the table the header counts is not there
    cases.push_back({size, 24, BI_RGB, false});
    cases.push_back({size, 32, BI_BITFIELDS, true});
    // Only headers under 52 bytes can lack their masks; longer ones carry them inside.
    if (size < 52) {
      cases.push_back({size, 32, BI_BITFIELDS, false, 0, true});  // masks missing
    }
    if (size > 40) {
      // At 40 bytes the basic fields are all there but biSize claims more; the next case falls
      // short by a single byte, such as 107 of 108.
      cases.push_back({size, 24, BI_RGB, false, 40, true});  // block shorter than its header
      cases.push_back({size, 8, BI_RGB, false, size - 1, true});
    }
  }
  QTemporaryDir dir;
  // Taken before the loop and compared after it, so a block leaked by any reader in any case shows
  // up.
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "biSize " << c.headerBytes << ", " << c.bits << " bits"
                 << (c.table ? " with table" : " without table") << (c.cutTo ? ", cut" : ""));
    const std::vector<std::uint8_t> format = FormatBlock(c);
    const std::vector<std::uint8_t> rows = FrameRows(c);
    script->format = format;
    script->frames = {rows, rows};
    received.clear();

    // The control's frame callback and the decompressor behind it.
    EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    // The clipboard copy, drawn the way preview draws.
    QGuiApplication::clipboard()->clear();
    // The clipboard was cleared just before, so a picture found there later cannot be left over
    // from the previous case.
    const bool copied = control.CopyToClipboard();
    // The decompressor and SetDIBits, the format in a global block of its own size.
    const GlobalCopy formatBlock(format), bitsBlock(rows);
    auto* info = static_cast<const BITMAPINFO*>(formatBlock.data());
    const HANDLE dib =
        format.size() >= 40 ? ICImageDecompress(0, 0, info, rows.data(), nullptr) : HANDLE(0);
    TBitmap bitmap;
    bitmap.setWidth(kWidth);
    bitmap.setHeight(kHeight);
    TCanvas canvas;
    // The pixels come from a global block of their own, so their length can be checked as well as
    // the format's.
    const int written = SetDIBits(canvas.Handle(), bitmap.Handle(), 0, kHeight, bitsBlock.data(),
                                  info, DIB_RGB_COLORS);
    // The AVI writer, which keeps the palette of an 8-bit format.
    const std::string path = dir.filePath("bounds.avi").toStdString();
    std::unique_ptr<AviWriter> writer = AviWriter::Create(path, format, 33333);

    if (c.refused) {
      EXPECT_TRUE(received.empty());
      EXPECT_FALSE(copied);
      EXPECT_EQ(dib, 0u);
      EXPECT_EQ(written, 0);
      EXPECT_EQ(writer, nullptr);
      // Freed although 0 is expected, so that a case wrongly accepted does not also upset the
      // block count.
      GlobalFree(dib);
      continue;
    }
    ASSERT_EQ(received.size(), 1u);
    ExpectPicture(c, received[0].image, "frame callback");
    ASSERT_TRUE(copied);
    ExpectPicture(c, QGuiApplication::clipboard()->image(), "clipboard");
    ASSERT_NE(dib, 0u);
    // This block comes from ICImageDecompress and not from a frame callback, so there is no video
    // header to go with it and a zeroed one stands in.
    const VIDEOHDR none{};
    ExpectPicture(c, ReadFrameBlock(std::int32_t(dib), &none).image, "decompressor");
    GlobalFree(dib);
    EXPECT_EQ(written, kHeight);
    ExpectPicture(c, bitmap.Image(), "SetDIBits");
    if (c.compression != BI_RGB) {
      EXPECT_EQ(writer, nullptr) << "bit fields are not stored";
      continue;
    }
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->WriteFrame(0, rows.data(), rows.size()));
    ASSERT_TRUE(writer->Finish());
    writer.reset();
    // Without ffmpeg the test still checks that the file could be written and finished, but not
    // what it shows.
    if (HaveFfmpeg()) {
      ExpectPicture(c, DecodeFrame(QString::fromStdString(path), 0, kWidth, kHeight), "AVI file");
    }
  }
  // The GlobalCopy objects have freed their blocks at the end of each pass, so the counts must
  // match exactly.
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
}

TEST_F(FormatBounds, FormatRequestsLongerThanTheirBlockAreRefused) {
  std::vector<std::uint8_t> request = FormatBlock({64, 24, BI_RGB, false});
  // Emptied so that only the requests made below are counted.
  script->formatRequests.clear();
  // The header says 64 bytes but the caller vouches for 40, so the request must fail before it
  // reaches the driver. The same block passed with its full 64 bytes goes through.
  EXPECT_FALSE(SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, 40,
                            reinterpret_cast<LPARAM>(request.data())));
  EXPECT_TRUE(script->formatRequests.empty());
  EXPECT_TRUE(SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, 64,
                           reinterpret_cast<LPARAM>(request.data())));
  EXPECT_EQ(script->formatRequests.size(), 1u);
}

// Each channel is scaled from its mask's width to 0..255. A one-bit channel is therefore 0 or 255,
// a zero mask gives 0, and the top bit alone of a 32-bit mask gives 128. In "top byte", 0x40302010
// gives 0x40, 0x30 and 0x20, and the low byte is under no mask. In "one bit each", 0x5 sets red
// and blue but not green.
TEST_F(FormatBounds, BitFieldMasksOfEveryWidth) {
  struct Case {
    const char* name;
    DWORD masks[3];
    std::uint32_t pixel;
    QRgb want;
  };
  for (const Case& c : {
           Case{"all ones in red", {0xffffffff, 0, 0}, 0xffffffff, qRgb(255, 0, 0)},
           Case{"all ones, top bit", {0xffffffff, 0, 0}, 0x80000000, qRgb(128, 0, 0)},
           Case{"all ones everywhere",
                {0xffffffff, 0xffffffff, 0xffffffff},
                0xffffffff,
                qRgb(255, 255, 255)},
           Case{"31 bits", {0xfffffffe, 0x1, 0}, 0xffffffff, qRgb(255, 255, 0)},
           Case{"top byte", {0xff000000, 0x00ff0000, 0x0000ff00}, 0x40302010, qRgb(64, 48, 32)},
           Case{"one bit each", {0x4, 0x2, 0x1}, 0x5, qRgb(255, 0, 255)},
       }) {
    SCOPED_TRACE(c.name);
    // A 40-byte header with the three masks straight after it, 52 bytes in all.
    std::vector<std::uint8_t> format(52);
    const BITMAPINFOHEADER h{40, 1, 1, 1, 32, BI_BITFIELDS, 4, 0, 0, 0, 0};
    std::memcpy(format.data(), &h, 40);
    std::memcpy(format.data() + 40, c.masks, 12);
    QImage image;
    ASSERT_TRUE(
        DibToImage(reinterpret_cast<const BITMAPINFO*>(format.data()), &c.pixel, 4, &image));
    EXPECT_EQ(image.pixel(0, 0), c.want);
  }
}

TEST_F(FormatBounds, SetDIBitsFromEmptyOrShortBlocksWritesNothing) {
  const std::vector<std::uint8_t> format = FormatBlock({40, 24, BI_RGB, false});
  const auto* info = reinterpret_cast<const BITMAPINFO*>(format.data());
  TBitmap bitmap;
  bitmap.setWidth(kWidth);
  bitmap.setHeight(kHeight);
  TCanvas canvas;
  struct Case {
    const char* name;
    std::size_t blockBytes;
    std::size_t offset;  // where the bits start inside the block
    int rows;            // rows written
  };
  // A row is 12 bytes, so the two rows asked for need 24 bytes from the place where the bits
  // start. One byte late leaves 23 of 24 and is refused; starting at 12 in a block of 36 leaves
  // exactly 24.
  const int stride = int(DibStride(kWidth, 24));
  // It is all or nothing: a block that holds one full row out of two still gives 0 rows, not 1.
  for (const Case& c : {Case{"empty block", 0, 0, 0}, Case{"one row short", 12, 0, 0},
                        Case{"starting one byte late", 24, 1, 0}, Case{"exactly", 24, 0, 2},
                        Case{"at the end", 36, 12, 2}}) {
    SCOPED_TRACE(c.name);
    // Even a request for zero bytes must give a real handle, or the empty case would not be
    // tested.
    const HGLOBAL block = GlobalAlloc(GHND, c.blockBytes);
    ASSERT_NE(block, 0u);
    // The pointer may lie inside the block, so the room left has to be counted from there and not
    // from the block's start.
    const auto* bits = static_cast<const std::uint8_t*>(GlobalLock(block)) + c.offset;
    EXPECT_EQ(SetDIBits(canvas.Handle(), bitmap.Handle(), 0, kHeight, bits, info, DIB_RGB_COLORS),
              c.rows);
    EXPECT_EQ(stride, 12);
    GlobalUnlock(block);
    GlobalFree(block);
  }
}

// The format is emptied after the control has connected, so every later query meets a driver that
// reports none.
TEST_F(FormatBounds, AnEmptyFormatIsReadByNoOne) {
  script->format.clear();
  std::uint8_t buffer[64];
  // Filled with a marker, so the check below shows that the failed query left the buffer alone.
  std::memset(buffer, 0xab, sizeof buffer);
  EXPECT_EQ(SendMessageA(control.CapWnd(), WM_CAP_GET_VIDEOFORMAT, sizeof buffer,
                         reinterpret_cast<LPARAM>(buffer)),
            0);
  EXPECT_EQ(buffer[0], 0xab);
  EXPECT_EQ(capGetVideoFormatSize(control.CapWnd()), 0);
  script->frames = {std::vector<std::uint8_t>(64, 1)};
  // Delivery itself succeeds because the driver did have a frame; it is dropped afterwards, since
  // without a format its bytes mean nothing.
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(control.CopyToClipboard());
  CAPSTATUS status{};
  EXPECT_TRUE(capGetStatus(control.CapWnd(), &status, sizeof status));
  EXPECT_EQ(status.uiImageWidth, 0u);
  control.SetPreview(true);
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // Grabbing the widget makes it paint right away, so the preview drawing runs with no format; the
  // step passes if it returns.
  WindowFromHandle(control.CapWnd())->Widget()->grab();
  QTemporaryDir dir;
  ASSERT_TRUE(capFileSetCaptureFile(control.CapWnd(), dir.filePath("empty.avi").toStdString()));
  EXPECT_FALSE(capCaptureSequence(control.CapWnd()));
  EXPECT_EQ(AviWriter::Create(dir.filePath("empty.avi").toStdString(), {}, 33333), nullptr);
}

// A negative height marks a top-down picture, so readers need its absolute value, and the smallest
// LONG has none that fits a LONG. The status must still report 2147483648, which fits an unsigned
// number. Multiplying such sides into a row or picture size must not wrap round to something small
// that seems to fit.
TEST_F(FormatBounds, SidesAtTheirLimitsAreRefusedWithoutOverflow) {
  constexpr LONG kMin = std::numeric_limits<LONG>::min(), kMax = std::numeric_limits<LONG>::max();
  struct Case {
    LONG width, height;
    UINT statusHeight;
  };
  for (const Case& c : {Case{16, kMin, 2147483648u}, Case{16, kMax, 2147483647u},
                        Case{kMin, 12, 12u}, Case{kMax, -12, 12u}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    script->format = FormatBlock({40, 24, BI_RGB, false});
    // Only the sides are changed; biSizeImage keeps the small value of the 4 x 2 picture, so it
    // cannot be relied on.
    reinterpret_cast<BITMAPINFOHEADER*>(script->format.data())->biWidth = c.width;
    reinterpret_cast<BITMAPINFOHEADER*>(script->format.data())->biHeight = c.height;
    // 4096 bytes are far fewer than any of these headers call for.
    script->frames = {std::vector<std::uint8_t>(4096, 1)};
    received.clear();
    CAPSTATUS status{};
    ASSERT_TRUE(capGetStatus(control.CapWnd(), &status, sizeof status));
    EXPECT_EQ(status.uiImageHeight, c.statusHeight);
    EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(control.CopyToClipboard());
    QTemporaryDir dir;
    ASSERT_TRUE(capFileSetCaptureFile(control.CapWnd(), dir.filePath("limits.avi").toStdString()));
    EXPECT_FALSE(capCaptureSequence(control.CapWnd()));
    // Asked for as an output format, such a header matches nothing.
    const std::vector<std::uint8_t> ok = FormatBlock({40, 24, BI_RGB, false});
    const std::vector<std::uint8_t> rows = FrameRows({40, 24, BI_RGB, false});
    // The input format and its rows are good, so the 0 can only come from the output header.
    EXPECT_EQ(ICImageDecompress(0, 0, reinterpret_cast<const BITMAPINFO*>(ok.data()), rows.data(),
                                reinterpret_cast<const BITMAPINFO*>(script->format.data())),
              0u);
  }
}

// A driver whose frames hold no bytes, at an address that is there.
class EmptyFrameDriver : public ScriptedDriver {
 public:
  using ScriptedDriver::ScriptedDriver;
  // Reports a ready frame with a non-null pointer, so a reader that tests only the pointer would
  // go on to read; the byte count alone says there is nothing.
  FrameStatus ReadFrame(FrameView* frame) override {
    frame->data = &byte_;
    frame->bytes = 0;
    return FrameStatus::Ready;
  }

 private:
  std::uint8_t byte_ = 0;
};

TEST_F(FormatBounds, FramesWithNoBytesAreDroppedEverywhere) {
  auto empty = std::make_shared<DriverScript>();
  // The factory holds its own reference to the script, so the script lasts as long as the driver
  // entry.
  platform_testing::InstallDriver(1, DriverEntry{"Empty frames", "1.0", [empty] {
                                                   return std::make_unique<EmptyFrameDriver>(empty);
                                                 }});
  // SetUp connected to driver 0, so the control has to let go of it before it takes driver 1.
  control.Disconnect();
  control.Connect(1);
  ASSERT_TRUE(control.Connected());
  // An empty frame must not make the header's size the frame's: nothing is read from it.
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(control.CopyToClipboard());
  control.SetPreview(true);
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // Paints the preview at once, after a frame that held nothing to draw.
  WindowFromHandle(control.CapWnd())->Widget()->grab();
}

}  // namespace
