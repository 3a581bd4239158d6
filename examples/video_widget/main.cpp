// The camera in a QVideoWidget: the control captures (hidden, it draws nothing itself) and a
// VideoSinkFeed hands its frames to the widget's sink, in the camera's own pixel format.
//
// video-widget [--driver TEXT] [--self-test FRAMES]
//   --driver TEXT       the first driver whose description holds TEXT (default: the first)
//   --self-test FRAMES  quit after FRAMES frames, saying their format (1 when none in 10 s)
#include <lumipic/Lumipic.h>
#include <lumipic/capture_messages.h>
#include <lumipic/multimedia/video_sink_feed.h>
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QCommandLineParser options;
  options.addHelpOption();
  options.addOption({"driver", "The first driver whose description holds TEXT.", "TEXT"});
  options.addOption({"self-test", "Quit after FRAMES frames; fail when none come.", "FRAMES"});
  options.process(application);

  QVideoWidget view;
  view.resize(640, 480);
  view.show();

  TLumipic camera;  // never shown: the video widget shows its frames
  camera.setConnectAs(caNone);
  camera.resize(640, 480);  // the frame size asked of the device
  QObject::connect(&camera, &TLumipic::errorOccurred, &view,
                   [](TLumipic::ErrorCode, const QString& text) {
                     std::fprintf(stderr, "%s\n", qPrintable(text));
                   });
  Lumipic::VideoSinkFeed feed(&camera, view.videoSink());

  int driver = 0;
  if (options.isSet("driver")) {
    driver = -1;
    for (int i = 0; i < camera.Drivers().size() && driver < 0; ++i) {
      if (camera.Drivers()[i].contains(options.value("driver"), Qt::CaseInsensitive)) driver = i;
    }
    if (driver < 0) {
      std::fprintf(stderr, "no driver matches \"%s\"\n", qPrintable(options.value("driver")));
      return 1;
    }
  }
  camera.Connect(driver);
  if (!camera.Connected()) return 1;
  // YUY2, as most cameras send it, when the device has it; it keeps its own format otherwise.
  lumipic::platform::BITMAPINFOHEADER yuy2{};
  yuy2.biSize = sizeof yuy2;
  yuy2.biWidth = 640;
  yuy2.biHeight = 480;
  yuy2.biPlanes = 1;
  yuy2.biBitCount = 16;
  yuy2.biCompression = lumipic::platform::FOURCC_YUY2;
  lumipic::platform::SendMessageA(camera.CapWnd(), lumipic::platform::WM_CAP_SET_VIDEOFORMAT,
                                  sizeof yuy2, reinterpret_cast<lumipic::platform::LPARAM>(&yuy2));

  if (options.isSet("self-test")) {
    const qint64 wanted = std::max(1, options.value("self-test").toInt());
    QObject::connect(
        &feed, &Lumipic::VideoSinkFeed::framesFedChanged, &application, [&](qint64 count) {
          if (count < wanted) return;
          const QVideoFrame frame = view.videoSink()->videoFrame();
          std::printf("%lld frames of %dx%d, %s\n", static_cast<long long>(count), frame.width(),
                      frame.height(),
                      qPrintable(QVideoFrameFormat::pixelFormatToString(frame.pixelFormat())));
          application.exit(0);
        });
    QTimer::singleShot(10000, &application, [&] {
      std::fprintf(stderr, "self-test: too few frames in 10 s\n");
      application.exit(1);
    });
  }
  return application.exec();
}
