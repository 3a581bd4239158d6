// The real program under a real X server, driven with real mouse clicks and looked at
// through screen captures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "demo/Unit2.h"
#include "fixtures.h"

#ifndef LUMIPIC_DEMO_PATH
#error "LUMIPIC_DEMO_PATH names the demonstration program"
#endif

namespace {

// Used both for the server's screen and for the capture size, so a capture covers the whole screen
// and its pixels are screen coordinates.
constexpr int kScreenWidth = 800, kScreenHeight = 600;

// Owns one Xvfb process for the length of a test. Display() is empty until Start() has returned
// true.
class XServer {
 public:
  bool Start() {
    server_.setProgram("Xvfb");
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor, here standard output, once it is ready. Tests running side by side therefore do
    // not clash.
    server_.setArguments({"-displayfd", "1", "-screen", "0",
                          QString("%1x%2x24").arg(kScreenWidth).arg(kScreenHeight), "-nolisten",
                          "tcp"});
    server_.start();
    if (!server_.waitForStarted(5000)) return false;
    // Waits for a whole line, so that half a number is never read. The wait is at most 100 rounds
    // of 100 ms, about ten seconds. A line "99" gives the display ":99"; no line gives an empty
    // number and Start() fails.
    for (int i = 0; i < 100 && !server_.canReadLine(); ++i) server_.waitForReadyRead(100);
    const QString number = QString::fromLatin1(server_.readLine()).trimmed();
    if (number.isEmpty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~XServer() {
    server_.terminate();
    server_.waitForFinished(3000);
  }
  QString Display() const { return display_; }

 private:
  QProcess server_;
  QString display_;
};

// Runs the program and the tools as child processes on a private X server, while the test process
// keeps its own Qt platform. A missing tool or server skips the test, and the skip in SetUp keeps
// the test body from running.
class E2E : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    for (const char* tool : {"Xvfb", "xdotool", "ffmpeg"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) {
        GTEST_SKIP() << tool << " is not installed: no X server to run the program under";
      }
    }
    if (!server.Start()) GTEST_SKIP() << "Xvfb could not be started";
    // A copy of the environment is changed and handed to the children; setting the variables in
    // this process would affect its own Qt as well.
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", server.Display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
  }

  // Returns standard output only. A program that cannot start gives an empty string, and one still
  // running after ten seconds gives what it has written so far and is killed when the QProcess
  // goes away. The exit code is not looked at, so callers judge by the output.
  QString Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
  }

  // Asks about every 100 ms, up to 100 times, for a visible window with exactly this title. The
  // answer is in screen coordinates, and (-1, -1) means that no window appeared.
  QPoint WindowOrigin() {
    for (int i = 0; i < 100; ++i) {
      const QString id =
          Run("xdotool", {"search", "--onlyvisible", "--name", "^TLumipic component DEMO$"})
              .section('\n', 0, 0);
      if (!id.isEmpty()) {
        const QString geometry = Run("xdotool", {"getwindowgeometry", "--shell", id});
        QPoint at;
        for (const QString& line : geometry.split('\n')) {
          // The --shell form prints one assignment a line: "X=40" without its first two characters
          // is 40.
          if (line.startsWith("X=")) at.setX(line.mid(2).toInt());
          if (line.startsWith("Y=")) at.setY(line.mid(2).toInt());
        }
        return at;
      }
      QThread::msleep(100);
    }
    return {-1, -1};
  }

  void Click(QPoint at) {
    Run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    QThread::msleep(300);
  }

  QImage Screen() {
    const QString file = scratch.filePath("screen.png");
    Run("ffmpeg", {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                   QString("%1x%2").arg(kScreenWidth).arg(kScreenHeight), "-i", server.Display(),
                   "-frames:v", "1", file});
    // Format_RGB32 has opaque pixels, which lets BarPixels compare them directly with qRgb values.
    return QImage(file).convertToFormat(QImage::Format_RGB32);
  }

  // The screen once `done` holds for it, or the last one taken after about three seconds.
  template <class Done>
  QImage ScreenWhen(Done done) {
    QImage screen;
    for (int i = 0; i < 15; ++i) {
      screen = Screen();
      // A capture that failed is a null image. The conditions copy areas and read pixels, so they
      // are asked only about a real one.
      if (!screen.isNull() && done(screen)) break;
      QThread::msleep(200);
    }
    return screen;
  }

  // Pixels of the test pattern's pure bar colours inside a rectangle of the screen.
  static int BarPixels(const QImage& screen, QRect area) {
    // Callers start with an empty QImage before their first capture; it counts as no pixels, so
    // their retry loops are entered.
    if (screen.isNull()) return 0;
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the <=.
    // An area of 160 x 120 has 19200 pixels.
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QRgb p = screen.pixel(x, y);
        count += p == qRgb(255, 255, 0) || p == qRgb(0, 255, 255) || p == qRgb(255, 0, 255);
      }
    }
    return count;
  }

  XServer server;
  QProcessEnvironment environment;
  QTemporaryDir scratch;
};

TEST_F(E2E, OpenVideoShowsTheMovingPatternAndNoneShowsTheThumbnail) {
  // Where the radio items are: the same form, built here without a display.
  TForm1 layout;
  // Positions are final only after the form has been shown and its pending events handled.
  layout.show();
  QApplication::processEvents();
  // Gives a point relative to the form; adding the window's origin makes it a screen position for
  // Click.
  auto center = [&](QWidget* widget) { return widget->mapTo(&layout, widget->rect().center()); };
  const auto radios = layout.RadioGroup1->findChildren<QRadioButton*>();
  ASSERT_EQ(radios.size(), 3);

  QProcess demo;
  demo.setProcessEnvironment(environment);
  demo.start(LUMIPIC_DEMO_PATH, {});
  ASSERT_TRUE(demo.waitForStarted(5000));
  const QPoint origin = WindowOrigin();
  ASSERT_NE(origin, QPoint(-1, -1)) << "the window did not appear";
  // Both offsets are the controls' places in the form, so moving either control there means
  // changing them here.
  const QRect video(origin + QPoint(4, 148), QSize(160, 120));
  const QRect thumbnail(origin + QPoint(180, 148), QSize(160, 120));

  // A loaded machine may take its time to draw, or drop a click made while the window was
  // still settling: every step is retried until the screen shows its result, within bounds.
  QImage first;
  for (int attempt = 0; attempt < 4 && BarPixels(first, video) <= 4000; ++attempt) {
    Click(origin + center(layout.BitBtn2));  // "Open video" (again, if the click was lost)
    first = ScreenWhen([&](const QImage& screen) { return BarPixels(screen, video) > 4000; });
  }
  ASSERT_FALSE(first.isNull());
  EXPECT_GT(BarPixels(first, video), 4000) << "the video control shows the test pattern";
  // If nothing changes in time, this is the last capture, equal to the first inside the video
  // area, and the check below fails.
  const QImage second =
      ScreenWhen([&](const QImage& screen) { return screen.copy(video) != first.copy(video); });
  EXPECT_NE(first.copy(video), second.copy(video)) << "and it moves";
  EXPECT_EQ(BarPixels(first, thumbnail), 0);

  Click(origin + center(radios[1]));  // "Preview", so that "None" is a change
  QImage none;
  auto showsThumbnailOnly = [&](const QImage& screen) {
    return BarPixels(screen, thumbnail) > 4000 && BarPixels(screen, video) == 0;
  };
  for (int attempt = 0; attempt < 4 && !showsThumbnailOnly(none); ++attempt) {
    Click(origin + center(radios[0]));  // "None"
    none = ScreenWhen(showsThumbnailOnly);
  }
  EXPECT_GT(BarPixels(none, thumbnail), 4000) << "the thumbnail shows the delivered frames";
  EXPECT_EQ(BarPixels(none, video), 0) << "the video control no longer draws";

  demo.terminate();
  demo.waitForFinished(5000);
}

}  // namespace
