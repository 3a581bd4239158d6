// A camera viewer in QML (Main.qml, with `import Lumipic`).
//   qml-viewer [--driver TEXT] [--self-test FRAMES]
// --driver: the first device whose description holds TEXT; --self-test: quit after FRAMES
// frames shown (1 when none came in 10 s).
#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);  // the capture control is a widget
  QCommandLineParser options;
  options.addOptions({{"driver", "The first device whose description holds TEXT.", "TEXT"},
                      {"self-test", "Quit after FRAMES frames; fail when none come.", "FRAMES"}});
  options.process(application);

  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty("wantedDevice", options.value("driver"));
  engine.rootContext()->setContextProperty(
      "picturesFolder", QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  engine.rootContext()->setContextProperty(
      "videosFolder", QStandardPaths::writableLocation(QStandardPaths::MoviesLocation));
  engine.load(QUrl(QStringLiteral("qrc:/QmlViewer/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;

  if (options.isSet("self-test")) {
    QObject* capture = engine.rootObjects().first()->findChild<QObject*>("capture");
    const qint64 wanted = std::max(1, options.value("self-test").toInt());
    auto* poll = new QTimer(&application);
    QObject::connect(poll, &QTimer::timeout, [&, capture] {
      const qint64 shown = capture->property("framesShown").toLongLong();
      if (shown < wanted) return;
      std::printf("%lld frames shown\n", static_cast<long long>(shown));
      application.exit(0);
    });
    poll->start(20);
    QTimer::singleShot(10000, &application, [&] {
      std::fprintf(stderr, "self-test: too few frames in 10 s\n");
      application.exit(1);
    });
  }
  return application.exec();
}
