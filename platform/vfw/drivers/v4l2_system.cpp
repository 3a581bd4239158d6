/*
 * Forwards camera calls to the operating system and evens out some of its conventions: an
 * interrupted ioctl is repeated and a failed mapping becomes null. Discovery lists the numbered
 * video nodes in /dev, and a node's lasting name is found by comparing file identities, not link
 * texts. CameraSystem hands out the instance that the current capture service holds.
 */
#include "platform/vfw/drivers/v4l2_system.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <cerrno>

#include "platform/capture_service.h"
#include "platform/vfw/drivers/udev_watch.h"

std::vector<std::string> V4l2System::DeviceNodes() {
  std::vector<std::pair<int, std::string>> found;
  for (const QString& name : QDir("/dev").entryList({"video*"}, QDir::System)) {
    bool numbered = false;
    // Skips the five letters of "video"; sorting on the number puts video2 before video10, which a
    // sort by name would not.
    const int number = name.mid(5).toInt(&numbered);
    if (numbered) found.emplace_back(number, "/dev/" + name.toStdString());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& [number, path] : found) nodes.push_back(path);
  return nodes;
}

int V4l2System::Open(const std::string& path, int flags) { return ::open(path.c_str(), flags); }

int V4l2System::Close(int fd) { return ::close(fd); }

int V4l2System::Ioctl(int fd, unsigned long request, void* argument) {
  int result;
  // A signal can interrupt the call before it is done; callers then see just real failures in
  // errno.
  do {
    result = ::ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

void* V4l2System::Map(std::size_t length, int fd, off_t offset) {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  return address == MAP_FAILED ? nullptr : address;
}

int V4l2System::Unmap(void* address, std::size_t length) { return ::munmap(address, length); }

int V4l2System::Poll(int fd, short events) {
  pollfd entry{fd, events, 0};
  const int result = ::poll(&entry, 1, 0);
  // Zero means nothing is pending. The kernel may also report POLLERR or POLLHUP, which were not
  // asked for.
  return result < 0 ? -1 : entry.revents;
}

std::string V4l2System::NodeGroup(const std::string& path) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return {};
  group entry{};
  group* found = nullptr;
  // Backs the strings that `entry` points to, so the name must be copied out before this goes
  // away.
  std::vector<char> text(16384);
  if (::getgrgid_r(node.st_gid, &entry, text.data(), text.size(), &found) != 0 || !found) {
    return std::to_string(node.st_gid);
  }
  return found->gr_name;
}

std::int64_t V4l2System::MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string V4l2System::StablePath(const std::string& path) {
  return StableNodePath(path, {"/dev/v4l/by-id", "/dev/v4l/by-path"});
}

std::unique_ptr<DeviceWatch> V4l2System::WatchDevices(std::function<void()> changed) {
  return WatchVideoNodes(std::move(changed));
}

std::string StableNodePath(const std::string& path, const std::vector<std::string>& folders) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return path;
  for (const std::string& folder : folders) {
    // Sorted, so that the same camera gets the same name from one listing to the next.
    const QStringList links =
        QDir(QString::fromStdString(folder))
            .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& link : links) {
      const std::string candidate = folder + "/" + link.toStdString();
      struct stat target {};
      // stat follows the link, so equal device and inode numbers mean that it leads to this very
      // node.
      if (::stat(candidate.c_str(), &target) == 0 && target.st_dev == node.st_dev &&
          target.st_ino == node.st_ino) {
        return candidate;
      }
    }
  }
  return path;
}

V4l2System& CameraSystem() { return CaptureService::Current().CameraSystem(); }
