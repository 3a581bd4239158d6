#include "platform/vfw/capture_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Locks the open file against every other recording: a lock of the open file description, so
// that two descriptors of one process exclude each other as two processes do. True when this
// recording holds it, or when the file system keeps no locks (said in the log); false, with
// `error`, when another recording holds it.
bool LockForRecording(int fd, const std::string& path, int* error) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // the whole file, as far as it ever grows
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  *error = errno;
  if (*error == EAGAIN || *error == EACCES) return false;
  // A kernel or file system without such locks may still keep whole-file ones, which also
  // belong to the open file description.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  *error = errno;
  if (*error == EWOULDBLOCK) return false;
  qCWarning(lcRecording) << "capture file" << Shown(path)
                         << "cannot be locked; other recordings of it are not kept out:"
                         << strerror(*error);
  return true;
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
  // Read too: the recording reads back its own headers, and what it writes over.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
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
  if (!LockForRecording(file->fd_.Get(), file->path_, &error)) {
    // Another recording writes it: neither its file nor its name is touched.
    file->created_ = false;
    return fail({CaptureError::FileCannotBeCreated,
                 QString("%1 is being recorded by another recording").arg(Shown(file->path_))});
  }
  file->earlierSize_ = file->created_ ? 0 : std::int64_t(st.st_size);
  // Writes to a regular file do not block anyway; the flag was only for the open.
  fcntl(file->fd_.Get(), F_SETFL, fcntl(file->fd_.Get(), F_GETFL) & ~O_NONBLOCK);
  qCDebug(lcRecording) << "capture file" << Shown(file->path_)
                       << (file->created_ ? "created" : "opened; kept until recording begins");
  return file;
}

CaptureFile::~CaptureFile() {
  if (!kept_) Discard();
}

bool CaptureFile::Begin() {
  if (!fd_) return false;
  began_ = true;
  return true;
}

bool CaptureFile::Preserve(std::int64_t offset, std::size_t size) {
  if (kept_ || created_ || offset < 0) return true;
  const std::int64_t end = std::min(earlierSize_, offset + std::int64_t(size));
  std::size_t have = earlier_.size();
  if (end <= std::int64_t(have)) return true;
  earlier_.resize(std::size_t(end));
  while (have < earlier_.size()) {
    const ssize_t got =
        pread(fd_.Get(), earlier_.data() + have, earlier_.size() - have, off_t(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      qCWarning(lcRecording) << "capture file" << Shown(path_) << "cannot be read to keep it:"
                             << (got < 0 ? strerror(errno) : "it is shorter than it was");
      earlier_.resize(have);
      return false;
    }
    have += std::size_t(got);
  }
  return true;
}

bool CaptureFile::Keep(std::int64_t end) {
  if (!fd_ || !began_) return false;
  if (kept_) return true;
  if (!created_ && earlierSize_ > end && ftruncate(fd_.Get(), off_t(end)) != 0) {
    qCWarning(lcRecording) << "capture file" << Shown(path_)
                           << "cannot be cut to the recording:" << strerror(errno);
    return false;
  }
  if (!created_)
    qCDebug(lcRecording) << "capture file" << Shown(path_) << "replaced by the new recording";
  kept_ = true;
  earlier_.clear();
  earlier_.shrink_to_fit();
  return true;
}

void CaptureFile::Discard() {
  if (kept_) return;
  if (!created_) {
    if (!began_) return;
    // Put back what was written over, and the earlier length.
    began_ = false;
    bool restored = true;
    for (std::size_t done = 0; done < earlier_.size();) {
      const ssize_t put =
          pwrite(fd_.Get(), earlier_.data() + done, earlier_.size() - done, off_t(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        restored = false;
        break;
      }
      done += std::size_t(put);
    }
    restored = restored && ftruncate(fd_.Get(), off_t(earlierSize_)) == 0;
    if (restored) {
      qCDebug(lcRecording) << "capture file" << Shown(path_)
                           << "put back as it was: the recording kept no frame";
    } else {
      qCWarning(lcRecording) << "capture file" << Shown(path_)
                             << "cannot be put back as it was:" << strerror(errno);
    }
    earlier_.clear();
    return;
  }
  created_ = false;
  began_ = false;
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
  qCDebug(lcRecording) << "capture file" << Shown(path_) << "removed: the recording kept no frame";
}
