// A QML camera viewer: Main.qml does everything with `import Lumipic`.
//
// qml-viewer [--driver TEXT] [--self-test FRAMES]
//   --driver TEXT       the first device whose description holds TEXT (default: the first)
//   --self-test FRAMES  quit after FRAMES frames shown (1 when none in 10 s, or on an error)
#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QStandardPaths>
#include <QUrl>

int main(int argc, char** argv) {
  // The capture control is a widget: the application is a QApplication.
  QApplication application(argc, argv);
  QCommandLineParser options;
  options.addHelpOption();
  options.addOption({"driver", "The first device whose description holds TEXT.", "TEXT"});
  options.addOption({"self-test", "Quit after FRAMES frames; fail when none come.", "FRAMES"});
  options.process(application);

  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty("wantedDevice", options.value("driver"));
  engine.rootContext()->setContextProperty("selfTestFrames", options.value("self-test").toInt());
  engine.rootContext()->setContextProperty(
      "picturesFolder", QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &application,
      [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/QmlViewer/Main.qml")));
  return application.exec();
}
