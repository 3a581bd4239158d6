/*
 * Runs the benchmarks the command line selects inside one offscreen QApplication, once the run's
 * folders are ready.
 */
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "scratch.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const RunFolders folders;
  if (!folders.Ready()) return 1;
  {
    // Qt is shown only the program name, leaving the benchmark flags for Initialize; QApplication
    // keeps a reference to this count.
    int toolkitArgc = 1;
    QApplication application(toolkitArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
