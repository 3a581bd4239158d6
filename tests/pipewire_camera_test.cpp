// The PipeWire camera driver against a private PipeWire session with sources of our own: what
// the driver list shows, frames in each format, rates, stamps, a source that stalls or goes
// away, and two consumers of one source. Skips (77) where the session cannot start.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "control/Lumipic.h"
#include "pipewire/session.h"
#include "platform/pixels/jpeg.h"
#include "platform/testing.h"
#include "platform/testing/fake_camera.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/pipewire_camera.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"

namespace {

using pipewire_test::Session;
using pipewire_test::Source;

std::unique_ptr<Session> session;

class PipeWireCameraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!session) session = std::make_unique<Session>();
  }
  void SetUp() override {
    if (!session->Ready()) GTEST_SKIP() << "no private PipeWire session: " << session->Failure();
  }

  // Opens a driver on a source that is listed, or fails the test.
  static std::unique_ptr<PipeWireCamera> OpenOn(const Source& source) {
    PipeWireSource listed;
    if (!source.Listed(&listed)) {
      ADD_FAILURE() << "the source never appeared";
      return nullptr;
    }
    auto camera = std::make_unique<PipeWireCamera>(DefaultPipeWireRemote(), listed);
    if (!camera->Open()) {
      ADD_FAILURE() << camera->LastFailure().text.toStdString();
      return nullptr;
    }
    return camera;
  }
};

// The next frame as a capture window takes it: woken by the descriptor, never polled.
FrameStatus NextFrame(PipeWireCamera& camera, FrameView* frame, int timeoutMs = 3000) {
  QElapsedTimer since;
  since.start();
  while (since.elapsed() < timeoutMs) {
    pollfd wait{camera.EventDescriptor(), POLLIN, 0};
    if (poll(&wait, 1, int(timeoutMs - since.elapsed())) <= 0) break;
    camera.ServiceDescriptor();
    const FrameStatus status = camera.ReadFrame(frame);
    if (status != FrameStatus::NotReady) return status;
  }
  return FrameStatus::NotReady;
}

BITMAPINFOHEADER Request(int width, int height, WORD bits, DWORD compression) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = bits;
  header.biCompression = compression;
  return header;
}

const BITMAPINFOHEADER& HeaderOf(const PipeWireCamera& camera) {
  return *reinterpret_cast<const BITMAPINFOHEADER*>(camera.Format().data());
}

// A fake camera system with no device node, so the list shows only the session's sources.
class NoCameras : public V4l2System {
 public:
  std::vector<std::string> DeviceNodes() override { return {}; }
};

// Threads of this process, PipeWire's loops among them.
int ThreadCount() {
  return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// With no daemon at the socket (none there, or a socket left behind by one that died),
// listing answers at once and starts no PipeWire loop: a context made and destroyed straight
// away can hang in PipeWire's teardown.
TEST(PipeWireListing, WithoutADaemonListsNothingAtOnceAndStartsNoLoop) {
  for (const bool leftBehind : {false, true}) {
    SCOPED_TRACE(leftBehind ? "a socket nobody listens at" : "no socket");
    QTemporaryDir empty;
    if (leftBehind) {
      const int bound = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const QByteArray path = (empty.path() + "/pipewire-0").toUtf8();
      ASSERT_LT(std::size_t(path.size()), sizeof address.sun_path);
      std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()) + 1);
      ASSERT_EQ(bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      close(bound);  // the file stays; nothing listens behind it
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", empty.path().toUtf8());
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) qunsetenv(name);
    // A watcher sees every thread started meanwhile, however briefly it lives.
    std::atomic<bool> stop{false};
    std::atomic<int> threadsMost{0};
    std::thread watcher([&] {
      while (!stop) threadsMost = std::max(threadsMost.load(), ThreadCount());
    });
    while (threadsMost == 0) std::this_thread::yield();
    const int threadsBefore = ThreadCount();
    QElapsedTimer since;
    since.start();
    std::vector<PipeWireSource> sources;
    for (int i = 0; i < 50 && sources.empty(); ++i) {
      sources = FindPipeWireSources(*DefaultPipeWireRemote());
    }
    const qint64 took = since.elapsed();
    stop = true;
    watcher.join();
    qputenv("XDG_RUNTIME_DIR", runtime);
    EXPECT_TRUE(sources.empty());
    EXPECT_LT(took, 100) << "50 listings";
    EXPECT_EQ(threadsMost, threadsBefore) << "no loop is started for a daemon that is not there";
  }
}

// Session cameras named as they are listed; `paths` are the device nodes they read.
SessionCameras Offered(std::vector<std::pair<std::string, std::string>> cameras) {
  return [cameras] {
    std::vector<SessionCamera> offered;
    for (const auto& [name, path] : cameras) {
      offered.push_back(
          {DriverEntry{name, "session", {}}, "session:" + name, path, name, "", "session", {}});
    }
    return offered;
  };
}

std::vector<std::string> Listed(DriverRegistry& registry) {
  std::vector<std::string> names;
  for (UINT i = 0; i < kMaxDrivers; ++i) {
    const DriverEntry* entry = i == 0 ? registry.Describe(0) : registry.Find(i);
    names.push_back(entry ? entry->name : "");
  }
  return names;
}

TEST(PipeWireListing, CameraOfferedBothWaysIsListedOnceThroughTheSessionInItsPlace) {
  FakeCamera cameras;
  cameras.cameraCount = 2;  // /dev/video0 and /dev/video2
  const std::string pattern = kTestPatternName;
  const std::string first = "Fake Camera (usb-0000:00:14.0-1.0)";
  const std::string second = "Fake Camera (usb-0000:00:14.0-1.1)";
  struct Case {
    std::vector<std::pair<std::string, std::string>> session;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      // The second camera is the session's: taken through it, where the node was.
      {{{"Shared", "/dev/video2"}, {"Virtual", ""}},
       {first, "Shared", "Virtual", pattern, "", "", "", "", "", ""}},
      {{}, {first, second, pattern, "", "", "", "", "", "", ""}},
      // Ten drivers at most: the test pattern keeps the last place.
      {{{"s1", ""},
        {"s2", ""},
        {"s3", ""},
        {"s4", ""},
        {"s5", ""},
        {"s6", ""},
        {"s7", ""},
        {"s8", ""},
        {"s9", ""}},
       {first, second, "s1", "s2", "s3", "s4", "s5", "s6", "s7", pattern}},
  };
  for (const Case& c : cases) {
    DriverRegistry registry(cameras, Offered(c.session));
    EXPECT_EQ(Listed(registry), c.listed);
  }
}

TEST_F(PipeWireCameraTest, ListsSourcesByDescriptionBeforeTheTestPatternAndLaterOnes) {
  NoCameras cameras;
  DriverRegistry registry(cameras, PipeWireSessionCameras(DefaultPipeWireRemote()));
  auto first = Source::Own("YUY2", "320x240", "30", "list-a");
  PipeWireSource listed;
  ASSERT_TRUE(first->Listed(&listed));
  const DriverEntry* entry = registry.Describe(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "list-a camera");
  EXPECT_EQ(entry->version.rfind("PipeWire ", 0), 0u) << entry->version;
  ASSERT_NE(registry.Describe(1), nullptr);
  EXPECT_EQ(registry.Describe(1)->name, kTestPatternName);
  // A source added later is there when the list is next read from the start.
  auto second = Source::Own("YUY2", "320x240", "30", "list-b");
  ASSERT_TRUE(second->Listed(&listed));
  ASSERT_NE(registry.Describe(0), nullptr);
  EXPECT_EQ(registry.Describe(0)->name, "list-a camera");
  ASSERT_NE(registry.Describe(1), nullptr);
  EXPECT_EQ(registry.Describe(1)->name, "list-b camera");
  EXPECT_EQ(registry.Describe(2)->name, kTestPatternName);
  // The driver the list makes streams the source.
  std::unique_ptr<CaptureDriver> driver = registry.Find(1)->create();
  ASSERT_TRUE(driver->Open()) << driver->LastFailure().text.toStdString();
  EXPECT_GE(driver->EventDescriptor(), 0);
}

// Each format a source sends, read in the shape a request asks, checked for the source's red.
struct FormatCase {
  const char* name;
  const char* producer;  // our producer's format, or null for GStreamer's motion JPEG
  BITMAPINFOHEADER request;
  std::vector<std::uint8_t> pixel;  // the first pixels of the frame as handed over
};

bool GstreamerReachesPipeWire() {
  QProcess inspect;
  inspect.setProcessEnvironment(pipewire_test::Environment());
  inspect.setStandardOutputFile(QProcess::nullDevice());
  inspect.start("gst-inspect-1.0", {"pipewiresink"});
  return inspect.waitForFinished(5000) && inspect.exitStatus() == QProcess::NormalExit &&
         inspect.exitCode() == 0;
}

class PipeWireFormats : public PipeWireCameraTest,
                        public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PipeWireFormats, FramesArriveInTheShapeAskedWithTheSourceColour) {
  const FormatCase& c = GetParam();
  if (!c.producer && !GstreamerReachesPipeWire()) {
    GTEST_SKIP() << "GStreamer or its PipeWire sink is not installed";
  }
  const std::string node = std::string("fmt-") + c.name;
  auto source = c.producer ? Source::Own(c.producer, "320x240", "30", node)
                           : Source::Gst({"video/x-raw,format=I420,width=320,height=240,"
                                          "framerate=15/1",
                                          "!", "jpegenc", "!", "image/jpeg,framerate=15/1"},
                                         node);
  auto camera = OpenOn(*source);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(camera->SetFormat(c.request)) << camera->LastFailure().text.toStdString();
  FrameView frame;
  ASSERT_EQ(NextFrame(*camera, &frame), FrameStatus::Ready);
  const BITMAPINFOHEADER& header = HeaderOf(*camera);
  EXPECT_EQ(header.biWidth, 320);
  EXPECT_EQ(std::abs(header.biHeight), 240);
  EXPECT_EQ(header.biCompression, c.request.biCompression);
  ASSERT_TRUE(frame.hold);
  if (c.request.biCompression == FOURCC_MJPG) {
    std::vector<std::uint8_t> rgb(320 * 240 * 3);
    JpegTarget target;
    target.top = rgb.data();
    target.stride = 320 * 3;
    target.width = 320;
    target.height = 240;
    ASSERT_TRUE(DecodeJpeg(frame.data, frame.bytes, 320, 240, target));
    // Decoded as B G R: red within what the encoder's rounding leaves.
    EXPECT_LT(rgb[160 * 3 + 120 * 960], 40);
    EXPECT_GT(rgb[160 * 3 + 120 * 960 + 2], 200);
    return;
  }
  ASSERT_GE(frame.bytes, c.pixel.size());
  EXPECT_EQ(std::vector<std::uint8_t>(frame.data, frame.data + c.pixel.size()), c.pixel);
  // The last row too: every row came across.
  if (c.request.biCompression != FOURCC_NV12) {
    const std::uint8_t* last = frame.data + frame.bytes - frame.bytes / 240;
    EXPECT_EQ(std::vector<std::uint8_t>(last, last + c.pixel.size()), c.pixel);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PipeWireFormats,
    ::testing::Values(
        FormatCase{"yuy2", "YUY2", Request(320, 240, 16, FOURCC_YUY2), {81, 90, 81, 240}},
        // NV12 in its own shape (the Y plane first), and as YUY2 for readers of 16-bit YUV.
        FormatCase{"nv12", "NV12", Request(320, 240, 12, FOURCC_NV12), {81, 81, 81, 81}},
        FormatCase{"nv12yuy2", "NV12", Request(320, 240, 16, FOURCC_YUY2), {81, 90, 81, 240}},
        // R G B rows handed over as a 24-bit DIB's B G R.
        FormatCase{"rgb", "RGB", Request(320, 240, 24, BI_RGB), {0, 0, 255, 0, 0, 255}},
        FormatCase{"bgrx", "BGRx", Request(320, 240, 32, BI_RGB), {0, 0, 255, 0}},
        FormatCase{"mjpeg", nullptr, Request(320, 240, 24, FOURCC_MJPG), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeWireCameraTest, OffersTheNodesModesAndRefusesOthersAtOnce) {
  auto source = Source::Own("YUY2", "640x480,320x240", "30,15,5", "modes");
  auto camera = OpenOn(*source);
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->Modes().size(), 2u);
  EXPECT_EQ(camera->Modes()[0].width, 640u);
  EXPECT_EQ(camera->Modes()[1].width, 320u);
  EXPECT_EQ(camera->Modes()[0].rates, (std::vector<PipeWireRate>{{30, 1}, {15, 1}, {5, 1}}));
  // Connected in the first mode the node lists, at its first rate.
  EXPECT_EQ(HeaderOf(*camera).biWidth, 640);
  EXPECT_DOUBLE_EQ(camera->FrameIntervalInUse(), 1e6 / 30);
  QElapsedTimer since;
  since.start();
  EXPECT_FALSE(camera->SetFormat(Request(800, 600, 16, FOURCC_YUY2)));
  EXPECT_FALSE(camera->SetFormat(Request(320, 240, 12, FOURCC_NV12)));
  EXPECT_LT(since.elapsed(), 100);
  EXPECT_EQ(camera->LastFailure().code, CaptureError::FormatRefused);
  EXPECT_EQ(HeaderOf(*camera).biWidth, 640);
  ASSERT_TRUE(camera->SetFormat(Request(320, 240, 16, FOURCC_YUY2)));
  FrameView frame;
  ASSERT_EQ(NextFrame(*camera, &frame), FrameStatus::Ready);
  EXPECT_EQ(frame.bytes, 320u * 240 * 2);
  // The Format dialog lists the same modes and rates, and switches to what was chosen; a node
  // without controls has no Source dialog.
  EXPECT_FALSE(camera->HasDialog(DriverDialog::Source));
  ASSERT_TRUE(camera->HasDialog(DriverDialog::Format));
  int listed = 0;
  platform_testing::SetDialogHook([&](QDialog& dialog) {
    auto* format = dialog.findChild<QComboBox*>("format");
    auto* rate = dialog.findChild<QComboBox*>("rate");
    ASSERT_TRUE(format && rate);
    listed = format->count();
    format->setCurrentIndex(0);
    rate->setCurrentIndex(rate->findText("5 fps"));
  });
  platform_testing::AnswerDialogs(true);
  EXPECT_TRUE(camera->ShowDialog(DriverDialog::Format, nullptr));
  platform_testing::SetDialogHook({});
  platform_testing::AnswerDialogs(std::nullopt);
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(HeaderOf(*camera).biWidth, 640);
  EXPECT_DOUBLE_EQ(camera->FrameIntervalInUse(), 200000);
  ASSERT_EQ(NextFrame(*camera, &frame), FrameStatus::Ready);
  EXPECT_EQ(frame.bytes, 640u * 480 * 2);
}

// The luma of the frames a camera hands over next, once it is `luma`; -1 when it never is.
int LumaBecomes(PipeWireCamera& camera, int luma, int timeoutMs = 2000) {
  QElapsedTimer since;
  since.start();
  FrameView frame;
  int seen = -1;
  while (since.elapsed() < timeoutMs && NextFrame(camera, &frame) == FrameStatus::Ready) {
    seen = frame.data[0];
    if (seen == luma) return seen;
  }
  return seen;
}

TEST_F(PipeWireCameraTest, SourceDialogSetsTheNodesControlsAndCancelPutsThemBack) {
  auto source = Source::Own("YUY2", "160x120", "30", "controls", "brightness");
  auto camera = OpenOn(*source);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(camera->HasDialog(DriverDialog::Source));
  ASSERT_EQ(camera->Controls().size(), 1u);
  EXPECT_EQ(camera->Controls()[0].name, "Brightness");
  EXPECT_EQ(camera->Controls()[0].maximum, 255);
  EXPECT_EQ(camera->Controls()[0].value, 81);
  struct Answer {
    int value;
    bool accept;
    int shown;  // the luma the frames have once the dialog was answered
  };
  for (const Answer& answer : {Answer{200, true, 200}, Answer{30, false, 200}}) {
    platform_testing::SetDialogHook([&](QDialog& dialog) {
      auto* brightness = dialog.findChild<QSpinBox*>("Brightness");
      ASSERT_TRUE(brightness);
      brightness->setValue(answer.value);
    });
    platform_testing::AnswerDialogs(answer.accept);
    EXPECT_TRUE(camera->ShowDialog(DriverDialog::Source, nullptr));
    EXPECT_EQ(LumaBecomes(*camera, answer.shown), answer.shown) << answer.value;
  }
  platform_testing::SetDialogHook({});
  platform_testing::AnswerDialogs(std::nullopt);
  // Another consumer of the source sees the value the dialog left.
  auto second = OpenOn(*source);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Controls().size(), 1u);
  EXPECT_EQ(second->Controls()[0].value, 200);
}

TEST_F(PipeWireCameraTest, RunsAtTheRateAskedWithTheSourcesStamps) {
  auto source = Source::Own("YUY2", "160x120", "30,5", "rates");
  auto camera = OpenOn(*source);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(camera->SetFrameInterval(200000));
  EXPECT_DOUBLE_EQ(camera->FrameIntervalInUse(), 200000);
  FrameView frame;
  ASSERT_EQ(NextFrame(*camera, &frame), FrameStatus::Ready);
  std::int64_t firstMs = frame.capturedMs, firstSequence = frame.sequence;
  ASSERT_GE(firstMs, 0);
  ASSERT_GE(firstSequence, 0);
  QElapsedTimer since;
  since.start();
  int frames = 0;
  while (since.elapsed() < 1000 && NextFrame(*camera, &frame) == FrameStatus::Ready) ++frames;
  const double elapsedMs = double(frame.capturedMs - firstMs);
  // About five a second; stamps and numbers as the producer counted them.
  EXPECT_GE(frames, 3);
  EXPECT_LE(frames, 7);
  EXPECT_EQ(frame.sequence - firstSequence, frames);
  EXPECT_NEAR(elapsedMs / frames, 200, 30);
}

TEST_F(PipeWireCameraTest, StreamWithoutFramesFailsAfterTheDeadline) {
  auto source = Source::Own("YUY2", "320x240", "30", "stalled", "stall");
  PipeWireSource listed;
  ASSERT_TRUE(source->Listed(&listed));
  PipeWireCamera camera(DefaultPipeWireRemote(), listed);
  QElapsedTimer since;
  since.start();
  EXPECT_FALSE(camera.Open());
  EXPECT_GE(since.elapsed(), kPipeWireFirstFrameMs - 50);
  EXPECT_LT(since.elapsed(), kPipeWireFirstFrameMs + 1500);
  EXPECT_EQ(camera.LastFailure().code, CaptureError::FormatRefused);
  EXPECT_TRUE(camera.LastFailure().text.contains("sent no frame of 320 x 240 YUYV"))
      << camera.LastFailure().text.toStdString();
}

// PipeWire leaves a stream paused, without an error, when the source cannot give its format:
// here because another consumer holds the source in another mode.
// A remote that hands over a descriptor of its own for each connection, as a sandbox's access
// broker does, or says why it has none.
class HandedOverRemote : public PipeWireRemote {
 public:
  explicit HandedOverRemote(bool refuse) : refuse_(refuse) {}
  PipeWireRemoteChoice Choose() override {
    ++choices;
    PipeWireRemoteChoice choice;
    choice.useDefault = false;
    if (refuse_) {
      choice.failure = "Access to the camera was refused.";
      return choice;
    }
    choice.descriptor.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = qgetenv("XDG_RUNTIME_DIR") + "/pipewire-0";
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    if (::connect(choice.descriptor.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      choice.descriptor.Reset();
    }
    return choice;
  }
  int choices = 0;

 private:
  bool refuse_;
};

TEST_F(PipeWireCameraTest, ConnectsOnADescriptorHandedOverOrSaysWhyNot) {
  auto source = Source::Own("YUY2", "160x120", "30", "handed");
  PipeWireSource listed;
  ASSERT_TRUE(source->Listed(&listed));
  auto handed = std::make_shared<HandedOverRemote>(false);
  const std::vector<PipeWireSource> sources = FindPipeWireSources(*handed);
  EXPECT_TRUE(std::any_of(sources.begin(), sources.end(),
                          [](const PipeWireSource& s) { return s.nodeName == "handed"; }));
  PipeWireCamera camera(handed, listed);
  ASSERT_TRUE(camera.Open()) << camera.LastFailure().text.toStdString();
  FrameView frame;
  EXPECT_EQ(NextFrame(camera, &frame), FrameStatus::Ready);
  EXPECT_EQ(handed->choices, 2);  // one descriptor for each connection
  auto refusing = std::make_shared<HandedOverRemote>(true);
  EXPECT_TRUE(FindPipeWireSources(*refusing).empty());
  PipeWireCamera refused(refusing, listed);
  EXPECT_FALSE(refused.Open());
  EXPECT_TRUE(refused.LastFailure().text.contains("Access to the camera was refused."))
      << refused.LastFailure().text.toStdString();
}

TEST_F(PipeWireCameraTest, ModeABusySourceCannotGiveFailsAfterTheDeadlineAndKeepsTheOld) {
  auto source = Source::Own("YUY2", "640x480,320x240", "30", "busy");
  auto first = OpenOn(*source);
  ASSERT_TRUE(first);
  auto second = OpenOn(*source);
  ASSERT_TRUE(second);
  QElapsedTimer since;
  since.start();
  EXPECT_FALSE(second->SetFormat(Request(320, 240, 16, FOURCC_YUY2)));
  EXPECT_GE(since.elapsed(), kPipeWireFirstFrameMs - 50);
  EXPECT_LT(since.elapsed(), kPipeWireFirstFrameMs + 2500);
  EXPECT_EQ(second->LastFailure().code, CaptureError::FormatRefused);
  EXPECT_TRUE(second->LastFailure().text.contains("sent no frame of 320 x 240 YUYV"))
      << second->LastFailure().text.toStdString();
  // Both go on in the mode the source runs in.
  for (PipeWireCamera* camera : {first.get(), second.get()}) {
    FrameView frame;
    EXPECT_EQ(NextFrame(*camera, &frame), FrameStatus::Ready);
    EXPECT_EQ(frame.bytes, 640u * 480 * 2);
    EXPECT_EQ(HeaderOf(*camera).biWidth, 640);
  }
}

TEST_F(PipeWireCameraTest, SourceThatWentAwayIsLost) {
  auto source = Source::Own("YUY2", "160x120", "30", "vanishing");
  PipeWireSource listed;
  ASSERT_TRUE(source->Listed(&listed));
  source->Kill();
  // Gone before it was opened: said at once.
  PipeWireCamera late(DefaultPipeWireRemote(), listed);
  QElapsedTimer since;
  since.start();
  bool gone = false;
  while (!gone && since.elapsed() < 3000) {
    gone = !late.Open() && late.LastFailure().code == CaptureError::DeviceLost;
  }
  EXPECT_TRUE(gone) << late.LastFailure().text.toStdString();
}

TEST_F(PipeWireCameraTest, ControlsToldOfASourceKilledMidStream) {
  auto source = Source::Own("YUY2", "160x120", "30", "killed");
  PipeWireSource listed;
  ASSERT_TRUE(source->Listed(&listed));
  platform_testing::InstallDriver(0, DriverEntry{"killed", "1", [listed] {
                                                   return std::make_unique<PipeWireCamera>(
                                                       DefaultPipeWireRemote(), listed);
                                                 }});
  // Two controls show the source at once, each on a stream of its own.
  TLumipic first, second;
  std::vector<int> frames(2);
  QObject::connect(&first, &TLumipic::frameCaptured, [&](const QImage&, qint64) { ++frames[0]; });
  QObject::connect(&second, &TLumipic::frameCaptured, [&](const QImage&, qint64) { ++frames[1]; });
  first.Connect(0);
  second.Connect(0);
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(second.Connected());
  QElapsedTimer since;
  since.start();
  while ((frames[0] < 3 || frames[1] < 3) && since.elapsed() < 3000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_GE(frames[0], 3);
  EXPECT_GE(frames[1], 3);
  QSignalSpy lostFirst(&first, &TLumipic::deviceLost);
  QSignalSpy lostSecond(&second, &TLumipic::deviceLost);
  QSignalSpy errors(&first, &TLumipic::errorOccurred);
  source->Kill();
  ASSERT_TRUE(lostFirst.count() || lostFirst.wait(3000));
  ASSERT_TRUE(lostSecond.count() || lostSecond.wait(3000));
  EXPECT_FALSE(first.Connected());
  ASSERT_GE(errors.count(), 1);
  EXPECT_TRUE(errors[0][1].toString().contains("left the PipeWire session"))
      << errors[0][1].toString().toStdString();
  platform_testing::ResetDrivers();
}

}  // namespace
