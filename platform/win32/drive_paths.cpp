/*
 * Turns a capture file name into a place on the Linux file system, treating drive-letter names and
 * ordinary names separately. DriveParts settles the text of a drive name first; LocateDriveFile
 * then walks the parts from the drive's folder, holding each folder open as a descriptor so that
 * the next step starts from what was really opened. LocateFile joins the form check with that walk
 * or with the plain open of an ordinary folder. PlannedPath builds the same path from text alone.
 * Refusals travel as a reason string beside an empty result, and no state is kept between calls.
 */
#include "platform/win32/drive_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/logging.h"

namespace {

// An environment value that is an absolute path, without trailing slashes ("/" stays "/").
std::optional<std::string> AbsoluteValue(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset variable, an empty one and a relative one all end here, since an empty value has the
  // terminator as its first character.
  if (!value || value[0] != '/') return std::nullopt;
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The home folder the user's account names, when it is an absolute path.
std::optional<std::string> AccountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small for the account's strings, so it doubles and the call is
  // repeated. The size test ends the loop once the buffer has reached 1 MiB; `found` is then still
  // null and the lookup counts as failed.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (std::size_t(1) << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  // The entry's strings live in `buffer`, so the folder has to be copied before this function
  // returns.
  std::string path(found->pw_dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The root folder already ends in a slash, so "/" and "x" give "/x" rather than "//x". Other
// folders are expected without a trailing slash, as AbsoluteValue and AccountHome deliver them.
std::string Joined(const std::string& folder, const char* below) {
  return folder == "/" ? std::string("/") + below : folder + '/' + below;
}

// The parts of a drive-letter name after "x:", split at either kind of slash; "." and empty
// parts are dropped. Empty with `why` set when a part would lead out or the name names no file.
std::optional<std::vector<std::string>> DriveParts(const std::string& name, QString* why) {
  // The name must have passed IsDrivePath: substr throws for a name shorter than two characters.
  // No slash is required after the colon, so "c:a.avi" and "c:\a.avi" give the same single part.
  const std::string rest = name.substr(2);
  std::vector<std::string> parts;
  std::string part;
  // Ends the part gathered so far: refuses it, keeps it or drops it, and leaves `part` empty for
  // the next one. For "c:\clips\.\a.avi" it sees "", "clips", "." and "a.avi", and keeps "clips"
  // and "a.avi".
  auto take = [&]() -> bool {
    if (part == "..") {
      *why = "\"..\" would lead out of the drive's folder";
      return false;
    }
    if (part.find(':') != std::string::npos) {
      *why = QString("a colon may only follow the drive letter (\"%1\")")
                 .arg(QString::fromLocal8Bit(part.c_str()));
      return false;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!take()) return std::nullopt;
    } else {
      part += c;
    }
  }
  // Must be noted before the last take(), which clears `part`. Without it "c:\clips\" would pass
  // as a file called "clips", because the empty last part is dropped.
  const bool namesFolder = part.empty() || part == ".";
  if (!take()) return std::nullopt;
  if (parts.empty() || namesFolder) {
    *why = "the name ends in a folder, not a file";
    return std::nullopt;
  }
  return parts;
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Opens `part` inside `folder` as a folder, making it when it is missing, and refusing a link
// or anything else in its place.
UniqueFd OpenFolderBelow(int folder, const std::string& part, const QString& shown, QString* why) {
  // O_NOFOLLOW guards only the last component of a path, which is enough here because DriveParts
  // leaves no slash inside a part.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd next(openat(folder, part.c_str(), kFlags));
  if (!next && errno == ENOENT) {
    // EEXIST is accepted because something else may have made the entry since the first open. The
    // second open then decides whether it is a real folder.
    if (mkdirat(folder, part.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = QString("the folder %1 cannot be made: %2").arg(shown, ErrnoText(errno));
      return {};
    }
    next.Reset(openat(folder, part.c_str(), kFlags));
  }
  struct stat st {};
  if (!next) {
    // With these flags a link or a plain file in the folder's place fails with one of these two
    // codes; other codes are reported by their system text.
    const bool link = errno == ELOOP || errno == ENOTDIR;
    *why = link ? QString("%1 is a link or a file, not a folder of the drive").arg(shown)
                : QString("the folder %1 cannot be opened: %2").arg(shown, ErrnoText(errno));
    return {};
  }
  if (fstat(next.Get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = QString("%1 is a link or a file, not a folder of the drive").arg(shown);
    return {};
  }
  return next;
}

// Asks the kernel for the path of an open descriptor. The result is empty when the link cannot be
// read or fills the whole buffer, since readlink cuts a longer path silently. It also adds no
// terminator, hence the explicit length.
std::string RealPathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof target);
  if (length <= 0 || std::size_t(length) >= sizeof target) return {};
  return std::string(target, std::size_t(length));
}

std::optional<FileLocation> LocateDriveFile(const std::string& name, QString* why) {
  const std::optional<std::vector<std::string>> parts = DriveParts(name, why);
  if (!parts) return std::nullopt;
  // The drive's folder and the folders above it are the user's own layout, links included.
  QString noData;
  const std::optional<std::string> data = DataHome(&noData);
  if (!data) {
    *why = noData;
    return std::nullopt;
  }
  const std::string root = DriveFolderIn(*data, name[0]);
  if (!QDir().mkpath(QString::fromLocal8Bit(root.c_str()))) {
    *why =
        QString("the drive's folder %1 cannot be made").arg(QString::fromLocal8Bit(root.c_str()));
    return std::nullopt;
  }
  FileLocation location;
  location.folder.Reset(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!location.folder) {
    *why = QString("the drive's folder %1 cannot be opened: %2")
               .arg(QString::fromLocal8Bit(root.c_str()), ErrnoText(errno));
    return std::nullopt;
  }
  // Taken from the opened descriptor, not from `root`, so links above the drive's folder are
  // already resolved and the later comparison is between two kernel paths.
  location.boundary = RealPathOf(location.folder.Get());
  location.path = root;
  // Stops before the last part, which is the file itself; DriveParts never succeeds with an empty
  // list. `path` grows first so that a refusal names the folder concerned.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    location.path += '/' + (*parts)[i];
    UniqueFd next = OpenFolderBelow(location.folder.Get(), (*parts)[i],
                                    QString::fromLocal8Bit(location.path.c_str()), why);
    if (!next) return std::nullopt;
    // The parent's descriptor is replaced only now, as the child had to be opened relative to it.
    location.folder = std::move(next);
  }
  // Checks where the walk ended, in case a folder was moved elsewhere while it was under way.
  if (!OpenedWithin(location.folder.Get(), location.boundary)) {
    *why = QString("%1 lies outside the drive's folder")
               .arg(QString::fromLocal8Bit(location.path.c_str()));
    return std::nullopt;
  }
  location.leaf = parts->back();
  location.path += '/' + location.leaf;
  return location;
}

// Splits at the last slash: "a.avi" opens ".", "/a.avi" opens "/", and "/tmp/a.avi" opens "/tmp".
// `boundary` stays empty, which OpenedWithin takes as no limit.
std::optional<FileLocation> LocateOrdinaryFile(const std::string& name, QString* why) {
  const std::size_t slash = name.rfind('/');
  FileLocation location;
  location.path = name;
  location.leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : name.substr(0, slash);
  location.folder.Reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!location.folder) {
    *why = QString("the folder %1 cannot be opened: %2")
               .arg(QString::fromLocal8Bit(folder.c_str()), ErrnoText(errno));
    return std::nullopt;
  }
  return location;
}

}  // namespace

bool IsDrivePath(const std::string& name) {
  // ASCII letters only, whatever the locale says of other bytes.
  const char letter = name.empty() ? '\0' : name[0];
  return name.size() >= 2 &&
         ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) && name[1] == ':';
}

std::optional<std::string> DataHome(QString* why) {
  // A relative XDG_DATA_HOME is ignored, as the base-directory rules have it: it would put the
  // drives under whatever folder the program was started in.
  if (std::optional<std::string> data = AbsoluteValue("XDG_DATA_HOME")) return data;
  if (std::optional<std::string> home = AbsoluteValue("HOME")) {
    return Joined(*home, ".local/share");
  }
  // No usable HOME (unset under some services, or set to a relative or empty value): the home
  // folder of the user's account, where the shell's "~" leads when HOME is unset, rather than
  // the working folder.
  if (std::optional<std::string> home = AccountHome()) {
    qCDebug(lcPaths) << "HOME is unset, empty or relative: the drives' folder is under"
                     << QString::fromLocal8Bit(home->c_str()) << ", the account's home folder";
    return Joined(*home, ".local/share");
  }
  const QString reason =
      "no per-user folder for drive letters: XDG_DATA_HOME and HOME are unset, empty or "
      "relative, and the user's account names no absolute home folder";
  qCDebug(lcPaths) << reason;
  if (why) *why = reason;
  return std::nullopt;
}

std::string DriveFolderIn(const std::string& dataHome, char letter) {
  // The cast matters because tolower is undefined for negative char values. Upper and lower case
  // share one folder, so "C:" and "c:" are the same drive.
  const char lower = char(std::tolower(static_cast<unsigned char>(letter)));
  return Joined(dataHome, "lumipic/drives/") + lower;
}

std::string DriveFolder(char letter) {
  const std::optional<std::string> data = DataHome();
  return data ? DriveFolderIn(*data, letter) : std::string();
}

bool CheckFileName(const std::string& name, QString* why) {
  QString reason;
  if (name.empty()) {
    reason = "the name is empty";
  } else if (name.find('\0') != std::string::npos) {
    reason = "the name holds a NUL character";
  } else if (IsDrivePath(name)) {
    // Only the reason is wanted here, the parts are discarded. An empty reason means success
    // below, so each refusal in DriveParts must set one.
    DriveParts(name, &reason);
  } else {
    const std::size_t slash = name.rfind('/');
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..")
      reason = "the name ends in a folder, not a file";
  }
  if (reason.isEmpty()) return true;
  qCDebug(lcPaths) << "capture file name" << QString::fromLocal8Bit(name.c_str())
                   << "refused:" << reason;
  if (why) *why = reason;
  return false;
}

std::optional<FileLocation> LocateFile(const std::string& name, QString* why) {
  QString reason;
  std::optional<FileLocation> location;
  if (CheckFileName(name, &reason)) {
    location =
        IsDrivePath(name) ? LocateDriveFile(name, &reason) : LocateOrdinaryFile(name, &reason);
    // Logged only for a failure to locate; CheckFileName has already logged its own refusals.
    if (!location) {
      qCDebug(lcPaths) << "capture file name" << QString::fromLocal8Bit(name.c_str())
                       << "refused:" << reason;
    }
  }
  if (!location && why) *why = reason;
  return location;
}

std::optional<std::string> MapDrivePath(const std::string& name) {
  if (!IsDrivePath(name)) return name.empty() ? std::nullopt : std::optional<std::string>(name);
  std::optional<FileLocation> location = LocateFile(name);
  if (!location) return std::nullopt;
  // A link at the file's own name would be refused when the file is opened; refuse it here.
  struct stat st {};
  // A failing fstatat is no refusal, since the file may simply not exist yet.
  if (fstatat(location->folder.Get(), location->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    qCDebug(lcPaths) << "capture file name" << QString::fromLocal8Bit(name.c_str())
                     << "refused: it names a link";
    return std::nullopt;
  }
  return location->path;
}

std::optional<std::string> PlannedPath(const std::string& name) {
  if (!CheckFileName(name)) return std::nullopt;
  if (!IsDrivePath(name)) return name;
  QString why;
  const std::optional<std::vector<std::string>> parts = DriveParts(name, &why);
  const std::optional<std::string> data = DataHome();
  if (!parts || !data) return std::nullopt;
  std::string path = DriveFolderIn(*data, name[0]);
  // Must join the parts just as LocateDriveFile does, or the path shown would differ from the one
  // written.
  for (const std::string& part : *parts) path += '/' + part;
  return path;
}

bool OpenedWithin(int fd, const std::string& boundary) {
  if (boundary.empty()) return true;
  const std::string real = RealPathOf(fd);
  // With no path to compare, the answer is true only if /proc/self/fd itself is out of reach. If
  // it is there and the lookup still failed, the descriptor is refused.
  if (real.empty()) return access("/proc/self/fd", F_OK) != 0;
  // A bare prefix match is not enough: with boundary "/d/c", "/d/c/x" passes but "/d/cc" must not,
  // so a slash has to follow the prefix. The boundary "/" needs its own case because it already
  // ends in that slash.
  return real == boundary ||
         (real.size() > boundary.size() && real.compare(0, boundary.size(), boundary) == 0 &&
          (real[boundary.size()] == '/' || boundary == "/"));
}
