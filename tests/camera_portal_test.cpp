// The camera portal client against a stand-in portal on a private session bus, handing over
// a connection to a PipeWire daemon this test starts; and the control telling a refused or
// missing portal through errorOccurred. Run through tests/scripts/with_session_bus.sh, which puts
// the program on a session bus of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <optional>

#include "control/Lumipic.h"
#include "platform/capture_service.h"
#include "platform/testing.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/camera_portal.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/vfw.h"

using namespace std::chrono_literals;

namespace {

bool Connectable(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::size_t(path.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The cookie of the PipeWire daemon reached through `fd` (taken over) or, with -1, through the
// socket at `socketPath`, once a core sync is answered; nullopt when none answers in time.
std::optional<uint32_t> DaemonCookie(int fd, const QString& socketPath) {
  struct Probe {
    std::optional<uint32_t> cookie;
    int seq = -1;
    bool done = false;
    bool failed = false;
  } probe;
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.info = [](void* data, const pw_core_info* info) {
    static_cast<Probe*>(data)->cookie = info->cookie;
  };
  events.done = [](void* data, uint32_t id, int seq) {
    auto* p = static_cast<Probe*>(data);
    if (id == PW_ID_CORE && seq == p->seq) p->done = true;
  };
  events.error = [](void* data, uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) static_cast<Probe*>(data)->failed = true;
  };
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
  pw_core* core = fd >= 0
                      ? pw_context_connect_fd(context, fd, nullptr, 0)
                      : pw_context_connect(
                            context,
                            pw_properties_new(PW_KEY_REMOTE_NAME,
                                              QFile::encodeName(socketPath).constData(), nullptr),
                            0);
  if (core) {
    spa_hook listener{};
    pw_core_add_listener(core, &listener, &events, &probe);
    probe.seq = pw_core_sync(core, PW_ID_CORE, 0);
    pw_loop* inner = pw_main_loop_get_loop(loop);
    QElapsedTimer clock;
    clock.start();
    pw_loop_enter(inner);
    while (!probe.done && !probe.failed && clock.elapsed() < 3000) pw_loop_iterate(inner, 100);
    pw_loop_leave(inner);
    spa_hook_remove(&listener);
    pw_core_disconnect(core);
  }
  pw_context_destroy(context);
  pw_main_loop_destroy(loop);
  if (!probe.done) return std::nullopt;
  return probe.cookie;
}

// A PipeWire daemon in the test's private runtime folder, and a stand-in portal on the
// program's session bus, each stopped by the fixture that started it.
class CameraPortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pw_init(nullptr, nullptr); }

  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no session bus: run through tests/scripts/with_session_bus.sh";
    }
    runtime_ = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime_.isEmpty()) GTEST_SKIP() << "no private runtime folder";
    log_ = runtime_ + QStringLiteral("/portal-calls.log");
    QFile::remove(log_);
    const QString pipewire = QStandardPaths::findExecutable(QStringLiteral("pipewire"));
    if (pipewire.isEmpty()) GTEST_SKIP() << "pipewire is not installed (package pipewire-bin)";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = runtime_ + QStringLiteral("/home");
    QDir().mkpath(home);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER"}) {
      environment.remove(QString::fromLatin1(name));
    }
    daemon_.setProcessEnvironment(environment);
    FollowTheTest(daemon_);
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    daemon_.start(pipewire, {});
    QElapsedTimer clock;
    clock.start();
    while (!Connectable(Socket())) {
      if (daemon_.state() == QProcess::NotRunning || clock.elapsed() > 5000) {
        GTEST_SKIP() << "the PipeWire daemon did not start: " << qPrintable(daemon_.errorString());
      }
      QThread::msleep(5);
    }
    cookie_ = DaemonCookie(-1, Socket());
    if (!cookie_) GTEST_SKIP() << "the PipeWire daemon does not answer a client";
  }

  void TearDown() override {
    qunsetenv("LUMIPIC_CAMERA_PORTAL");
    Stop(portal_);
    Stop(daemon_);
  }

  // Ends one case of a table: the stand-in goes, the daemon stays.
  void EndCase() {
    qunsetenv("LUMIPIC_CAMERA_PORTAL");
    Stop(portal_);
    QFile::remove(log_);
  }

  // A helper is ended with the test, also when the test itself is killed.
  static void FollowTheTest(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  }

  static void Stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
      process.kill();
      process.waitForFinished(3000);
    }
  }

  QString Socket() const { return runtime_ + QStringLiteral("/pipewire-0"); }

  // Starts the stand-in portal answering as `mode`; false when it did not come up.
  bool StartPortal(const QString& mode) {
    FollowTheTest(portal_);
    portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    portal_.start(QStringLiteral(LUMIPIC_PORTAL_STAND_IN),
                  {QStringLiteral("--mode=") + mode, QStringLiteral("--remote=") + Socket(),
                   QStringLiteral("--log=") + log_});
    QElapsedTimer clock;
    clock.start();
    while (!portal_.canReadLine()) {
      if (portal_.state() == QProcess::NotRunning || clock.elapsed() > 5000) return false;
      portal_.waitForReadyRead(100);
    }
    return portal_.readLine().trimmed() == "ready";
  }

  // The portal calls the stand-in was sent, in order.
  QStringList Calls() const {
    QFile file(log_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  int CountCalls(const QString& prefix) const {
    int count = 0;
    for (const QString& call : Calls()) count += call.startsWith(prefix);
    return count;
  }

  // Whether the remote reaches the daemon this test started.
  bool ReachesDaemon(const UniqueFd& remote) const {
    const int fd = ::fcntl(remote.Get(), F_DUPFD_CLOEXEC, 3);
    return fd >= 0 && DaemonCookie(fd, {}) == cookie_;
  }

  QString runtime_;
  QString log_;
  QProcess daemon_;
  QProcess portal_;
  std::optional<uint32_t> cookie_;
};

TEST(CameraPortalWanted, FollowsTheSettingThenTheSandbox) {
  struct Case {
    std::optional<std::string_view> setting;
    bool sandboxed;
    bool wanted;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, true}, {"1", false, true},
      {"0", true, false},           {"", true, true},           {"yes", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CameraPortalWanted(c.setting, c.sandboxed), c.wanted)
        << (c.setting ? std::string(*c.setting) : "unset") << " sandboxed " << c.sandboxed;
  }
}

// Every way the portal can answer, and the remote or failure that comes of it.
TEST_F(CameraPortalTest, AnswersBecomeARemoteOrAReason) {
  struct Case {
    const char* mode;  // null: no portal on the bus
    CameraPortalError error;
  };
  const Case cases[] = {
      {"grant", CameraPortalError::None},  // answered before the reply naming the request
      {"grant-late", CameraPortalError::None},
      {"legacy", CameraPortalError::None},  // a request path of the portal's own
      {"refuse", CameraPortalError::Refused},
      {"no-camera", CameraPortalError::NoCamera},
      {"no-camera-interface", CameraPortalError::NoPortal},
      {nullptr, CameraPortalError::NoPortal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "no portal");
    if (c.mode) {
      ASSERT_TRUE(StartPortal(QString::fromLatin1(c.mode)));
    }
    CameraPortal portal(CameraPortalDeadlines{2000ms, 3000ms});
    const CameraPortalRemote remote = portal.OpenRemote();
    EXPECT_EQ(remote.failure.error, c.error) << qPrintable(remote.failure.reason);
    if (c.error == CameraPortalError::None) {
      EXPECT_TRUE(ReachesDaemon(remote.fd));
    } else {
      EXPECT_FALSE(remote.fd);
      EXPECT_FALSE(remote.failure.reason.isEmpty());
    }
    EndCase();
  }
}

TEST_F(CameraPortalTest, AccessIsAskedOnceForMoreRemotes) {
  ASSERT_TRUE(StartPortal(QStringLiteral("grant-late")));
  CameraPortal portal;
  const CameraPortalRemote first = portal.OpenRemote();
  const CameraPortalRemote second = portal.OpenRemote();
  ASSERT_FALSE(first.failure) << qPrintable(first.failure.reason);
  ASSERT_FALSE(second.failure) << qPrintable(second.failure.reason);
  EXPECT_NE(first.fd.Get(), second.fd.Get());
  EXPECT_TRUE(ReachesDaemon(first.fd));
  EXPECT_TRUE(ReachesDaemon(second.fd));
  EXPECT_EQ(CountCalls(QStringLiteral("AccessCamera")), 1);
  EXPECT_EQ(CountCalls(QStringLiteral("OpenPipeWireRemote")), 2);
}

// A portal that never answers: the wait ends at its deadline and takes the prompt down;
// timers run meanwhile, and a request made from one of them is refused, not nested.
TEST_F(CameraPortalTest, UnansweredRequestEndsAtItsDeadline) {
  ASSERT_TRUE(StartPortal(QStringLiteral("silent")));
  CameraPortal portal(CameraPortalDeadlines{2000ms, 400ms});
  std::optional<CameraPortalFailure> nested;
  QTimer::singleShot(50, [&] { nested = portal.Access(); });
  QElapsedTimer clock;
  clock.start();
  const CameraPortalRemote remote = portal.OpenRemote();
  const qint64 elapsed = clock.elapsed();
  EXPECT_EQ(remote.failure.error, CameraPortalError::TimedOut);
  EXPECT_FALSE(remote.fd);
  EXPECT_GE(elapsed, 400);
  EXPECT_LT(elapsed, 2000);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->error, CameraPortalError::Failed);
  EXPECT_EQ(CountCalls(QStringLiteral("AccessCamera")), 1);
  // The prompt is closed on the path the request was made on; the stand-in logs it async.
  QElapsedTimer wait;
  wait.start();
  while (CountCalls(QStringLiteral("Close /org/freedesktop/portal/desktop/request/")) == 0 &&
         wait.elapsed() < 2000) {
    QThread::msleep(10);
  }
  EXPECT_EQ(CountCalls(QStringLiteral("Close /org/freedesktop/portal/desktop/request/")), 1);
  EXPECT_EQ(CountCalls(QStringLiteral("OpenPipeWireRemote")), 0);
}

// Another client of the bus answering on the request's path grants nothing.
TEST_F(CameraPortalTest, AnswerFromAnotherSenderIsIgnored) {
  ASSERT_TRUE(StartPortal(QStringLiteral("silent")));
  CameraPortal portal(CameraPortalDeadlines{2000ms, 600ms});
  bool forged = false;
  QTimer::singleShot(100, [&] {
    for (const QString& call : Calls()) {
      if (!call.startsWith(QLatin1String("AccessCamera "))) continue;
      QDBusMessage response = QDBusMessage::createSignal(
          call.section(QLatin1Char(' '), 1), QStringLiteral("org.freedesktop.portal.Request"),
          QStringLiteral("Response"));
      response << 0u << QVariantMap{};
      forged = QDBusConnection::sessionBus().send(response);
    }
  });
  const CameraPortalRemote remote = portal.OpenRemote();
  EXPECT_TRUE(forged);
  EXPECT_EQ(remote.failure.error, CameraPortalError::TimedOut) << qPrintable(remote.failure.reason);
  EXPECT_FALSE(remote.fd);
}

// A portal that leaves the bus while the user is asked ends the wait at once.
TEST_F(CameraPortalTest, PortalLeavingEndsTheWait) {
  ASSERT_TRUE(StartPortal(QStringLiteral("silent")));
  CameraPortal portal(CameraPortalDeadlines{2000ms, 10000ms});
  QTimer::singleShot(100, [this] { portal_.terminate(); });
  QElapsedTimer clock;
  clock.start();
  const CameraPortalFailure failure = portal.Access();
  EXPECT_EQ(failure.error, CameraPortalError::NoPortal) << qPrintable(failure.reason);
  EXPECT_LT(clock.elapsed(), 5000);
}

// While the user is asked, a timer lists the drivers again: that listing is served without
// the portal, and the one waiting goes on to the answer.
TEST_F(CameraPortalTest, ListingFromInsideTheWaitIsServed) {
  ASSERT_TRUE(StartPortal(QStringLiteral("grant-late")));
  qputenv("LUMIPIC_CAMERA_PORTAL", "1");
  platform_testing::ScopedService service;
  std::optional<bool> nested;
  QTimer::singleShot(50, [&] {
    char name[80] = {};
    char version[80] = {};
    nested = capGetDriverDescriptionA(0, name, sizeof name, version, sizeof version);
  });
  char name[80] = {};
  char version[80] = {};
  ASSERT_TRUE(capGetDriverDescriptionA(0, name, sizeof name, version, sizeof version));
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(*nested);
  EXPECT_FALSE(CaptureService::Current().Drivers().ListingFailure())
      << qPrintable(CaptureService::Current().Drivers().ListingFailure().text);
  EXPECT_EQ(CountCalls(QStringLiteral("AccessCamera")), 1);
}

// The control lists its drivers when made; what the portal refused is told once, after.
TEST_F(CameraPortalTest, ControlTellsWhyThePortalGaveNoCamera) {
  struct Case {
    const char* setting;
    const char* mode;  // null: no portal on the bus
    int errors;
    TLumipic::ErrorCode code;
    int portalCalls;
  };
  const Case cases[] = {
      {"1", "refuse", 1, TLumipic::ErrorCode::PermissionDenied, 2},
      {"1", nullptr, 1, TLumipic::ErrorCode::DeviceError, 0},
      {"1", "grant", 0, TLumipic::ErrorCode::NoError, 2},
      {"0", "refuse", 0, TLumipic::ErrorCode::NoError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + (c.mode ? c.mode : "no portal"));
    if (c.mode) {
      ASSERT_TRUE(StartPortal(QString::fromLatin1(c.mode)));
    }
    qputenv("LUMIPIC_CAMERA_PORTAL", c.setting);
    platform_testing::ScopedService service;
    TLumipic control;
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    EXPECT_TRUE(control.Drivers().indexOf(QRegularExpression(QString::fromLatin1(kTestPatternName) +
                                                             QStringLiteral(".*"))) >= 0);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(errors.count(), c.errors);
    if (c.errors) {
      EXPECT_EQ(errors.first().at(0).value<TLumipic::ErrorCode>(), c.code);
      EXPECT_FALSE(errors.first().at(1).toString().isEmpty());
    }
    EXPECT_EQ(Calls().size(), c.portalCalls) << qPrintable(Calls().join(QLatin1Char(';')));
    EndCase();
  }
}

// Run by itself with a bus address that leads nowhere (see tests/CMakeLists.txt).
TEST(CameraPortalWithoutBus, SaysThereIsNoSessionBus) {
  if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS") !=
      QLatin1String("unix:path=/nonexistent/lumipic-no-bus")) {
    GTEST_SKIP() << "a session bus may be live here; camera_portal_no_bus_test runs this case";
  }
  CameraPortal portal;
  const CameraPortalRemote remote = portal.OpenRemote();
  EXPECT_EQ(remote.failure.error, CameraPortalError::NoSessionBus);
  EXPECT_FALSE(remote.fd);

  qputenv("LUMIPIC_CAMERA_PORTAL", "1");
  platform_testing::ScopedService service;
  TLumipic control;
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  EXPECT_TRUE(errors.wait(2000));
  EXPECT_EQ(errors.count(), 1);
  qunsetenv("LUMIPIC_CAMERA_PORTAL");
}

}  // namespace
