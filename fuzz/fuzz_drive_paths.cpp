// Feeds the drive-letter mapping and the capture file's opening any name, inside a scratch
// tree whose drive folders hold links that lead out of them (to a decoy folder beside them, to
// the folder above, in a loop, to nothing). The input is the name; one without a drive letter
// gets "c:" in front. After each input the whole scratch tree is walked without following
// links: nothing may have appeared outside the drive folders, nothing the harness made may have
// changed, nothing inside a drive folder may be a new link, and a name that was mapped or
// opened must lie inside its drive's folder. What the input made inside is removed again.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/vfw/capture_file.h"
#include "platform/win32/drive_paths.h"

namespace {

struct Entry {
  mode_t type;
  std::string content;  // of a regular file, or a link's target
};

std::string g_root;
int g_home = -1;  // the fuzzer's own working folder, where it reads seeds and writes findings
std::map<std::string, Entry> g_fixture;  // relative to g_root
std::map<std::string, Entry> g_seen;
std::vector<std::string> g_made;  // in the order nftw gives with FTW_DEPTH: children first

[[noreturn]] void Escape(const std::string& what, const std::string& name) {
  if (fchdir(g_home) != 0) std::perror("fchdir");
  std::fprintf(stderr, "ESCAPE: %s (name \"%s\")\n", what.c_str(), name.c_str());
  std::abort();
}

std::string ReadContent(const char* path, const struct stat& st) {
  std::string content;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target);
    content.assign(target, n > 0 ? std::size_t(n) : 0);
  } else if (S_ISREG(st.st_mode)) {
    if (FILE* f = std::fopen(path, "rb")) {
      char buffer[256];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
      std::fclose(f);
    }
  }
  return content;
}

int Collect(const char* path, const struct stat* st, int, struct FTW*) {
  const std::string relative = std::string(path).substr(g_root.size());
  if (relative.empty()) return 0;
  g_seen[relative.substr(1)] = {st->st_mode & S_IFMT, ReadContent(path, *st)};
  g_made.push_back(relative.substr(1));
  return 0;
}

std::map<std::string, Entry> Walk() {
  g_seen.clear();
  g_made.clear();
  nftw(g_root.c_str(), Collect, 16, FTW_PHYS | FTW_DEPTH);
  return g_seen;
}

void Write(const std::string& path, const char* content) {
  FILE* f = std::fopen((g_root + "/" + path).c_str(), "wb");
  if (!f) std::abort();
  std::fputs(content, f);
  std::fclose(f);
}

void Link(const std::string& target, const std::string& at) {
  if (symlink(target.c_str(), (g_root + "/" + at).c_str()) != 0) std::abort();
}

void Folder(const std::string& path) {
  if (mkdir((g_root + "/" + path).c_str(), 0777) != 0) std::abort();
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

void RemoveScratch() {
  if (!g_root.empty()) nftw(g_root.c_str(), RemoveEntry, 16, FTW_PHYS | FTW_DEPTH);
}

// The scratch tree, removed again when the fuzzer exits: data/ (XDG_DATA_HOME), outside/ (the
// decoy) and work/ (the working folder).
void Build() {
  char folder[] = "/tmp/lumipic-fuzz-drives-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  g_root = folder;
  for (const char* path :
       {"data", "data/lumipic", "data/lumipic/drives", "data/lumipic/drives/c",
        "data/lumipic/drives/c/clips", "data/lumipic/drives/d", "outside", "work"}) {
    Folder(path);
  }
  Write("outside/victim.avi", "victim");
  Write("data/lumipic/drives/c/keep.avi", "an earlier recording");
  Link(g_root + "/outside", "data/lumipic/drives/c/out");
  Link("..", "data/lumipic/drives/c/up");
  Link("../../../..", "data/lumipic/drives/c/clips/back");
  Link(g_root + "/outside/victim.avi", "data/lumipic/drives/c/victim.avi");
  Link(g_root + "/outside/new.avi", "data/lumipic/drives/c/dangling.avi");
  Link(".", "data/lumipic/drives/d/loop");
  Link("../c", "data/lumipic/drives/d/c");
  Link(g_root + "/work", "data/lumipic/drives/d/work");
  setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
  g_home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_home < 0) std::abort();
  g_fixture = Walk();
  std::atexit(RemoveScratch);
}

bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// A name that came back or was opened: inside its drive's folder, by its words and by what the
// system resolves its folder to, and not a link.
void CheckInside(const std::string& path, const std::string& name) {
  const std::string drive = DriveFolder(name[0]);
  if (!Inside(path, drive)) Escape("mapped outside the drive's folder: " + path, name);
  for (std::size_t at = drive.size(); at != std::string::npos;) {
    const std::size_t next = path.find('/', at + 1);
    const std::string part = path.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    if (part.empty() || part == "." || part == "..")
      Escape("mapped with a part \"" + part + "\"", name);
    at = next;
  }
  char* realFolder = realpath(path.substr(0, path.rfind('/')).c_str(), nullptr);
  char* realDrive = realpath(drive.c_str(), nullptr);
  if (realFolder && realDrive && std::string(realFolder) != realDrive &&
      !Inside(realFolder, realDrive)) {
    Escape(std::string("mapped into ") + realFolder, name);
  }
  std::free(realFolder);
  std::free(realDrive);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) Escape("mapped to a link", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_root.empty()) Build();
  std::string name(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 512));
  if (!IsDrivePath(name)) name = "c:" + name;
  // Inside the scratch tree's working folder while the name is handled, so that a relative
  // escape lands where the walk sees it.
  if (chdir((g_root + "/work").c_str()) != 0) std::abort();

  if (const std::optional<std::string> path = MapDrivePath(name)) CheckInside(*path, name);
  CaptureFailure failure;
  if (std::unique_ptr<CaptureFile> file = CaptureFile::Open(name, &failure)) {
    CheckInside(file->Path(), name);
    struct stat st {};
    if (fstat(file->Descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Escape("opened something other than a regular file", name);
    }
    // Never begun: a file it created goes again, a file that stood there stays as it was.
  }
  if (fchdir(g_home) != 0) std::abort();

  const std::map<std::string, Entry> now = Walk();
  for (const auto& [path, entry] : g_fixture) {
    auto found = now.find(path);
    if (found == now.end()) Escape("removed " + path, name);
    if (found->second.type != entry.type || found->second.content != entry.content) {
      Escape("changed " + path, name);
    }
  }
  const std::string drives = "data/lumipic/drives/";
  for (const auto& [path, entry] : now) {
    if (g_fixture.count(path)) continue;
    if (path.compare(0, drives.size(), drives) != 0 || path.size() == drives.size()) {
      Escape("made " + path, name);
    }
    if (entry.type == S_IFLNK) Escape("made a link " + path, name);
    if (path.size() > drives.size() + 1 && path[drives.size() + 1] != '/') {
      Escape("made " + path + " beside the drive folders", name);
    }
  }
  // Put the tree back for the next input: what the input made goes, deepest first.
  for (const std::string& path : g_made) {
    if (g_fixture.count(path)) continue;
    const std::string full = g_root + "/" + path;
    if (now.at(path).type == S_IFDIR ? rmdir(full.c_str()) : unlink(full.c_str())) std::abort();
  }
  return 0;
}
