// The kernel's virtual camera (vivid) through a PipeWire session of our own, in the camera
// guest: PipeWire's V4L2 support offers the device node as a source, the driver list shows it
// once, taken through the session, and its frames show vivid's colour bars. Also measures
// what the detour costs against reading the node directly. Skips (77) outside the guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "pipewire/session.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/pipewire_camera.h"
#include "platform/vfw/drivers/pipewire_sources.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/win32/bitmap_records.h"

namespace {

constexpr const char* kNode = "/dev/video0";

bool IsVivid() {
  const int fd = open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability caps{};
  const bool vivid = ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 &&
                     std::strncmp(reinterpret_cast<char*>(caps.driver), "vivid", 16) == 0;
  close(fd);
  return vivid;
}

// The guest runs no udev daemon and no login manager: PipeWire's device monitor skips nodes
// that udev has not described, and the session manager stops where logind's folders are
// missing. Both are written as they would be on a desktop.
bool DescribeTheGuestAsADesktop() {
  for (const char* folder : {"/run/udev/data", "/run/systemd/seats", "/run/systemd/sessions",
                             "/run/systemd/users", "/run/systemd/machines"}) {
    if (!QDir().mkpath(folder)) return false;
  }
  struct stat node {};
  if (stat(kNode, &node) != 0) return false;
  QFile data(QString("/run/udev/data/c%1:%2").arg(major(node.st_rdev)).arg(minor(node.st_rdev)));
  return data.open(QIODevice::WriteOnly) &&
         data.write("I:1\nE:ID_V4L_CAPABILITIES=:capture:\nE:ID_V4L_VERSION=2\n") > 0;
}

std::unique_ptr<pipewire_test::Session> session;

class VividThroughPipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qgetenv("VIVID_VM") != "1" || !IsVivid()) return;
    if (!DescribeTheGuestAsADesktop()) return;
    session = std::make_unique<pipewire_test::Session>();
  }
  static void TearDownTestSuite() { session.reset(); }

  void SetUp() override {
    if (qgetenv("VIVID_VM") != "1") GTEST_SKIP() << "runs in the camera guest only";
    if (!IsVivid()) GTEST_SKIP() << kNode << " is not the kernel's virtual camera";
    ASSERT_TRUE(session) << "could not describe the guest's device node as udev would";
    if (!session->Ready()) GTEST_SKIP() << "no private PipeWire session: " << session->Failure();
    ASSERT_TRUE(WaitForTheCamera(&source_)) << "PipeWire never offered " << kNode;
  }

  // PipeWire's device monitor offers the node a few seconds after the daemon starts.
  static bool WaitForTheCamera(PipeWireSource* found) {
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 15000) {
      for (PipeWireSource& source : FindPipeWireSources(*DefaultPipeWireRemote())) {
        if (source.devicePath == kNode) {
          *found = std::move(source);
          return true;
        }
      }
      QThread::msleep(50);
    }
    return false;
  }

  PipeWireSource source_;
};

BITMAPINFOHEADER Yuy2(int width, int height) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 16;
  header.biCompression = FOURCC_YUY2;
  return header;
}

// The next frame, woken by the driver's descriptor.
FrameStatus NextFrame(CaptureDriver& driver, FrameView* frame, int timeoutMs = 3000) {
  QElapsedTimer since;
  since.start();
  while (since.elapsed() < timeoutMs) {
    const int descriptor = driver.EventDescriptor();
    pollfd wait{descriptor, POLLIN, 0};
    if (descriptor >= 0 && poll(&wait, 1, int(timeoutMs - since.elapsed())) <= 0) break;
    if (descriptor < 0) QThread::msleep(2);
    driver.ServiceDescriptor();
    const FrameStatus status = driver.ReadFrame(frame);
    if (status != FrameStatus::NotReady) return status;
  }
  return FrameStatus::NotReady;
}

// Luma at the middle of each of vivid's eight 75% bars, along the middle row.
std::vector<int> BarLuma(const FrameView& frame, int width, int height) {
  const std::uint8_t* row = frame.data + std::size_t(height / 2) * width * 2;
  std::vector<int> luma;
  for (int bar = 0; bar < 8; ++bar) luma.push_back(row[((2 * bar + 1) * width / 16) * 2]);
  return luma;
}

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// CPU per frame and frames a second over `frames` frames.
struct Cost {
  double cpuUsPerFrame = 0;
  double framesPerSecond = 0;
};

Cost Measure(CaptureDriver& driver, int frames) {
  FrameView frame;
  if (NextFrame(driver, &frame) != FrameStatus::Ready) return {};
  const double cpuBefore = ProcessCpuMs();
  QElapsedTimer wall;
  wall.start();
  int got = 0;
  while (got < frames && NextFrame(driver, &frame) == FrameStatus::Ready) ++got;
  if (got < frames) return {};
  return {(ProcessCpuMs() - cpuBefore) * 1e3 / got, got * 1e3 / double(wall.elapsed())};
}

TEST_F(VividThroughPipeWire, TheCameraIsListedOnceTakenThroughTheSession) {
  V4l2System system;
  DriverRegistry registry(system, PipeWireSessionCameras(DefaultPipeWireRemote()));
  int listed = 0;
  bool throughSession = false;
  for (UINT index = 0; index < 10; ++index) {
    const DriverEntry* entry = registry.Describe(index);
    if (!entry) break;
    if (entry->name.find("vivid") != std::string::npos || entry->name == source_.description) {
      ++listed;
      throughSession = entry->name == source_.description;
    }
  }
  EXPECT_EQ(listed, 1) << "the camera reachable both ways is listed once";
  EXPECT_TRUE(throughSession) << "and taken through the session, named " << source_.description;
}

TEST_F(VividThroughPipeWire, FramesShowTheColourBarsAtTheRateAsked) {
  PipeWireCamera camera(DefaultPipeWireRemote(), source_);
  ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
  ASSERT_TRUE(camera.SetFormat(Yuy2(640, 480))) << camera.LastFailure().text.toStdString();
  ASSERT_TRUE(camera.SetFrameInterval(33333));
  FrameView frame;
  ASSERT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  ASSERT_GE(frame.bytes, std::size_t(640 * 480 * 2));
  const std::vector<int> luma = BarLuma(frame, 640, 480);
  // White, yellow, cyan, green, magenta, red, blue, black: each darker than the one before.
  for (std::size_t bar = 1; bar < luma.size(); ++bar) {
    EXPECT_LT(luma[bar] + 5, luma[bar - 1]) << "bar " << bar;
  }
  const Cost cost = Measure(camera, 30);
  // The nearest rate the node lists to 30 frames a second (vivid offers 25 at this size), not
  // the first mode a stream offering ranges would be given (1 frame a second).
  const double interval = camera.FrameIntervalInUse();
  EXPECT_GE(interval, 33333 * 0.9);
  EXPECT_LE(interval, 40000 * 1.01);
  EXPECT_NEAR(cost.framesPerSecond, 1e6 / interval, 0.2 * 1e6 / interval);
}

// What the detour through the session costs, beside the node read directly in the same run
// (emulated, so the figures are printed, not held to a bound).
TEST_F(VividThroughPipeWire, CostAgainstTheNodeReadDirectly) {
  Cost direct;
  {
    V4l2System system;
    // The session lets the device go a few seconds after its last stream ended.
    std::unique_ptr<V4l2Camera> camera;
    QString failure;
    QElapsedTimer since;
    since.start();
    while (!camera && since.elapsed() < 10000) {
      camera = std::make_unique<V4l2Camera>(kNode, system);
      if (camera->Open()) break;
      failure = camera->LastFailure().text;
      camera.reset();
      QThread::msleep(100);
    }
    ASSERT_TRUE(camera) << failure.toStdString();
    ASSERT_TRUE(camera->SetFormat(Yuy2(640, 480)));
    camera->SetFrameInterval(33333);
    direct = Measure(*camera, 60);
  }
  Cost session;
  {
    PipeWireCamera camera(DefaultPipeWireRemote(), source_);
    ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
    ASSERT_TRUE(camera.SetFormat(Yuy2(640, 480)));
    ASSERT_TRUE(camera.SetFrameInterval(33333));
    session = Measure(camera, 60);
  }
  ASSERT_GT(direct.framesPerSecond, 0) << "no frames read directly";
  ASSERT_GT(session.framesPerSecond, 0) << "no frames through the session";
  std::printf(
      "vivid 640x480 YUY2: direct %.1f us CPU/frame at %.1f frames/s; through PipeWire "
      "%.1f us CPU/frame at %.1f frames/s (this process only); ratio %.2f\n",
      direct.cpuUsPerFrame, direct.framesPerSecond, session.cpuUsPerFrame, session.framesPerSecond,
      session.cpuUsPerFrame / direct.cpuUsPerFrame);
}

}  // namespace
