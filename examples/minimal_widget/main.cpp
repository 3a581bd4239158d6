#include <lumipic/Lumipic.h>
#include <QApplication>
#include <QMainWindow>
#include <QStatusBar>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  auto* video = new TLumipic(&window);
  window.setCentralWidget(video);
  QObject::connect(
      video, &TLumipic::errorOccurred, &window,
      [&](TLumipic::ErrorCode, const QString& text) { window.statusBar()->showMessage(text); });
  window.resize(640, 520);
  window.show();
  video->Connect(0);  // the first driver: a camera, or the test pattern when there is none
  return application.exec();
}
