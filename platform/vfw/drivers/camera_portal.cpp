/*
 * Asks the desktop portal over D-Bus for camera access and turns a failed step into a
 * CameraPortalFailure with an error code and a sentence for the user. OpenRemote runs Access
 * first, and Access runs Connect, so a caller needs no set-up call. The method calls block, but
 * the user's answer arrives as a signal, which an Exchange collects in a nested event loop. The
 * connection name, granted_ and busy_ carry state over between calls: a dropped connection clears
 * the grant, and busy_ turns away calls made from inside the nested loop.
 */
#include "platform/vfw/drivers/camera_portal.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <utility>

// Silent until a logging rule turns it on, as the library's other categories.
Q_LOGGING_CATEGORY(lcCameraPortal, "lumipic.portal", QtCriticalMsg)

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kCameraInterface = QStringLiteral("org.freedesktop.portal.Camera");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// The reason is logged before it is moved into the result; the other way round an emptied string
// would be logged.
CameraPortalFailure Fail(CameraPortalError error, QString reason) {
  qCWarning(lcCameraPortal).noquote() << reason;
  return CameraPortalFailure{error, std::move(reason)};
}

// Qt takes timeouts as int milliseconds. Clamping happens before the cast, so a huge deadline
// cannot overflow, and the lower end of 1 keeps a zero or negative one from reaching
// QDBusConnection::call, where -1 means the default timeout. The upper end, 86,400,000 ms or one
// day, fits an int.
int Milliseconds(std::chrono::milliseconds span) {
  return int(std::clamp<std::chrono::milliseconds::rep>(span.count(), 1, 24 * 3600 * 1000));
}

// What a failed call to the portal means for the user.
CameraPortalFailure CallFailure(const QDBusMessage& reply, const QString& what,
                                std::chrono::milliseconds deadline) {
  // Cases are told apart by the D-Bus error name, which is fixed, and not by the message, which is
  // free text and goes to the user as detail.
  const QString name = reply.errorName();
  const QString detail = reply.errorMessage();
  // These come from the bus itself when nobody owns the portal's name.
  if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return Fail(CameraPortalError::NoPortal,
                QStringLiteral("No desktop portal answers on the session bus, so a sandboxed "
                               "application cannot reach the cameras: install and start "
                               "xdg-desktop-portal (%1).")
                    .arg(detail));
  }
  // The portal is there but does not know the interface, method or property. A property read on an
  // interface the object lacks may come back as InvalidArgs, so that counts here too.
  if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
      name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
      name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
      name == QLatin1String("org.freedesktop.DBus.Error.UnknownProperty") ||
      name == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs")) {
    return Fail(CameraPortalError::NoPortal,
                QStringLiteral("The desktop portal has no camera interface (%1 failed: %2): "
                               "update xdg-desktop-portal or enable its camera portal.")
                    .arg(what, detail));
  }
  // NoReply is also how the blocking call ends when its own deadline passes, so a portal that is
  // merely silent lands here.
  if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
      name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
      name == QLatin1String("org.freedesktop.DBus.Error.TimedOut")) {
    return Fail(CameraPortalError::TimedOut,
                QStringLiteral("The camera portal did not answer %1 within %2 ms: the desktop "
                               "portal service is stuck or still starting; try again.")
                    .arg(what)
                    .arg(deadline.count()));
  }
  if (name == QLatin1String("org.freedesktop.portal.Error.NotAllowed")) {
    return Fail(CameraPortalError::Refused,
                QStringLiteral("The camera portal does not allow this application the camera "
                               "(%1): allow it in the desktop's privacy settings.")
                    .arg(detail));
  }
  if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
    return Fail(
        CameraPortalError::NoSessionBus,
        QStringLiteral("The session bus went away while asking the camera portal %1.").arg(what));
  }
  // Other names keep the raw error name in the text, as the code has nothing more exact to say
  // about them.
  return Fail(CameraPortalError::Failed,
              QStringLiteral("The camera portal refused %1: %2 (%3).").arg(what, detail, name));
}

// The part of a request's object path that stands for the caller: its unique bus name
// without the leading colon, dots made underscores.
QString SenderElement(QString uniqueName) {
  // For example ":1.42" becomes "1_42".
  if (uniqueName.startsWith(QLatin1Char(':'))) uniqueName.remove(0, 1);
  return uniqueName.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// A token no other request of this process has used; letters, digits and underscores only,
// as an object path element must be.
QString NewHandleToken() {
  // The counter alone keeps tokens of this process apart; it is atomic because portals on
  // different threads share it, and relaxed order is enough for a number that guards no other
  // data. The first token has the form lumipic1_0badcafe: the count from 1, then eight zero-padded
  // hex digits.
  static QAtomicInteger<quint32> counter;
  return QStringLiteral("lumipic%1_%2")
      .arg(counter.fetchAndAddRelaxed(1) + 1)
      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

}  // namespace

bool CameraPortalWanted(std::optional<std::string_view> setting, bool sandboxed) {
  // An unset optional compares unequal to both strings, so nullopt, an empty value and something
  // like "yes" reach the last line alike.
  if (setting == "1") return true;
  if (setting == "0") return false;
  return sandboxed;
}

bool CameraPortalWanted() {
  // A null pointer must become nullopt here: building a string_view from it would be undefined
  // behaviour.
  const char* setting = std::getenv("LUMIPIC_CAMERA_PORTAL");
  return CameraPortalWanted(setting ? std::optional<std::string_view>(setting) : std::nullopt,
                            QFile::exists(QStringLiteral("/.flatpak-info")));
}

// One AccessCamera request: listens for its Response from before the call is made, so that
// an answer sent before the call's reply is not missed.
class CameraPortal::Exchange final : public QObject {
  Q_OBJECT

 public:
  // The handle refers to the same bus connection as the caller's copy. The order of use is Listen,
  // then the AccessCamera call, then Wait, then answer().
  explicit Exchange(QDBusConnection connection) : connection_(std::move(connection)) {}

  // Listens for the Response on `path`, sent by the portal's owner and no one else.
  bool Listen(const QString& path) {
    // Access may ask for the predicted path and then for the one the portal returned; a path
    // already listened to is not subscribed a second time.
    if (paths_.contains(path)) return true;
    if (!connection_.connect(kPortalService, path, kRequestInterface, QStringLiteral("Response"),
                             QStringLiteral("ua{sv}"), this, SLOT(OnResponse(QDBusMessage)))) {
      return false;
    }
    // Noted only after the subscription succeeded: OnResponse accepts signals on these paths
    // alone, and the destructor takes back exactly these.
    paths_.append(path);
    return true;
  }

  ~Exchange() override {
    // A subscription is taken back by naming the same service, path, interface, signal, signature
    // and slot it was made with, so a change to the arguments in Listen has to be repeated here.
    for (const QString& path : paths_) {
      connection_.disconnect(kPortalService, path, kRequestInterface, QStringLiteral("Response"),
                             QStringLiteral("ua{sv}"), this, SLOT(OnResponse(QDBusMessage)));
    }
  }

  // Waits for the Response until `deadline`, the user's input held back meanwhile; false when
  // none came, or the portal left the bus first.
  bool Wait(std::chrono::milliseconds deadline) {
    // The Response may have been delivered before this call, when loop_ was still null and there
    // was nothing to quit. Without this check the loop would then run for the whole deadline.
    if (answer_) return true;
    QEventLoop loop;
    // Lets OnResponse end the loop. It is set back to null after exec, since the loop lives on
    // this stack frame.
    loop_ = &loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may end the wait early
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A portal that leaves the bus will send no Response, so the wait ends at once instead of at
    // the deadline; portalLeft_ lets Access tell this from a timeout.
    QDBusServiceWatcher watcher(kPortalService, connection_,
                                QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop, [this, &loop] {
      portalLeft_ = true;
      loop.quit();
    });
    timer.start(Milliseconds(deadline));
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    loop_ = nullptr;
    // The answer decides, not what ended the loop: one that came in just as the timer fired still
    // counts.
    return answer_.has_value();
  }

  std::optional<quint32> answer() const { return answer_; }
  bool portalLeft() const { return portalLeft_; }

 private Q_SLOTS:
  void OnResponse(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The first answer stands. Later ones, a message without arguments and one from a path not
    // listened to are ignored.
    if (answer_ || arguments.isEmpty() || !paths_.contains(message.path())) return;
    answer_ = arguments.first().toUInt();
    if (loop_) loop_->quit();
  }

 private:
  QDBusConnection connection_;
  QStringList paths_;
  std::optional<quint32> answer_;
  QEventLoop* loop_ = nullptr;
  bool portalLeft_ = false;
};

CameraPortal::CameraPortal(CameraPortalDeadlines deadlines) : deadlines_(deadlines) {}

CameraPortal::~CameraPortal() {
  // Qt keeps named connections in a registry of its own, so this one would stay open if it were
  // not closed by name.
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

CameraPortalFailure CameraPortal::Connect() {
  // A live connection is used again. A dead one is closed and its name cleared, and the grant goes
  // with it, so Access asks the portal anew on the next connection.
  if (!connectionName_.isEmpty()) {
    if (QDBusConnection(connectionName_).isConnected()) return {};
    QDBusConnection::disconnectFromBus(std::exchange(connectionName_, QString()));
    granted_ = false;
  }
  // connectToBus returns the existing connection when a name is already taken; a fresh number for
  // each attempt keeps this one private to the object.
  static QAtomicInteger<quint32> connections;
  const QString name =
      QStringLiteral("lumipic-camera-portal-%1").arg(connections.fetchAndAddRelaxed(1) + 1);
  QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  if (!connection.isConnected()) {
    // The error text is read before the connection is dropped. It is dropped here by its local
    // name, because connectionName_ is still empty and the destructor would not do it.
    const QString detail = connection.lastError().message();
    QDBusConnection::disconnectFromBus(name);
    return Fail(CameraPortalError::NoSessionBus,
                QStringLiteral("Cameras are reached through the camera portal here, but there "
                               "is no session bus to ask it on (%1): start the application in "
                               "a desktop session.")
                    .arg(detail.isEmpty() ? QStringLiteral("no address") : detail));
  }
  // Checked before the user is asked for anything: OpenPipeWireRemote answers with a descriptor,
  // so a grant would be of no use on such a bus.
  if (!(connection.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
    QDBusConnection::disconnectFromBus(name);
    return Fail(CameraPortalError::Failed,
                QStringLiteral("The session bus cannot pass descriptors, so the camera portal "
                               "cannot hand over the camera connection."));
  }
  // Set last, so a name that is not empty stands for a connection that passed both checks.
  connectionName_ = name;
  return {};
}

CameraPortalFailure CameraPortal::Access() {
  // Tested ahead of Connect, so that a call from inside the nested loop cannot replace the
  // connection the outer call is waiting on.
  if (busy_) {
    return Fail(CameraPortalError::Failed,
                QStringLiteral("The camera portal is already waiting for an answer to this "
                               "application's request; ask again once it has come."));
  }
  if (!QCoreApplication::instance()) {
    return Fail(CameraPortalError::Failed,
                QStringLiteral("The camera portal's answer comes through the event loop, and "
                               "there is no application object yet: create it first."));
  }
  if (CameraPortalFailure failure = Connect()) return failure;
  busy_ = true;
  // Clears the flag on whichever return below is taken; left set, it would make later calls fail.
  const auto done = qScopeGuard([this] { busy_ = false; });
  QDBusConnection connection(connectionName_);

  QDBusMessage get = QDBusMessage::createMethodCall(
      kPortalService, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << kCameraInterface << QStringLiteral("IsCameraPresent");
  const QDBusMessage present = connection.call(get, QDBus::Block, Milliseconds(deadlines_.call));
  if (present.type() != QDBusMessage::ReplyMessage) {
    return CallFailure(present, QStringLiteral("IsCameraPresent"), deadlines_.call);
  }
  // Properties.Get wraps its result, so the first argument holds a QDBusVariant and that holds the
  // bool. A value of another kind converts to false or to nothing and is reported as no camera.
  if (present.arguments().isEmpty() ||
      !present.arguments().first().value<QDBusVariant>().variant().toBool()) {
    return Fail(CameraPortalError::NoCamera,
                QStringLiteral("The camera portal reports no camera on this computer: plug one "
                               "in, then list the drivers again."));
  }
  // An earlier grant spares the user the prompt but not the presence check above, so a camera
  // unplugged since then is still noticed.
  if (granted_) return {};

  // The request's path has to be known before the call is made. It is built from the sender and
  // the token: for ":1.42" it ends in /request/1_42/ followed by the token.
  const QString token = NewHandleToken();
  Exchange exchange(connection);
  const QString predicted = QStringLiteral("%1/request/%2/%3")
                                .arg(kPortalPath, SenderElement(connection.baseService()), token);
  if (!exchange.Listen(predicted)) {
    return Fail(CameraPortalError::Failed,
                QStringLiteral("Could not listen for the camera portal's answer: %1")
                    .arg(connection.lastError().message()));
  }
  QDBusMessage access = QDBusMessage::createMethodCall(
      kPortalService, kPortalPath, kCameraInterface, QStringLiteral("AccessCamera"));
  access << QVariantMap{{QStringLiteral("handle_token"), token}};
  // This reply only says that the request exists and where; the user's decision follows as the
  // Response signal.
  const QDBusMessage reply = connection.call(access, QDBus::Block, Milliseconds(deadlines_.call));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    return CallFailure(reply, QStringLiteral("AccessCamera"), deadlines_.call);
  }
  // An empty handle means that the predicted path stays in use, for the wait and for Close below.
  const QString handle = reply.arguments().isEmpty()
                             ? QString()
                             : reply.arguments().first().value<QDBusObjectPath>().path();
  // A portal older than handle tokens names its own path: listened to from now on, its
  // answer can only have been missed if it came before its reply, which such a portal does
  // not do.
  if (!handle.isEmpty() && handle != predicted) {
    qCDebug(lcCameraPortal) << "the portal chose its own request path" << handle;
    if (!exchange.Listen(handle)) {
      return Fail(CameraPortalError::Failed,
                  QStringLiteral("Could not listen for the camera portal's answer: %1")
                      .arg(connection.lastError().message()));
    }
  }

  qCDebug(lcCameraPortal) << "waiting up to" << deadlines_.consent.count()
                          << "ms for the user's answer to the camera request";
  if (!exchange.Wait(deadlines_.consent)) {
    // The prompt would outlive the question: the portal is told to take it down.
    QDBusMessage close =
        QDBusMessage::createMethodCall(kPortalService, handle.isEmpty() ? predicted : handle,
                                       kRequestInterface, QStringLiteral("Close"));
    // Sent without waiting for a reply, as the outcome of this call is a failure either way.
    connection.send(close);
    if (exchange.portalLeft()) {
      return Fail(CameraPortalError::NoPortal,
                  QStringLiteral("The desktop portal left the session bus before answering the "
                                 "camera request: restart xdg-desktop-portal, then list the "
                                 "drivers again."));
    }
    // The deadline is shown in seconds: 30000 ms reads as 30, 1500 ms as 1.5.
    return Fail(CameraPortalError::TimedOut,
                QStringLiteral("The camera request was not answered within %1 s: answer the "
                               "desktop's camera prompt, then list the drivers again.")
                    .arg(double(deadlines_.consent.count()) / 1000.0));
  }
  // Wait returned true, so the answer has a value. In the Request interface 0 is success, 1 means
  // the user cancelled and 2 that the request ended some other way, which the default case takes
  // along with unknown codes.
  switch (*exchange.answer()) {
    case 0:
      granted_ = true;
      return {};
    case 1:
      return Fail(CameraPortalError::Refused,
                  QStringLiteral("Camera access was refused: allow this application to use the "
                                 "camera (in the desktop's privacy settings), then list the "
                                 "drivers again."));
    default:
      return Fail(CameraPortalError::Refused,
                  QStringLiteral("The camera portal ended the request without giving access "
                                 "(answer %1): check the desktop's camera settings, then list "
                                 "the drivers again.")
                      .arg(*exchange.answer()));
  }
}

CameraPortalRemote CameraPortal::OpenRemote() {
  // Access runs even when the camera was granted before: it also renews a dead connection, so
  // connectionName_ names one that was just used.
  if (CameraPortalFailure failure = Access()) return {UniqueFd(), std::move(failure)};
  QDBusConnection connection(connectionName_);
  QDBusMessage open = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kCameraInterface,
                                                     QStringLiteral("OpenPipeWireRemote"));
  open << QVariantMap{};
  const QDBusMessage reply = connection.call(open, QDBus::Block, Milliseconds(deadlines_.call));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    CameraPortalFailure failure =
        CallFailure(reply, QStringLiteral("OpenPipeWireRemote"), deadlines_.call);
    // Access withdrawn since it was granted: asked anew next time.
    if (failure.error == CameraPortalError::Refused) granted_ = false;
    return {UniqueFd(), std::move(failure)};
  }
  // A default-made descriptor is invalid, so an empty reply and a reply with something else in it
  // meet the same check below.
  QDBusUnixFileDescriptor descriptor;
  if (!reply.arguments().isEmpty()) {
    descriptor = reply.arguments().first().value<QDBusUnixFileDescriptor>();
  }
  if (!descriptor.isValid()) {
    return {UniqueFd(), Fail(CameraPortalError::Failed,
                             QStringLiteral("The camera portal answered OpenPipeWireRemote "
                                            "without a descriptor."))};
  }
  qCDebug(lcCameraPortal) << "the portal handed over a PipeWire remote";
  // Ownership passes from the Qt object to UniqueFd; a descriptor merely copied out would be
  // closed when the Qt objects go.
  return {UniqueFd(descriptor.takeFileDescriptor()), {}};
}

#include "camera_portal.moc"
