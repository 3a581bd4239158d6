// A file system of a few hundred kilobytes, as a disk that fills up: a tmpfs mounted for the
// test and unmounted after it. Only root can make one; Ready says whether it was made.
#pragma once

#include <sys/mount.h>

#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QString>
#include <QTemporaryDir>

class SmallDisk {
 public:
  explicit SmallDisk(qint64 bytes) {
    if (!folder_.isValid()) return;
    const QByteArray options = "size=" + QByteArray::number((bytes + 4095) / 4096 * 4096);
    mounted_ = mount("lumipic-test", folder_.path().toLocal8Bit().constData(), "tmpfs",
                     MS_NOSUID | MS_NODEV | MS_NOEXEC, options.constData()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.path().toLocal8Bit().constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ready() const { return mounted_; }
  QString FilePath(const QString& name) const { return folder_.filePath(name); }
  // Fills the disk until only about `bytes` are left.
  bool LeaveFree(qint64 bytes) {
    QFile filler(FilePath("filler"));
    if (!filler.open(QIODevice::WriteOnly)) return false;
    const QByteArray block(4096, 'x');
    for (;;) {
      const qint64 free = QStorageInfo(folder_.path()).bytesAvailable();
      if (free <= bytes) return true;
      if (filler.write(block.constData(), std::min<qint64>(block.size(), free - bytes)) <= 0 ||
          !filler.flush()) {
        return true;  // full
      }
    }
  }

 private:
  QTemporaryDir folder_;
  bool mounted_ = false;
};
