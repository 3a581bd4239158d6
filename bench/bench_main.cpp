#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A private runtime folder, as the toolkit expects one.
  char runtime[] = "/tmp/lumipic-runtime-XXXXXX";
  if (mkdtemp(runtime)) qputenv("XDG_RUNTIME_DIR", runtime);
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
