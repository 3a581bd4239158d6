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
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "file_size_limit.h"

namespace {

// The test pattern's bars, left to right, before they move.
constexpr std::array<QRgb, 8> kBars = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                       0xff00ff, 0xff0000, 0x0000ff, 0x000000};

// The bar `pixel` is nearest to, or -1 when it is far from every one (an edge between two).
int NearestBar(QRgb pixel, int tolerance) {
  // Two bars differ by 255 in at least one channel, so with the tolerances used here, 40 at most,
  // no pixel can match two bars and the order of the search does not matter. At tolerance 24,
  // (240, 250, 10) is bar 1, while (128, 255, 128) is none.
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
  // -2 is neither a bar nor the -1 of an edge, so the first pixel always starts a new run.
  int current = -2, run = 0;
  for (int x = 0; x < image.width(); ++x) {
    const int bar = NearestBar(image.pixel(x, y), tolerance);
    run = bar == current ? run + 1 : 1;
    current = bar;
    // Testing for equality adds a run once, when it reaches `minRun`: with 8, the eighth pixel
    // adds the bar and the ninth does not. The check against the last entry joins two runs of one
    // bar that a few odd pixels have split.
    if (bar >= 0 && run == minRun && (bars.empty() || bars.back() != bar)) bars.push_back(bar);
  }
  return bars;
}

// True when `bars` run in the pattern's order, starting anywhere and wrapping around.
bool InPatternOrder(const std::vector<int>& bars) {
  // 5 6 7 0 1 passes, because (7 + 1) % 8 is 0; 5 7 fails, because a bar is skipped. An empty list
  // is no pattern and gives false.
  for (std::size_t i = 1; i < bars.size(); ++i) {
    if (bars[i] != (bars[i - 1] + 1) % 8) return false;
  }
  return !bars.empty();
}

// A window with `output` (an item with id `output`) fed by a Capture of the test pattern
// asked for `format`; `extra` goes into the Capture.
std::unique_ptr<QQuickWindow> Load(
    QQmlEngine& engine, const QByteArray& output, const QByteArray& format,
    const QByteArray& extra = {},
    const QByteArray& device = "cameraId: devices.find(\"test pattern\")") {
  QQmlComponent component(&engine);
  // `output` is the name of a QML type and is used twice, for the item itself and for the scope of
  // its Stretch value, so it must be a type that has one. The window is as large as the resolution
  // asked for, so the item fills it at the frame's own size. `device` and `extra` are pasted in as
  // QML source and may hold several statements.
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
    )" + device +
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
  // Ownership passes on only when the root is a window. Otherwise `root` deletes what was made and
  // the caller gets null, which is why each test asserts the window first.
  if (window) root.release();
  return std::unique_ptr<QQuickWindow>(window);
}

// Spins the event loop until `done` or 10 s have passed; what `done` says last.
template <class Done>
bool Within10s(Done&& done) {
  // Each pass handles events for at most about 20 ms before `done` is asked again. The last call
  // after the loop counts a condition that came true during the final pass.
  const QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// The engine belongs to the fixture, so it outlives the windows, which are locals of the tests.
// The import path is set before any scene is loaded, since `import Lumipic` is resolved through
// it.
class QmlTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.addImportPath(QStringLiteral(LUMIPIC_QML_DIR)); }
  QQmlEngine engine;
};

// The bars of the test pattern in `picture`, left to right in their order, and its frame
// number along the top, not the bottom.
void ExpectPattern(const QImage& picture, int tolerance) {
  // A failed ASSERT leaves only this function; the test that called it goes on.
  ASSERT_EQ(picture.size(), QSize(320, 240));
  // The middle row lies well away from the frame number. Eight bars over 320 pixels average 40
  // each, so a minimum of 8 drops blended edges but keeps whole bars.
  std::vector<int> bars = BarsAlong(picture, picture.height() / 2, 8, tolerance);
  // The bars move: the one cut by the right edge goes on at the left.
  if (bars.size() == 9 && bars.front() == bars.back()) bars.pop_back();
  // A row that reads 3 4 5 6 7 0 1 2 3 has nine entries; its last is the other part of the first
  // bar and has been dropped by now.
  EXPECT_EQ(bars.size(), 8u) << "bars along the middle row";
  EXPECT_TRUE(InPatternOrder(bars)) << "bars out of order";
  // Rows 3 and 236, one near each edge. Black and white pixels are counted: the bars alone have
  // two such colours in eight, about 80 pixels of 320, while the frame number's strip must give
  // more than 288 at the top. The bottom must stay under 160, so a flipped picture fails both
  // checks.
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
  // Also the suffix of the test's name, so it may hold only letters, digits and underscores, as
  // GoogleTest requires.
  const char* format;
  int tolerance;  // per channel, from what the format and its conversions keep
};

class QmlScene : public QmlTest, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(QmlScene, TheGrabbedSceneShowsTheTestPatternsBarsUpright) {
  const SceneCase c = GetParam();
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", c.format);
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  // Checked before waiting, so that a device that did not start fails at once with its reason
  // instead of after 10 s.
  ASSERT_TRUE(capture->property("active").toBool())
      << qPrintable(capture->property("errorString").toString());
  ASSERT_TRUE(Within10s([&] { return capture->property("framesShown").toLongLong() >= 3; }))
      << "no frames within 10 s";
  EXPECT_EQ(capture->property("errorString").toString(), QString());
  ExpectPattern(window->grabWindow().convertToFormat(QImage::Format_RGB32), c.tolerance);
}

// The RGB formats must come back almost exactly; the YUV ones are given room for colour
// conversion, and MJPG the most, since its compression loses detail as well.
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
  // YUY2 and Qt's YUYV name the same byte layout; the sink must be given that format and not a
  // converted one.
  EXPECT_EQ(frame.pixelFormat(), QVideoFrameFormat::Format_YUYV);
  ExpectPattern(frame.toImage().convertToFormat(QImage::Format_RGB32), 24);
  // Inactive, the output is left empty, as a stopped camera leaves it.
  capture->setProperty("active", false);
  // No events are processed after `active` is set, so the sink must be emptied within the
  // property's setter.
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
  // The spy is made once frames already flow, so the first start is not counted. The signal is
  // named by string because the test knows the object only as a QObject.
  QSignalSpy activeChanged(capture, SIGNAL(activeChanged()));
  capture->setProperty("pixelFormat", "UYVY");
  EXPECT_TRUE(Within10s(
      [&] { return sink->videoFrame().pixelFormat() == QVideoFrameFormat::Format_UYVY; }));
  EXPECT_TRUE(capture->property("active").toBool());
  EXPECT_EQ(activeChanged.count(), 0) << "a restart is not a stop";
  // The device model's rows carry what Capture.cameraId takes.
  auto* devices = window->findChild<QAbstractItemModel*>();
  ASSERT_TRUE(devices);
  // The test pattern is the last row, and the scene took its cameraId from find(), so both ids
  // must be equal.
  const QModelIndex last = devices->index(devices->rowCount() - 1, 0);
  EXPECT_EQ(devices->data(last, devices->roleNames().key("id")), capture->property("cameraId"));
  EXPECT_EQ(devices->data(last, devices->roleNames().key("kind")).toString(), "TestPattern");
}

// A format chosen by value: one of the model's own, handed back, or written out in QML.
TEST_F(QmlTest, AFormatByValueIsWhatTheDeviceDelivers) {
  // The scene still asks for 320x240 in YUY2 beside this `format`, so frames of 160x120 in UYVY
  // show which of them wins.
  std::unique_ptr<QQuickWindow> window = Load(
      engine, "VideoOutput", "YUY2", "format: ({pixelFormat: \"UYVY\", width: 160, height: 120})");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  auto* sink =
      window->property("output").value<QObject*>()->property("videoSink").value<QVideoSink*>();
  // Size and pixel format are compared on one and the same frame, since frames of the old format
  // may still arrive after a change.
  auto frameIs = [&](QVideoFrameFormat::PixelFormat pixels, QSize size) {
    return Within10s([&] {
      const QVideoFrame frame = sink->videoFrame();
      return frame.pixelFormat() == pixels && frame.size() == size;
    });
  };
  EXPECT_TRUE(frameIs(QVideoFrameFormat::Format_UYVY, {160, 120}))
      << "the format in place of resolution and pixelFormat";
  EXPECT_EQ(capture->property("format").toMap().value("pixelFormat").toString(), "UYVY");

  auto* devices = window->findChild<QAbstractItemModel*>();
  ASSERT_TRUE(devices);
  const QModelIndex pattern = devices->index(devices->rowCount() - 1, 0);
  // The map goes back exactly as the model gave it, with whatever other keys it has. When several
  // entries match, the last one is taken.
  QVariantMap wanted;
  for (const QVariant& format :
       devices->data(pattern, devices->roleNames().key("formats")).toList()) {
    const QVariantMap map = format.toMap();
    if (map.value("pixelFormat") == "YUYV" && map.value("width") == 640) wanted = map;
  }
  ASSERT_FALSE(wanted.isEmpty()) << "the test pattern offers YUYV at 640 pixels wide";
  capture->setProperty("format", wanted);
  EXPECT_TRUE(frameIs(QVideoFrameFormat::Format_YUYV, {640, wanted.value("height").toInt()}));
  EXPECT_TRUE(capture->property("active").toBool());
  EXPECT_EQ(capture->property("errorString").toString(), QString());
}

// The output of `command`, or empty when it could not run.
QByteArray RunProgram(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  // waitForFinished() is false both when the program could not start and when it runs past 20 s; a
  // non-zero exit counts as failure too. Only standard output is returned, so a failure looks the
  // same as a program that printed nothing.
  if (!process.waitForFinished(20000) || process.exitCode() != 0) return {};
  return process.readAllStandardOutput();
}

TEST_F(QmlTest, ARecordingPausedAndResumedHoldsTheFramesItCounted) {
  if (RunProgram("ffprobe", {"-version"}).isEmpty()) GTEST_SKIP() << "ffprobe is not installed";
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", "YUY2");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  auto* recorder = capture->property("recorder").value<QObject*>();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(Within10s([&] { return capture->property("framesShown").toLongLong() >= 1; }));
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString path = folder.filePath("clip.avi");
  // The string must match the signature as the meta-object has it, with the enum's full scope, or
  // the spy connects to nothing. Its three arguments are the result, the frame count and the path.
  QSignalSpy finished(recorder, SIGNAL(finished(Lumipic::Recorder::Result, qint64, QString)));
  bool began = false;
  // The recorder is reached by method name through the meta-object, as no header of the module is
  // included. It is handed a file URL here, and the plain path is expected back in `finished`.
  QMetaObject::invokeMethod(recorder, "record", Q_RETURN_ARG(bool, began),
                            Q_ARG(QString, QUrl::fromLocalFile(path).toString()));
  ASSERT_TRUE(began) << qPrintable(recorder->property("errorString").toString());
  // The state is compared by its enum key, so the test does not depend on the numbers behind the
  // names.
  const QMetaEnum states =
      recorder->metaObject()->enumerator(recorder->metaObject()->indexOfEnumerator("State"));
  auto state = [&] { return std::string(states.valueToKey(recorder->property("state").toInt())); };
  EXPECT_EQ(state(), "RecordingState");
  auto frames = [&] { return recorder->property("frameCount").toLongLong(); };
  ASSERT_TRUE(Within10s([&] { return frames() >= 5; }));

  QMetaObject::invokeMethod(recorder, "pause");
  EXPECT_EQ(state(), "PausedState");
  // Read after pause() has returned, so that a frame written just before it still belongs to the
  // count that must stand still.
  const qint64 paused = frames();
  const qint64 pausedDuration = recorder->property("duration").toLongLong();
  QTest::qWait(500);  // several frame times at the control's rate
  EXPECT_EQ(frames(), paused) << "no frame is written while paused";
  EXPECT_EQ(recorder->property("duration").toLongLong(), pausedDuration);

  QMetaObject::invokeMethod(recorder, "resume");
  EXPECT_EQ(state(), "RecordingState");
  // The count continues across the pause: paused at 6, the test waits for 11.
  ASSERT_TRUE(Within10s([&] { return frames() >= paused + 5; }));
  QMetaObject::invokeMethod(recorder, "stop");
  // stop() is not taken to have finished the file; only the signal says that, and ffprobe must not
  // read the file before it.
  ASSERT_TRUE(Within10s([&] { return !finished.isEmpty(); }));
  EXPECT_EQ(state(), "StoppedState");
  const QList<QVariant> result = finished.takeFirst();
  EXPECT_EQ(result.at(0).toInt(), 0) << "Stopped";
  const qint64 written = result.at(1).toLongLong();
  EXPECT_EQ(written, frames());
  EXPECT_EQ(result.at(2).toString(), path);

  // -count_frames makes ffprobe decode the stream and count what it finds instead of trusting the
  // file's header. The csv line has no section name, so 12 frames of this size read "320,240,12".
  const QByteArray probe = RunProgram(
      "ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=width,height,nb_read_frames", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.trimmed(), QByteArray("320,240,") + QByteArray::number(written));
}

TEST_F(QmlTest, ARecordingRunningWhenTheSceneGoesIsCompleted) {
  if (RunProgram("ffprobe", {"-version"}).isEmpty()) GTEST_SKIP() << "ffprobe is not installed";
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", "YUY2");
  ASSERT_TRUE(window);
  auto* recorder =
      window->property("capture").value<QObject*>()->property("recorder").value<QObject*>();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // Given as a plain path, where the test before this one gives a URL; record() takes both.
  const QString path = folder.filePath("cut.avi");
  bool began = false;
  QMetaObject::invokeMethod(recorder, "record", Q_RETURN_ARG(bool, began), Q_ARG(QString, path));
  ASSERT_TRUE(began) << qPrintable(recorder->property("errorString").toString());
  ASSERT_TRUE(Within10s([&] { return recorder->property("frameCount").toLongLong() >= 3; }));
  // Destroys the Capture and its recorder in the middle of the recording. `recorder` dangles from
  // here on, so the rest of the test looks only at the file.
  window.reset();
  QCoreApplication::processEvents();
  const QByteArray probe =
      RunProgram("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
  // At least 3, as more frames may have been written after the wait ended. If ffprobe fails, its
  // empty output converts to 0 and the check fails as well.
  EXPECT_GE(probe.trimmed().toLongLong(), 3) << "the file is not complete: " << probe.data();
}

TEST_F(QmlTest, ARecordingThatRunsOutOfRoomFailsSayingWhy) {
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", "YUY2");
  ASSERT_TRUE(window);
  auto* recorder =
      window->property("capture").value<QObject*>()->property("recorder").value<QObject*>();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QSignalSpy finished(recorder, SIGNAL(finished(Lumipic::Recorder::Result, qint64, QString)));
  QSignalSpy told(recorder, SIGNAL(errorOccurred(QString)));
  // The limit is set only when the scene is already running and is lifted as soon as the failure
  // has been told, so it covers little beyond the recording itself.
  FileSizeLimit limit(256 * 1024);  // a few frames
  if (!limit.Set()) GTEST_SKIP() << "the file size limit cannot be set here";
  bool began = false;
  QMetaObject::invokeMethod(recorder, "record", Q_RETURN_ARG(bool, began),
                            Q_ARG(QString, folder.filePath("full.avi")));
  // The recording does begin; the lack of room shows only while frames are being written, so the
  // failure arrives through the signals and not through record().
  ASSERT_TRUE(began) << qPrintable(recorder->property("errorString").toString());
  // Waits for both signals, so the test does not depend on which of them comes first.
  ASSERT_TRUE(Within10s([&] { return !finished.isEmpty() && !told.isEmpty(); }));
  limit.Lift();
  const QMetaEnum results =
      recorder->metaObject()->enumerator(recorder->metaObject()->indexOfEnumerator("Result"));
  EXPECT_STREQ(results.valueToKey(finished.first().at(0).toInt()), "Failed");
  EXPECT_EQ(told.count(), 1);
  EXPECT_FALSE(recorder->property("errorString").toString().isEmpty());
  EXPECT_NE(recorder->property("errorString").toString(), "The recording failed.")
      << "the control's reason, not a guess";
}

// One request that record() must turn down; `what` names the test.
struct RefusalCase {
  const char* what;
  bool active;
  const char* location;  // %1: a folder that exists
  const char* says;      // in the reason given
};

class QmlRecordingRefused : public QmlTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(QmlRecordingRefused, SaysWhyAndStaysStopped) {
  const RefusalCase c = GetParam();
  // The scene already sets `active: true`, and QML rejects a second value for the same property,
  // so the inactive case switches it off in a handler once the component is complete.
  std::unique_ptr<QQuickWindow> window =
      Load(engine, "VideoView", "YUY2", c.active ? "" : "Component.onCompleted: active = false");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  capture->setProperty("active", c.active);
  auto* recorder = capture->property("recorder").value<QObject*>();
  QTemporaryDir folder;
  QSignalSpy told(recorder, SIGNAL(errorOccurred(QString)));
  // Starts as true, so a call that never reached record() cannot pass for a refusal.
  bool began = true;
  // arg() puts the temporary folder in place of %1; the location that has no %1 stays as it is.
  QMetaObject::invokeMethod(recorder, "record", Q_RETURN_ARG(bool, began),
                            Q_ARG(QString, QString::fromLatin1(c.location).arg(folder.path())));
  EXPECT_FALSE(began);
  EXPECT_EQ(told.count(), 1);
  EXPECT_TRUE(recorder->property("errorString").toString().contains(c.says))
      << qPrintable(recorder->property("errorString").toString());
  EXPECT_EQ(recorder->property("state").toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QmlRecordingRefused,
    ::testing::Values(
        RefusalCase{"Inactive", false, "%1/clip.avi", "not active"},
        RefusalCase{"NotALocalFile", true, "http://example.invalid/clip.avi", "not a local file"},
        RefusalCase{"FolderMissing", true, "%1/missing/clip.avi", "cannot be opened"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(QmlTest, AStillPictureIsSavedFromTheNextFrame) {
  std::unique_ptr<QQuickWindow> window = Load(engine, "VideoView", "YUY2");
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // One spy serves both files: takeFirst() empties it, so the second pass waits for its own signal
  // and not the first one's.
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
    // One tolerance for both files, wide enough for what JPEG compression does to the colours; the
    // PNG is held to the same.
    ExpectPattern(still.convertToFormat(QImage::Format_RGB32), 40);
  }
}

// One way for a Capture to fail on loading, and the state it must be left in.
struct FailureCase {
  const char* what;
  const char* format;
  const char* device;  // the device's line in Capture; null: the test pattern by id
  const char* error;   // the Capture.Error it says
  // A device that cannot be opened or found leaves the Capture inactive; a refused format leaves
  // it running.
  bool staysActive;
};

class QmlFailure : public QmlTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QmlFailure, SaysWhyThroughErrorAndErrorOccurred) {
  const FailureCase c = GetParam();
  // The failure happens while the scene is being created, before a QSignalSpy could be attached,
  // so a handler inside the Capture counts the signals in `told`.
  std::unique_ptr<QQuickWindow> window = Load(
      engine, "VideoView", c.format, "property int told: 0; onErrorOccurred: ++told",
      c.device ? QByteArray(c.device) : QByteArray("cameraId: devices.find(\"test pattern\")"));
  ASSERT_TRUE(window);
  QObject* capture = window->property("capture").value<QObject*>();
  const QMetaEnum errors =
      capture->metaObject()->enumerator(capture->metaObject()->indexOfEnumerator("Error"));
  // Read straight after loading, with no wait: the error must be set by the time the scene exists.
  EXPECT_STREQ(errors.valueToKey(capture->property("error").toInt()), c.error);
  EXPECT_FALSE(capture->property("errorString").toString().isEmpty());
  EXPECT_EQ(capture->property("active").toBool(), c.staysActive);
  EXPECT_EQ(capture->property("told").toInt(), 1) << "errorOccurred once";
}

// The first two cases fail on the device, the other four on the format. Where a case needs a
// format by value, it travels in the same string as the cameraId, since both are pasted into the
// Capture together.
INSTANTIATE_TEST_SUITE_P(
    Cases, QmlFailure,
    ::testing::Values(FailureCase{"NoDevice", "", "device: 9", "DeviceError", false},
                      FailureCase{"NoCameraWithTheId", "", "cameraId: \"/dev/v4l/by-id/none\"",
                                  "DeviceLost", false},
                      FailureCase{"FormatWithoutSize", "",
                                  "cameraId: devices.find(\"test pattern\"); "
                                  "format: ({pixelFormat: \"YUYV\"})",
                                  "FormatRefused", true},
                      FailureCase{"FormatByValueTheDeviceLacks", "",
                                  "cameraId: devices.find(\"test pattern\"); "
                                  "format: ({pixelFormat: \"YUYV\", width: 123, height: 77, "
                                  "frameRate: 1000})",
                                  "FormatRefused", true},
                      FailureCase{"UnknownFormatName", "NOT A FORMAT", nullptr, "FormatRefused",
                                  true},
                      FailureCase{"FormatTheDeviceLacks", "H264", nullptr, "FormatRefused", true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

int main(int argc, char** argv) {
  // Set before the QApplication is constructed, because it picks its platform plugin then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A writable array and not a pointer to a literal, since mkdtemp() replaces the X's in place.
  // The directory is this run's own, so parallel runs do not share one.
  char runtime[] = "/tmp/lumipic-runtime-XXXXXX";
  const bool haveRuntime = mkdtemp(runtime) != nullptr;
  if (haveRuntime) qputenv("XDG_RUNTIME_DIR", runtime);
  // Qt requires the graphics API to be chosen before the first QQuickWindow is constructed.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  ::testing::InitGoogleTest(&argc, argv);
  int result;
  {
    // The inner block destroys the application before its runtime directory is removed below,
    // while `result` outlives it. GoogleTest has already taken its own flags out of argv, so Qt
    // does not see them.
    QApplication application(argc, argv);
    result = RUN_ALL_TESTS();
  }
  if (haveRuntime) QDir(QString::fromLocal8Bit(runtime)).removeRecursively();
  return result;
}
