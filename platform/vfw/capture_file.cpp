#include "platform/vfw/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/logging.h"
#include "platform/win32/drive_paths.h"

namespace {

QString Shown(const std::string& path) { return QString::fromLocal8Bit(path.c_str()); }

// Why a file could not be opened or created, in words a person can act on.
CaptureFailure OpenFailure(const std::string& path, int error) {
  const QString file = Shown(path);
  switch (error) {
    case ELOOP:
      return {CaptureError::FileCannotBeCreated,
              QString("%1 is a link; a capture file is never written through a link.").arg(file)};
    case ENXIO:
      return {CaptureError::FileCannotBeCreated,
              QString("%1 is a pipe or a device, not a file.").arg(file)};
    case EISDIR:
      return {CaptureError::FileCannotBeCreated, QString("%1 is a folder, not a file.").arg(file)};
    case ENOSPC:
    case EDQUOT:
      return {CaptureError::DiskFull, QString("There is no room to create %1.").arg(file)};
    default:
      return {
          CaptureError::FileCannotBeCreated,
          QString("%1 cannot be created: %2.").arg(file, QString::fromLocal8Bit(strerror(error)))};
  }
}

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::Open(const std::string& name, CaptureFailure* failure) {
  auto fail = [&](CaptureFailure why) -> std::unique_ptr<CaptureFile> {
    qCDebug(lcRecording) << "capture file refused:" << why.text;
    if (failure) *failure = std::move(why);
    return nullptr;
  };
  QString why;
  std::optional<FileLocation> location = LocateFile(name, &why);
  if (!location) {
    return fail({CaptureError::FileCannotBeCreated,
                 QString("%1 cannot be used as a capture file: %2.").arg(Shown(name), why)});
  }
  std::unique_ptr<CaptureFile> file(new CaptureFile);
  file->folder_ = std::move(location->folder);
  file->leaf_ = location->leaf;
  file->path_ = location->path;
  const int folder = file->folder_.Get();
  const char* leaf = file->leaf_.c_str();
  // Never through a link at the name, never waiting for a pipe's reader or a device. An
  // existing file is opened as it is (emptied only once the recording begins); a missing one
  // is created here, exclusively, so that it is known to be this recording's own.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int error = 0;
  for (int attempt = 0; attempt < 4 && !file->fd_; ++attempt) {
    file->fd_.Reset(openat(folder, leaf, kFlags));
    if (file->fd_ || errno != ENOENT) break;
    file->fd_.Reset(openat(folder, leaf, kFlags | O_CREAT | O_EXCL, 0666));
    if (file->fd_) file->created_ = true;
    if (file->fd_ || errno != EEXIST) break;  // EEXIST: made by someone else meanwhile
  }
  error = errno;
  if (!file->fd_) return fail(OpenFailure(file->path_, error));

  struct stat st {};
  if (fstat(file->fd_.Get(), &st) != 0) {
    error = errno;
    file->Discard();
    return fail(OpenFailure(file->path_, error));
  }
  file->device_ = st.st_dev;
  file->inode_ = st.st_ino;
  if (!S_ISREG(st.st_mode)) {
    file->Discard();
    return fail({CaptureError::FileCannotBeCreated,
                 QString("%1 is not a regular file (a pipe, a device or a socket).")
                     .arg(Shown(file->path_))});
  }
  if (!OpenedWithin(file->fd_.Get(), location->boundary)) {
    file->Discard();
    return fail({CaptureError::FileCannotBeCreated,
                 QString("%1 lies outside the drive's folder.").arg(Shown(file->path_))});
  }
  // Writes to a regular file do not block anyway; the flag was only for the open.
  fcntl(file->fd_.Get(), F_SETFL, fcntl(file->fd_.Get(), F_GETFL) & ~O_NONBLOCK);
  qCDebug(lcRecording) << "capture file" << Shown(file->path_)
                       << (file->created_ ? "created" : "opened; kept until recording begins");
  return file;
}

CaptureFile::~CaptureFile() {
  if (!began_) Discard();
}

bool CaptureFile::Begin() {
  if (!fd_) return false;
  if (began_) return true;
  if (created_) {
    began_ = true;
    return true;
  }
  if (ftruncate(fd_.Get(), 0) != 0) {
    qCWarning(lcRecording) << "capture file" << Shown(path_)
                           << "cannot be emptied:" << strerror(errno);
    return false;
  }
  qCDebug(lcRecording) << "capture file" << Shown(path_) << "replaced by the new recording";
  began_ = true;
  return true;
}

void CaptureFile::Discard() {
  if (!created_ || began_) return;
  created_ = false;
  struct stat st {};
  // Only the very file this recording created: someone may have put another in its place.
  if (fstatat(folder_.Get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != device_ || st.st_ino != inode_) {
    qCDebug(lcRecording) << "capture file" << Shown(path_)
                         << "left: no longer the file this recording created";
    return;
  }
  if (unlinkat(folder_.Get(), leaf_.c_str(), 0) != 0) {
    qCWarning(lcRecording) << "capture file" << Shown(path_)
                           << "cannot be removed:" << strerror(errno);
    return;
  }
  qCDebug(lcRecording) << "capture file" << Shown(path_) << "removed: the recording never began";
}
