/*
 * Finds out by real connection attempts whether a display server can be reached. PrepareDisplay
 * reads the environment, and ChooseDisplay probes the X server and then the Wayland socket named
 * there, stopping at the first that answers. A failed probe adds its reason to a list, which
 * becomes the problem text when nothing answers. The chosen platform is handed on through
 * QT_QPA_PLATFORM, so PrepareDisplay has to run before the toolkit reads that variable.
 */
#include "platform/toolkit/display_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QRegularExpression>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/logging.h"

namespace {

// Limits one connection attempt, not the whole check: a host with three silent addresses can take
// 6 seconds.
constexpr int kConnectTimeoutMs = 2000;

// Waits for a non-blocking connect to finish; true when it connected.
bool FinishConnect(int fd, int result) {
  if (result == 0) return true;
  // errno is still the one connect set, because callers make that call in the argument list of
  // this function.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd, POLLOUT, 0};
  if (poll(&waiting, 1, kConnectTimeoutMs) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A socket also becomes writable when its connect fails, so SO_ERROR has to tell a connection
  // from a refusal.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// True when something listens on the Unix socket; an abstract name starts with a NUL byte.
bool UnixSocketAnswers(const QByteArray& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name as long as sun_path is refused too, which leaves room for the NUL that ends a path; the
  // zeroed address supplies it.
  if (name.isEmpty() || std::size_t(name.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // In an abstract name every counted byte belongs to the name, so no closing NUL may be added.
  // For display :0 both forms come to 18 bytes: 17 characters and a closing NUL as a path, or a
  // leading NUL and 17 characters as an abstract name.
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(name.size()) +
                                     (name.startsWith('\0') ? 0 : 1));
  const bool answered =
      FinishConnect(fd, connect(fd, reinterpret_cast<const sockaddr*>(&address), length));
  close(fd);
  return answered;
}

// Tries the addresses the host resolves to in turn until one connects. The connection is closed at
// once, as only the answer counts; a failed lookup is no answer.
bool TcpAnswers(const QByteArray& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0) {
    return false;
  }
  bool answered = false;
  for (addrinfo* at = found; at && !answered; at = at->ai_next) {
    const int fd =
        socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    // The machine may lack this address family, IPv6 for example; the next address still gets its
    // turn.
    if (fd < 0) continue;
    answered = FinishConnect(fd, connect(fd, at->ai_addr, at->ai_addrlen));
    close(fd);
  }
  freeaddrinfo(found);
  return answered;
}

// An X display name is [host]:number[.screen]; a local one answers on the server's socket.
bool XServerAnswers(const QByteArray& display, QString* where) {
  // "localhost:10.0" gives the host localhost and the number 10, hence port 6010; the screen is
  // accepted but not used.
  static const QRegularExpression form(R"(^([^:]*):(\d+)(\.\d+)?$)");
  const QRegularExpressionMatch match = form.match(QString::fromLocal8Bit(display));
  if (!match.hasMatch()) {
    *where = "it is not of the form :0 or host:0";
    return false;
  }
  const QByteArray host = match.captured(1).toLocal8Bit();
  const int number = match.captured(2).toInt();
  if (host.isEmpty() || host == "unix") {
    const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
    *where = QString("nothing answers at %1").arg(QString::fromLocal8Bit(path));
    // The abstract socket is tried before the socket file. The text in `where` was set ahead of
    // the attempt and holds only when the result is false.
    return UnixSocketAnswers('\0' + path) || UnixSocketAnswers(path);
  }
  *where = QString("nothing answers at %1, port %2")
               .arg(QString::fromLocal8Bit(host))
               .arg(6000 + number);
  return TcpAnswers(host, 6000 + number);
}

// /run/user/1000 and wayland-0 give /run/user/1000/wayland-0. A relative name without a runtime
// directory gives an empty result, which ChooseDisplay reports as its own problem.
QByteArray WaylandSocket(const DisplayEnvironment& environment) {
  if (environment.waylandDisplay.startsWith('/')) return environment.waylandDisplay;
  if (environment.runtimeDir.isEmpty()) return {};
  return environment.runtimeDir + '/' + environment.waylandDisplay;
}

DisplayChoice Refuse(const QString& problem) {
  qCDebug(lcToolkit) << "no display:" << problem;
  return {false, {}, problem};
}

}  // namespace

DisplayEnvironment DisplayEnvironment::FromProcess() {
  return {qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_RUNTIME_DIR"),
          qgetenv("QT_QPA_PLATFORM")};
}

DisplayChoice ChooseDisplay(const DisplayEnvironment& environment) {
  const QByteArray chosen = environment.platform;
  // The prefix is enough, so a variant such as wayland-egl is checked like wayland.
  const bool tryX = chosen.isEmpty() || chosen.startsWith("xcb");
  const bool tryWayland = chosen.isEmpty() || chosen.startsWith("wayland");
  // A platform of the user's own choosing that needs neither (offscreen, vnc, ...).
  if (!tryX && !tryWayland) return {true, chosen, {}};

  QStringList why;
  if (tryX && !environment.display.isEmpty()) {
    QString where;
    // An empty choice stays empty here, and PrepareDisplay then leaves QT_QPA_PLATFORM untouched.
    if (XServerAnswers(environment.display, &where)) return {true, chosen, {}};
    why << QString("DISPLAY=%1 names no running X server (%2).")
               .arg(QString::fromLocal8Bit(environment.display), where);
  }
  if (tryWayland && !environment.waylandDisplay.isEmpty()) {
    const QByteArray socket = WaylandSocket(environment);
    if (!socket.isEmpty() && UnixSocketAnswers(socket)) {
      return {true, chosen.isEmpty() ? QByteArray("wayland") : chosen, {}};
    }
    why << QString("WAYLAND_DISPLAY=%1 names no running Wayland compositor (%2).")
               .arg(QString::fromLocal8Bit(environment.waylandDisplay),
                    socket.isEmpty()
                        ? QString("XDG_RUNTIME_DIR is not set")
                        : QString("nothing answers at %1").arg(QString::fromLocal8Bit(socket)));
  }
  // No reason so far means nothing was probed: the variables that matter here are empty.
  if (why.isEmpty()) {
    why << (tryX && tryWayland
                ? QString("Neither DISPLAY nor WAYLAND_DISPLAY is set.")
                : QString("QT_QPA_PLATFORM=%1 needs %2, which is not set.")
                      .arg(QString::fromLocal8Bit(chosen), tryX ? "DISPLAY" : "WAYLAND_DISPLAY"));
  }
  why << "Start it from a terminal of a desktop session (which sets DISPLAY or "
         "WAYLAND_DISPLAY), over ssh with \"ssh -X\", or under a virtual X server: start "
         "\"Xvfb :99 &\" and set DISPLAY=:99.";
  // The advice was appended last and is taken off again, so that it stands on its own line after
  // the joined reasons.
  const QString advice = why.takeLast();
  return Refuse("No display to open the window on. " + why.join(' ') + '\n' + advice);
}

bool PrepareDisplay() {
  const DisplayChoice choice = ChooseDisplay(DisplayEnvironment::FromProcess());
  if (!choice.usable) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(choice.problem));
    return false;
  }
  if (!choice.platform.isEmpty()) qputenv("QT_QPA_PLATFORM", choice.platform);
  return true;
}
