// A sandboxed application's way to the desktop's cameras, end to end: a private PipeWire
// session with a source of our own, a stand-in camera portal on the program's session bus that
// hands over descriptors to that session's daemon, and the control told it is sandboxed. What
// the portal lets through is listed, watched and streamed; what it refuses is missing, and the
// control says why. Run through tests/scripts/with_session_bus.sh; skips (77) where the bus or
// the session cannot start.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/prctl.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <memory>

#include "control/Lumipic.h"
#include "control/lumipic_devices.h"
#include "pipewire/session.h"
#include "platform/capture_service.h"
#include "platform/vfw/drivers/test_pattern.h"

namespace {

using Lumipic::CameraDevice;
using Lumipic::CameraFormat;
using Lumipic::CameraList;
using pipewire_test::Session;
using pipewire_test::Source;

// One session serves the whole suite. It stays null when the program has no session bus, so it may
// be used only after the bus check in SetUp has passed.
std::unique_ptr<Session> session;

class SandboxedCameras : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!session && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      session = std::make_unique<Session>();
    }
  }
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no session bus: run through tests/scripts/with_session_bus.sh";
    }
    // GTEST_SKIP returns from SetUp, so this line is reached only with a bus, the same condition
    // under which the suite made the session.
    if (!session->Ready()) GTEST_SKIP() << "no private PipeWire session: " << session->Failure();
    log_ = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/portal-calls.log");
    // A log left by an earlier test would add its calls to the counts of this one.
    QFile::remove(log_);
    qputenv("LUMIPIC_CAMERA_PORTAL", "1");
  }
  void TearDown() override {
    // The scope was built on a reference to the service, so it has to go first.
    scope_.reset();
    service_.reset();
    qunsetenv("LUMIPIC_CAMERA_PORTAL");
    if (portal_.state() != QProcess::NotRunning) {
      portal_.terminate();
      if (!portal_.waitForFinished(3000)) {
        portal_.kill();
        portal_.waitForFinished(3000);
      }
    }
  }

  // The stand-in portal answering as `mode`, handing over connections to the session's daemon.
  bool StartPortal(const char* mode) {
    portal_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    portal_.start(QStringLiteral(LUMIPIC_PORTAL_STAND_IN),
                  {QStringLiteral("--mode=") + QLatin1String(mode),
                   QStringLiteral("--remote=") + qEnvironmentVariable("XDG_RUNTIME_DIR") +
                       QStringLiteral("/pipewire-0"),
                   QStringLiteral("--log=") + log_});
    QElapsedTimer clock;
    clock.start();
    // No event loop runs here, so waitForReadyRead is what brings the output in. An early exit or
    // five seconds without a whole line counts as failure.
    while (!portal_.canReadLine()) {
      if (portal_.state() == QProcess::NotRunning || clock.elapsed() > 5000) return false;
      portal_.waitForReadyRead(100);
    }
    return portal_.readLine().trimmed() == "ready";
  }

  // A capture service as a sandboxed application has it.
  void StartService() {
    service_ = std::make_unique<CaptureService>();
    scope_ = std::make_unique<CaptureService::Scope>(*service_);
  }

  int CountCalls(const char* prefix) const {
    QFile file(log_);
    // A log that was never written means no calls, not an error.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return 0;
    int count = 0;
    for (const QByteArray& line : file.readAll().split('\n')) count += line.startsWith(prefix);
    return count;
  }

  // Keeps handling events for the full time, so that a late or repeated signal arrives before a
  // test counts them.
  static void Spin(int ms) {
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  static int IndexOf(const QStringList& drivers, const QString& prefix) {
    for (int i = 0; i < drivers.size(); ++i) {
      if (drivers[i].startsWith(prefix)) return i;
    }
    return -1;
  }

  QString log_;
  QProcess portal_;
  std::unique_ptr<CaptureService> service_;
  std::unique_ptr<CaptureService::Scope> scope_;
};

TEST_F(SandboxedCameras, CameraThePortalLetsThroughIsListedWatchedAndStreamed) {
  ASSERT_TRUE(StartPortal("grant"));
  StartService();
  CameraList list;
  QSignalSpy changed(&list, &CameraList::camerasChanged);
  // Made after the list and its spy, so the signal for its arrival cannot come before anyone
  // listens.
  auto source = Source::Own("YUY2", "320x240", "30", "sb-cam");
  // The list hears of it through the connection the portal opened for it.
  ASSERT_TRUE(changed.wait(5000)) << "the list was not told of the new source";
  const CameraDevice device = list.camera(QStringLiteral("pipewire:sb-cam"));
  ASSERT_FALSE(device.isNull());
  EXPECT_EQ(device.kind(), CameraDevice::Kind::PipeWire);
  EXPECT_TRUE(device.hasFormat(CameraFormat(V4L2_PIX_FMT_YUYV, {320, 240}, 30)));

  TLumipic control;
  control.setConnectAs(caNone);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  const QStringList drivers = control.Drivers();
  const int camera = IndexOf(drivers, QStringLiteral("sb-cam camera PipeWire "));
  const int pattern = IndexOf(drivers, QString::fromLatin1(kTestPatternName));
  // Checked as well as the order below: with the camera missing, its index of -1 would let any
  // pattern position pass.
  EXPECT_GE(camera, 0) << qPrintable(drivers.join(u'|'));
  EXPECT_GT(pattern, camera);
  Spin(300);
  EXPECT_EQ(errors.count(), 0);

  QImage last;
  QObject::connect(&control, &TLumipic::frameCaptured,
                   [&](const QImage& image, qint64) { last = image; });
  ASSERT_TRUE(control.SetCameraFormat(CameraFormat(V4L2_PIX_FMT_YUYV, {320, 240}, 30)));
  ASSERT_TRUE(control.ConnectCamera(device.id()))
      << (errors.isEmpty() ? "" : qPrintable(errors[0][1].toString()));
  QElapsedTimer since;
  since.start();
  while (last.isNull() && since.elapsed() < 3000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  ASSERT_FALSE(last.isNull()) << "no frame came through the portal's remote";
  EXPECT_EQ(last.size(), QSize(320, 240));
  // The centre of the 320x240 picture must be clearly red; the bounds are loose because the
  // colours come from YUV.
  const QColor middle = last.pixelColor(160, 120);
  EXPECT_GT(middle.red(), 200);
  EXPECT_LT(middle.green(), 60);
  EXPECT_LT(middle.blue(), 60);
  control.Disconnect();
  // The user was asked once; every connection came on a remote of its own.
  EXPECT_EQ(CountCalls("AccessCamera"), 1);
  EXPECT_GE(CountCalls("OpenPipeWireRemote"), 3);
}

TEST_F(SandboxedCameras, RefusedPortalListsNoSessionCameraAndSaysWhyOnce) {
  auto source = Source::Own("YUY2", "320x240", "30", "sb-refused");
  PipeWireSource listed;
  // The source is known to be in the session before the portal refuses, so its absence below comes
  // from the refusal and not from a slow start.
  ASSERT_TRUE(source->Listed(&listed));
  ASSERT_TRUE(StartPortal("refuse"));
  StartService();
  TLumipic control;
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  const QStringList drivers = control.Drivers();
  EXPECT_EQ(IndexOf(drivers, QStringLiteral("sb-refused")), -1) << qPrintable(drivers.join(u'|'));
  EXPECT_GE(IndexOf(drivers, QString::fromLatin1(kTestPatternName)), 0);
  Spin(300);
  // Exactly one error, counted after the wait: a second report of the same refusal would fail
  // here.
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::PermissionDenied);
  EXPECT_FALSE(errors[0][1].toString().isEmpty());

  CameraList list;
  EXPECT_TRUE(list.camera(QStringLiteral("pipewire:sb-refused")).isNull());
  // Calling back() on an empty list is undefined, so this has to stop the test.
  ASSERT_FALSE(list.cameras().isEmpty());
  EXPECT_EQ(list.cameras().back().kind(), CameraDevice::Kind::TestPattern);
  for (const CameraDevice& device : list.cameras()) {
    EXPECT_NE(device.kind(), CameraDevice::Kind::PipeWire) << qPrintable(device.id());
  }
  // Drops the error from listing, so the count below covers the connection attempt alone.
  errors.clear();
  EXPECT_FALSE(control.ConnectCamera(QStringLiteral("pipewire:sb-refused")));
  EXPECT_FALSE(control.Connected());
  ASSERT_EQ(errors.count(), 1);
}

}  // namespace
