// The private folders of one benchmark run, so that two runs never share a file and nothing is
// left behind: the toolkit's runtime folder, and a scratch folder for the files benchmarks
// write (in memory when /dev/shm is there, so that other programs' disk traffic does not
// decide the figures; the temporary folder otherwise).
#pragma once

#include <QString>

class RunFolders {
 public:
  // Makes both folders and points XDG_RUNTIME_DIR at the runtime one.
  RunFolders();
  // Removes both, with everything in them.
  ~RunFolders();
  RunFolders(const RunFolders&) = delete;
  RunFolders& operator=(const RunFolders&) = delete;

  // False when a folder could not be made; why was printed.
  bool Ready() const { return !runtime_.isEmpty() && !scratch_.isEmpty(); }

 private:
  QString runtime_;
  QString scratch_;
};

// A path for `name` in the run's scratch folder (RunFolders must be alive).
QString Scratch(const QString& name);
