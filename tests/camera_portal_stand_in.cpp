// A stand-in for the desktop's camera portal, for tests, on the session bus it is started
// under: IsCameraPresent, AccessCamera answered through a Request's Response signal on the
// path derived from the caller's name and handle token, and OpenPipeWireRemote handing over a
// socket connected to the PipeWire daemon at --remote once access was granted.
//
//   camera_portal_stand_in --mode=MODE --remote=SOCKET [--log=FILE]
//
// Modes: grant (answers before AccessCamera's reply), grant-late (200 ms after it), legacy
// (ignores the handle token and names its own request path), refuse, silent (never answers),
// no-camera, no-camera-interface. Every call is appended to --log, one line each (a request
// with the path it answers on). Prints
// "ready" once it owns the portal's name.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kCamera = QStringLiteral("org.freedesktop.portal.Camera");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// Serves the portal object and the request objects below it from one message handler, so a request
// path needs no object of its own. Grants and the request counter last as long as the process.
class StandIn final : public QDBusVirtualObject {
 public:
  StandIn(QString mode, QString remote, QString log)
      : mode_(std::move(mode)), remote_(std::move(remote)), log_(std::move(log)) {}

  // Introspection shows nothing, yet calls still work because they are dispatched by
  // handleMessage.
  QString introspect(const QString&) const override { return {}; }

  // Returning true tells Qt the message was dealt with, and that includes calls answered with an
  // error. Only messages that are not method calls are handed back with false.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    const QString member = message.member();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
        member == QLatin1String("Get") && message.path() == kPath) {
      // Logged before the checks, so a lookup that ends in an error is still on record.
      Log(QStringLiteral("Get %1").arg(message.arguments().value(1).toString()));
      // A missing argument reads as an empty string and so fails the interface comparison too.
      if (mode_ == QLatin1String("no-camera-interface") ||
          message.arguments().value(0).toString() != kCamera) {
        return Error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                     QStringLiteral("No such interface"));
      }
      const QString property = message.arguments().value(1).toString();
      QVariant value;
      if (property == QLatin1String("IsCameraPresent")) {
        value = mode_ != QLatin1String("no-camera");
      } else if (property == QLatin1String("version")) {
        // The unsigned literal matters: it makes the property travel as a D-Bus uint32 rather than
        // an int32.
        value = 1u;
      } else {
        return Error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                     QStringLiteral("No such property"));
      }
      // Properties.Get returns a variant, so the value is wrapped in QDBusVariant instead of being
      // sent as a plain boolean or integer.
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    if (message.interface() == kCamera && member == QLatin1String("AccessCamera")) {
      return AccessCamera(message, connection);
    }
    if (message.interface() == kCamera && member == QLatin1String("OpenPipeWireRemote")) {
      Log(QStringLiteral("OpenPipeWireRemote"));
      // Grants are kept by the caller's unique bus name, so a client that reconnects under a new
      // name has to ask again.
      if (!granted_.contains(message.service())) {
        return Error(message, connection, QStringLiteral("org.freedesktop.portal.Error.NotAllowed"),
                     QStringLiteral("Camera access was not granted"));
      }
      const int fd = ConnectRemote();
      if (fd < 0) {
        return Error(message, connection, QStringLiteral("org.freedesktop.portal.Error.Failed"),
                     QStringLiteral("Cannot reach PipeWire"));
      }
      // QDBusUnixFileDescriptor duplicates the descriptor it is given, so this process still owns
      // fd and has to close it, or each call would leak one.
      connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
      ::close(fd);
      return true;
    }
    // Close arrives on the request's path, not on kPath; it reaches this handler because main
    // registers the object with SubPath.
    if (message.interface() == kRequest && member == QLatin1String("Close")) {
      Log(QStringLiteral("Close %1").arg(message.path()));
      connection.send(message.createReply());
      return true;
    }
    return Error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 member);
  }

 private:
  bool AccessCamera(const QDBusMessage& message, const QDBusConnection& connection) {
    const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(0));
    const QString token = options.value(QStringLiteral("handle_token")).toString();
    // Turns the unique name into a path element: ":1.42" loses its colon and becomes "1_42", since
    // neither ':' nor '.' may appear in an object path.
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    // With token "abc" the caller ":1.42" gets .../request/1_42/abc; without one, or in legacy
    // mode, .../request/1_42/own1, then own2. The counter advances only in that second form.
    const QString path =
        mode_ == QLatin1String("legacy") || token.isEmpty()
            ? QStringLiteral("%1/request/%2/own%3").arg(kPath, sender).arg(++requests_)
            : QStringLiteral("%1/request/%2/%3").arg(kPath, sender, token);
    Log(QStringLiteral("AccessCamera %1").arg(path));
    const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusObjectPath(path)));
    // In the Response signal 0 means granted and 1 means the user cancelled.
    const quint32 answer = mode_ == QLatin1String("refuse") ? 1 : 0;
    const QString caller = message.service();
    auto respond = [this, connection, path, answer, caller] {
      // The grant is recorded only when the answer goes out, so OpenPipeWireRemote is still
      // refused while a late answer is pending. A caller granted twice is listed twice, which does
      // not change the lookup.
      if (answer == 0) granted_.append(caller);
      QDBusMessage response =
          QDBusMessage::createSignal(path, kRequest, QStringLiteral("Response"));
      response << answer << QVariantMap{};
      connection.send(response);
    };
    if (mode_ == QLatin1String("grant") || mode_ == QLatin1String("refuse")) {
      // The strictest order: the answer is out before the reply that names its path.
      respond();
      connection.send(reply);
    } else if (mode_ == QLatin1String("grant-late") || mode_ == QLatin1String("legacy")) {
      // The reply goes first and the timer fires from the event loop, leaving the client a real
      // wait between the two.
      connection.send(reply);
      QTimer::singleShot(mode_ == QLatin1String("legacy") ? 100 : 200, respond);
    } else {
      // Any mode not named above lands here, including the two without a camera.
      connection.send(reply);  // silent: the answer never comes
    }
    return true;
  }

  // Returns true so that handleMessage can pass the result straight on as "handled".
  bool Error(const QDBusMessage& message, const QDBusConnection& connection, const QString& name,
             const QString& text) {
    connection.send(message.createErrorReply(name, text));
    return true;
  }

  // Returns a connected descriptor that the caller must close, or -1 on any failure.
  int ConnectRemote() const {
    const QByteArray path = QFile::encodeName(remote_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte of the zeroed sun_path free for the terminating NUL; a longer path is
    // rejected rather than cut short.
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The file is opened and closed for each line, so a test polling it from another process sees a
  // call as soon as it is logged. If it cannot be opened, the line is dropped.
  void Log(const QString& line) const {
    if (log_.isEmpty()) return;
    QFile file(log_);
    if (file.open(QIODevice::Append | QIODevice::Text)) file.write((line + '\n').toUtf8());
  }

  QString mode_;
  QString remote_;
  QString log_;
  QStringList granted_;  // callers allowed the camera
  int requests_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption mode(QStringLiteral("mode"), QStringLiteral("How to answer."),
                                QStringLiteral("mode"), QStringLiteral("grant"));
  const QCommandLineOption remote(QStringLiteral("remote"), QStringLiteral("PipeWire socket."),
                                  QStringLiteral("path"));
  const QCommandLineOption log(QStringLiteral("log"), QStringLiteral("Call log."),
                               QStringLiteral("file"));
  parser.addOptions({mode, remote, log});
  parser.process(application);

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no session bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  StandIn standIn(parser.value(mode), parser.value(remote), parser.value(log));
  // The object is registered before the name, so a client that sees the name appear already finds
  // something to call.
  if (!bus.registerVirtualObject(kPath, &standIn, QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "cannot serve the portal: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  // Standard output is fully buffered on a pipe; without the flush a parent waiting for this line
  // would not see it while the event loop runs.
  std::fflush(stdout);
  return application.exec();
}
