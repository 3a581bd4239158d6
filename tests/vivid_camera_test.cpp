// The camera driver against the kernel's virtual camera (vivid) as a webcam at /dev/video0,
// as scripts/test-cameras-vm.sh runs it inside a QEMU guest. Anywhere else (no /dev/video0,
// or a real camera there) every test skips, and the program exits with 77.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "avi_probe.h"
#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/vfw/drivers/v4l2_queries.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

constexpr const char* kNode = "/dev/video0";
// vivid's own controls.
constexpr std::uint32_t kTestPattern = 0x00f0f000;
constexpr std::uint32_t kOsdTextMode = 0x00f0f001;
constexpr std::uint32_t kDisconnect = 0x00f0f041;
constexpr std::uint32_t kBufferError = 0x00f0f042;
constexpr std::uint32_t kFatalStreamingError = 0x00f0f046;

bool IsVivid() {
  const int fd = open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability caps{};
  const bool vivid = ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 &&
                     std::strncmp(reinterpret_cast<char*>(caps.driver), "vivid", 16) == 0;
  close(fd);
  return vivid;
}

// A descriptor of its own on the camera, for what the driver does not do: setting vivid's
// format before the driver opens it, pressing its buttons.
class Side {
 public:
  Side() : fd_(open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~Side() {
    if (fd_ >= 0) close(fd_);
  }
  bool Control(std::uint32_t id, std::int32_t value) {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return ioctl(fd_, VIDIOC_S_CTRL, &control) == 0;
  }
  bool Format(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_capability caps{};
    if (ioctl(fd_, VIDIOC_QUERYCAP, &caps) == 0 &&
        (caps.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE)) {
      format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
      format.fmt.pix_mp.width = width;
      format.fmt.pix_mp.height = height;
      format.fmt.pix_mp.pixelformat = fourcc;
      format.fmt.pix_mp.field = V4L2_FIELD_NONE;
      return ioctl(fd_, VIDIOC_S_FMT, &format) == 0 && format.fmt.pix_mp.pixelformat == fourcc &&
             format.fmt.pix_mp.width == width;
    }
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    return ioctl(fd_, VIDIOC_S_FMT, &format) == 0 && format.fmt.pix.pixelformat == fourcc &&
           format.fmt.pix.width == width;
  }
  // Selects the input whose name is `name`; false when there is none.
  bool Input(const char* name) {
    for (std::uint32_t index = 0; index < 16; ++index) {
      v4l2_input input{};
      input.index = index;
      if (ioctl(fd_, VIDIOC_ENUMINPUT, &input) != 0) return false;
      if (std::strcmp(reinterpret_cast<const char*>(input.name), name) == 0) {
        int chosen = int(index);
        return ioctl(fd_, VIDIOC_S_INPUT, &chosen) == 0;
      }
    }
    return false;
  }
  // The rectangle the scaler composes into; empty when the input has none.
  v4l2_rect Compose() {
    v4l2_selection selection{};
    selection.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    selection.target = V4L2_SEL_TGT_COMPOSE;
    if (ioctl(fd_, VIDIOC_G_SELECTION, &selection) != 0) return {};
    return selection.r;
  }
  double IntervalUs() {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd_, VIDIOC_G_PARM, &parm) != 0) return 0;
    const v4l2_fract f = parm.parm.capture.timeperframe;
    return f.denominator ? 1e6 * f.numerator / f.denominator : 0;
  }

 private:
  int fd_;
};

// Waits (polling, as the capture window's timer does) for the next frame, up to `ms`.
FrameStatus NextFrame(V4l2Camera& camera, FrameView* frame, int ms = 3000) {
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    *frame = FrameView{};
    const FrameStatus status = camera.ReadFrame(frame);
    if (status != FrameStatus::NotReady || waited.elapsed() > ms) return status;
    QThread::msleep(3);
  }
}

// vivid's 75% colour bars, left to right: white, yellow, cyan, green, magenta, red, blue,
// black. Each bar's middle, read as which channels are lit.
std::string BarsOf(const QImage& image) {
  std::string bars;
  const int y = image.height() / 2;
  for (int i = 0; i < 8; ++i) {
    const QRgb p = image.pixel((2 * i + 1) * image.width() / 16, y);
    const bool r = qRed(p) > 127, g = qGreen(p) > 127, b = qBlue(p) > 127;
    bars += r && g && b ? 'W'
            : r && g    ? 'Y'
            : g && b    ? 'C'
            : r && b    ? 'M'
            : g         ? 'G'
            : r         ? 'R'
            : b         ? 'B'
                        : 'K';
  }
  return bars;
}

// Grey levels of the bars fall from left to right.
bool GreyBarsFall(const QImage& image) {
  int last = 256;
  const int y = image.height() / 2;
  for (int i = 0; i < 8; ++i) {
    const int grey = qGray(image.pixel((2 * i + 1) * image.width() / 16, y));
    if (grey >= last) return false;
    last = grey;
  }
  return true;
}

double ThreadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

void ReloadVivid(const std::string& more = "") {
  // The guest's module tools; the node comes back a moment later.
  const std::string command =
      "rmmod vivid && modprobe vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 " + more;
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int i = 0; i < 200 && !IsVivid(); ++i) QThread::msleep(10);
  ASSERT_TRUE(IsVivid());
}

class Vivid : public PlatformTest {
 protected:
  void SetUp() override {
    if (!IsVivid()) GTEST_SKIP() << kNode << " is not the kernel's virtual camera (vivid)";
    PlatformTest::SetUp();
    Side side;
    side.Control(kTestPattern, 0);  // 75% colour bars
    side.Control(kOsdTextMode, 2);  // no text over the bars
  }
};

struct Case {
  std::uint32_t fourcc;
  bool grey;
};
constexpr Case kCases[] = {
    {V4L2_PIX_FMT_YUYV, false},   {V4L2_PIX_FMT_UYVY, false},   {V4L2_PIX_FMT_YVYU, false},
    {V4L2_PIX_FMT_NV12, false},   {V4L2_PIX_FMT_NV21, false},   {V4L2_PIX_FMT_YUV420, false},
    {V4L2_PIX_FMT_YVU420, false}, {V4L2_PIX_FMT_NV16, false},   {V4L2_PIX_FMT_YUV422P, false},
    {V4L2_PIX_FMT_RGB24, false},  {V4L2_PIX_FMT_BGR24, false},  {V4L2_PIX_FMT_RGB565, false},
    {V4L2_PIX_FMT_XRGB32, false}, {V4L2_PIX_FMT_XBGR32, false}, {V4L2_PIX_FMT_GREY, true},
};
constexpr CameraSize kSizes[] = {{320, 180}, {640, 360}};

TEST_F(Vivid, TheDriverListNamesTheCamera) {
  const std::vector<CameraInfo> cameras = FindCameras(CameraSystem());
  ASSERT_FALSE(cameras.empty());
  EXPECT_EQ(cameras[0].path, kNode);
  char name[101] = {}, version[101] = {};
  ASSERT_TRUE(capGetDriverDescriptionA(0, name, 100, version, 100));
  EXPECT_STREQ(name, "vivid");
  std::printf("driver list line 0: %s %s\n", name, version);
}

TEST_F(Vivid, EveryFormatAtTwoSizesShowsTheColourBars) {
  for (const Case& c : kCases) {
    for (const CameraSize size : kSizes) {
      const std::string what = FourccText(c.fourcc) + " " + std::to_string(size.width) + "x" +
                               std::to_string(size.height);
      SCOPED_TRACE(what);
      {
        Side side;
        ASSERT_TRUE(side.Format(c.fourcc, size.width, size.height));
      }
      V4l2Camera camera(kNode, CameraSystem());
      ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
      camera.SetFrameInterval(16667);
      FrameView frame;
      ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
      ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
      const QImage image = DecodeDriverFrame(camera, frame);
      ASSERT_EQ(image.size(), QSize(int(size.width), int(size.height)));
      if (c.grey) {
        EXPECT_TRUE(GreyBarsFall(image));
      } else {
        EXPECT_EQ(BarsOf(image), "WYCGMRBK");
      }
    }
  }
}

TEST_F(Vivid, FpsSetsTheCamerasRateAsMeasured) {
  TLumipic control;
  control.setConnectAs(caNone);
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  Side side;
  for (int fps : {30, 10}) {
    control.setFps(fps);
    EXPECT_NEAR(side.IntervalUs(), 1e6 / fps, 1e6 / fps * 0.02) << fps;
  }
  control.Disconnect();
  // Measured from the kernel's stamps and sequence numbers.
  for (std::uint32_t fps : {25u, 10u}) {
    V4l2Camera camera(kNode, CameraSystem());
    ASSERT_TRUE(camera.Open());
    camera.SetFrameInterval(1000000 / fps);
    FrameView first, last;
    ASSERT_EQ(NextFrame(camera, &first), FrameStatus::Ready);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1200) {
      FrameView frame;
      if (NextFrame(camera, &frame) == FrameStatus::Ready) last = frame;
    }
    ASSERT_GT(last.sequence, first.sequence);
    const double rate = 1000.0 * double(last.sequence - first.sequence) /
                        double(last.capturedMs - first.capturedMs);
    std::printf("asked %u fps, measured %.2f fps\n", fps, rate);
    EXPECT_NEAR(rate, fps, fps * 0.1);
  }
}

TEST_F(Vivid, AFormatChangeWhileStreamingKeepsFramesComing) {
  {
    Side side;
    ASSERT_TRUE(side.Format(V4L2_PIX_FMT_YUYV, 640, 360));
  }
  V4l2Camera camera(kNode, CameraSystem());
  ASSERT_TRUE(camera.Open());
  camera.SetFrameInterval(33333);
  FrameView frame;
  ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  BITMAPINFOHEADER smaller{40, 320, 180, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
  ASSERT_TRUE(camera.SetFormat(smaller));
  ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  const QImage image = DecodeDriverFrame(camera, frame);
  EXPECT_EQ(image.size(), QSize(320, 180));
  EXPECT_EQ(BarsOf(image), "WYCGMRBK");
  Side side;
  EXPECT_NEAR(side.IntervalUs(), 33333, 700) << "the rate survives the format change";
}

TEST_F(Vivid, ASecondOpenOfABusyCameraFailsAndSaysWhy) {
  V4l2Camera first(kNode, CameraSystem());
  ASSERT_TRUE(first.Open());
  V4l2Camera second(kNode, CameraSystem());
  EXPECT_FALSE(second.Open());
  EXPECT_EQ(second.LastFailure().code, CaptureError::DeviceBusy);
  std::printf("busy: %s\n", second.LastFailure().text.toStdString().c_str());
  TLumipic control;
  control.setConnectAs(caNone);
  control.Connect(0);
  EXPECT_FALSE(control.Connected());
  FrameView frame;
  EXPECT_EQ(NextFrame(first, &frame), FrameStatus::Ready) << "the first one goes on";
}

TEST_F(Vivid, InjectedStreamingErrorsAreRiddenOut) {
  V4l2Camera camera(kNode, CameraSystem());
  ASSERT_TRUE(camera.Open());
  camera.SetFrameInterval(33333);
  FrameView frame;
  ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  Side side;
  // A fatal streaming error: DQBUF answers EIO until the stream starts again.
  ASSERT_TRUE(side.Control(kFatalStreamingError, 1));
  EXPECT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  EXPECT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  // A buffer flagged as bad is skipped.
  const std::uint64_t skipped = camera.SkippedFrames();
  ASSERT_TRUE(side.Control(kBufferError, 1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  EXPECT_EQ(camera.SkippedFrames(), skipped + 1);
}

TEST_F(Vivid, UnplugEndsTheStreamCleanlyBothWays) {
  for (const bool unbind : {false, true}) {
    SCOPED_TRACE(unbind ? "driver unbound in sysfs" : "vivid's disconnect control");
    {
      V4l2Camera camera(kNode, CameraSystem());
      ASSERT_TRUE(camera.Open());
      FrameView frame;
      ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
      if (unbind) {
        ASSERT_EQ(std::system("echo vivid.0 > /sys/bus/platform/drivers/vivid/unbind"), 0);
      } else {
        Side side;
        ASSERT_TRUE(side.Control(kDisconnect, 1));
      }
      EXPECT_EQ(NextFrame(camera, &frame), FrameStatus::Lost);
      EXPECT_EQ(camera.LastFailure().code, CaptureError::DeviceLost);
      std::printf("unplugged: %s\n", camera.LastFailure().text.toStdString().c_str());
    }
    ReloadVivid();
  }
}

TEST_F(Vivid, AMultiPlanarDeviceShowsTheColourBars) {
  ReloadVivid("multiplanar=2");
  for (const std::uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12M,
                                     V4L2_PIX_FMT_YUV420M, V4L2_PIX_FMT_NV16M}) {
    SCOPED_TRACE(FourccText(fourcc));
    {
      Side side;
      side.Control(kOsdTextMode, 2);
      ASSERT_TRUE(side.Format(fourcc, 320, 180));
    }
    V4l2Camera camera(kNode, CameraSystem());
    ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
    camera.SetFrameInterval(16667);
    FrameView frame;
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    const QImage image = DecodeDriverFrame(camera, frame);
    ASSERT_EQ(image.size(), QSize(320, 180));
    EXPECT_EQ(BarsOf(image), "WYCGMRBK");
  }
  ReloadVivid();
}

TEST_F(Vivid, EachFormatRecordsAFileThatFfprobeReads) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  QTemporaryDir data;
  qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
  const struct {
    const char* entry;   // the Format dialog's line
    const char* pixFmt;  // as ffprobe names what was recorded
  } cases[] = {
      {"320 x 180, YUYV", "yuyv422"}, {"320 x 180, UYVY", "uyvy422"},
      {"320 x 180, NV12", "yuyv422"}, {"320 x 180, YU12", "yuyv422"},
      {"320 x 180, RGB3", "bgr24"},   {"320 x 180, BGR3", "bgr24"},
      {"320 x 180, GREY", "pal8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TLumipic control;
    control.setConnectAs(caNone);
    control.setFps(30);
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    bool found = false;
    platform_testing::AnswerDialogs(true);
    platform_testing::SetDialogHook([&](QDialog& dialog) {
      if (auto* format = dialog.findChild<QComboBox*>("format")) {
        const int index = format->findText(c.entry);
        found = index >= 0;
        format->setCurrentIndex(index);
      }
    });
    control.DlgVideoFormat();
    platform_testing::SetDialogHook(nullptr);
    ASSERT_TRUE(found);
    const QString file =
        data.path() + "/" + QString(c.entry).replace(' ', "").replace(',', '_') + ".avi";
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      if (++seen == 10) control.StopCapture();
    }));
    control.StartCapture(file);
    control.setOnFrame(TOnFrameEvent());
    platform_testing::AnswerDialogs(std::nullopt);
    EXPECT_EQ(seen, 10);
    const QMap<QString, QString> probe = ProbeVideo(file);
    EXPECT_EQ(probe["width"], "320");
    EXPECT_EQ(probe["height"], "180");
    EXPECT_EQ(probe["pix_fmt"].toStdString(), c.pixFmt);
    EXPECT_GE(probe["nb_read_frames"].toInt(), 10);
  }
  qunsetenv("XDG_DATA_HOME");
}

// A request for a size the scaler cannot make is refused without touching the device: frames
// keep their picture and the compose rectangle stays as it was.
TEST_F(Vivid, ARefusedSizeLeavesTheScalersPictureAlone) {
  ReloadVivid("num_inputs=2 input_types=0x8");  // a webcam, then S-Video
  {
    Side side;
    ASSERT_TRUE(side.Input("S-Video 0"));
    side.Control(kTestPattern, 0);
    side.Control(kOsdTextMode, 2);
    ASSERT_TRUE(side.Format(V4L2_PIX_FMT_BGR24, 321, 181));
    const v4l2_rect compose = side.Compose();
    ASSERT_EQ(compose.width, 321u);
    ASSERT_EQ(compose.height, 181u);
  }
  // The device is closed before vivid is loaded again.
  [] {
    V4l2Camera camera(kNode, CameraSystem());
    ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
    BITMAPINFOHEADER tooLarge{40, 16000, 12000, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_FALSE(camera.SetFormat(tooLarge));
    EXPECT_EQ(camera.LastFailure().code, CaptureError::FormatRefused);
    {
      Side side;
      const v4l2_rect compose = side.Compose();
      std::printf("compose after the refused size: %ux%u\n", compose.width, compose.height);
      EXPECT_EQ(compose.width, 321u);
      EXPECT_EQ(compose.height, 181u);
    }
    FrameView frame;
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    const QImage image = DecodeDriverFrame(camera, frame);
    ASSERT_EQ(image.size(), QSize(321, 181));
    EXPECT_EQ(BarsOf(image), "WYCGMRBK") << "the whole picture, not black";
  }();
  ReloadVivid();
}

// Every YUV format the camera lists is reached by a format request naming it: in its own
// shape where the service has one, converted otherwise.
TEST_F(Vivid, EveryListedYuvFormatIsReachedByARequestNamingIt) {
  const int fd = open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint32_t> listed =
      CameraFormats(CameraSystem(), fd, V4L2_BUF_TYPE_VIDEO_CAPTURE);
  close(fd);
  int reached = 0;
  for (std::uint32_t fourcc : listed) {
    const CameraPixelFormat* format = FindCameraPixelFormat(fourcc);
    const ServiceFormat usual = format ? ServiceFormatOf(*format, 1, 1) : ServiceFormat{};
    if (!format || usual.compression == BI_RGB || usual.compression == FOURCC_MJPG) continue;
    SCOPED_TRACE(FourccText(fourcc));
    const DWORD code = HasOwnShape(*format) ? OwnShapeCode(*format) : fourcc;
    const ServiceFormat delivered = ServiceFormatOf(*format, 320, 180, Delivery::Own);
    V4l2Camera camera(kNode, CameraSystem());
    ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
    camera.SetFrameInterval(16667);
    BITMAPINFOHEADER asked{40, 320, 180, 1, delivered.bitCount, code, 0, 0, 0, 0, 0};
    ASSERT_TRUE(camera.SetFormat(asked)) << camera.LastFailure().text.toStdString();
    BITMAPINFOHEADER header;
    std::memcpy(&header, camera.Format().data(), sizeof header);
    EXPECT_EQ(header.biCompression, delivered.compression);
    EXPECT_EQ(header.biSizeImage, delivered.bytes);
    FrameView frame;
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    EXPECT_EQ(frame.bytes, delivered.bytes);
    const QImage image = DecodeDriverFrame(camera, frame);
    ASSERT_EQ(image.size(), QSize(320, 180));
    EXPECT_EQ(BarsOf(image), "WYCGMRBK");
    std::printf("%s asked as %s: delivered as %s, %zu bytes a frame\n", FourccText(fourcc).c_str(),
                FourccText(code).c_str(), FourccText(header.biCompression).c_str(),
                std::size_t(frame.bytes));
    ++reached;
  }
  EXPECT_GE(reached, 6) << "vivid lists NV12, NV21, YU12, YV12, YUYV, UYVY and more";
}

TEST_F(Vivid, PlanarRecordingsKeepTheirShapeAndAQuarterOfTheBytes) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  QTemporaryDir data;
  const struct {
    DWORD code;
    const char* pixFmt;
  } cases[] = {{FOURCC_YUY2, "yuyv422"},
               {FOURCC_NV12, "nv12"},
               {FOURCC_I420, "yuv420p"},
               {FOURCC_YV12, "yuv420p"}};
  constexpr int kFrames = 10;
  qint64 yuy2Bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(FourccText(c.code));
    TLumipic control;
    control.setConnectAs(caNone);
    control.setFps(30);
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    ASSERT_TRUE(AskCaptureFormat(control.CapWnd(), 320, 180, YuvBitCount(c.code), c.code));
    const QString file = data.path() + "/" + QString::fromStdString(FourccText(c.code)) + ".avi";
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      if (++seen == kFrames) control.StopCapture();
    }));
    // A camera that stops sending ends the recording all the same.
    QTimer::singleShot(5000, &control, [&control] { control.StopCapture(); });
    platform_testing::AnswerDialogs(true);  // the box asking to begin
    control.StartCapture(file);
    platform_testing::AnswerDialogs(std::nullopt);
    control.setOnFrame(TOnFrameEvent());
    ASSERT_EQ(seen, kFrames);
    const QMap<QString, QString> probe = ProbeVideo(file);
    EXPECT_EQ(probe["pix_fmt"].toStdString(), c.pixFmt);
    const int frames = probe["nb_read_frames"].toInt();
    EXPECT_GE(frames, kFrames);
    const QImage picture = DecodeFrame(file, 1, 320, 180);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(BarsOf(picture), "WYCGMRBK") << "as ffmpeg decodes the file";
    const qint64 bytes = QFileInfo(file).size() / std::max(1, frames);
    if (c.code == FOURCC_YUY2) {
      yuy2Bytes = bytes;
    } else {
      std::printf("%s: %lld bytes a frame in the file, %.2f of YUY2's\n",
                  FourccText(c.code).c_str(), static_cast<long long>(bytes),
                  double(bytes) / double(yuy2Bytes));
      EXPECT_NEAR(double(bytes) / double(yuy2Bytes), 0.75, 0.02);
    }
  }
}

// The CPU a frame costs on its way from the kernel to 24-bit rows (taking it, converting it,
// decompressing it), against the decompressor alone on a YUY2 frame of the same size, both
// measured here: the guest's emulated time cancels out of the ratio.
TEST_F(Vivid, PerFrameCostAgainstTheDecompressor) {
  constexpr int kFrames = 20;
  double reference = 0;
  for (const std::uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_BGR24}) {
    {
      Side side;
      ASSERT_TRUE(side.Format(fourcc, 640, 360));
    }
    V4l2Camera camera(kNode, CameraSystem());
    ASSERT_TRUE(camera.Open());
    camera.SetFrameInterval(16667);
    double spent = 0;
    int frames = 0;
    FrameView frame;
    ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
    if (reference == 0) {
      // The decompressor alone, on the same frame, over and over.
      const double start = ThreadCpuUs();
      for (int i = 0; i < kFrames; ++i) DecodeDriverFrame(camera, frame);
      reference = (ThreadCpuUs() - start) / kFrames;
    }
    while (frames < kFrames) {
      const double start = ThreadCpuUs();
      const FrameStatus status = camera.ReadFrame(&frame);
      if (status == FrameStatus::Ready) DecodeDriverFrame(camera, frame);
      const double cost = ThreadCpuUs() - start;
      if (status == FrameStatus::Ready) {
        spent += cost;
        ++frames;
      } else {
        QThread::msleep(2);
      }
    }
    std::printf(
        "camera path %s 640x360: %.2f x the decompressor's YUY2 frame (%.0f us vs %.0f us "
        "guest time)\n",
        FourccText(fourcc).c_str(), spent / frames / reference, spent / frames, reference);
  }
}

std::int64_t MonotonicUs();

// The real system calls, and for each buffer dequeued the moment it arrived: a thread of the
// test's own, blocked in poll() on the same node, notes when the node becomes readable, in the
// same run as whatever dequeues it. (vivid stamps a buffer with its nominal time, and how far
// that lies from the moment the buffer is done changes from one start of the stream to the
// next, so stamps cannot compare two runs.)
class ArrivalSystem : public V4l2System {
 public:
  ~ArrivalSystem() override { StopWatching(); }
  int Close(int fd) override {
    if (fd == watched_) StopWatching();
    return V4l2System::Close(fd);
  }
  // Watched only while it streams: a poll() before would begin the node's read() emulation,
  // and the camera's buffers would then be refused.
  int Ioctl(int fd, unsigned long request, void* argument) override {
    if (request == VIDIOC_STREAMOFF && fd == watched_) StopWatching();
    const int result = V4l2System::Ioctl(fd, request, argument);
    if (result != 0) return result;
    if (request == VIDIOC_STREAMON) {
      StopWatching();
      Watch(fd);
    } else if (request == VIDIOC_DQBUF && fd == watched_) {
      const std::lock_guard<std::mutex> locked(lock_);
      // A buffer the watcher did not see arrive (it came while the last was being taken)
      // counts from now.
      lastArrivalUs = arrivedUs_ ? arrivedUs_ : MonotonicUs();
      arrivedUs_ = 0;
      ++dequeued_;
      dequeuedNow_.notify_all();
    }
    return result;
  }
  // When the buffer dequeued last arrived, on CLOCK_MONOTONIC.
  std::atomic<std::int64_t> lastArrivalUs{0};

 private:
  void Watch(int fd) {
    watched_ = fd;
    stop_ = false;
    watcher_ = std::thread([this, fd] {
      while (!stop_) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0 || !(entry.revents & POLLIN)) continue;
        const std::int64_t at = MonotonicUs();
        std::unique_lock<std::mutex> locked(lock_);
        if (!arrivedUs_) arrivedUs_ = at;
        // The node stays readable until the buffer is taken: wait for that.
        const std::uint64_t seen = dequeued_;
        dequeuedNow_.wait_for(locked, std::chrono::milliseconds(50),
                              [&] { return stop_ || dequeued_ != seen; });
      }
    });
  }
  void StopWatching() {
    if (!watcher_.joinable()) return;
    {
      const std::lock_guard<std::mutex> locked(lock_);
      stop_ = true;
    }
    dequeuedNow_.notify_all();
    watcher_.join();
    watched_ = -1;
  }

  std::mutex lock_;
  std::condition_variable dequeuedNow_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<int> watched_{-1};
  std::int64_t arrivedUs_ = 0;
  std::uint64_t dequeued_ = 0;
};

std::int64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double Quantile(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return double(values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))]);
}

// From a buffer's arrival on the node to OnFrame, against a thread blocked in poll() on the
// same node that dequeues and decodes the frame itself, at two rates; the figure is the
// control's delay beyond the reference's. A control paced by a timer comes half a period later
// on average; one woken by the node comes as soon as the poll does.
TEST_F(Vivid, FramesReachOnFrameAsSoonAsTheKernelHasThem) {
  {
    Side side;
    ASSERT_TRUE(side.Format(V4L2_PIX_FMT_YUYV, 320, 180));
  }
  ArrivalSystem arrivals;
  platform_testing::SetCameraSystem(&arrivals);
  struct Restore {
    ~Restore() { platform_testing::SetCameraSystem(nullptr); }
  } restore;
  for (int fps : {30, 60}) {
    SCOPED_TRACE(fps);
    const double periodUs = 1e6 / fps;
    const int frames = fps * 2;
    std::vector<std::int64_t> polled, delivered;
    {
      V4l2Camera camera(kNode, arrivals);
      ASSERT_TRUE(camera.Open());
      camera.SetFrameInterval(std::uint32_t(periodUs));
      pollfd entry{camera.EventDescriptor(), POLLIN, 0};
      ASSERT_GE(entry.fd, 0);
      QElapsedTimer clock;
      clock.start();
      while (int(polled.size()) < frames && clock.elapsed() < 10000) {
        if (poll(&entry, 1, 500) <= 0) continue;
        FrameView frame;
        if (camera.ReadFrame(&frame) == FrameStatus::Ready) {
          DecodeDriverFrame(camera, frame);
          polled.push_back(MonotonicUs() - arrivals.lastArrivalUs);
        }
      }
    }
    {
      TLumipic control;
      control.setConnectAs(caNone);
      control.setFps(fps);
      QEventLoop loop;
      control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
        delivered.push_back(MonotonicUs() - arrivals.lastArrivalUs);
        if (int(delivered.size()) >= frames) loop.quit();
      }));
      control.Connect(0);
      ASSERT_TRUE(control.Connected());
      QTimer::singleShot(10000, &loop, &QEventLoop::quit);
      loop.exec();
      control.Disconnect();
    }
    ASSERT_GE(int(polled.size()), frames / 2);
    ASSERT_GE(int(delivered.size()), frames / 2);
    // The first frames come while the stream starts: left out of both.
    polled.erase(polled.begin(), polled.begin() + 3);
    delivered.erase(delivered.begin(), delivered.begin() + 3);
    const double medianOnFrame = Quantile(delivered, 0.5) / periodUs;
    const double p99OnFrame = Quantile(delivered, 0.99) / periodUs;
    const double medianPoll = Quantile(polled, 0.5) / periodUs;
    const double p99Poll = Quantile(polled, 0.99) / periodUs;
    std::printf(
        "%d fps, OnFrame beyond a thread blocked in poll() that dequeues and decodes: median "
        "%.4f, p99 %.4f of a period (arrival -> OnFrame %.0f us, %.0f us; arrival -> reference "
        "%.0f us, %.0f us)\n",
        fps, medianOnFrame - medianPoll, p99OnFrame - p99Poll, Quantile(delivered, 0.5),
        Quantile(delivered, 0.99), Quantile(polled, 0.5), Quantile(polled, 0.99));
    // A timer's phase would put the median half a period behind.
    EXPECT_LT(medianOnFrame - medianPoll, 0.15);
  }
}

}  // namespace
