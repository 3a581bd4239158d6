// The device list and the PipeWire session: sources listed with their formats, the list told
// by the session's own registry when one comes or goes, and a control connected to one by its
// id with its format chosen by value. Against a private session of its own; skips (77) where
// that cannot start.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <memory>

#include "control/Lumipic.h"
#include "control/lumipic_devices.h"
#include "pipewire/session.h"
#include "platform/capture_service.h"

namespace {

using Lumipic::CameraDevice;
using Lumipic::CameraFormat;
using Lumipic::CameraList;
using pipewire_test::Session;
using pipewire_test::Source;

constexpr quint32 kYuyv = V4L2_PIX_FMT_YUYV;

std::unique_ptr<Session> session;

class DeviceListPipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!session) session = std::make_unique<Session>();
  }
  void SetUp() override {
    if (!session->Ready()) GTEST_SKIP() << "no private PipeWire session: " << session->Failure();
    // A service as an application has it: the machine's device nodes and the session's
    // cameras.
    service_ = std::make_unique<CaptureService>();
    scope_ = std::make_unique<CaptureService::Scope>(*service_);
  }
  void TearDown() override {
    scope_.reset();
    service_.reset();
  }

  // Runs the event loop for `ms`, so that what is due is told.
  static void Spin(int ms) {
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  std::unique_ptr<CaptureService> service_;
  std::unique_ptr<CaptureService::Scope> scope_;
};

TEST_F(DeviceListPipeWire, SourceStartedLaterIsToldOnceAndListedThenGoneWhenKilled) {
  CameraList list;
  ASSERT_TRUE(list.watching());
  const QString id = QStringLiteral("pipewire:dl-late");
  EXPECT_TRUE(list.camera(id).isNull());
  QSignalSpy changed(&list, &CameraList::camerasChanged);
  auto source = Source::Own("YUY2", "640x480,320x240", "30,15", "dl-late");
  ASSERT_TRUE(changed.wait(5000)) << "the list was not told of the new source";
  // The node's coming is one change, however many of the session's objects came with it.
  Spin(300);
  EXPECT_EQ(changed.count(), 1);
  const CameraDevice device = list.camera(id);
  ASSERT_FALSE(device.isNull());
  EXPECT_EQ(device.kind(), CameraDevice::Kind::PipeWire);
  EXPECT_EQ(device.description(), QStringLiteral("dl-late camera"));
  EXPECT_EQ(device.driver(), QStringLiteral("pipewire"));
  const QList<CameraFormat> expected{
      CameraFormat(kYuyv, {640, 480}, 30), CameraFormat(kYuyv, {640, 480}, 15),
      CameraFormat(kYuyv, {320, 240}, 30), CameraFormat(kYuyv, {320, 240}, 15)};
  EXPECT_EQ(device.formats(), expected);
  // Before the test pattern, which stays last.
  const QList<CameraDevice> cameras = list.cameras();
  ASSERT_FALSE(cameras.isEmpty());
  EXPECT_EQ(cameras.back().kind(), CameraDevice::Kind::TestPattern);

  changed.clear();
  source->Kill();
  ASSERT_TRUE(changed.wait(5000)) << "the list was not told the source went";
  EXPECT_TRUE(list.camera(id).isNull());
  Spin(200);
  EXPECT_EQ(changed.count(), 1);
}

// Red frames of our producer, as the control hands them over.
bool Red(const QImage& image) {
  if (image.isNull()) return false;
  const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
  return middle.red() > 200 && middle.green() < 60 && middle.blue() < 60;
}

TEST_F(DeviceListPipeWire, ControlConnectsByIdAndTakesFormatsByValue) {
  auto source = Source::Own("YUY2", "640x480,320x240", "30,15", "dl-conn");
  PipeWireSource listed;
  ASSERT_TRUE(source->Listed(&listed));
  const QString id = QStringLiteral("pipewire:dl-conn");
  ASSERT_FALSE(CameraList().camera(id).isNull());

  TLumipic control;
  control.setConnectAs(caNone);
  QImage last;
  QObject::connect(&control, &TLumipic::frameCaptured,
                   [&](const QImage& image, qint64) { last = image; });
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  // Chosen before connecting: asked for in place of the control's size.
  ASSERT_TRUE(control.SetCameraFormat(CameraFormat(kYuyv, {640, 480}, 15)));
  ASSERT_TRUE(control.ConnectCamera(id));
  EXPECT_EQ(errors.count(), 0) << (errors.isEmpty() ? "" : qPrintable(errors[0][1].toString()));
  EXPECT_DOUBLE_EQ(control.FpsInUse(), 15);
  const auto frameOf = [&](QSize size) {
    last = {};
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 3000 && (last.isNull() || last.size() != size)) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return last;
  };
  const QImage first = frameOf({640, 480});
  EXPECT_EQ(first.size(), QSize(640, 480));
  EXPECT_TRUE(Red(first));

  struct Case {
    CameraFormat format;
    bool taken;
    QSize shown;  // the frames' size afterwards
    double fps;   // the rate in use afterwards
  };
  const Case cases[] = {
      {CameraFormat(kYuyv, {320, 240}, 30), true, {320, 240}, 30},
      {CameraFormat(kYuyv, {640, 480}), true, {640, 480}, 30},  // any rate: the one asked last
      {CameraFormat(kYuyv, {800, 600}), false, {640, 480}, 30},
      {CameraFormat(kYuyv, {320, 240}, 60), false, {640, 480}, 30},
      {CameraFormat(V4L2_PIX_FMT_MJPEG, {320, 240}), false, {640, 480}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 %2x%3 at %4")
                     .arg(c.format.pixelFormatName())
                     .arg(c.format.size().width())
                     .arg(c.format.size().height())
                     .arg(c.format.frameRate())
                     .toStdString());
    errors.clear();
    EXPECT_EQ(control.SetCameraFormat(c.format), c.taken);
    EXPECT_EQ(errors.count(), c.taken ? 0 : 1);
    if (!c.taken && !errors.isEmpty()) {
      EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::FormatRefused);
    }
    EXPECT_TRUE(control.Connected());
    EXPECT_DOUBLE_EQ(control.FpsInUse(), c.fps);
    const QImage frame = frameOf(c.shown);
    EXPECT_EQ(frame.size(), c.shown);
    EXPECT_TRUE(Red(frame));
  }
  control.Disconnect();
}

}  // namespace
