// The check a program makes before its toolkit starts: which display answers, and what the
// person is told when none does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstring>

#include "platform/toolkit/display_check.h"

namespace {

// A Unix socket that listens (and so answers a connect) while it lives.
class Listener {
 public:
  // A name that begins with a NUL byte is an abstract socket, which has no file; any other name is
  // a path. The name has to fit in sun_path, as its length is not checked here.
  explicit Listener(const QByteArray& name) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copied by length because a string copy would stop at the leading NUL of an abstract name.
    // The zeroed address supplies the terminator for a path.
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    // Every byte counted belongs to an abstract name, so one too many would bind a different name.
    // A path counts its terminating NUL as well, hence the extra 1.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(name.size()) +
                                       (name.startsWith('\0') ? 0 : 1));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          listen(fd_, 4) == 0;
  }
  ~Listener() {
    // Closing also frees an abstract name; a path's socket file stays until its folder is removed.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// An X display number that nothing on this machine serves.
int UnusedDisplayNumber() { return 4000 + int(getpid() % 1000); }

TEST(DisplayCheck, ChoosesADisplayThatAnswersAndSaysWhatToDoWhenNoneDoes) {
  // Declared before the listeners, so it is destroyed after them and removes the compositor's
  // socket file.
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const int number = UnusedDisplayNumber();
  const QByteArray x = ":" + QByteArray::number(number);
  // The dead display is `number` and the live one `number + 1`. If the first is :4123, this
  // listens as X4123 plus one, X4124, in the abstract namespace, so nothing is created under /tmp.
  Listener xServer('\0' + QByteArray("/tmp/.X11-unix/X") + QByteArray::number(number + 1));
  Listener compositor(runtime.filePath("wayland-test").toLocal8Bit());
  ASSERT_TRUE(xServer.ok() && compositor.ok());
  // The ".0" names a screen and is no part of the socket's name, so the check has to drop it to
  // find the listener.
  const QByteArray liveX = ":" + QByteArray::number(number + 1) + ".0";
  const QByteArray dir = runtime.path().toLocal8Bit();

  struct Case {
    const char* what;
    // Filled in the order DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, QT_QPA_PLATFORM.
    DisplayEnvironment environment;
    bool usable;
    QByteArray platform;
    const char* says;  // in the problem, when not usable
  };
  // An answering X server leaves the platform empty, while Wayland is named outright, also when it
  // is the fallback for a dead X display. A platform the user set is kept, and is refused if its
  // own display is missing even though another one answers.
  const std::vector<Case> cases = {
      {"nothing set", {}, false, {}, "Neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"X server gone", {x, {}, dir, {}}, false, {}, "names no running X server"},
      {"remote X server gone", {"localhost" + x, {}, dir, {}}, false, {}, "port"},
      {"not a display name", {"nonsense", {}, dir, {}}, false, {}, "not of the form"},
      {"X server answers", {liveX, {}, dir, {}}, true, {}, ""},
      {"only Wayland", {{}, "wayland-test", dir, {}}, true, "wayland", ""},
      {"Wayland by full path",
       {{}, runtime.filePath("wayland-test").toLocal8Bit(), {}, {}},
       true,
       "wayland",
       ""},
      {"X gone, Wayland answers", {x, "wayland-test", dir, {}}, true, "wayland", ""},
      {"Wayland gone", {{}, "wayland-9", dir, {}}, false, {}, "no running Wayland compositor"},
      {"Wayland without runtime folder",
       {{}, "wayland-test", {}, {}},
       false,
       {},
       "XDG_RUNTIME_DIR is not set"},
      {"user chose X, only Wayland runs",
       {{}, "wayland-test", dir, "xcb"},
       false,
       {},
       "QT_QPA_PLATFORM=xcb needs DISPLAY"},
      {"user chose Wayland", {liveX, "wayland-test", dir, "wayland"}, true, "wayland", ""},
      {"user chose a platform without display", {{}, {}, {}, "offscreen"}, true, "offscreen", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DisplayChoice choice = ChooseDisplay(c.environment);
    EXPECT_EQ(choice.usable, c.usable) << choice.problem.toStdString();
    EXPECT_EQ(choice.platform, c.platform);
    if (!c.usable) {
      EXPECT_TRUE(choice.problem.contains(c.says)) << choice.problem.toStdString();
      EXPECT_TRUE(choice.problem.contains("Xvfb")) << "says what to do";
    }
  }
}

#ifdef LUMIPIC_DEMO_PATH
TEST(DisplayCheck, TheProgramSaysWhyInsteadOfAborting) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Either variable could give the program a usable display or a platform that needs none, and
  // then it would start instead of reporting the dead X display.
  environment.remove("QT_QPA_PLATFORM");
  environment.remove("WAYLAND_DISPLAY");
  environment.insert("DISPLAY", ":" + QString::number(UnusedDisplayNumber()));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(LUMIPIC_DEMO_PATH, {});
  // Also false if the program could not be started or is still running after 20 seconds.
  ASSERT_TRUE(program.waitForFinished(20000));
  const QString said = QString::fromLocal8Bit(program.readAllStandardError());
  // Checked ahead of the exit code, which means something only after a normal exit.
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "no abort";
  EXPECT_EQ(program.exitCode(), 2);
  EXPECT_TRUE(said.contains("names no running X server")) << said.toStdString();
  EXPECT_FALSE(said.contains("reinstall")) << said.toStdString();
}
#endif

}  // namespace
