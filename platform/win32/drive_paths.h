// Drive-letter paths. A name such as "c:\avitest.avi" stands for a file in a per-user folder,
// one folder per drive letter: $XDG_DATA_HOME/lumipic/drives/<letter>/ (by default
// ~/.local/share/lumipic/drives/<letter>/). No such name reaches outside its folder: below the
// drive's folder every part is a plain name, never "..", and never a link. The folder is always
// an absolute path: a relative or empty XDG_DATA_HOME or HOME is passed over.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

// True for names that start with a drive letter and a colon.
bool IsDrivePath(const std::string& name);

// The user's data folder, absolute: $XDG_DATA_HOME when it is an absolute path (a relative one is
// ignored, as if unset), else $HOME/.local/share when HOME is absolute, else the same under the
// home folder of the user's account. Empty, with `why` filled in, when none of them is absolute.
std::optional<std::string> DataHome(QString* why = nullptr);

// The folder that stands for a drive letter inside a data folder.
std::string DriveFolderIn(const std::string& dataHome, char letter);
// The folder that stands for a drive letter; empty when there is no data folder (DataHome).
std::string DriveFolder(char letter);

// Checks the form of a capture file name without touching the file system: it must name a
// file (not be empty, not end in a slash, hold no NUL), and a drive-letter name must stay in
// its folder ("..", a colon after the drive's own and a name with no file part are refused).
// `why` says what is wrong.
bool CheckFileName(const std::string& name, QString* why = nullptr);

// The folder a capture file name leads to, opened, and the file's own name inside it.
struct FileLocation {
  UniqueFd folder;       // opened as a path (O_PATH), for the *at calls
  std::string leaf;      // the file's name inside `folder`
  std::string path;      // the whole Linux path, for messages
  std::string boundary;  // for a drive-letter name the real path of its drive's folder
};

// Opens the folder that `name` leads to. A drive-letter name is walked from its drive's folder
// one part at a time without following links, making the folders it names there (and the
// drive's folder itself) when missing; nothing is made outside the drive's folder. An ordinary
// Linux name keeps its folders as the system resolves them, links included, and none is made.
// Empty, with `why` filled in, when refused.
std::optional<FileLocation> LocateFile(const std::string& name, QString* why = nullptr);

// The Linux path a name stands for, making the drive's folder (and any folders the name passes
// through below it) when needed. An ordinary Linux path comes back as it is. Empty for a
// drive-letter name that would leave its folder ("..", a link) or whose folders cannot be made.
std::optional<std::string> MapDrivePath(const std::string& name);

// The Linux path a name stands for, worked out from the name alone: nothing is made, opened or
// looked at, so it can be shown before the user agrees to the file being written. Empty for a
// name CheckFileName refuses and for a drive-letter name without a data folder.
std::optional<std::string> PlannedPath(const std::string& name);

// True when the open descriptor `fd` lies at or below the folder whose real path is `boundary`,
// judged by the path the system gives for what was actually opened. True when the system
// cannot say (no /proc), as the walk that opened it already kept it inside.
bool OpenedWithin(int fd, const std::string& boundary);
