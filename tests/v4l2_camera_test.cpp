/*
 * Runs the V4L2 camera driver, and the capture control on top of it, against a fake camera whose
 * formats, sizes, errors and clock the tests set. The fixture installs the fake as the camera
 * system; a test describes the camera, connects the control or opens the driver directly, has the
 * fake produce frames and then asks for one. Frames delivered to the control are decoded in its
 * frame handler and collected for the test to inspect. Many tests end by checking that no
 * descriptor is left open and no buffer mapped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QSpinBox>
#include <QTemporaryDir>
#include <climits>
#include <cstring>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/testing/fake_camera.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_jpeg.h"
#include "platform/vfw/drivers/v4l2_queries.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/global_memory.h"

namespace {

// Gives each test a fresh fake camera and an unconnected control whose frames are collected in
// received. Tests that drive V4l2Camera directly pass it the fake themselves and leave the control
// alone, because a device that is already streaming cannot be opened a second time.
class Camera : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The fake has to be in place before a test lists drivers or connects, since both go to the
    // camera system set here.
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
    // true answers dialogs as OK would and false as Cancel would, so no test waits for a user;
    // TearDown takes the answer away again.
    platform_testing::AnswerDialogs(true);
    control.setConnectAs(caNone);
    // The block is read while the handler runs, so tests can look at the decoded picture after the
    // buffer has gone back to the camera.
    control.setOnFrame(TOnFrameEvent(nullptr, [this](TObject*, std::int32_t h, PVideoHdr v) {
      received.push_back(ReadFrameBlock(h, v));
    }));
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    platform_testing::SetDialogHook(nullptr);
    // The members are destroyed after TearDown, so a control that is still connected lets go of
    // its camera when this pointer is already cleared. It still needs the fake object itself,
    // which is why the order of the members below matters.
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  // Asks for a format as an application does, by message to the capture window, and returns
  // whether it was taken. 40 is the header's own size and 1 its plane count; the image size stays
  // 0, so the service has to work it out.
  bool AskFormat(int width, int height, int bits, DWORD compression) {
    BITMAPINFOHEADER header{40, width, height, 1, WORD(bits), compression, 0, 0, 0, 0, 0};
    return SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, sizeof header,
                        reinterpret_cast<LPARAM>(&header)) != 0;
  }
  // The header starts zeroed, so if nothing is filled in, a test sees a width and a compression of
  // 0 and not stray memory.
  BITMAPINFOHEADER CurrentFormat() {
    BITMAPINFOHEADER header{};
    capGetVideoFormat(control.CapWnd(), &header, sizeof header);
    return header;
  }
  // The buffers hold one byte more than the call is told of and start zeroed, so the name ends in
  // a terminator even when all 100 bytes are written. An index without a driver gives an empty
  // string.
  std::string DriverName(UINT index) {
    char name[101] = {}, version[101] = {};
    if (!capGetDriverDescriptionA(index, name, 100, version, 100)) return {};
    return name;
  }

  FakeCamera fake;
  std::vector<ReceivedFrame> received;
  TLumipic control;  // after the fake: destroyed first
};

// Compares channel by channel, so a swap of red and blue or of the two chroma parts shows up. The
// tolerance is 0 where bytes are merely reordered and larger where a conversion or JPEG coding
// rounds.
void ExpectColour(QRgb pixel, FakeCamera::Rgb expected, int tolerance, const std::string& where) {
  EXPECT_NEAR(qRed(pixel), expected.r, tolerance) << where;
  EXPECT_NEAR(qGreen(pixel), expected.g, tolerance) << where;
  EXPECT_NEAR(qBlue(pixel), expected.b, tolerance) << where;
}

// Driver indexes run on without gaps: the one usable camera is 0, the test pattern follows as 1,
// and 2 names nothing. A camera node that cannot capture takes up no index.
TEST_F(Camera, CamerasComeBeforeTheTestPattern) {
  char name[101], version[101];
  ASSERT_TRUE(capGetDriverDescriptionA(0, name, 100, version, 100));
  EXPECT_STREQ(name, "Fake Camera");
  EXPECT_STREQ(version, "5.10.3");
  ASSERT_TRUE(capGetDriverDescriptionA(1, name, 100, version, 100))
      << "the node that cannot capture is left out";
  EXPECT_STREQ(name, kTestPatternName);
  EXPECT_FALSE(capGetDriverDescriptionA(2, name, 100, version, 100));
  // Listing has to open the nodes to query them; a descriptor left open here would keep the device
  // in use without any connection.
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_TRUE(fake.lastOpenFlags & O_CLOEXEC) << "device nodes close on exec";
}

// V4L2's card field is 32 bytes long and the bus name comes right after it in the structure.
// Reading on to the next zero byte would append the bus name, so the length has to be bounded by
// the field.
TEST_F(Camera, CardNameWithoutTerminatorIsCutAtItsField) {
  fake.card = std::string(40, 'k');  // fills all 32 bytes of the field
  EXPECT_EQ(DriverName(0), std::string(32, 'k'));
}

// The bus is added only when two cameras share a name; a single one is listed as plain "Fake
// Camera". The test pattern's place moves to 2 as the second camera appears.
TEST_F(Camera, IdenticalCamerasAreToldApartByTheirBus) {
  fake.cameraCount = 2;
  EXPECT_EQ(DriverName(0), "Fake Camera (usb-0000:00:14.0-1.0)");
  EXPECT_EQ(DriverName(1), "Fake Camera (usb-0000:00:14.0-1.1)");
  EXPECT_EQ(DriverName(2), kTestPatternName);
}

// Takes the camera count through 0, 1, 2 and back to 0 without a reset in between, so a list that
// was built once and kept would fail at the first change.
TEST_F(Camera, TheListFollowsTheCamerasPluggedInAndKeepsTheirOrder) {
  fake.cameraCount = 0;
  EXPECT_EQ(DriverName(0), kTestPatternName);
  fake.cameraCount = 1;
  {
    // The inner scope ends the connection before the list changes again.
    TLumipic later;  // a control made after plugging sees the camera
    later.setConnectAs(caNone);
    later.Connect(0);
    EXPECT_TRUE(later.Connected());
  }
  EXPECT_EQ(DriverName(0), "Fake Camera");
  // A second camera comes after the first; the first keeps its place.
  fake.cameraCount = 2;
  // Index 0 is still the same camera, but its name has gained the bus because it now has a twin. A
  // name remembered from before the second camera came no longer matches.
  EXPECT_EQ(DriverName(0), "Fake Camera (usb-0000:00:14.0-1.0)");
  EXPECT_EQ(DriverName(1), "Fake Camera (usb-0000:00:14.0-1.1)");
  fake.cameraCount = 0;
  EXPECT_EQ(DriverName(0), kTestPatternName);
}

// Follows frames from the fake through the driver to the control's handler: nothing is delivered
// before a frame exists, the newest of several wins, and the older ones are not delivered later.
TEST_F(Camera, StreamsTheNewestFrameAsADecompressedPicture) {
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  // The control asked for 24-bit rows, which this camera does not offer: it keeps YUY2.
  EXPECT_EQ(CurrentFormat().biCompression, FOURCC_YUY2);
  EXPECT_EQ(CurrentFormat().biWidth, 640);
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd())) << "no frame has arrived";
  fake.Produce(3, 60);  // lumas 60, 61, 62: only the newest is handed over
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].image.size(), QSize(640, 480));
  // YUY2 takes 16 bits a pixel: 640 * 480 * 2 = 614400 bytes.
  EXPECT_EQ(received[0].bytesUsed, 640u * 480 * 2);
  EXPECT_EQ(received[0].bufferLength, fake.ImageBytes()) << "the mapped buffer's length";
  // Video luma starts at 16 for black, and 1.164 is 255 / 219, which stretches it to the full
  // range: (62 - 16) * 1.164 = 53.5, rounded to 54. Lumas 60 and 61 would give about 51 and 52.
  const int expected = int((62 - 16) * 1.164 + 0.5);
  EXPECT_NEAR(qGray(received[0].image.pixel(10, 10)), expected, 2);
  // Frames 60 and 61 were passed over for the newest one, so nothing is waiting now.
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  fake.Produce(1);
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()))
      << "buffers go back to the camera";
}

// One camera format and what the service should make of it. The first fields set up the fake;
// compression and bitCount are what the control must see after Connect, with no format request in
// between. That is why YVYU and the planar formats come as YUY2 or UYVY here.
struct FormatCase {
  const char* what;
  std::uint32_t fourcc;
  std::uint32_t width, height, padding;
  bool multiPlanar;
  DWORD compression;  // as the capture service sees the frames
  WORD bitCount;
  int tolerance;
  std::uint32_t dataOffset = 0;  // multi-planar: where the first plane's data starts
};

// Connects afresh for each format and samples the top and bottom colour fields, which shows
// swapped channels, rows upside down and row padding taken for pixels.
TEST_F(Camera, EveryFormatReachesTheFrameHandlerWithItsColoursAndRows) {
  const FormatCase cases[] = {
      {"YUYV packed", V4L2_PIX_FMT_YUYV, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"YUYV padded rows", V4L2_PIX_FMT_YUYV, 320, 240, 64, false, FOURCC_YUY2, 16, 8},
      {"UYVY", V4L2_PIX_FMT_UYVY, 320, 240, 16, false, FOURCC_UYVY, 16, 8},
      {"YVYU", V4L2_PIX_FMT_YVYU, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"VYUY", V4L2_PIX_FMT_VYUY, 320, 240, 0, false, FOURCC_UYVY, 16, 8},
      {"NV12", V4L2_PIX_FMT_NV12, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"NV12 padded", V4L2_PIX_FMT_NV12, 320, 240, 32, false, FOURCC_YUY2, 16, 8},
      {"NV21", V4L2_PIX_FMT_NV21, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"NV16", V4L2_PIX_FMT_NV16, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"YU12", V4L2_PIX_FMT_YUV420, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"YU12 padded", V4L2_PIX_FMT_YUV420, 320, 240, 64, false, FOURCC_YUY2, 16, 8},
      {"YV12", V4L2_PIX_FMT_YVU420, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"422P", V4L2_PIX_FMT_YUV422P, 320, 240, 0, false, FOURCC_YUY2, 16, 8},
      {"YUYV multi-planar", V4L2_PIX_FMT_YUYV, 320, 240, 0, true, FOURCC_YUY2, 16, 8},
      {"YUYV multi-planar, data behind an offset", V4L2_PIX_FMT_YUYV, 320, 240, 0, true,
       FOURCC_YUY2, 16, 8, 128},
      {"NV12M, data behind an offset", V4L2_PIX_FMT_NV12M, 320, 240, 0, true, FOURCC_YUY2, 16, 8,
       128},
      {"NV12M two planes", V4L2_PIX_FMT_NV12M, 320, 240, 32, true, FOURCC_YUY2, 16, 8},
      {"YM12 three planes", V4L2_PIX_FMT_YUV420M, 320, 240, 0, true, FOURCC_YUY2, 16, 8},
      {"BGR24 width 642", V4L2_PIX_FMT_BGR24, 642, 480, 0, false, BI_RGB, 24, 0},
      {"BGR24 padded", V4L2_PIX_FMT_BGR24, 320, 240, 4, false, BI_RGB, 24, 0},
      {"RGB24", V4L2_PIX_FMT_RGB24, 322, 240, 0, false, BI_RGB, 24, 0},
      {"RGB565", V4L2_PIX_FMT_RGB565, 320, 240, 0, false, BI_RGB, 24, 8},
      {"RGB555", V4L2_PIX_FMT_RGB555, 320, 240, 0, false, BI_RGB, 24, 8},
      {"XBGR32", V4L2_PIX_FMT_XBGR32, 320, 240, 0, false, BI_RGB, 32, 0},
      {"ABGR32 padded", V4L2_PIX_FMT_ABGR32, 320, 240, 8, false, BI_RGB, 32, 0},
      {"XRGB32", V4L2_PIX_FMT_XRGB32, 320, 240, 0, false, BI_RGB, 32, 0},
      {"RGBA32", V4L2_PIX_FMT_RGBA32, 320, 240, 0, false, BI_RGB, 32, 0},
      {"BGRX32", V4L2_PIX_FMT_BGRX32, 320, 240, 0, false, BI_RGB, 32, 0},
      {"GREY width 161", V4L2_PIX_FMT_GREY, 161, 120, 0, false, BI_RGB, 8, 0},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake.formats = {c.fourcc};
    // The current format and size are set to the single ones on offer, so the fake is not left in
    // a state from the round before that it no longer lists.
    fake.pixelFormat = c.fourcc;
    fake.sizes = {{c.width, c.height}};
    fake.size = fake.sizes[0];
    fake.padding = c.padding;
    fake.multiPlanar = c.multiPlanar;
    fake.dataOffset = c.dataOffset;
    // Frames are counted anew each round; without this the size check below would hold in the
    // first round only.
    received.clear();
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    const BITMAPINFOHEADER format = CurrentFormat();
    EXPECT_EQ(format.biCompression, c.compression);
    EXPECT_EQ(format.biBitCount, c.bitCount);
    fake.Produce(1);
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ASSERT_EQ(received.size(), 1u);
    const QImage& image = received[0].image;
    ASSERT_EQ(image.size(), QSize(int(c.width), int(c.height)));
    EXPECT_GE(received[0].bufferLength, received[0].bytesUsed);
    const int w = int(c.width), h = int(c.height);
    FakeCamera::Rgb top = fake.top, bottom = fake.bottom;
    // A grey frame carries one value a pixel, so the expected colour is the whole-number mean of
    // the three channels, the same in red, green and blue.
    if (c.fourcc == V4L2_PIX_FMT_GREY) {
      const int t = (top.r + top.g + top.b) / 3, b = (bottom.r + bottom.g + bottom.b) / 3;
      top = {t, t, t};
      bottom = {b, b, b};
    }
    // The points keep off the outermost pixels and off the border between the colours, where
    // chroma shared by neighbouring rows could mix them. At 320 x 240 the columns are 1, 160 and
    // 318, the top rows 1, 60 and 118, and the bottom rows 121, 180 and 238.
    for (int x : {1, w / 2, w - 2}) {
      for (int y : {1, h / 4, h / 2 - 2}) {
        ExpectColour(image.pixel(x, y), top, c.tolerance,
                     "top " + std::to_string(x) + "," + std::to_string(y));
      }
      for (int y : {h / 2 + 1, h * 3 / 4, h - 2}) {
        ExpectColour(image.pixel(x, y), bottom, c.tolerance,
                     "bottom " + std::to_string(x) + "," + std::to_string(y));
      }
    }
    // Disconnecting in each round lets the next Connect pick up the changed fake, and checks that
    // each format, with one plane or several, gives back its descriptor and its mappings.
    control.Disconnect();
    EXPECT_TRUE(fake.openFds.empty());
    EXPECT_EQ(fake.mapped, 0);
  }
}

// A camera format together with the code an application asks for and the code it then gets. The
// last two differ where one layout has several names: I420, YU12 and IYUV requests are all
// delivered as I420.
struct OwnShapeCase {
  const char* what;
  std::uint32_t fourcc;  // the camera's
  DWORD asked;           // the request's code
  std::uint32_t width, height, padding;
  bool multiPlanar;
  DWORD delivered;  // the code the frames come under
  WORD bitCount;
  int bitsPerPixel;    // of the frame's bytes: 12 for 4:2:0, 16 for 4:2:2
  const char* pixFmt;  // as ffprobe names the recorded frames; null: not stored as it is
};

// Shared by the round-trip test, which takes each row, and the recording test, which picks some.
// The 321 x 181 rows are there for the chroma planes, whose halves have to be rounded up; the
// padded rows show that the camera's padding does not reach the application.
constexpr OwnShapeCase kOwnShapes[] = {
    {"NV12", V4L2_PIX_FMT_NV12, FOURCC_NV12, 320, 240, 0, false, FOURCC_NV12, 12, 12, "nv12"},
    {"NV12 of odd size", V4L2_PIX_FMT_NV12, FOURCC_NV12, 321, 181, 0, false, FOURCC_NV12, 12, 12,
     "nv12"},
    {"NV12 padded rows", V4L2_PIX_FMT_NV12, FOURCC_NV12, 320, 240, 32, false, FOURCC_NV12, 12, 12,
     "nv12"},
    {"NV12M", V4L2_PIX_FMT_NV12M, FOURCC_NV12, 320, 240, 0, true, FOURCC_NV12, 12, 12, "nv12"},
    {"NV21", V4L2_PIX_FMT_NV21, FOURCC_NV21, 320, 240, 0, false, FOURCC_NV21, 12, 12, "nv21"},
    {"YU12 asked as I420", V4L2_PIX_FMT_YUV420, FOURCC_I420, 320, 240, 0, false, FOURCC_I420, 12,
     12, "yuv420p"},
    {"YU12 asked as YU12", V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUV420, 320, 240, 0, false,
     FOURCC_I420, 12, 12, "yuv420p"},
    {"YU12 asked as IYUV", V4L2_PIX_FMT_YUV420, FOURCC_IYUV, 320, 240, 0, false, FOURCC_I420, 12,
     12, "yuv420p"},
    {"YU12 padded rows", V4L2_PIX_FMT_YUV420, FOURCC_I420, 320, 240, 64, false, FOURCC_I420, 12, 12,
     "yuv420p"},
    {"YM12 three planes", V4L2_PIX_FMT_YUV420M, FOURCC_I420, 320, 240, 0, true, FOURCC_I420, 12, 12,
     "yuv420p"},
    {"YV12", V4L2_PIX_FMT_YVU420, FOURCC_YV12, 320, 240, 0, false, FOURCC_YV12, 12, 12, "yuv420p"},
    {"YV12 of odd size", V4L2_PIX_FMT_YVU420, FOURCC_YV12, 321, 181, 0, false, FOURCC_YV12, 12, 12,
     "yuv420p"},
    {"YVYU", V4L2_PIX_FMT_YVYU, FOURCC_YVYU, 320, 240, 0, false, FOURCC_YVYU, 16, 16, "yvyu422"},
    {"422P as Y42B", V4L2_PIX_FMT_YUV422P, FOURCC_Y42B, 320, 240, 0, false, FOURCC_Y42B, 16, 16,
     "yuv422p"},
    // Formats without a shape of their own in the service come converted.
    {"NV16 asked by its code", V4L2_PIX_FMT_NV16, V4L2_PIX_FMT_NV16, 320, 240, 0, false,
     FOURCC_YUY2, 16, 16, "yuyv422"},
};

// Leaves the camera in YUYV at 640 x 480 and lists the case's format and size beside that, so the
// request under test has to change both; a request that did nothing would be noticed.
void UseCameraFormat(FakeCamera& fake, const OwnShapeCase& c) {
  fake.formats = {V4L2_PIX_FMT_YUYV, c.fourcc};
  fake.pixelFormat = V4L2_PIX_FMT_YUYV;
  fake.sizes = {{c.width, c.height}, {640, 480}};
  fake.size = fake.sizes[1];
  fake.padding = c.padding;
  fake.multiPlanar = c.multiPlanar;
}

// Unlike a plain Connect, a request that names a YUV layout gets that layout unconverted. Each
// case is checked from the header over the byte count to the decoded colours.
TEST_F(Camera, YuvFormatRequestsGetTheirOwnShapeAndRoundTrip) {
  std::vector<QImage> signalled;
  QObject::connect(&control, &TLumipic::frameCaptured,
                   [&](const QImage& image, qint64) { signalled.push_back(image); });
  for (const OwnShapeCase& c : kOwnShapes) {
    SCOPED_TRACE(c.what);
    UseCameraFormat(fake, c);
    received.clear();
    signalled.clear();
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    ASSERT_TRUE(AskFormat(int(c.width), int(c.height), c.bitCount, c.asked));
    EXPECT_EQ(fake.pixelFormat, c.fourcc);
    const BITMAPINFOHEADER format = CurrentFormat();
    EXPECT_EQ(format.biCompression, c.delivered);
    EXPECT_EQ(format.biBitCount, c.bitCount);
    EXPECT_EQ(format.biWidth, LONG(c.width));
    EXPECT_EQ(format.biHeight, LONG(c.height)) << "YUV rows run top-down with a positive height";
    const std::size_t w = c.width, h = c.height, cw = (w + 1) / 2;
    // Chroma halves are rounded up. For 321 x 181 in 4:2:0 that is 321 * 181 + 2 * 161 * 91 =
    // 58101 + 29302 = 87403 bytes. For 320 x 240 in 4:2:2 it is 2 * 160 * 2 * 240 = 153600, the
    // usual two bytes a pixel.
    const std::size_t bytes =
        c.bitsPerPixel == 12 ? w * h + 2 * cw * ((h + 1) / 2) : 2 * cw * 2 * h;
    EXPECT_EQ(format.biSizeImage, bytes);
    DibLayout layout;
    ASSERT_TRUE(DescribeDib(format, &layout));
    // The size the driver reports and the one worked out from the header alone have to agree, or a
    // reader would run past the frame or stop short of it.
    EXPECT_EQ(layout.imageBytes, bytes);
    // What GET_VIDEOFORMAT tells is taken back as it is.
    BITMAPINFOHEADER again = format;
    EXPECT_TRUE(SendMessageA(control.CapWnd(), WM_CAP_SET_VIDEOFORMAT, sizeof again,
                             reinterpret_cast<LPARAM>(&again)));
    // The request must leave the caller's header as it was, and the format in force must not move
    // either; both are compared byte for byte.
    EXPECT_EQ(std::memcmp(&again, &format, sizeof format), 0);
    const BITMAPINFOHEADER after = CurrentFormat();
    EXPECT_EQ(std::memcmp(&after, &format, sizeof format), 0);

    fake.Produce(1);
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytesUsed, bytes);
    ASSERT_EQ(signalled.size(), 1u);
    // The same frame reaches the application twice, as a block for the frame handler and as a
    // picture in the signal. Both are checked, so a layout that just one of them can decode is
    // noticed.
    for (const QImage* image : {&received[0].image, &signalled[0]}) {
      SCOPED_TRACE(image == &signalled[0] ? "frameCaptured" : "decompressed frame");
      ASSERT_EQ(image->size(), QSize(int(w), int(h)));
      for (int x : {1, int(w) / 2, int(w) - 2}) {
        for (int y : {1, int(h) / 4, int(h) / 2 - 2}) {
          ExpectColour(image->pixel(x, y), fake.top, 8,
                       "top " + std::to_string(x) + "," + std::to_string(y));
        }
        for (int y : {int(h) / 2 + 1, int(h) * 3 / 4, int(h) - 2}) {
          ExpectColour(image->pixel(x, y), fake.bottom, 8,
                       "bottom " + std::to_string(x) + "," + std::to_string(y));
        }
      }
    }
    control.Disconnect();
    EXPECT_TRUE(fake.openFds.empty());
    EXPECT_EQ(fake.mapped, 0);
  }
}

// Records the layouts unconverted and has ffprobe and ffmpeg read the files, so the codes and
// plane order written to the file are judged by a reader that shares no code with the control.
TEST_F(Camera, OwnShapeRecordingsReadInFfprobeWithTheirPixelFormat) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  constexpr int kFrames = 5;
  auto record = [&](const QString& file) {
    int seen = 0;
    // The recording feeds itself: each frame handled puts the next one into the camera, and the
    // fifth asks for the stop. The first frame has to be there before StartCapture, since
    // otherwise the handler would never run. The count is read right after StartCapture, so this
    // relies on that call coming back when the recording has ended.
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      if (++seen == kFrames) control.StopCapture();
      fake.Produce(1);
    }));
    fake.Produce(1);
    control.StartCapture(file);
    // The handler refers to the local count, so it is taken off before this function returns.
    control.setOnFrame(TOnFrameEvent());
    return seen;
  };
  // The same frames as YUY2, to weigh the files against.
  fake.sizes = {{320, 240}};
  fake.size = {320, 240};
  control.Connect(0);
  const QString reference = data.path() + "/yuy2.avi";
  ASSERT_EQ(record(reference), kFrames);
  control.Disconnect();
  const qint64 referenceBytes = QFileInfo(reference).size();
  for (const OwnShapeCase& c : kOwnShapes) {
    // Keeps the rows that compare fairly with the 320 x 240 reference: no odd sizes, no padding,
    // and no request that is delivered under another code. YU12 asked as IYUV and the converted
    // NV16 are left out here.
    if (c.width != 320 || c.padding || c.asked != c.delivered) continue;
    SCOPED_TRACE(c.what);
    UseCameraFormat(fake, c);
    control.Connect(0);
    ASSERT_TRUE(AskFormat(int(c.width), int(c.height), c.bitCount, c.asked));
    const QString file = data.path() + "/" + QString(c.what).replace(' ', '-') + ".avi";
    ASSERT_EQ(record(file), kFrames);
    control.Disconnect();
    const QMap<QString, QString> probe = ProbeVideo(file);
    EXPECT_EQ(probe["pix_fmt"], c.pixFmt);
    EXPECT_EQ(probe["nb_read_frames"], QString::number(kFrames));
    EXPECT_EQ(probe["width"], "320");
    // Frame 2 lies inside the recording, so the index and frame sizes have to be right beyond the
    // first frame. Rows 60 and 180 are the middles of the two colour halves.
    const QImage picture = DecodeFrame(file, 2, 320, 240);
    ASSERT_FALSE(picture.isNull());
    ExpectColour(picture.pixel(160, 60), fake.top, 10, "top, as ffmpeg decodes it");
    ExpectColour(picture.pixel(160, 180), fake.bottom, 10, "bottom, as ffmpeg decodes it");
    // At 320 x 240 a 4:2:0 frame has 115200 bytes against 153600 for YUY2, a ratio of 0.75; the
    // 0.01 leaves room for the headers and the index.
    if (c.bitsPerPixel == 12) {
      // A quarter less than the same frames as YUY2, headers and index aside.
      EXPECT_NEAR(double(QFileInfo(file).size()) / double(referenceBytes), 0.75, 0.01);
    }
  }
}

// A scaling camera adapts a size it cannot do and may move its crop and compose rectangles while
// doing so. The driver must find out that a size is refused without leaving such changes behind.
TEST_F(Camera, ARefusedSizeLeavesTheCamerasPictureAsItWas) {
  // A camera with a scaler: any size from 16 x 16 to 1920 x 1080.
  fake.scaler = true;
  fake.sizeType = V4L2_FRMSIZE_TYPE_CONTINUOUS;
  fake.sizeStep = 1;
  fake.sizes = {{16, 16}, {1920, 1080}};
  fake.formats = {V4L2_PIX_FMT_BGR24};
  fake.pixelFormat = V4L2_PIX_FMT_BGR24;
  // With trying available, the refusal is learnt without touching the device. Without it, the
  // driver has to set the format, see that the size came out different and set the old one again,
  // which makes two calls.
  for (bool tries : {true, false}) {
    SCOPED_TRACE(tries ? "the camera tries formats" : "the camera cannot try formats");
    fake.size = {321, 181};
    fake.compose = fake.crop = {0, 0, 321, 181};
    fake.answersTryFormat = tries;
    fake.setFormats = 0;
    V4l2Camera camera("/dev/video0", fake);
    ASSERT_TRUE(camera.Open());
    BITMAPINFOHEADER tooLarge{40, 4000, 3000, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_FALSE(camera.SetFormat(tooLarge));
    EXPECT_EQ(camera.LastFailure().code, CaptureError::FormatRefused);
    EXPECT_EQ(fake.size.width, 321u);
    EXPECT_EQ(fake.size.height, 181u);
    if (!tries) {
      // Set and set back is all such a camera allows.
      EXPECT_EQ(fake.setFormats, 2);
      // The checks below count on a device that was never touched, so they do not apply to a
      // camera that was set and set back.
      continue;
    }
    EXPECT_EQ(fake.setFormats, 0) << "the device's format was not touched";
    EXPECT_EQ(fake.compose.width, 321u);
    EXPECT_EQ(fake.compose.height, 181u);
    EXPECT_EQ(fake.crop.width, 321u);
    fake.Produce(1);
    FrameView frame;
    ASSERT_EQ(camera.ReadFrame(&frame), FrameStatus::Ready);
    const QImage image = DecodeDriverFrame(camera, frame);
    ASSERT_EQ(image.size(), QSize(321, 181));
    ExpectColour(image.pixel(160, 20), fake.top, 0, "top, inside the picture");
    // This point is close to the far corner of 321 x 181 and would fall outside a picture
    // rectangle that had shrunk.
    ExpectColour(image.pixel(300, 170), fake.bottom, 0, "bottom right, inside the picture");
    // A size it has is set once.
    BITMAPINFOHEADER smaller{40, 160, 90, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_TRUE(camera.SetFormat(smaller));
    // The count is still 0 after the refusal, so 1 means the accepted size was set once, with no
    // extra round trip.
    EXPECT_EQ(fake.setFormats, 1);
    EXPECT_EQ(fake.compose.width, 160u);
  }
}

// The rate in use comes from the camera's own list, here 25 and 10 fps, and can differ from the
// rate asked for. It is 0 while nothing is connected, and the signal reports changes of the rate
// in use, not each call of setFps.
TEST_F(Camera, FpsInUseTellsTheRateTheCameraRunsAt) {
  fake.intervals = {{1, 25}, {1, 10}};
  fake.interval = {1, 10};
  std::vector<double> told;
  QObject::connect(&control, &TLumipic::FpsInUseChanged, [&](double fps) { told.push_back(fps); });
  EXPECT_EQ(control.FpsInUse(), 0.0);
  control.setFps(20);
  EXPECT_TRUE(told.empty()) << "nothing runs before Connect";
  control.Connect(0);
  // 20 fps is 50 ms a frame; 1/25 s is 10 ms away from that and 1/10 s is 50 ms away, so the
  // camera runs at 25.
  EXPECT_DOUBLE_EQ(control.FpsInUse(), 25.0);
  EXPECT_EQ(told, std::vector<double>{25.0});
  struct Step {
    int asked;
    double inUse;
  };
  // 100 fps is 10 ms and goes to 40 ms, which is 25 fps and no change. 7 fps is 142.9 ms and goes
  // to 100 ms, which is 10 fps. 20 fps returns to 25. Hence two more signals for three calls.
  for (const Step step : {Step{100, 25}, Step{7, 10}, Step{20, 25}}) {
    control.setFps(step.asked);
    EXPECT_EQ(control.Fps(), step.asked) << "Fps keeps what was asked";
    EXPECT_DOUBLE_EQ(control.FpsInUse(), step.inUse) << step.asked;
    EXPECT_EQ(1e6 * fake.interval.numerator / fake.interval.denominator, 1e6 / step.inUse);
  }
  EXPECT_EQ(told, (std::vector<double>{25.0, 10.0, 25.0})) << "told at each change only";
  // A format chosen in the dialog with another rate.
  platform_testing::SetDialogHook([&](QDialog& dialog) {
    auto* rate = dialog.findChild<QComboBox*>("rate");
    ASSERT_TRUE(rate);
    rate->setCurrentIndex(rate->findText("10 fps"));
  });
  // The dialog is answered with OK after the hook has picked the rate, so the camera's interval
  // changes without a call of setFps and still has to be reported.
  EXPECT_TRUE(control.DlgVideoFormat());
  EXPECT_DOUBLE_EQ(control.FpsInUse(), 10.0);
  control.Disconnect();
  EXPECT_EQ(control.FpsInUse(), 0.0);
  EXPECT_EQ(told, (std::vector<double>{25.0, 10.0, 25.0, 10.0, 0.0}));

  // The driver says what it set, also after a format change resets the camera's rate.
  V4l2Camera camera("/dev/video0", fake);
  // The control has disconnected by now, so the device is free to be opened directly.
  ASSERT_TRUE(camera.Open());
  EXPECT_DOUBLE_EQ(camera.FrameIntervalInUse(), 100000.0) << "the camera's own rate";
  // Intervals are in microseconds: 50000 is 20 fps, and the nearest the camera has is 1/25 s, or
  // 40000.
  EXPECT_TRUE(camera.SetFrameInterval(50000));
  EXPECT_DOUBLE_EQ(camera.FrameIntervalInUse(), 40000.0);
  BITMAPINFOHEADER smaller{40, 320, 240, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
  ASSERT_TRUE(camera.SetFormat(smaller));
  EXPECT_DOUBLE_EQ(camera.FrameIntervalInUse(), 40000.0);
}

// With no camera plugged in, driver 0 is the test pattern. It has no list of rates, so what limits
// it is the whole number of milliseconds between frames.
TEST_F(Camera, FpsInUseOfTheTestPatternIsTheRateItsFramesAreTaken) {
  fake.cameraCount = 0;
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  control.setFps(20);
  EXPECT_DOUBLE_EQ(control.FpsInUse(), 20.0);
  control.setFps(7);  // every 142 ms
  // 1000 / 7 is 142.86, cut to 142 ms, so the frames come at about 7.04 fps and not at exactly 7.
  EXPECT_NEAR(control.FpsInUse(), 1000.0 / 142, 1e-9);
}

// Checks the fake itself, which other tests rely on: however many descriptors it has given out,
// one for video0 must answer as a capture device and one for video1 must not. The loop alone makes
// 3000 opens.
TEST_F(Camera, TheFakeTellsItsNodesApartPastAThousandOpens) {
  for (int round = 0; round < 1500; ++round) {
    for (int node : {0, 1}) {
      const int fd = fake.Open("/dev/video" + std::to_string(node), O_RDWR);
      ASSERT_GE(fd, 0);
      v4l2_capability caps{};
      ASSERT_EQ(fake.Ioctl(fd, VIDIOC_QUERYCAP, &caps), 0);
      ASSERT_EQ((caps.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0, node == 0)
          << "open " << fake.opens << " of /dev/video" << node;
      fake.Close(fd);
    }
  }
  EXPECT_GT(fake.opens, 3000);
  EXPECT_EQ(FindCameras(fake).size(), 1u);
  control.Connect(0);
  EXPECT_TRUE(control.Connected());
}

TEST_F(Camera, OnlyFormatsThatCanBeShownAreOffered) {
  fake.formats = {V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_Y16};
  fake.pixelFormat = V4L2_PIX_FMT_SBGGR8;
  V4l2Camera camera("/dev/video0", fake);
  // The camera offers nothing but formats the driver cannot show, so opening fails, and the
  // message names the format by its four-character code.
  EXPECT_FALSE(camera.Open());
  EXPECT_EQ(camera.LastFailure().code, CaptureError::NoUsableFormat);
  EXPECT_TRUE(camera.LastFailure().text.contains("BA81"))
      << camera.LastFailure().text.toStdString();
  // A camera whose current format cannot be shown is switched to one that can.
  fake.formats = {V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_NV12};
  V4l2Camera other("/dev/video0", fake);
  ASSERT_TRUE(other.Open());
  EXPECT_EQ(fake.pixelFormat, std::uint32_t(V4L2_PIX_FMT_NV12));
  // A format it lacks is refused, and the failure says so.
  BITMAPINFOHEADER rgb{40, 640, 480, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  EXPECT_FALSE(other.SetFormat(rgb));
  EXPECT_EQ(other.LastFailure().code, CaptureError::FormatRefused);
  BITMAPINFOHEADER yuy2{40, 320, 240, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
  // The camera has only NV12 to serve this with, so YUY2 comes converted, whereas the 24-bit
  // request above is refused.
  EXPECT_TRUE(other.SetFormat(yuy2));
  // A request that succeeds clears the failure left by the one before.
  EXPECT_FALSE(other.LastFailure());
}

// Requests go through the control's window here. A refused one leaves the format in force, which
// is why the width is read again after each refusal about the size.
TEST_F(Camera, FormatRequestsTakeOnlyWhatTheCameraHas) {
  control.Connect(0);
  EXPECT_TRUE(AskFormat(320, 240, 16, FOURCC_YUY2));
  EXPECT_EQ(CurrentFormat().biWidth, 320);
  EXPECT_FALSE(AskFormat(300, 200, 16, FOURCC_YUY2)) << "the camera would change the size";
  EXPECT_EQ(CurrentFormat().biWidth, 320);
  EXPECT_FALSE(AskFormat(320, 240, 32, BI_RGB));
  EXPECT_TRUE(AskFormat(640, 480, 24, FOURCC_MJPG));
  EXPECT_EQ(CurrentFormat().biCompression, FOURCC_MJPG);
  // While streaming, too.
  ASSERT_TRUE(AskFormat(320, 240, 16, FOURCC_YUY2));
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // A V4L2 device does not take a new format while its buffers are in use, so the stream has to be
  // taken down and set up again around the change. The next frame, at the new size, shows that it
  // runs again.
  EXPECT_TRUE(AskFormat(640, 480, 16, FOURCC_YUY2));
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_EQ(received.back().image.size(), QSize(640, 480));
  // A YUV camera without YUYV still serves YUY2 requests, converted.
  control.Disconnect();
  fake.formats = {V4L2_PIX_FMT_NV12};
  fake.pixelFormat = V4L2_PIX_FMT_NV12;
  control.Connect(0);
  EXPECT_TRUE(AskFormat(320, 240, 16, FOURCC_YUY2));
}

// Motion JPEG frames as cameras send them, made from a frame the test pattern encodes.
std::vector<std::uint8_t> PatternJpeg(int width, int height) {
  TestPatternDriver pattern;
  pattern.Open();
  BITMAPINFOHEADER header{40, width, height, 1, 24, FOURCC_MJPG, 0, 0, 0, 0, 0};
  EXPECT_TRUE(pattern.SetFormat(header));
  FrameView frame;
  EXPECT_EQ(pattern.ReadFrame(&frame), FrameStatus::Ready);
  // The bytes are copied into a vector because the pattern driver ends with this function.
  return {frame.data, frame.data + frame.bytes};
}

// Walks the segments after the two-byte start marker and removes the Huffman tables (marker FF
// C4), as some cameras send their frames. Data in which a segment does not start with FF is
// returned as it stands at that point.
std::vector<std::uint8_t> WithoutTables(std::vector<std::uint8_t> jpeg) {
  for (std::size_t at = 2; at + 4 < jpeg.size();) {
    if (jpeg[at] != 0xFF) return jpeg;
    // The length is stored high byte first and counts its own two bytes but not the marker's, so a
    // whole segment takes 2 + length: with length bytes 01 A2, 418, it takes 420.
    const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    // After the start of scan comes compressed data without lengths, so the walk cannot go on from
    // there.
    if (jpeg[at + 1] == 0xDA) break;
    if (jpeg[at + 1] == 0xC4) {
      // The next segment moves up to the same place, so the position stays where it is after a
      // removal.
      jpeg.erase(jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
    } else {
      at += 2 + length;
    }
  }
  return jpeg;
}

std::vector<std::uint8_t> WithStrayBytes(std::vector<std::uint8_t> jpeg) {
  // Bytes between the first segment and the next marker: "extraneous bytes before marker".
  const std::size_t length = std::size_t(jpeg[4]) << 8 | jpeg[5];
  // The first segment's marker is at offset 2 and its length at 4, so it ends at 4 + length: a
  // length of 16 puts the new bytes at offset 20. None of them is FF, so they cannot be taken for
  // a marker.
  jpeg.insert(jpeg.begin() + long(4 + length), {0x00, 0x12, 0x34});
  return jpeg;
}

// Damage a decoder can work around must still give a picture, while frames with no usable picture
// are passed over. All cases run through one open camera, so a bad frame must not end the stream
// either.
TEST_F(Camera, MotionJpegFramesWithWarningsAreShownAndBrokenOnesSkipped) {
  fake.formats = {V4L2_PIX_FMT_MJPEG};
  fake.pixelFormat = V4L2_PIX_FMT_MJPEG;
  fake.sizes = {{320, 240}};
  fake.size = {320, 240};
  const std::vector<std::uint8_t> good = PatternJpeg(320, 240);
  ASSERT_GT(good.size(), 100u);
  // Two thirds of the file keeps the headers and the upper part of the scan, so row 20, compared
  // below, is still whole.
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + long(good.size() * 2 / 3));
  std::vector<std::uint8_t> garbage(4000, 0x5A);
  std::vector<std::uint8_t> onlyEnds = {0xFF, 0xD8, 0xFF, 0xD9};
  // A sound JPEG, but at 160 x 120 it does not match the 320 x 240 format in force, which
  // applications use to size their buffers.
  std::vector<std::uint8_t> wrongSize = PatternJpeg(160, 120);
  const struct {
    const char* what;
    std::vector<std::uint8_t> frame;
    bool shown;
  } cases[] = {
      {"complete", good, true},
      {"stray bytes before a marker", WithStrayBytes(good), true},
      {"no Huffman tables", WithoutTables(good), true},
      {"cut short in its scan", truncated, true},
      {"not a JPEG", garbage, false},
      {"start and end only", onlyEnds, false},
      {"another size", wrongSize, false},
  };
  V4l2Camera camera("/dev/video0", fake);
  ASSERT_TRUE(camera.Open());
  QImage reference;
  std::uint64_t skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.jpegFrames.push_back(c.frame);
    fake.Produce(1);
    FrameView frame;
    const FrameStatus status = camera.ReadFrame(&frame);
    QImage image = status == FrameStatus::Ready ? DecodeDriverFrame(camera, frame) : QImage();
    EXPECT_EQ(!image.isNull(), c.shown);
    if (!c.shown) {
      // A bad frame may be stopped by the driver or fail later in decoding. Only the first kind
      // can be in the driver's own count, so just those are added up.
      skipped += image.isNull() && status != FrameStatus::Ready;
      continue;
    }
    // The undamaged frame has to stay first in the table, because the later ones are measured
    // against it.
    if (reference.isNull()) reference = image;
    // The top rows are whole in every frame that is shown.
    for (int x = 0; x < 320; x += 40) {
      EXPECT_NEAR(qGray(image.pixel(x, 20)), qGray(reference.pixel(x, 20)), 3) << x;
    }
    std::size_t scanAt = 0;
    // The frame without tables passes this too, so the driver must have put tables in before
    // handing it over.
    EXPECT_EQ(CheckJpeg(frame.data, frame.bytes, &scanAt), JpegShape::Complete)
        << "what is handed over has its tables, for every reader";
    // The stream goes on: the next good frame comes.
  }
  EXPECT_EQ(camera.SkippedFrames(), skipped) << "frames the driver could not hand over";
  // Keeps the comparison above from holding trivially with both counts at 0.
  EXPECT_GE(camera.SkippedFrames(), 2u);
  fake.jpegFrames.push_back(good);
  fake.Produce(1);
  FrameView frame;
  EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::Ready);
}

// Frames reach the file as the driver hands them over, so the tables it adds have to end up in the
// recording. As in the other recording test, the handler queues the next frame and stops at the
// fifth.
TEST_F(Camera, RecordingsOfFramesWithoutHuffmanTablesPlayInFfmpeg) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  fake.formats = {V4L2_PIX_FMT_MJPEG};
  fake.pixelFormat = V4L2_PIX_FMT_MJPEG;
  fake.sizes = {{320, 240}};
  fake.size = {320, 240};
  const std::vector<std::uint8_t> frame = WithoutTables(PatternJpeg(320, 240));
  control.Connect(0);
  ASSERT_EQ(CurrentFormat().biCompression, FOURCC_MJPG);
  int seen = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
    if (++seen == 5) control.StopCapture();
    fake.jpegFrames.push_back(frame);
    fake.Produce(1);
  }));
  fake.jpegFrames.push_back(frame);
  fake.Produce(1);
  const QString file = data.path() + "/no-tables.avi";
  control.StartCapture(file);
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(ProbeVideo(file)["nb_read_frames"], "5");
  QProcess decode;
  // Decodes the whole file and throws the pictures away; at this log level a clean run prints
  // nothing, so any text is an error.
  decode.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(decode.waitForFinished(60000));
  EXPECT_EQ(decode.exitCode(), 0);
  EXPECT_EQ(decode.readAllStandardError().trimmed().toStdString(), "") << "no decoding errors";
  // Every frame in the file carries its tables: readers without built-in defaults decode it.
  QFile recorded(file);
  ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
  // FF C4 marks Huffman tables and 01 A2 is the segment's length, 418: 2 for the length itself, 29
  // for each of two DC tables and 179 for each of two AC tables. One such segment is expected for
  // each of the five frames.
  EXPECT_GE(recorded.readAll().count(QByteArray("\xFF\xC4\x01\xA2", 4)), 5);
}

// The nearest rate is chosen by the time between frames, not by frames per second. 10 fps lies
// midway between 15 and 5, but its 100 ms are 33 away from 1/15 s and 100 away from 1/5 s, so 15
// wins.
TEST_F(Camera, FpsSetsTheCamerasFrameIntervalAndFormatChangesKeepIt) {
  control.Connect(0);
  control.setFps(30);
  EXPECT_EQ(fake.interval.denominator, 30u);
  control.setFps(10);  // 100 ms: 1/15 is nearer than 1/5
  EXPECT_EQ(fake.interval.numerator, 1u);
  EXPECT_EQ(fake.interval.denominator, 15u);
  // The camera resets its rate with a new format; the driver sets it again.
  ASSERT_TRUE(AskFormat(320, 240, 16, FOURCC_YUY2));
  EXPECT_EQ(fake.interval.denominator, 15u);
  control.setFps(60);
  EXPECT_EQ(fake.interval.denominator, 30u) << "the fastest the camera has";
}

TEST_F(Camera, FormatDialogListsEverySizeWithItsRates) {
  fake.sizeType = V4L2_FRMSIZE_TYPE_STEPWISE;
  // For a stepwise range these two are the smallest and the largest size, not a list of two sizes.
  fake.sizes = {{160, 120}, {1280, 720}};
  fake.size = {640, 480};
  control.Connect(0);
  QStringList formats, rates;
  platform_testing::SetDialogHook([&](QDialog& dialog) {
    auto* format = dialog.findChild<QComboBox*>("format");
    auto* rate = dialog.findChild<QComboBox*>("rate");
    for (int i = 0; i < format->count(); ++i) formats << format->itemText(i);
    for (int i = 0; i < rate->count(); ++i) rates << rate->itemText(i);
    format->setCurrentIndex(formats.indexOf("320 x 240, YUYV"));
    // The rate is looked up after the size has been chosen, in the list as it then stands for that
    // size.
    rate->setCurrentIndex(rate->findText("5 fps"));
  });
  EXPECT_TRUE(control.DlgVideoFormat());
  // Range ends and the common sizes on the range's grid, for each format.
  EXPECT_TRUE(formats.contains("160 x 120, YUYV"));
  EXPECT_TRUE(formats.contains("640 x 480, YUYV"));
  EXPECT_TRUE(formats.contains("1280 x 720, MJPG"));
  EXPECT_FALSE(formats.contains("1920 x 1080, YUYV")) << "outside the range";
  EXPECT_EQ(rates, QStringList({"30 fps", "15 fps", "5 fps"}));
  EXPECT_EQ(fake.pixelFormat, std::uint32_t(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(fake.size.width, 320u);
  EXPECT_EQ(fake.interval.denominator, 5u) << "the rate chosen in the dialog";
}

// Kernel time stamps and sequence numbers let lost frames show as gaps. Times count from the
// opening of the camera, which is why the fake's clock is noted right after it.
TEST_F(Camera, CaptureTimesComeFromTheKernelAndGapsFromSequenceNumbers) {
  V4l2Camera camera("/dev/video0", fake);
  ASSERT_TRUE(camera.Open());
  // 33333 microseconds is 30 fps, so each frame the fake makes or loses moves its clock on by
  // about 33 ms.
  camera.SetFrameInterval(33333);
  const std::int64_t opened = fake.clockUs;
  fake.Produce(1);
  FrameView first;
  ASSERT_EQ(camera.ReadFrame(&first), FrameStatus::Ready);
  EXPECT_EQ(first.capturedMs, (fake.clockUs - opened) / 1000);
  EXPECT_EQ(first.sequence, 0);
  fake.Lose(3);
  fake.Produce(1);
  FrameView next;
  ASSERT_EQ(camera.ReadFrame(&next), FrameStatus::Ready);
  EXPECT_EQ(next.sequence, 4) << "three frames lost in between";
  // Three lost frames and the one delivered make four intervals: 4 * 33.333 = 133 ms.
  EXPECT_EQ(next.capturedMs - first.capturedMs, 133);
  // A device whose stamps are not on the monotonic clock leaves the time to the window.
  fake.timestampsMonotonic = false;
  fake.Produce(1);
  FrameView unstamped;
  ASSERT_EQ(camera.ReadFrame(&unstamped), FrameStatus::Ready);
  EXPECT_EQ(unstamped.capturedMs, -1);
}

TEST_F(Camera, FrameHandlerSeesTheKernelsCaptureTime) {
  control.Connect(0);
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  fake.Produce(2);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  ASSERT_EQ(received.size(), 2u);
  // Fps 15: the camera runs at 1/15 s; the newest of two frames is two intervals later.
  EXPECT_NEAR(double(received[1].timeCaptured - received[0].timeCaptured), 133.3, 1.0);
}

// The control reports a failed connection only by staying unconnected, so the reason is read from
// a driver opened directly on the same device. Neither attempt may disturb the stream that is
// already running.
TEST_F(Camera, BusyCameraDoesNotConnectAndSaysWhy) {
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  TLumipic second;
  second.setConnectAs(caNone);
  second.Connect(0);
  EXPECT_FALSE(second.Connected());
  V4l2Camera camera("/dev/video0", fake);
  EXPECT_FALSE(camera.Open());
  EXPECT_EQ(camera.LastFailure().code, CaptureError::DeviceBusy);
  EXPECT_TRUE(camera.LastFailure().text.contains("in use"));
  // The first control goes on streaming.
  fake.Produce(1);
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
}

TEST_F(Camera, OpenFailuresSayWhatToDo) {
  const struct {
    int error;
    CaptureError code;
    const char* says;
  } cases[] = {
      {EACCES, CaptureError::PermissionDenied, "group \"video\""},
      {EBUSY, CaptureError::DeviceBusy, "in use"},
      {ENODEV, CaptureError::DeviceLost, "no longer there"},
      {EIO, CaptureError::DeviceError, "cannot be opened"},
  };
  for (const auto& c : cases) {
    fake.openError = c.error;
    // A new driver for each error, so a failure left from the round before cannot satisfy the
    // checks.
    V4l2Camera camera("/dev/video0", fake);
    EXPECT_FALSE(camera.Open());
    EXPECT_EQ(camera.LastFailure().code, c.code) << c.says;
    EXPECT_TRUE(camera.LastFailure().text.contains(c.says))
        << camera.LastFailure().text.toStdString();
  }
  fake.openError = 0;
  // Here the node opens and the failure comes at the start of streaming, when buffers may be
  // mapped already; the check of the mappings below shows that they are undone.
  fake.streamOnError = EBUSY;
  V4l2Camera camera("/dev/video0", fake);
  EXPECT_FALSE(camera.Open()) << "a camera that cannot stream is not connected";
  EXPECT_EQ(camera.LastFailure().code, CaptureError::DeviceBusy);
  EXPECT_EQ(fake.mapped, 0);
}

// A camera can vanish in two ways, as an error when a frame is fetched or as a hang-up while
// waiting for one. Both have to end in the same lasting state, and the resources go when the
// driver object does.
TEST_F(Camera, UnpluggedCameraStopsDeliveringAndCleansUp) {
  for (bool byHangUp : {false, true}) {
    SCOPED_TRACE(byHangUp ? "poll hangs up" : "ENODEV");
    V4l2Camera camera("/dev/video0", fake);
    ASSERT_TRUE(camera.Open());
    fake.Produce(1);
    FrameView frame;
    ASSERT_EQ(camera.ReadFrame(&frame), FrameStatus::Ready);
    if (byHangUp) {
      fake.hangUp = true;
    } else {
      fake.dequeueErrors = {ENODEV};
    }
    EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::Lost);
    EXPECT_EQ(camera.LastFailure().code, CaptureError::DeviceLost);
    // The cause is taken away and a frame is waiting, so a driver that looked only at the device
    // and not at its own state would deliver again.
    fake.hangUp = false;
    fake.Produce(1);
    EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::Lost) << "a lost camera stays lost";
  }
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_EQ(fake.mapped, 0);
  control.Connect(0);
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  fake.unplugged = true;
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // The device answers again, but the connection stays dead until the application connects anew.
  fake.unplugged = false;
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  control.Disconnect();
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_EQ(fake.mapped, 0);
}

// Each entry in dequeueErrors fails one fetch. The driver answers an error by restarting the
// stream and counts errors in a row: three are borne, the fourth ends it, and a good frame sets
// the count back to 0.
TEST_F(Camera, TemporaryErrorsRestartTheStreamABoundedNumberOfTimes) {
  FrameView frame;
  {
    V4l2Camera camera("/dev/video0", fake);
    ASSERT_TRUE(camera.Open());
    fake.dequeueErrors = {EIO};
    EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::NotReady);
    fake.Produce(1);
    EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::Ready) << "the stream started again";
    // A frame between errors resets the count; errors in a row end the stream.
    fake.dequeueErrors = {EIO, EIO, EIO};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::NotReady) << i;
    fake.Produce(1);
    EXPECT_EQ(camera.ReadFrame(&frame), FrameStatus::Ready);
    fake.dequeueErrors = {EIO, EIO, EIO, EIO, EIO};
    FrameStatus status = FrameStatus::NotReady;
    int reads = 0;
    // The cap of 10 reads keeps the test from hanging if the driver went on restarting for ever.
    while (status == FrameStatus::NotReady && reads < 10) {
      status = camera.ReadFrame(&frame);
      ++reads;
    }
    EXPECT_EQ(status, FrameStatus::Lost);
    // Three reads ask for patience and the fourth reports the loss, so the fifth error in the list
    // is never fetched; it is cleared below before the next camera opens.
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(camera.LastFailure().code, CaptureError::DeviceError);
  }
  // A buffer the device marks as bad is skipped; the stream goes on.
  fake.dequeueErrors.clear();
  V4l2Camera again("/dev/video0", fake);
  ASSERT_TRUE(again.Open());
  fake.nextFrameBad = true;
  fake.Produce(1);
  EXPECT_EQ(again.ReadFrame(&frame), FrameStatus::NotReady);
  // A bad buffer counts as a skipped frame and not as a stream error, so it does not bring the end
  // of the stream nearer.
  EXPECT_EQ(again.SkippedFrames(), 1u);
  fake.Produce(1);
  EXPECT_EQ(again.ReadFrame(&frame), FrameStatus::Ready);
}

// Lists are read from a device by asking for index after index until it says no. A device that
// never says no must not hang the program, so the requests are counted and the lists have upper
// limits.
TEST_F(Camera, EnumerationsEndEvenWhenTheDeviceNeverStops) {
  // Formats: a device that lists for ever is asked a bounded number of times.
  fake.endless = true;
  V4l2Camera endless("/dev/video0", fake);
  fake.ioctls = 0;
  EXPECT_FALSE(endless.Open());
  EXPECT_LT(fake.ioctls, 1000);
  // Sizes, intervals and controls of an open camera.
  fake.endless = false;
  V4l2Camera camera("/dev/video0", fake);
  ASSERT_TRUE(camera.Open());
  fake.endless = true;
  fake.ioctls = 0;
  // One camera is open at this point, so the first descriptor in the set is the one that belongs
  // to it.
  EXPECT_LE(CameraSizes(fake, *fake.openFds.begin(), V4L2_PIX_FMT_YUYV).size(), kMaxCameraSizes);
  EXPECT_LE(CameraIntervals(fake, *fake.openFds.begin(), V4L2_PIX_FMT_YUYV, {640, 480}).size(),
            kMaxCameraIntervals);
  EXPECT_LE(CameraControls(fake, *fake.openFds.begin()).size(), 1u)
      << "the same control answered again ends the list";
  EXPECT_LT(fake.ioctls, 1000);
  // A menu whose maximum is INT_MAX.
  fake.endless = false;
  // The menu claims indexes up to INT_MAX but has entries for three. Asking for each index would
  // take about two thousand million requests, and an int counter could never pass the maximum.
  fake.controls[V4L2_CID_POWER_LINE_FREQUENCY] = {
      V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, INT_MAX, 1, {0, 1, 2}};
  fake.ioctls = 0;
  const std::vector<CameraControl> controls = CameraControls(fake, *fake.openFds.begin());
  EXPECT_LT(fake.ioctls, 1000);
  ASSERT_EQ(controls.size(), 3u);
  // Controls come in the order of their ids, so the power line menu follows brightness and white
  // balance as number 2; it keeps the three entries that exist.
  EXPECT_EQ(controls[2].menu.size(), 3u);
}

// Moving a control in the dialog sets it on the camera at once, so Cancel has to write the old
// values back. The widgets are found by the names the camera gives its controls, whatever their
// ids.
TEST_F(Camera, SourceDialogAppliesControlsLiveAndCancelPutsThemBack) {
  fake.controls[V4L2_CID_EXPOSURE_METERING] = {
      V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency", 0, 2, 0, {100000000, 200000000, 400000000}};
  control.Connect(0);
  int liveBrightness = -1;
  QStringList entries;
  platform_testing::SetDialogHook([&](QDialog& dialog) {
    dialog.findChild<QSpinBox*>("Brightness")->setValue(200);
    // Read inside the hook, before the dialog is answered: afterwards Cancel has already undone
    // the change.
    liveBrightness = fake.controls[V4L2_CID_BRIGHTNESS].value;  // while the dialog is open
    auto* menu = dialog.findChild<QComboBox*>("Link Frequency");
    for (int i = 0; i < menu->count(); ++i) entries << menu->itemText(i);
    menu->setCurrentIndex(2);
  });
  platform_testing::AnswerDialogs(false);
  // The result tells that the dialog could be shown, not that it was confirmed; it is true here
  // although the answer is Cancel.
  EXPECT_TRUE(control.DlgVideoSource());
  EXPECT_EQ(liveBrightness, 200) << "applied as it was moved";
  EXPECT_EQ(entries, QStringList({"100000000", "200000000", "400000000"}));
  EXPECT_EQ(fake.controls[V4L2_CID_BRIGHTNESS].value, 128) << "Cancel puts the old value back";
  EXPECT_EQ(fake.controls[V4L2_CID_EXPOSURE_METERING].value, 0);
  EXPECT_EQ(fake.controls[V4L2_CID_AUTO_WHITE_BALANCE].value, 1);
  // The log holds an entry for each control that was set, so it also shows a write that left the
  // value as it was, which the check of the value above would miss.
  const auto untouched =
      std::count_if(fake.controlLog.begin(), fake.controlLog.end(),
                    [](const auto& set) { return set.first == V4L2_CID_AUTO_WHITE_BALANCE; });
  EXPECT_EQ(untouched, 0) << "controls nobody moved are left alone";
  platform_testing::AnswerDialogs(true);
  // The same hook moves the same controls again, and this time the answer is OK, so the new values
  // stay.
  EXPECT_TRUE(control.DlgVideoSource());
  EXPECT_EQ(fake.controls[V4L2_CID_BRIGHTNESS].value, 200);
  EXPECT_EQ(fake.controls[V4L2_CID_EXPOSURE_METERING].value, 2);
  EXPECT_FALSE(control.DlgVideoDisplay()) << "a camera has no display dialog";
}

// Nothing calls Disconnect here: the destructor alone has to stop the stream, unmap the buffers
// and close the device. The fixture's own control is never connected, so what is counted belongs
// to this one.
TEST_F(Camera, DestroyedWhileStreamingLeavesNothingOpen) {
  {
    TLumipic other;
    other.setConnectAs(caPreview);
    other.Connect(0);
    fake.Produce(1);
    platform_testing::DeliverFrameNow(other.CapWnd());
  }
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_EQ(fake.mapped, 0);
  EXPECT_FALSE(fake.streaming);
}

}  // namespace
