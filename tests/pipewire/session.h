// A private PipeWire session for a test program, and the sources it runs in it. The daemon and
// its session manager run under dbus-run-session in the runtime folder the test harness made
// (XDG_RUNTIME_DIR), and stop when the session is destroyed or the test program dies.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "platform/vfw/drivers/pipewire_connection.h"
#include "platform/vfw/drivers/pipewire_remote.h"
#include "platform/vfw/drivers/pipewire_sources.h"

namespace pipewire_test {

// The environment of every process the session runs: its own home and configuration, no
// remote of the desktop's.
inline QProcessEnvironment Environment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QString runtime = environment.value("XDG_RUNTIME_DIR");
  for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE",
                           "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    environment.remove(name);
  }
  environment.insert("HOME", runtime);
  environment.insert("XDG_CONFIG_HOME", runtime + "/config");
  environment.insert("XDG_STATE_HOME", runtime + "/state");
  environment.insert("GST_REGISTRY", LUMIPIC_GST_REGISTRY);
  return environment;
}

class Session {
 public:
  // Starts the daemons; Failure() says why when they did not come up.
  Session() {
    // This program's own connections go to the session's default socket too.
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) qunsetenv(name);
    for (const char* tool : {"dbus-run-session", "pipewire", "wireplumber"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) {
        failure_ = std::string(tool) + " is not installed";
        return;
      }
    }
    if (qgetenv("XDG_RUNTIME_DIR").isEmpty()) {
      failure_ = "no private runtime folder";
      return;
    }
    process_.setProcessEnvironment(Environment());
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("dbus-run-session", {"--", "sh", LUMIPIC_PW_SESSION_SCRIPT});
    if (!process_.waitForStarted(2000) || !process_.waitForReadyRead(5000) ||
        !process_.readLine().startsWith("ready")) {
      failure_ = "the PipeWire daemon did not start";
      return;
    }
    // The session manager links streams: wait until it has joined.
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 5000) {
      PipeWireConnection connection(*DefaultPipeWireRemote(), "lumipic-test");
      if (connection.Connected()) {
        const PipeWireConnection::Lock locked(connection);
        if (connection.Sync(1000)) {
          for (const auto& [id, global] : connection.Globals()) {
            if (global.type == PW_TYPE_INTERFACE_Client &&
                global.Prop(PW_KEY_APP_NAME) == "WirePlumber") {
              ready_ = true;
            }
          }
        }
      }
      if (ready_) return;
      QThread::msleep(20);
    }
    failure_ = "the session manager did not join the PipeWire session";
  }

  ~Session() {
    // Its input closed, the script stops the daemons by their ids, then the bus ends.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(1000);
    }
  }

  bool Ready() const { return ready_; }
  const std::string& Failure() const { return failure_; }

 private:
  QProcess process_;
  bool ready_ = false;
  std::string failure_;
};

// A source run for one test, killed (by its own id) when it goes.
class Source {
 public:
  // Runs `program` with `arguments`; `node` is its node's name.
  Source(const QString& program, const QStringList& arguments, std::string node)
      : node_(std::move(node)) {
    process_.setProcessEnvironment(Environment());
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(program, arguments);
    process_.waitForStarted(2000);
  }
  // Our own producer: format, sizes ("640x480,320x240"), rates ("30,15"), "stall" or "".
  static std::unique_ptr<Source> Own(const char* format, const char* sizes, const char* rates,
                                     const std::string& node, const char* extra = "") {
    QStringList arguments{format, sizes, rates, QString::fromStdString(node),
                          QString::fromStdString(node + " camera")};
    if (*extra) arguments << extra;
    return std::make_unique<Source>(LUMIPIC_PW_PRODUCER, arguments, node);
  }
  // GStreamer's test source through its PipeWire sink, for what our producer does not make:
  // `elements` go between the red test source and the sink. (gst-launch splits its arguments
  // at blanks again, so the description is the node name.)
  static std::unique_ptr<Source> Gst(const QStringList& elements, const std::string& node) {
    QStringList arguments{"-q", "videotestsrc", "pattern=red", "is-live=true", "!"};
    arguments << elements << "!"
              << "pipewiresink"
              << "mode=provide"
              << QString(
                     "stream-properties=props,media.class=Video/Source,media.role=Camera,"
                     "node.name=%1,node.description=%1")
                     .arg(QString::fromStdString(node));
    return std::make_unique<Source>("gst-launch-1.0", arguments, node);
  }
  ~Source() { Kill(); }
  qint64 Pid() const { return process_.processId(); }
  void Kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(2000);
  }
  // The source as the session lists it, waited for at most `timeoutMs`; false when it never
  // came.
  bool Listed(PipeWireSource* source, int timeoutMs = 5000) const {
    QElapsedTimer since;
    since.start();
    do {
      for (PipeWireSource& found : FindPipeWireSources(*DefaultPipeWireRemote())) {
        if (found.nodeName == node_) {
          *source = std::move(found);
          return true;
        }
      }
      QThread::msleep(20);
    } while (since.elapsed() < timeoutMs);
    return false;
  }

 private:
  QProcess process_;
  std::string node_;
};

}  // namespace pipewire_test
