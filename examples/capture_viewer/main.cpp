// Capture viewer: live video from a capture driver, the current frame saved as PNG, errors in
// the status bar.
//
// capture-viewer [--driver TEXT] [--self-test FRAMES [--save FILE.png]]
//   --driver TEXT       connect at once to the first driver whose description holds TEXT
//   --self-test FRAMES  quit after FRAMES frames (0 on success, 1 when none came in 10 s)
//   --save FILE.png     in the self-test, save the last frame there before quitting
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>

#include "viewer_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QCommandLineParser options;
  options.addHelpOption();
  options.addOption(
      {"driver", "Connect to the first driver whose description holds TEXT.", "TEXT"});
  options.addOption({"self-test", "Quit after FRAMES frames; fail when none come.", "FRAMES"});
  options.addOption({"save", "In the self-test, save the last frame as this PNG.", "FILE"});
  options.process(application);

  ViewerWindow window;
  window.resize(700, 560);
  window.show();
  if (options.isSet("driver") && !window.ChooseDriver(options.value("driver"))) {
    std::fprintf(stderr, "no driver matches \"%s\"\n", qPrintable(options.value("driver")));
    return 1;
  }

  if (options.isSet("self-test")) {
    const int wanted = std::max(1, options.value("self-test").toInt());
    QObject::connect(&window, &ViewerWindow::frameShown, &application, [&](int count) {
      if (count < wanted) return;
      const bool saved = !options.isSet("save") || window.SaveFrame(options.value("save"));
      std::printf("%d frames of %dx%d\n", count, window.Frame().width(), window.Frame().height());
      application.exit(saved ? 0 : 1);
    });
    QTimer::singleShot(10000, &application, [&] {
      std::fprintf(stderr, "self-test: too few frames in 10 s\n");
      application.exit(1);
    });
  }
  return application.exec();
}
