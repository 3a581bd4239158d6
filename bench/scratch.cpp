/*
 * Each RunFolders puts its scratch path in one file-wide string that Scratch() reads, and its
 * destructor clears it, so only one instance can usefully live at a time.
 */
#include "scratch.h"

#include <stdlib.h>

#include <QDir>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString scratchFolder;

// A fresh folder named prefix-XXXXXX under `parent`; empty when it cannot be made.
QString MakeFolder(const QString& parent, const char* prefix) {
  QByteArray pattern = QDir(parent).filePath(QString(prefix) + "-XXXXXX").toLocal8Bit();
  // mkdtemp writes the chosen name over the X's in place, so the buffer itself then holds the
  // path.
  if (mkdtemp(pattern.data())) return QString::fromLocal8Bit(pattern);
  std::fprintf(stderr, "cannot make a folder in %s: %s\n", qPrintable(parent),
               std::strerror(errno));
  return {};
}

}  // namespace

RunFolders::RunFolders() {
  runtime_ = MakeFolder(QDir::tempPath(), "lumipic-runtime");
  if (!runtime_.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtime_.toLocal8Bit());
  if (QDir("/dev/shm").exists()) scratch_ = MakeFolder("/dev/shm", "lumipic-bench");
  // Also reached when /dev/shm exists but refused the folder.
  if (scratch_.isEmpty()) scratch_ = MakeFolder(QDir::tempPath(), "lumipic-bench");
  scratchFolder = scratch_;
}

RunFolders::~RunFolders() {
  scratchFolder.clear();
  if (!scratch_.isEmpty()) QDir(scratch_).removeRecursively();
  if (!runtime_.isEmpty()) QDir(runtime_).removeRecursively();
}

// With no run alive the folder is empty, and a relative name resolves against the current
// directory.
QString Scratch(const QString& name) { return QDir(scratchFolder).filePath(name); }
