// A camera that exists only in memory, answering the driver's system calls as a Linux video
// device would: formats with their strides, sizes and frame intervals, single- or
// multi-planar memory-mapped buffers (each ending at a guard page, so that a read past a
// frame faults even inside uninstrumented libraries), capture times and sequence numbers,
// controls and menus, a second opener, and failures on demand: unplugging, EIO, EACCES,
// enumerations that never end. Each open node has a real descriptor to watch (an eventfd):
// readable while a buffer is done or the device hung up, as a device node polls. Cameras can be
// plugged in and out, with the device events a device manager would send. The fuzz target uses
// it too.
#pragma once

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/vfw/drivers/v4l2_system.h"

// Bytes that end right before an inaccessible page.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t size) : size_(size) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    mapped_ = (size + page - 1) / page * page + page;
    base_ = static_cast<std::uint8_t*>(
        mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
    data_ = base_ + mapped_ - page - size;
  }
  ~GuardedBytes() { munmap(base_, mapped_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_, mapped_;
  std::uint8_t* base_;
  std::uint8_t* data_;
};

class FakeCamera : public V4l2System {
 public:
  FakeCamera() = default;
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;
  ~FakeCamera() override {
    for (const auto& [fd, wake] : wake_) close(wake);
  }
  struct Size {
    std::uint32_t width, height;
  };
  struct Control {
    std::uint32_t type;
    std::string name;
    std::int32_t minimum, maximum;
    std::int32_t value;
    std::vector<std::int64_t> menu;  // entries by index (integer menus: their values)
  };
  struct Rgb {
    int r, g, b;
  };

  // What the camera is.
  std::string card = "Fake Camera";
  std::string busInfo = "usb-0000:00:14.0-1";
  std::string driver = "fakecam";
  std::uint32_t version = (5u << 16) | (10u << 8) | 3u;
  int cameraCount = 1;           // identical cameras at /dev/video0, /dev/video2, ...
  bool withMetadataNode = true;  // after each camera, a node that cannot capture video
  bool multiPlanar = false;      // offers the multi-planar capture interface only
  std::uint32_t dataOffset = 0;  // multi-planar: where the first plane's data starts
  std::vector<std::uint32_t> formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
  std::vector<Size> sizes = {{320, 240}, {640, 480}};
  std::uint32_t sizeType =
      V4L2_FRMSIZE_TYPE_DISCRETE;  // stepwise/continuous: sizes[0..1] are the ends
  std::uint32_t sizeStep = 8;
  std::vector<v4l2_fract> intervals = {{1, 30}, {1, 15}, {1, 5}};
  std::uint32_t padding = 0;  // bytes after each row, filled with garbage
  std::map<std::uint32_t, Control> controls = {
      {V4L2_CID_BRIGHTNESS, {V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 128, {}}},
      {V4L2_CID_AUTO_WHITE_BALANCE,
       {V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, {}}},
  };

  // Its state, as the tests look at it.
  std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
  Size size = {640, 480};
  v4l2_fract interval = {1, 30};
  std::set<int> openFds;
  int lastOpenFlags = 0;
  long opens = 0;
  int mapped = 0;
  bool streaming = false;
  long ioctls = 0;
  int sParmCalls = 0;
  int setFormats = 0;  // VIDIOC_S_FMT calls that were answered
  // A scaler (on: sizeType should be a range) and the rectangles it composes into and crops.
  bool scaler = false;
  v4l2_rect compose = {0, 0, 640, 480};
  v4l2_rect crop = {0, 0, 640, 480};
  bool answersTryFormat = true;  // false: VIDIOC_TRY_FMT is unknown, as on old drivers

  // Failures on demand.
  bool unplugged = false;
  int openError = 0;  // errno for opening a camera node
  std::string nodeGroup = "video";
  std::deque<int> dequeueErrors;  // errno for the next DQBUF calls
  std::uint32_t streamOnError = 0;
  bool endless = false;  // every enumeration answers for ever
  bool hangUp = false;   // poll says the device hung up
  bool timestampsMonotonic = true;

  std::int64_t clockUs = 5'000'000;  // the monotonic clock the fake stamps frames with

  std::vector<std::string> DeviceNodes() override {
    std::vector<std::string> nodes;
    for (int i = 0; i < cameraCount; ++i) {
      nodes.push_back("/dev/video" + std::to_string(2 * i));
      if (withMetadataNode) nodes.push_back("/dev/video" + std::to_string(2 * i + 1));
    }
    return nodes;
  }
  int Open(const std::string& path, int flags) override {
    const std::vector<std::string> nodes = DeviceNodes();
    const auto it = std::find(nodes.begin(), nodes.end(), path);
    if (it == nodes.end() || unplugged) {
      errno = ENOENT;
      return -1;
    }
    if (openError) {
      errno = openError;
      return -1;
    }
    lastOpenFlags = flags;
    // Never given twice, so that a descriptor used after its close answers EBADF.
    const int fd = nextFd_++;
    openFds.insert(fd);
    nodeOf_[fd] = int(std::stoi(path.substr(10)));
    wake_[fd] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ++opens;
    UpdateWakeups();
    return fd;
  }
  int Close(int fd) override {
    nodeOf_.erase(fd);
    // Closing the node that holds the buffers frees them, whatever the device answered before.
    if (fd == owner_) {
      owner_ = -1;
      streaming = false;
      queued_.clear();
      done_.clear();
      buffers_.clear();
    }
    if (const auto wake = wake_.find(fd); wake != wake_.end()) {
      close(wake->second);
      ready_.erase(wake->second);
      wake_.erase(wake);
    }
    return openFds.erase(fd) ? 0 : -1;
  }
  int WakeDescriptor(int fd) override {
    const auto wake = wake_.find(fd);
    return wake == wake_.end() ? -1 : wake->second;
  }
  // The device goes away (or hangs up): every open node becomes readable at once.
  void Unplug() {
    unplugged = true;
    UpdateWakeups();
  }
  void HangUp(bool on) {
    hangUp = on;
    UpdateWakeups();
  }
  // Makes each node's descriptor readable or not by what the device has now; called after
  // everything that changes it (a test that sets `unplugged` or `hangUp` itself calls it).
  void UpdateWakeups() {
    const int saved = errno;
    for (const auto& [fd, wake] : wake_) {
      const bool ready = hangUp || unplugged || (fd == owner_ && !done_.empty());
      bool& was = ready_[wake];
      if (ready == was) continue;
      std::uint64_t count = 1;
      if (ready) {
        (void)!write(wake, &count, sizeof count);
      } else {
        (void)!read(wake, &count, sizeof count);
      }
      was = ready;
    }
    errno = saved;
  }
  // CLOCK_MONOTONIC, in nanoseconds, when Produce last made a buffer done and its node readable.
  std::int64_t doneAtNs = 0;
  // The node number (N of /dev/videoN) a descriptor was opened on; -1 for none.
  int NodeOf(int fd) const {
    const auto it = nodeOf_.find(fd);
    return it == nodeOf_.end() ? -1 : it->second;
  }
  void* Map(std::size_t length, int fd, off_t offset) override {
    const std::size_t index = std::size_t(offset) / kOffsetStep;
    const std::size_t plane = std::size_t(offset) % kOffsetStep / kPlaneStep;
    if (!openFds.count(fd) || index >= buffers_.size() || plane >= buffers_[index].size() ||
        length != buffers_[index][plane]->size()) {
      errno = EINVAL;
      return nullptr;
    }
    ++mapped;
    void* const address = buffers_[index][plane]->data();
    mappings_[address] = buffers_[index][plane];
    return address;
  }
  int Unmap(void* address, std::size_t) override {
    --mapped;
    mappings_.erase(address);
    return 0;
  }
  int Poll(int fd, short) override {
    if (!openFds.count(fd)) return POLLNVAL;
    if (hangUp || unplugged) return POLLERR | POLLHUP;
    return done_.empty() ? 0 : POLLIN;
  }
  std::string NodeGroup(const std::string&) override { return nodeGroup; }
  // A test drives the fake from its own thread, unguarded.
  bool CallableFromAnyThread() const override { return false; }
  std::int64_t MonotonicMicroseconds() override { return clockUs; }
  // Each camera's nodes have links named after the card and where it is plugged in.
  std::string StablePath(const std::string& path) override {
    const std::vector<std::string> nodes = DeviceNodes();
    if (std::find(nodes.begin(), nodes.end(), path) == nodes.end()) return path;
    const int node = std::stoi(path.substr(10));
    const int camera = withMetadataNode ? node / 2 : node;
    std::string name = card;
    std::replace(name.begin(), name.end(), ' ', '_');
    return "/dev/v4l/by-id/usb-" + name + "_" + std::to_string(camera) + "-video-index" +
           std::to_string(withMetadataNode ? node % 2 : 0);
  }

  // Device events: a watch lives until its owner lets it go, and each node change reaches every
  // live watch, as the device manager tells every monitor.
  std::unique_ptr<DeviceWatch> WatchDevices(std::function<void()> changed) override {
    if (!watchable) return nullptr;
    return std::make_unique<Watch>(watchers_, std::move(changed));
  }
  bool watchable = true;  // false: nothing can watch device nodes here
  // A camera is plugged in after the others, or the last one goes; its nodes come or go and
  // the watches are told.
  void PlugCamera() {
    ++cameraCount;
    NodesChanged();
  }
  void UnplugCamera() {
    if (cameraCount > 0) --cameraCount;
    NodesChanged();
  }
  // Tells every live watch that nodes changed (a test that changes the nodes itself calls it).
  void NodesChanged() {
    const std::vector<std::function<void()>*> calls(watchers_->begin(), watchers_->end());
    for (std::function<void()>* call : calls) {
      if (watchers_->count(call)) (*call)();
    }
  }
  std::size_t LiveWatches() const { return watchers_->size(); }

  // The colours of the next frames: `top` above the middle row, `bottom` from it down.
  Rgb top = {200, 40, 40}, bottom = {30, 60, 220};

  // `count` frames arrive, one frame interval apart. Grey frames (the default YUYV picture)
  // carry luma `luma + frame number` so one frame can be told from the next.
  void Produce(int count, int luma = -1) {
    for (int i = 0; i < count && !queued_.empty(); ++i) {
      const int index = queued_.front();
      queued_.pop_front();
      clockUs += std::int64_t(1e6 * interval.numerator / std::max(1u, interval.denominator));
      Fill(index, luma < 0 ? -1 : luma + int(produced_));
      ++produced_;
      done_.push_back({index, sequence_++, clockUs, nextFrameBad, pendingUsed_});
      nextFrameBad = false;
      pendingUsed_ = 0;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    doneAtNs = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    UpdateWakeups();
  }
  // Frames Produce made (each needed a buffer the driver had queued), and buffers queued now.
  std::uint32_t Produced() const { return produced_; }
  std::size_t Queued() const { return queued_.size(); }
  // The camera loses `count` frames: their numbers are skipped.
  void Lose(int count) {
    sequence_ += std::uint32_t(count);
    clockUs += std::int64_t(count * 1e6 * interval.numerator / std::max(1u, interval.denominator));
  }
  // The next motion JPEG frames, in order; without any, a MJPEG frame is empty.
  std::deque<std::vector<std::uint8_t>> jpegFrames;
  // The next frame comes with the error flag set.
  bool nextFrameBad = false;

  int Ioctl(int fd, unsigned long request, void* argument) override {
    const int result = Answer(fd, request, argument);
    UpdateWakeups();
    return result;
  }
  int Answer(int fd, unsigned long request, void* argument) {
    ++ioctls;
    if (!openFds.count(fd)) return Fail(EBADF);
    if (unplugged) return Fail(ENODEV);
    const int node = NodeOf(fd);
    const bool capture = node % 2 == 0 || !withMetadataNode;
    const std::uint32_t type =
        multiPlanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* caps = static_cast<v4l2_capability*>(argument);
        std::memset(caps, 0, sizeof *caps);
        std::memcpy(caps->card, card.data(), std::min(card.size(), sizeof caps->card));
        std::memcpy(caps->driver, driver.data(), std::min(driver.size(), sizeof caps->driver));
        const std::string bus = busInfo + "." + std::to_string(node / 2);
        std::memcpy(caps->bus_info, bus.data(), std::min(bus.size(), sizeof caps->bus_info));
        caps->version = version;
        const std::uint32_t video =
            multiPlanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE;
        caps->capabilities =
            V4L2_CAP_DEVICE_CAPS | video | V4L2_CAP_STREAMING | V4L2_CAP_META_CAPTURE;
        caps->device_caps =
            capture ? video | V4L2_CAP_STREAMING : V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(argument);
        if (description->type != type) return Fail(EINVAL);
        if (endless) {
          description->pixelformat =
              v4l2_fourcc('Z', 'Z', 'Z', char('0' + description->index % 10));
          return 0;
        }
        if (description->index >= formats.size()) return Fail(EINVAL);
        description->pixelformat = formats[description->index];
        return 0;
      }
      case VIDIOC_G_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != type) return Fail(EINVAL);
        FillFormat(format);
        return 0;
      }
      case VIDIOC_TRY_FMT:
      case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != type) return Fail(EINVAL);
        if (request == VIDIOC_TRY_FMT && !answersTryFormat) return Fail(ENOTTY);
        if (request == VIDIOC_S_FMT && (streaming || !buffers_.empty())) return Fail(EBUSY);
        const std::uint32_t asked =
            multiPlanar ? format->fmt.pix_mp.pixelformat : format->fmt.pix.pixelformat;
        const std::uint32_t width = multiPlanar ? format->fmt.pix_mp.width : format->fmt.pix.width;
        const std::uint32_t height =
            multiPlanar ? format->fmt.pix_mp.height : format->fmt.pix.height;
        const std::uint32_t oldFormat = pixelFormat;
        const Size oldSize = size;
        if (std::find(formats.begin(), formats.end(), asked) != formats.end()) pixelFormat = asked;
        size = NearestSize(width, height);
        FillFormat(format);
        if (request == VIDIOC_TRY_FMT) {
          pixelFormat = oldFormat, size = oldSize;
          return 0;
        }
        ++setFormats;
        interval = intervals.back();  // like many cameras, a new format resets the rate
        // A scaler composes into the new frame; a size it had to change leaves the compose
        // rectangle at its smallest, and later formats keep it, as the kernel's virtual camera
        // does.
        if (scaler) {
          const bool exact = size.width == width && size.height == height;
          compose = exact && compose.width > 16 ? v4l2_rect{0, 0, size.width, size.height}
                                                : v4l2_rect{0, 0, 16, 16};
        }
        return 0;
      }
      case VIDIOC_G_SELECTION:
      case VIDIOC_S_SELECTION: {
        auto* selection = static_cast<v4l2_selection*>(argument);
        if (!scaler || selection->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
        v4l2_rect* rect = selection->target == V4L2_SEL_TGT_COMPOSE ? &compose
                          : selection->target == V4L2_SEL_TGT_CROP  ? &crop
                                                                    : nullptr;
        if (!rect) return Fail(EINVAL);
        if (request == VIDIOC_S_SELECTION) *rect = selection->r;
        selection->r = *rect;
        return 0;
      }
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(argument);
        if (parm->type != type) return Fail(EINVAL);
        if (request == VIDIOC_S_PARM) {
          ++sParmCalls;
          const v4l2_fract asked = parm->parm.capture.timeperframe;
          if (asked.denominator == 0) return Fail(EINVAL);
          // The nearest interval the camera has, as drivers do.
          const double wanted = double(asked.numerator) / asked.denominator;
          v4l2_fract best = intervals.front();
          for (const v4l2_fract& i : intervals) {
            if (std::abs(double(i.numerator) / i.denominator - wanted) <
                std::abs(double(best.numerator) / best.denominator - wanted)) {
              best = i;
            }
          }
          interval = best;
        }
        std::memset(&parm->parm, 0, sizeof parm->parm);
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = interval;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* request = static_cast<v4l2_requestbuffers*>(argument);
        if (request->type != type) return Fail(EINVAL);
        if (owner_ >= 0 && owner_ != fd) return Fail(EBUSY);
        if (streaming) return Fail(EBUSY);
        buffers_.clear();
        for (std::uint32_t i = 0; i < request->count; ++i) {
          std::vector<std::shared_ptr<GuardedBytes>> planes;
          for (std::size_t bytes : PlaneBytes()) {
            const std::size_t before = planes.empty() && multiPlanar ? dataOffset : 0;
            planes.push_back(std::make_shared<GuardedBytes>(before + bytes));
          }
          buffers_.push_back(std::move(planes));
        }
        owner_ = request->count ? fd : -1;
        queued_.clear();
        done_.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= buffers_.size() || buffer->type != type) return Fail(EINVAL);
        auto& planes = buffers_[buffer->index];
        if (multiPlanar) {
          if (buffer->length < planes.size()) return Fail(EINVAL);
          for (std::size_t p = 0; p < planes.size(); ++p) {
            buffer->m.planes[p].length = std::uint32_t(planes[p]->size());
            buffer->m.planes[p].m.mem_offset =
                std::uint32_t(buffer->index * kOffsetStep + p * kPlaneStep);
          }
          buffer->length = std::uint32_t(planes.size());
        } else {
          buffer->length = std::uint32_t(planes[0]->size());
          buffer->m.offset = buffer->index * kOffsetStep;
        }
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (fd != owner_ || buffer->index >= buffers_.size() || buffer->type != type) {
          return Fail(EINVAL);
        }
        queued_.push_back(int(buffer->index));
        return 0;
      }
      case VIDIOC_DQBUF: {
        if (fd != owner_ || !streaming) return Fail(EINVAL);
        if (!dequeueErrors.empty()) {
          const int error = dequeueErrors.front();
          dequeueErrors.pop_front();
          return Fail(error);
        }
        if (done_.empty()) return Fail(EAGAIN);
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        const Done frame = done_.front();
        done_.pop_front();
        buffer->index = std::uint32_t(frame.index);
        buffer->sequence = frame.sequence;
        buffer->timestamp.tv_sec = frame.stampUs / 1000000;
        buffer->timestamp.tv_usec = frame.stampUs % 1000000;
        buffer->flags = timestampsMonotonic ? V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC : 0;
        if (frame.bad) buffer->flags |= V4L2_BUF_FLAG_ERROR;
        auto& planes = buffers_[std::size_t(frame.index)];
        if (multiPlanar) {
          for (std::size_t p = 0; p < planes.size() && p < buffer->length; ++p) {
            buffer->m.planes[p].bytesused = std::uint32_t(planes[p]->size());
            buffer->m.planes[p].data_offset = p == 0 ? dataOffset : 0;
          }
          buffer->length = std::uint32_t(planes.size());
        } else {
          buffer->bytesused = frame.used ? frame.used : std::uint32_t(planes[0]->size());
        }
        return 0;
      }
      case VIDIOC_STREAMON:
        if (fd != owner_) return Fail(EINVAL);
        if (streamOnError) return Fail(int(streamOnError));
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        if (fd != owner_) return Fail(EINVAL);
        streaming = false;
        queued_.clear();
        done_.clear();
        return 0;
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* frame = static_cast<v4l2_frmsizeenum*>(argument);
        if (endless) {
          frame->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          frame->discrete = {16 + frame->index % 1000, 16};
          return 0;
        }
        if (sizeType != V4L2_FRMSIZE_TYPE_DISCRETE) {
          if (frame->index > 0) return Fail(EINVAL);
          frame->type = sizeType;
          frame->stepwise = {sizes[0].width,  sizes[1].width,  sizeStep,
                             sizes[0].height, sizes[1].height, sizeStep};
          return 0;
        }
        if (frame->index >= sizes.size()) return Fail(EINVAL);
        frame->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        frame->discrete.width = sizes[frame->index].width;
        frame->discrete.height = sizes[frame->index].height;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* entry = static_cast<v4l2_frmivalenum*>(argument);
        if (!endless && entry->index >= intervals.size()) return Fail(EINVAL);
        entry->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        entry->discrete = endless ? v4l2_fract{1, 1 + entry->index} : intervals[entry->index];
        return 0;
      }
      case VIDIOC_QUERYCTRL: {
        auto* query = static_cast<v4l2_queryctrl*>(argument);
        if (endless) {
          // Always "the next one", and always the same one.
          std::memset(query, 0, sizeof *query);
          query->id = V4L2_CID_BRIGHTNESS + 1;
          query->type = V4L2_CTRL_TYPE_INTEGER;
          query->maximum = 1;
          return 0;
        }
        const std::uint32_t after = query->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
        auto it = controls.upper_bound(after);
        if (!(query->id & V4L2_CTRL_FLAG_NEXT_CTRL)) it = controls.find(query->id);
        if (it == controls.end()) return Fail(EINVAL);
        std::memset(query, 0, sizeof *query);
        query->id = it->first;
        query->type = it->second.type;
        std::memcpy(query->name, it->second.name.data(),
                    std::min(it->second.name.size(), sizeof query->name - 1));
        query->minimum = it->second.minimum;
        query->maximum = it->second.maximum;
        query->step = 1;
        return 0;
      }
      case VIDIOC_QUERYMENU: {
        auto* item = static_cast<v4l2_querymenu*>(argument);
        auto it = controls.find(item->id);
        if (it == controls.end()) return Fail(EINVAL);
        const std::vector<std::int64_t>& menu = it->second.menu;
        // A maximum of INT_MAX with a few entries: the rest answer EINVAL.
        if (item->index >= menu.size()) return Fail(EINVAL);
        if (it->second.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
          item->value = menu[item->index];
        } else {
          const std::string name = "Entry " + std::to_string(menu[item->index]);
          std::memcpy(item->name, name.data(), std::min(name.size(), sizeof item->name - 1));
        }
        return 0;
      }
      case VIDIOC_G_CTRL: {
        auto* control = static_cast<v4l2_control*>(argument);
        if (!controls.count(control->id)) return Fail(EINVAL);
        control->value = controls[control->id].value;
        return 0;
      }
      case VIDIOC_S_CTRL: {
        auto* control = static_cast<v4l2_control*>(argument);
        if (!controls.count(control->id)) return Fail(EINVAL);
        controls[control->id].value = control->value;
        controlLog.emplace_back(control->id, control->value);
        return 0;
      }
      default:
        return Fail(ENOTTY);
    }
  }
  std::vector<std::pair<std::uint32_t, std::int32_t>> controlLog;

  // The rows of the current format: bytes a row's pixels take, and rows, per colour plane
  // in memory order.
  struct PlaneShape {
    std::size_t rowBytes, rows;
  };
  std::vector<PlaneShape> ColourPlanes() const {
    const std::size_t w = size.width, h = size.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (pixelFormat) {
      case V4L2_PIX_FMT_YUYV:
      case V4L2_PIX_FMT_UYVY:
      case V4L2_PIX_FMT_YVYU:
      case V4L2_PIX_FMT_VYUY:
        return {{cw * 4, h}};
      case V4L2_PIX_FMT_NV12:
      case V4L2_PIX_FMT_NV21:
      case V4L2_PIX_FMT_NV12M:
        return {{w, h}, {cw * 2, ch}};
      case V4L2_PIX_FMT_NV16:
        return {{w, h}, {cw * 2, h}};
      case V4L2_PIX_FMT_YUV420:
      case V4L2_PIX_FMT_YVU420:
      case V4L2_PIX_FMT_YUV420M:
        return {{w, h}, {cw, ch}, {cw, ch}};
      case V4L2_PIX_FMT_YUV422P:
        return {{w, h}, {cw, h}, {cw, h}};
      case V4L2_PIX_FMT_BGR24:
      case V4L2_PIX_FMT_RGB24:
        return {{w * 3, h}};
      case V4L2_PIX_FMT_RGB565:
      case V4L2_PIX_FMT_RGB555:
        return {{w * 2, h}};
      case V4L2_PIX_FMT_GREY:
        return {{w, h}};
      case V4L2_PIX_FMT_MJPEG:
      case V4L2_PIX_FMT_JPEG:
        return {{w * h, 1}};
      default:
        return {{w * 4, h}};
    }
  }
  bool SeparatePlanes() const {
    return pixelFormat == V4L2_PIX_FMT_NV12M || pixelFormat == V4L2_PIX_FMT_YUV420M;
  }
  // bytesperline of each buffer plane: the first colour plane's row and the padding; chroma
  // rows in the same buffer follow with the stride the format gives them.
  std::uint32_t Stride(std::size_t plane) const {
    const std::vector<PlaneShape> shapes = ColourPlanes();
    if (IsJpeg()) return 0;
    return std::uint32_t(shapes[plane].rowBytes + (plane == 0 ? padding : padding / 2 * 2));
  }
  bool IsJpeg() const {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
  }
  std::size_t ChromaStride(std::size_t plane) const {
    // In one buffer, chroma rows of planar formats take half the luma stride, those of
    // semi-planar formats the whole luma stride.
    const std::vector<PlaneShape> shapes = ColourPlanes();
    if (SeparatePlanes()) return Stride(plane);
    return std::max<std::size_t>(shapes.size() == 3 ? Stride(0) / 2 : Stride(0),
                                 shapes[plane].rowBytes);
  }
  std::vector<std::size_t> PlaneBytes() const {
    const std::vector<PlaneShape> shapes = ColourPlanes();
    if (IsJpeg()) return {std::size_t(size.width) * size.height};
    if (SeparatePlanes()) {
      std::vector<std::size_t> bytes;
      for (std::size_t p = 0; p < shapes.size(); ++p) bytes.push_back(Stride(p) * shapes[p].rows);
      return bytes;
    }
    std::size_t total = Stride(0) * shapes[0].rows;
    for (std::size_t p = 1; p < shapes.size(); ++p) total += ChromaStride(p) * shapes[p].rows;
    return {total};
  }
  std::size_t ImageBytes() const {
    std::size_t total = 0;
    for (std::size_t bytes : PlaneBytes()) total += bytes;
    return total;
  }

  // BT.601 studio-range YUV of a colour, as cameras send it.
  static void ToYuv(Rgb c, int* y, int* u, int* v) {
    *y = int(std::lround(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b));
    *u = int(std::lround(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b));
    *v = int(std::lround(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b));
  }

 private:
  using Watchers = std::set<std::function<void()>*>;
  class Watch : public DeviceWatch {
   public:
    Watch(const std::shared_ptr<Watchers>& watchers, std::function<void()> changed)
        : watchers_(watchers), changed_(std::move(changed)) {
      watchers->insert(&changed_);
    }
    // A watch may outlive the camera.
    ~Watch() override {
      if (const std::shared_ptr<Watchers> watchers = watchers_.lock()) watchers->erase(&changed_);
    }

   private:
    std::weak_ptr<Watchers> watchers_;
    std::function<void()> changed_;
  };
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();

  static constexpr std::uint32_t kOffsetStep = 1u << 24;
  static constexpr std::uint32_t kPlaneStep = 1u << 20;
  struct Done {
    int index;
    std::uint32_t sequence;
    std::int64_t stampUs;
    bool bad = false;
    std::uint32_t used = 0;
  };
  static int Fail(int error) {
    errno = error;
    return -1;
  }
  Size NearestSize(std::uint32_t width, std::uint32_t height) const {
    if (sizeType != V4L2_FRMSIZE_TYPE_DISCRETE) {
      // Any size in the range, on its grid.
      auto snap = [this](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
        v = std::clamp(v, lo, hi);
        return lo + (v - lo) / sizeStep * sizeStep;
      };
      return {snap(width, sizes[0].width, sizes[1].width),
              snap(height, sizes[0].height, sizes[1].height)};
    }
    // The nearest size the camera has.
    Size best = sizes.front();
    for (const Size& s : sizes) {
      if (std::abs(int(s.width) - int(width)) < std::abs(int(best.width) - int(width))) best = s;
    }
    return best;
  }
  void FillFormat(v4l2_format* format) const {
    const std::vector<std::size_t> bytes = PlaneBytes();
    if (multiPlanar) {
      v4l2_pix_format_mplane& pix = format->fmt.pix_mp;
      pix.pixelformat = pixelFormat;
      pix.width = size.width;
      pix.height = size.height;
      pix.num_planes = std::uint8_t(bytes.size());
      for (std::size_t p = 0; p < bytes.size(); ++p) {
        pix.plane_fmt[p].bytesperline = Stride(p);
        pix.plane_fmt[p].sizeimage = std::uint32_t(bytes[p]);
      }
      return;
    }
    format->fmt.pix.pixelformat = pixelFormat;
    format->fmt.pix.width = size.width;
    format->fmt.pix.height = size.height;
    format->fmt.pix.bytesperline = Stride(0);
    format->fmt.pix.sizeimage = std::uint32_t(bytes[0]);
  }

  // Writes one frame of the current format: the top colour above the middle row, the bottom
  // colour below, garbage in every padding byte; or grey luma `grey` when it is not -1.
  void Fill(int index, int grey) {
    auto& planes = buffers_[std::size_t(index)];
    if (IsJpeg()) {
      if (!jpegFrames.empty()) {
        const std::vector<std::uint8_t> frame = std::move(jpegFrames.front());
        jpegFrames.pop_front();
        const std::size_t skip = multiPlanar ? dataOffset : 0;
        const std::size_t n = std::min(frame.size(), planes[0]->size() - skip);
        if (n) std::memcpy(planes[0]->data() + skip, frame.data(), n);
        pendingUsed_ = std::uint32_t(n + skip);
      }
      return;
    }
    const std::vector<PlaneShape> shapes = ColourPlanes();
    std::vector<std::uint8_t*> starts;
    std::vector<std::size_t> strides;
    std::memset(planes[0]->data(), 0xA5, planes[0]->size());
    std::uint8_t* at = planes[0]->data() + (multiPlanar ? dataOffset : 0);
    for (std::size_t p = 0; p < shapes.size(); ++p) {
      if (SeparatePlanes()) {
        at = planes[p]->data();
        std::memset(at, 0xA5, planes[p]->size());
      }
      starts.push_back(at);
      strides.push_back(p == 0 || SeparatePlanes() ? Stride(p) : ChromaStride(p));
      if (!SeparatePlanes()) at += strides.back() * shapes[p].rows;
    }
    const std::size_t w = size.width, h = size.height;
    for (std::size_t y = 0; y < h; ++y) {
      const Rgb rowColour = y < h / 2 ? top : bottom;
      int rowY, U, V;
      ToYuv(rowColour, &rowY, &U, &V);
      if (grey >= 0) rowY = grey, U = V = 128;
      std::uint8_t* row = starts[0] + y * strides[0];
      for (std::size_t x = 0; x < w; ++x) {
        // A scaler draws the picture inside its compose rectangle only; the rest is black.
        const auto left = std::size_t(compose.left), top = std::size_t(compose.top);
        const bool composed = !scaler || (x >= left && x < left + compose.width && y >= top &&
                                          y < top + compose.height);
        const Rgb c = composed ? rowColour : Rgb{0, 0, 0};
        const int Y = composed ? rowY : 16;
        switch (pixelFormat) {
          case V4L2_PIX_FMT_YUYV:
          case V4L2_PIX_FMT_YVYU:
            row[2 * x] = std::uint8_t(Y);
            row[2 * x + 1] =
                std::uint8_t(x % 2 == (pixelFormat == V4L2_PIX_FMT_YUYV ? 0u : 1u) ? U : V);
            break;
          case V4L2_PIX_FMT_UYVY:
          case V4L2_PIX_FMT_VYUY:
            row[2 * x + 1] = std::uint8_t(Y);
            row[2 * x] =
                std::uint8_t(x % 2 == (pixelFormat == V4L2_PIX_FMT_UYVY ? 0u : 1u) ? U : V);
            break;
          case V4L2_PIX_FMT_BGR24:
            row[3 * x] = std::uint8_t(c.b), row[3 * x + 1] = std::uint8_t(c.g),
                    row[3 * x + 2] = std::uint8_t(c.r);
            break;
          case V4L2_PIX_FMT_RGB24:
            row[3 * x] = std::uint8_t(c.r), row[3 * x + 1] = std::uint8_t(c.g),
                    row[3 * x + 2] = std::uint8_t(c.b);
            break;
          case V4L2_PIX_FMT_RGB565: {
            const unsigned word =
                unsigned(c.r >> 3) << 11 | unsigned(c.g >> 2) << 5 | unsigned(c.b >> 3);
            row[2 * x] = std::uint8_t(word), row[2 * x + 1] = std::uint8_t(word >> 8);
            break;
          }
          case V4L2_PIX_FMT_RGB555: {
            const unsigned word =
                0x8000u | unsigned(c.r >> 3) << 10 | unsigned(c.g >> 3) << 5 | unsigned(c.b >> 3);
            row[2 * x] = std::uint8_t(word), row[2 * x + 1] = std::uint8_t(word >> 8);
            break;
          }
          case V4L2_PIX_FMT_XBGR32:
          case V4L2_PIX_FMT_ABGR32:
            row[4 * x] = std::uint8_t(c.b), row[4 * x + 1] = std::uint8_t(c.g),
                    row[4 * x + 2] = std::uint8_t(c.r), row[4 * x + 3] = 0xff;
            break;
          case V4L2_PIX_FMT_XRGB32:
          case V4L2_PIX_FMT_ARGB32:
            row[4 * x] = 0xff, row[4 * x + 1] = std::uint8_t(c.r),
                    row[4 * x + 2] = std::uint8_t(c.g), row[4 * x + 3] = std::uint8_t(c.b);
            break;
          case V4L2_PIX_FMT_RGBX32:
          case V4L2_PIX_FMT_RGBA32:
            row[4 * x] = std::uint8_t(c.r), row[4 * x + 1] = std::uint8_t(c.g),
                    row[4 * x + 2] = std::uint8_t(c.b), row[4 * x + 3] = 0xff;
            break;
          case V4L2_PIX_FMT_BGRX32:
          case V4L2_PIX_FMT_BGRA32:
            row[4 * x] = 0xff, row[4 * x + 1] = std::uint8_t(c.b),
                    row[4 * x + 2] = std::uint8_t(c.g), row[4 * x + 3] = std::uint8_t(c.r);
            break;
          case V4L2_PIX_FMT_GREY:
            row[x] = std::uint8_t(grey >= 0 ? grey : (c.r + c.g + c.b) / 3);
            break;
          default:  // planar and semi-planar: the luma plane
            row[x] = std::uint8_t(Y);
            break;
        }
      }
      if (shapes.size() < 2) continue;
      // Chroma rows of this luma row.
      const std::size_t chromaRow = shapes[1].rows == h ? y : y / 2;
      const bool swapped = pixelFormat == V4L2_PIX_FMT_NV21 || pixelFormat == V4L2_PIX_FMT_YVU420;
      for (std::size_t x = 0; x < (w + 1) / 2; ++x) {
        if (shapes.size() == 2) {
          std::uint8_t* uv = starts[1] + chromaRow * strides[1];
          uv[2 * x] = std::uint8_t(swapped ? V : U), uv[2 * x + 1] = std::uint8_t(swapped ? U : V);
        } else {
          starts[1][chromaRow * strides[1] + x] = std::uint8_t(swapped ? V : U);
          starts[2][chromaRow * strides[2] + x] = std::uint8_t(swapped ? U : V);
        }
      }
    }
  }

  int nextFd_ = 3;
  std::map<int, int> nodeOf_;  // open descriptor -> node number
  std::map<int, int> wake_;    // open descriptor -> the eventfd watched for it
  std::map<int, bool> ready_;  // eventfd -> readable now
  int owner_ = -1;             // the descriptor that holds the buffers
  std::vector<std::vector<std::shared_ptr<GuardedBytes>>> buffers_;
  // Mapped planes stay until unmapped, also once their buffers were freed (orphaned, as the
  // kernel keeps them).
  std::map<void*, std::shared_ptr<GuardedBytes>> mappings_;
  std::deque<int> queued_;
  std::deque<Done> done_;
  std::uint32_t produced_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint32_t pendingUsed_ = 0;
};
