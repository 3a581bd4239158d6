// Drive-letter paths. A name such as "c:\avitest.avi" stands for a file in a per-user folder,
// one folder per drive letter: $XDG_DATA_HOME/lumipic/drives/<letter>/ (by default
// ~/.local/share/lumipic/drives/<letter>/). No such name reaches outside its folder.
#pragma once

#include <optional>
#include <string>

// True for names that start with a drive letter and a colon.
bool IsDrivePath(const std::string& name);

// The Linux path a name stands for, creating the drive's folder (and any folders the name
// passes through below it) when needed. An ordinary Linux path comes back as it is. Empty
// for a drive-letter name that would leave its folder ("..", a link out of it) or whose
// folders cannot be made.
std::optional<std::string> MapDrivePath(const std::string& name);

// The folder that stands for a drive letter.
std::string DriveFolder(char letter);
