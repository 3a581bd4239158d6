// The QML module end to end, as an application uses it: `import Lumipic`, a Capture of the
// test pattern shown by QML's VideoOutput, the scene rendered offscreen by the software
// scene graph and grabbed, and the pattern's colour bars found in the grab, upright.
// Only the shipped libraries and the module's plugin are used, from the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QMetaEnum>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The test pattern's bars, left to right, before they move.
constexpr std::array<QRgb, 8> kBars = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                       0xff00ff, 0xff0000, 0x0000ff, 0x000000};

// The bar `pixel` is nearest to, or -1 when it is far from every one (an edge between two).
int NearestBar(QRgb pixel, int tolerance) {
  for (std::size_t i = 0; i < kBars.size(); ++i) {
    const QRgb bar = kBars[i];
    if (std::abs(qRed(pixel) - qRed(bar)) <= tolerance &&
        std::abs(qGreen(pixel) - qGreen(bar)) <= tolerance &&
        std::abs(qBlue(pixel) - qBlue(bar)) <= tolerance)
      return int(i);
  }
  return -1;
}

// The bars met along row `y`, each once per run of at least `minRun` pixels.
std::vector<int> BarsAlong(const QImage& image, int y, int minRun, int tolerance) {
  std::vector<int> bars;
  int current = -2, run = 0;
  for (int x = 0; x < image.width(); ++x) {
    const int bar = NearestBar(image.pixel(x, y), tolerance);
    run = bar == current ? run + 1 : 1;
    current = bar;
    if (bar >= 0 && run == minRun && (bars.empty() || bars.back() != bar)) bars.push_back(bar);
  }
  return bars;
}

// True when `bars` run in the pattern's order, starting anywhere and wrapping around.
bool InPatternOrder(const std::vector<int>& bars) {
  for (std::size_t i = 1; i < bars.size(); ++i) {
    if (bars[i] != (bars[i - 1] + 1) % 8) return false;
  }
  return !bars.empty();
}

// A window with `output` (an item with id `output`) fed by a Capture of the test pattern
// asked for `format`; `extra` goes into the Capture.
std::unique_ptr<QQuickWindow> Load(QQmlEngine& engine, const QByteArray& output,
                                   const QByteArray& format, const QByteArray& extra = {},
                                   const QByteArray& device = "devices.find(\"test pattern\")") {
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import QtMultimedia
import Lumipic
Window {
  width: 320; height: 240; visible: true; color: "grey"
  property alias capture: capture
  property alias output: output
  DeviceModel { id: devices }
  )" + output + R"( { id: output; anchors.fill: parent; fillMode: )" +
                        output + R"(.Stretch }
  Capture {
    id: capture
    device: )" + device +
                        R"(
    resolution: Qt.size(320, 240)
    pixelFormat: ")" + format +
                        R"("
    videoOutput: output
    active: true
    )" + extra + R"(
  }
})",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  EXPECT_TRUE(root) << qPrintable(component.errorString());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window) root.release();
  return std::unique_ptr<QQuickWindow>(window);
}

// Spins the event loop until `done` or 10 s have passed; what `done` says last.
template <class Done>
bool Within10s(Done&& done) {
  const QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class QmlTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.addImportPath(QStringLiteral(LUMIPIC_QML_DIR)); }
  QQmlEngine engine;
};

// The bars of the test pattern in `picture`, left to right in their order, and its frame
// number along the top, not the bottom.
void ExpectPattern(const QImage& picture, int tolerance) {
  ASSERT_EQ(picture.size(), QSize(320, 240));
  std::vector<int> bars = BarsAlong(picture, picture.height() / 2, 8, tolerance);
  // The bars move: the one cut by the right edge goes on at the left.
  if (bars.size() == 9 && bars.front() == bars.back()) bars.pop_back();
  EXPECT_EQ(bars.size(), 8u) << "bars along the middle row";
  EXPECT_TRUE(InPatternOrder(bars)) << "bars out of order";
  for (const int y : {3, picture.height() - 4}) {
    int stamp = 0;
    for (int x = 0; x < picture.width(); ++x) {
      const int bar = NearestBar(picture.pixel(x, y), tolerance);
      stamp += bar == 0 || bar == 7;
    }
    if (y == 3) {
      EXPECT_GT(stamp, picture.width() * 9 / 10) << "no frame number along the top";
    } else {
      EXPECT_LT(stamp, picture.width() / 2) << "the picture is upside down";
    }
  }
}

struct SceneCase {
  const char* format;
  int tolerance;  // per channel, from what the format and its conversions keep
};

class QmlScene : public QmlTest, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(QmlScene, TheGrabbedSceneShowsTheTestPatternsBarsUpright) {
  const SceneCase c = GetParam();
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", c.format);
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  ASSERT_TRUE(capture->property("active").toBool())
      << qPrintable(capture->property("errorString").toString());
  ASSERT_TRUE(Within10s([&] { return capture->property("framesShown").toLongLong() >= 3; }))
      << "no frames within 10 s";
  EXPECT_EQ(capture->property("errorString").toString(), QString());
  ExpectPattern(window->grabWindow().convertToFormat(QImage::Format_RGB32), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, QmlScene,
                         ::testing::Values(SceneCase{"YUY2", 24}, SceneCase{"UYVY", 24},
                                           SceneCase{"MJPG", 32}, SceneCase{"RGB32", 4},
                                           SceneCase{"RGB24", 4}, SceneCase{"RGB8", 4}),
                         [](const auto& info) { return std::string(info.param.format); });

// The software scene graph draws no VideoOutput in Qt 6.4, so what it is given is checked:
// its own sink's frames.
TEST_F(QmlTest, VideoOutputsSinkReceivesTheCamerasFrames) {
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoOutput", "YUY2");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  QObject* output = window->property("output").value<QObject*>();
  auto* sink = output->property("videoSink").value<QVideoSink*>();
  ASSERT_TRUE(sink);
  ASSERT_TRUE(Within10s([&] { return capture->property("framesShown").toLongLong() >= 3; }));
  const QVideoFrame frame = sink->videoFrame();
  EXPECT_EQ(frame.pixelFormat(), QVideoFrameFormat::Format_YUYV);
  ExpectPattern(frame.toImage().convertToFormat(QImage::Format_RGB32), 24);
  // Inactive, the output is left empty, as a stopped camera leaves it.
  capture->setProperty("active", false);
  EXPECT_FALSE(sink->videoFrame().isValid());
}

TEST_F(QmlTest, ANewFormatWhileActiveRestartsTheDeviceWithIt) {
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoOutput", "YUY2");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  auto* sink =
      window->property("output").value<QObject*>()->property("videoSink").value<QVideoSink*>();
  ASSERT_TRUE(Within10s(
      [&] { return sink->videoFrame().pixelFormat() == QVideoFrameFormat::Format_YUYV; }));
  QSignalSpy activeChanged(capture, SIGNAL(activeChanged()));
  capture->setProperty("pixelFormat", "UYVY");
  EXPECT_TRUE(Within10s(
      [&] { return sink->videoFrame().pixelFormat() == QVideoFrameFormat::Format_UYVY; }));
  EXPECT_TRUE(capture->property("active").toBool());
  EXPECT_EQ(activeChanged.count(), 0) << "a restart is not a stop";
  // The device model's rows carry what Capture.device takes.
  auto* devices = window->findChild<QAbstractItemModel*>();
  ASSERT_TRUE(devices);
  const QModelIndex last = devices->index(devices->rowCount() - 1, 0);
  EXPECT_EQ(devices->data(last, devices->roleNames().key("device")), capture->property("device"));
  EXPECT_TRUE(devices->data(last, devices->roleNames().key("description"))
                  .toString()
                  .contains("test pattern"));
}

TEST_F(QmlTest, AStillPictureIsSavedFromTheNextFrame) {
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", "YUY2");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QSignalSpy saved(capture, SIGNAL(imageSaved(QString)));
  for (const char* name : {"still.png", "still.jpg"}) {
    SCOPED_TRACE(name);
    const QString path = folder.filePath(QString::fromLatin1(name));
    bool asked = false;
    QMetaObject::invokeMethod(capture, "saveImage", Q_RETURN_ARG(bool, asked),
                              Q_ARG(QString, QUrl::fromLocalFile(path).toString()));
    ASSERT_TRUE(asked);
    ASSERT_TRUE(Within10s([&] { return !saved.isEmpty(); }));
    EXPECT_EQ(saved.takeFirst().at(0).toString(), path);
    QImage still(path);
    ExpectPattern(still.convertToFormat(QImage::Format_RGB32), 40);
  }
}

struct FailureCase {
  const char* what;
  const char* format;
  const char* device;  // null: the test pattern
  const char* error;   // the Capture.Error it says
  bool staysActive;
};

class QmlFailure : public QmlTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QmlFailure, SaysWhyThroughErrorAndErrorOccurred) {
  const FailureCase c = GetParam();
  std::unique_ptr<QQuickWindow> window =
      Load(engine, "VideoView", c.format, "property int told: 0; onErrorOccurred: ++told",
           c.device ? QByteArray(c.device) : QByteArray("devices.find(\"test pattern\")"));
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  const QMetaEnum errors =
      capture->metaObject()->enumerator(capture->metaObject()->indexOfEnumerator("Error"));
  EXPECT_STREQ(errors.valueToKey(capture->property("error").toInt()), c.error);
  EXPECT_FALSE(capture->property("errorString").toString().isEmpty());
  EXPECT_EQ(capture->property("active").toBool(), c.staysActive);
  EXPECT_EQ(capture->property("told").toInt(), 1) << "errorOccurred once";
}

INSTANTIATE_TEST_SUITE_P(Cases, QmlFailure,
                         ::testing::Values(FailureCase{"NoDevice", "", "9", "DeviceError", false},
                                           FailureCase{"UnknownFormatName", "NOT A FORMAT", nullptr,
                                                       "FormatRefused", true},
                                           FailureCase{"FormatTheDeviceLacks", "H264", nullptr,
                                                       "FormatRefused", true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  char runtime[] = "/tmp/lumipic-runtime-XXXXXX";
  const bool haveRuntime = mkdtemp(runtime) != nullptr;
  if (haveRuntime) qputenv("XDG_RUNTIME_DIR", runtime);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  ::testing::InitGoogleTest(&argc, argv);
  int result;
  {
    QApplication application(argc, argv);
    result = RUN_ALL_TESTS();
  }
  if (haveRuntime) QDir(QString::fromLocal8Bit(runtime)).removeRecursively();
  return result;
}
