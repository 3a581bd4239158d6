// Runs the tests inside an application on the toolkit's offscreen platform: no display needed.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("XDG_RUNTIME_DIR", QByteArray("/tmp"));
  ::testing::InitGoogleTest(&argc, argv);
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  return RUN_ALL_TESTS();
}
