// What a recording does to the file system around its capture file: it keeps what stood at
// the name until it really begins, takes every name as a local file, never follows a link at
// the name or (below a drive's folder) anywhere, never blocks on a pipe, and creates nothing
// outside a drive's folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "platform/testing/scripted_driver.h"
#include "platform/unique_fd.h"
#include "platform/vfw/capture_window.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/drive_paths.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool IsAvi(const QString& path) {
  const QByteArray head = ReadAll(path).left(12);
  return head.startsWith("RIFF") && head.mid(8, 4) == "AVI ";
}

// Everything below a folder, links listed as links and not followed, for before/after checks.
QStringList Tree(const QString& root) {
  QStringList entries;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) entries << QDir(root).relativeFilePath(it.next());
  entries.sort();
  return entries;
}

class CaptureFiles : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(data.isValid() && outside.isValid() && work.isValid());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    platform_testing::AnswerDialogs(true);
    control.setConnectAs(caNone);
    control.setFps(30);
    control.setOkToCapture(false);
    drive = QString::fromStdString(DriveFolder('c'));
    ASSERT_TRUE(QDir().mkpath(drive));
    earlier = "an earlier recording";
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    platform_testing::SetDialogHook(nullptr);
    platform_testing::ClearShownDialogs();
    qunsetenv("XDG_DATA_HOME");
    PlatformTest::TearDown();
  }

  // Starts a recording that is stopped after `frames` frames (or runs out by itself).
  void Record(const QString& name, int frames = 3) {
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      if (++seen >= frames) control.StopCapture();
    }));
    // A recording that gets no frame ends by this timer.
    QTimer stop;
    stop.setSingleShot(true);
    QObject::connect(&stop, &QTimer::timeout, &control, [this] { control.StopCapture(); });
    stop.start(300);
    control.StartCapture(name);
    stop.stop();
    control.setOnFrame(TOnFrameEvent());
  }

  CaptureFailure Failure() { return LastCaptureFailure(control.CapWnd()); }

  QTemporaryDir data, outside, work;
  QString drive;
  QByteArray earlier;
  TLumipic control;
};

// Each way a recording can fail to begin, run once over an earlier file at the name and once
// where there was none: the earlier file is kept byte for byte, and no new file is left.
TEST_F(CaptureFiles, ExistingFileIsKeptOnEveryFailureToBegin) {
  auto script = std::make_shared<DriverScript>();
  platform_testing::InstallScriptedDriver(1, script);
  struct Case {
    const char* why;
    std::function<void()> arrange;
    CaptureError reported;
    bool needsEarlierFile = false;  // and means nothing to root, who may write any file
  };
  const QString file = data.filePath("clip.avi");
  const Case cases[] = {
      {"confirmation cancelled",
       [&] {
         control.setOkToCapture(true);
         platform_testing::AnswerDialogs(false);
       },
       CaptureError::None},
      {"write-protected file", [&] { QFile::setPermissions(file, QFileDevice::ReadOwner); },
       CaptureError::FileCannotBeCreated, true},
      {"format the file cannot hold",
       [&] {
         script->format = DriverScript::MakeFormat(160, 120, 24, MakeFourCC('X', 'V', 'I', 'D'));
         script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
         control.Disconnect();
         control.Connect(1);
       },
       CaptureError::WriteFailed},
      {"driver lost before the first frame",
       [&] {
         control.Disconnect();
         control.Connect(1);
         script->lost = true;
       },
       CaptureError::DeviceLost},
      {"stopped before the first frame",
       [&] {
         script->repeatLast = false;
         control.Disconnect();
         control.Connect(1);
       },
       CaptureError::None},
  };
  for (bool existing : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (existing ? ", earlier file" : ", no file"));
      if (c.needsEarlierFile && (!existing || geteuid() == 0)) continue;
      *script = DriverScript{};
      control.Disconnect();
      control.setOkToCapture(false);
      platform_testing::AnswerDialogs(true);
      control.Connect(0);
      QFile::remove(file);
      if (existing) {
        ASSERT_TRUE(Write(file, earlier));
      }
      c.arrange();
      ASSERT_TRUE(control.Connected());
      Record(file);
      if (existing) {
        EXPECT_EQ(ReadAll(file), earlier);
      } else {
        EXPECT_FALSE(QFileInfo::exists(file));
      }
      EXPECT_EQ(Failure().code, c.reported) << Failure().text.toStdString();
      QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
  }
  // And a recording that begins does replace it.
  control.Disconnect();
  control.Connect(0);
  ASSERT_TRUE(Write(file, earlier));
  Record(file);
  EXPECT_TRUE(IsAvi(file));
}

// What stands at the name is opened without following a link and without waiting for a pipe's
// reader; anything but a regular file is refused, and left as it was.
TEST_F(CaptureFiles, LinksPipesAndDevicesAtTheNameAreRefusedWithoutBlocking) {
  control.Connect(0);
  const QString victim = outside.filePath("victim.avi");
  ASSERT_TRUE(Write(victim, earlier));
  struct Case {
    const char* why;
    QString name;
    std::function<void(const QString&)> make;
  };
  const Case cases[] = {
      {"pipe with no reader", data.filePath("fifo"),
       [](const QString& at) { ASSERT_EQ(mkfifo(at.toLocal8Bit(), 0666), 0); }},
      {"link to a file", data.filePath("link.avi"),
       [&](const QString& at) { ASSERT_TRUE(QFile::link(victim, at)); }},
      {"link to nothing", data.filePath("dangling.avi"),
       [&](const QString& at) { ASSERT_TRUE(QFile::link(outside.filePath("new.avi"), at)); }},
      {"drive link to a file", drive + "/link.avi",
       [&](const QString& at) { ASSERT_TRUE(QFile::link(victim, at)); }},
      {"folder", data.filePath("folder"), [](const QString& at) { ASSERT_TRUE(QDir().mkdir(at)); }},
      {"socket", data.filePath("socket"),
       [](const QString& at) {
         UniqueFd unix(socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, at.toLocal8Bit().constData(), sizeof address.sun_path - 1);
         ASSERT_EQ(bind(unix.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       }},
      // A device of its own, never one of the system's: a fault here must not cost /dev/null.
      {"device", geteuid() == 0 ? data.filePath("null") : QString(),
       [](const QString& at) {
         ASSERT_EQ(mknod(at.toLocal8Bit(), S_IFCHR | 0666, makedev(1, 3)), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.name.isEmpty()) continue;  // a device can only be made by root
    c.make(c.name);
    struct stat before {};
    ASSERT_EQ(lstat(c.name.toLocal8Bit(), &before), 0);
    // Should the open block on the pipe after all, a reader comes along and the test fails.
    std::atomic<bool> done{false}, rescued{false};
    std::thread guard([&] {
      for (int i = 0; i < 100 && !done; ++i) usleep(50000);
      if (!done && S_ISFIFO(before.st_mode)) {
        rescued = true;
        UniqueFd reader(open(c.name.toLocal8Bit(), O_RDONLY | O_NONBLOCK));
        while (!done) usleep(10000);
      }
    });
    QElapsedTimer took;
    took.start();
    const QString name = c.name.startsWith(drive) ? "c:\\" + QFileInfo(c.name).fileName() : c.name;
    Record(name);
    done = true;
    guard.join();
    EXPECT_FALSE(rescued);
    EXPECT_LT(took.elapsed(), 2000);
    EXPECT_EQ(Failure().code, CaptureError::FileCannotBeCreated);
    struct stat after {};
    ASSERT_EQ(lstat(c.name.toLocal8Bit(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  EXPECT_EQ(ReadAll(victim), earlier);
  EXPECT_EQ(Tree(outside.path()), QStringList{"victim.avi"});

  // A pipe that has a reader is not written either.
  const QString fifo = data.filePath("fifo");
  UniqueFd reader(open(fifo.toLocal8Bit(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  Record(fifo);
  EXPECT_EQ(Failure().code, CaptureError::FileCannotBeCreated);
  char byte;
  EXPECT_LE(read(reader.Get(), &byte, 1), 0);
}

// A link put in place while the confirmation is open is found when the file is opened.
TEST_F(CaptureFiles, LinkSwappedInDuringTheConfirmationIsNotFollowed) {
  control.Connect(0);
  control.setOkToCapture(true);
  const QString victim = outside.filePath("victim.avi");
  struct Case {
    const char* why;
    QString name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"drive folder becomes a link", "c:\\clips\\x.avi",
       [&] {
         QDir(drive).rmdir("clips");
         QFile::link(outside.path(), drive + "/clips");
       }},
      {"drive file becomes a link", "c:\\x.avi", [&] { QFile::link(victim, drive + "/x.avi"); }},
      {"ordinary file becomes a link", data.filePath("x.avi"),
       [&] { QFile::link(victim, data.filePath("x.avi")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(QDir().mkpath(drive + "/clips"));
    ASSERT_TRUE(Write(victim, earlier));
    bool swapped = false;
    platform_testing::SetDialogHook([&](QDialog&) {
      c.swap();
      swapped = true;
    });
    Record(c.name);
    platform_testing::SetDialogHook(nullptr);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(Failure().code, CaptureError::FileCannotBeCreated);
    EXPECT_EQ(ReadAll(victim), earlier);
    EXPECT_EQ(Tree(outside.path()), QStringList{"victim.avi"});
    QFile::remove(drive + "/clips");
    QFile::remove(drive + "/x.avi");
    QFile::remove(data.filePath("x.avi"));
  }
}

// The name confirmed is the one opened, whatever name is set while the question is open.
TEST_F(CaptureFiles, NameSetDuringTheConfirmationIsNotTheOneOpened) {
  control.Connect(0);
  control.setOkToCapture(true);
  const QString victim = outside.filePath("victim.avi");
  ASSERT_TRUE(Write(victim, earlier));
  platform_testing::SetDialogHook([&](QDialog&) {
    EXPECT_TRUE(capFileSetCaptureFile(control.CapWnd(), victim.toStdString()));
  });
  Record(data.filePath("asked.avi"));
  EXPECT_TRUE(IsAvi(data.filePath("asked.avi")));
  EXPECT_EQ(ReadAll(victim), earlier);
}

// Names that look like URLs are local files in the working folder (or are refused when their
// folder does not exist); none reaches the network or standard output.
TEST_F(CaptureFiles, UrlLikeNamesAreLocalFiles) {
  control.Connect(0);
  UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server.Get(), 4), 0);
  ASSERT_EQ(getsockname(server.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const QString port = QString::number(ntohs(address.sin_port));

  const QString home = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(work.path()));
  struct Case {
    QString name;
    QString file;  // where it lands, relative to the working folder; empty when refused
  };
  const Case cases[] = {
      {"pipe:1", "pipe:1"},
      {"file:clip.avi", "file:clip.avi"},
      {"ab:cd.avi", "ab:cd.avi"},
      {"tcp://127.0.0.1:" + port, ""},  // no folder "tcp:" here
      {"udp://127.0.0.1:" + port + "/x.avi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    Record(c.name);
    if (c.file.isEmpty()) {
      EXPECT_EQ(Failure().code, CaptureError::FileCannotBeCreated);
    } else {
      EXPECT_TRUE(IsAvi(work.filePath(c.file)));
    }
  }
  // With a folder of that name, it is a file in that folder.
  ASSERT_TRUE(QDir(work.path()).mkdir("tcp:"));
  Record("tcp://127.0.0.1:" + port);
  EXPECT_TRUE(IsAvi(work.filePath("tcp:/127.0.0.1:" + port)));
  ASSERT_TRUE(QDir::setCurrent(home));
  EXPECT_LT(accept(server.Get(), nullptr, nullptr), 0) << "a name reached the network";
}

// Drive-letter names that try to leave their folder create nothing, anywhere.
TEST_F(CaptureFiles, DriveNamesCreateNothingOutsideTheirFolder) {
  control.Connect(0);
  ASSERT_TRUE(QFile::link(outside.path(), drive + "/out"));
  ASSERT_TRUE(Write(drive + "/plain.txt", "a file"));
  const QString home = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(work.path()));
  QStringList said;
  QLoggingCategory::setFilterRules("lumipic.*.debug=true");
  static QStringList* sink;
  sink = &said;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (QString(context.category).startsWith("lumipic.")) *sink << text;
      });
  const QStringList driveBefore = Tree(drive);
  struct Case {
    const char* name;
    bool refusedWhenSet;  // by its form alone, before any recording
  };
  for (const Case& c :
       {Case{"c::x.avi", true}, Case{"c:\\:made\\x.avi", true}, Case{"c:x:y.avi", true},
        Case{"c:\\..\\x.avi", true}, Case{"c:..\\x.avi", true}, Case{"c:\\a\\..\\..\\x.avi", true},
        Case{"c:\\new\\..\\..\\x.avi", true}, Case{"c:/out/../x.avi", true},
        Case{"c:\\folder\\", true}, Case{"c:\\", true}, Case{"c:", true}, Case{"c:\\.", true},
        Case{"c:\\out\\x.avi", false}, Case{"c:\\out\\made\\x.avi", false},
        Case{"c:\\plain.txt\\x.avi", false}}) {
    SCOPED_TRACE(c.name);
    said.clear();
    EXPECT_FALSE(MapDrivePath(c.name).has_value());
    EXPECT_EQ(capFileSetCaptureFile(control.CapWnd(), c.name), !c.refusedWhenSet);
    Record(c.name);
    if (!c.refusedWhenSet) {
      EXPECT_EQ(Failure().code, CaptureError::FileCannotBeCreated);
    }
    EXPECT_FALSE(said.isEmpty()) << "a refusal says why";
    EXPECT_EQ(Tree(work.path()), QStringList{});
    EXPECT_EQ(Tree(outside.path()), QStringList{});
    EXPECT_EQ(Tree(drive), driveBefore);
  }
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules("");
  ASSERT_TRUE(QDir::setCurrent(home));
  // Names that stay inside are made there, folders and all.
  Record("c:\\clips\\day 1\\a.avi");
  EXPECT_TRUE(IsAvi(drive + "/clips/day 1/a.avi"));
  Record("C:/clips/./b.avi");
  EXPECT_TRUE(IsAvi(drive + "/clips/b.avi"));
}

}  // namespace
