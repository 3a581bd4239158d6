// Runs the tests inside an application on the toolkit's offscreen platform: no display needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QString>
#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler previousHandler = nullptr;

// The offscreen platform cannot hand a window's size limits on and warns each time a window
// with limits is shown: a trait of the platform the tests run on, not of the code under test.
void DropOffscreenNotices(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
  if (type == QtWarningMsg &&
      message == QLatin1String("This plugin does not support propagateSizeHints()")) {
    return;
  }
  if (previousHandler) {
    previousHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(message));
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  previousHandler = qInstallMessageHandler(DropOffscreenNotices);
  // A private runtime folder, as the toolkit expects one.
  char runtime[] = "/tmp/lumipic-runtime-XXXXXX";
  const bool haveRuntime = mkdtemp(runtime) != nullptr;
  if (haveRuntime) qputenv("XDG_RUNTIME_DIR", runtime);
  ::testing::InitGoogleTest(&argc, argv);
  int result;
  {
    int toolkitArgc = 1;
    QApplication application(toolkitArgc, argv);
    result = RUN_ALL_TESTS();
  }
  if (haveRuntime) QDir(runtime).removeRecursively();
  // Every test skipped (what it needs is missing here): tell the test runner so.
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (result == 0 && unit->test_to_run_count() > 0 &&
      unit->skipped_test_count() == unit->test_to_run_count()) {
    return 77;
  }
  return result;
}
