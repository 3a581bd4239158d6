// A camera that exists only in memory, answering the driver's system calls as a Linux video
// device would: formats, sizes, memory-mapped buffers, controls, and unplugging on demand.
#pragma once

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "platform/vfw/drivers/v4l2_system.h"

// Buffers travel as indexes into buffers_: VIDIOC_QBUF puts one on queued_, Produce fills it and
// moves it to done_, and VIDIOC_DQBUF hands it back. The public fields set up the camera or show
// its state to a test. A caller sets the format first, then requests, maps and queues buffers, and
// starts the stream.
class FakeCamera : public V4l2System {
 public:
  struct Size {
    std::uint32_t width, height;
  };
  std::string card = "Fake Camera";
  // Packed as major, minor and patch, here 5.10.3.
  std::uint32_t version = (5u << 16) | (10u << 8) | 3u;
  std::vector<std::uint32_t> formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
  std::vector<Size> sizes = {{320, 240}, {640, 480}};
  std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
  Size size = {640, 480};
  bool unplugged = false;
  bool withMetadataNode = true;  // a second node that cannot capture video
  std::map<std::uint32_t, std::int32_t> controls = {{V4L2_CID_BRIGHTNESS, 128},
                                                    {V4L2_CID_AUTO_WHITE_BALANCE, 1}};

  // Open descriptors and the count of live mappings; a caller that releases all it took leaves
  // them empty and zero.
  std::set<int> openFds;
  int mapped = 0;
  bool streaming = false;

  std::vector<std::string> DeviceNodes() override {
    if (withMetadataNode) return {"/dev/video0", "/dev/video1"};
    return {"/dev/video0"};
  }
  int Open(const std::string& path, int) override {
    if (path != "/dev/video0" && path != "/dev/video1") {
      errno = ENOENT;
      return -1;
    }
    // The number tells Ioctl which node was opened: /dev/video0 gets 3 and up, /dev/video1 gets
    // 1000 more. Both draw on one counter, so numbers are not reused.
    const int fd = path == "/dev/video0" ? nextFd_++ : 1000 + nextFd_++;
    openFds.insert(fd);
    return fd;
  }
  int Close(int fd) override { return openFds.erase(fd) ? 0 : -1; }
  void* Map(std::size_t length, int fd, off_t offset) override {
    // Undoes the offset that VIDIOC_QUERYBUF gave out: 33554432 / 16777216 is buffer 2. The length
    // must match the buffer exactly.
    const std::size_t index = std::size_t(offset) / kOffsetStep;
    if (!openFds.count(fd) || index >= buffers_.size() || length != buffers_[index].size()) {
      return nullptr;
    }
    ++mapped;
    // This is the buffer's own storage, so frames from Produce show up without a copy. A new
    // VIDIOC_REQBUFS replaces the storage and ends the pointer's life.
    return buffers_[index].data();
  }
  int Unmap(void*, std::size_t) override {
    --mapped;
    return 0;
  }

  // `count` frames arrive, each filled with luma `luma + frame number`, grey chroma.
  void Produce(int count, std::uint8_t luma = 60) {
    // Stops early when no buffer is queued; frames that find no buffer are not counted in
    // produced_.
    for (int i = 0; i < count && !queued_.empty(); ++i) {
      const int index = queued_.front();
      queued_.pop_front();
      std::vector<std::uint8_t>& memory = buffers_[index];
      // Even bytes are luma and odd bytes chroma, as in YUYV. With the default luma the first
      // frames hold 60, 61, 62, and the numbering carries on in later calls.
      for (std::size_t at = 0; at + 1 < ImageBytes(); at += 2) {
        memory[at] = std::uint8_t(luma + produced_);
        memory[at + 1] = 128;
      }
      ++produced_;
      done_.push_back(index);
    }
  }

  int Ioctl(int fd, unsigned long request, void* argument) override {
    if (!openFds.count(fd)) return Fail(EBADF);
    // Unplugging fails every request on an open descriptor, while Close and Unmap still work
    // because they do not look at the flag.
    if (unplugged) return Fail(ENODEV);
    const bool node0 = fd < 1000;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* caps = static_cast<v4l2_capability*>(argument);
        std::memset(caps, 0, sizeof *caps);
        std::memcpy(caps->card, card.data(), std::min(card.size(), sizeof caps->card));
        caps->version = version;
        // capabilities describes the whole device and is the same for both nodes; only device_caps
        // shows that the second node cannot capture video.
        caps->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING |
                             V4L2_CAP_META_CAPTURE;
        caps->device_caps = node0 ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING
                                  : V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(argument);
        if (description->index >= formats.size()) return Fail(EINVAL);
        description->pixelformat = formats[description->index];
        return 0;
      }
      case VIDIOC_G_FMT:
        FillFormat(static_cast<v4l2_format*>(argument));
        return 0;
      case VIDIOC_S_FMT: {
        // The format is fixed while buffers exist, because they were sized for it. Requesting zero
        // buffers releases them.
        if (streaming || !buffers_.empty()) return Fail(EBUSY);
        auto* format = static_cast<v4l2_format*>(argument);
        // An unknown pixel format is no error: the current one stays, and the filled-in reply
        // tells the caller what it got.
        if (std::find(formats.begin(), formats.end(), format->fmt.pix.pixelformat) !=
            formats.end()) {
          pixelFormat = format->fmt.pix.pixelformat;
        }
        // The nearest size the camera has.
        Size best = sizes.front();
        // Only widths are compared, and a tie keeps the earlier entry: 480 is 160 away from both
        // 320 and 640, so 320 x 240 wins.
        for (const Size& s : sizes) {
          if (std::abs(int(s.width) - int(format->fmt.pix.width)) <
              std::abs(int(best.width) - int(format->fmt.pix.width))) {
            best = s;
          }
        }
        size = best;
        FillFormat(format);
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* request = static_cast<v4l2_requestbuffers*>(argument);
        if (streaming) return Fail(EBUSY);
        // Sized for the format in force now. Both queues are emptied because their indexes refer
        // to the old buffers.
        buffers_.assign(request->count, std::vector<std::uint8_t>(ImageBytes()));
        queued_.clear();
        done_.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= buffers_.size()) return Fail(EINVAL);
        buffer->length = std::uint32_t(buffers_[buffer->index].size());
        buffer->m.offset = buffer->index * kOffsetStep;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= buffers_.size()) return Fail(EINVAL);
        queued_.push_back(int(buffer->index));
        return 0;
      }
      case VIDIOC_DQBUF: {
        if (!streaming) return Fail(EINVAL);
        // Nothing filled yet is reported at once, as by a device opened non-blocking.
        if (done_.empty()) return Fail(EAGAIN);
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->index = std::uint32_t(done_.front());
        buffer->bytesused = std::uint32_t(ImageBytes());
        buffer->flags = 0;
        done_.pop_front();
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        // Stopping takes back every queued and filled buffer but keeps the memory, so buffers must
        // be queued again before more frames can arrive.
        queued_.clear();
        done_.clear();
        return 0;
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* frame = static_cast<v4l2_frmsizeenum*>(argument);
        if (frame->index >= sizes.size()) return Fail(EINVAL);
        frame->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        frame->discrete.width = sizes[frame->index].width;
        frame->discrete.height = sizes[frame->index].height;
        return 0;
      }
      case VIDIOC_QUERYCTRL: {
        auto* query = static_cast<v4l2_queryctrl*>(argument);
        // With the NEXT_CTRL flag the answer is the first control whose id is greater than the
        // given one, so starting from 0 and passing back each id walks the sorted map to its end.
        // Without the flag the id must match exactly.
        const std::uint32_t after = query->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
        auto it = controls.upper_bound(after);
        if (!(query->id & V4L2_CTRL_FLAG_NEXT_CTRL)) it = controls.find(query->id);
        if (it == controls.end()) return Fail(EINVAL);
        std::memset(query, 0, sizeof *query);
        query->id = it->first;
        const bool brightness = it->first == V4L2_CID_BRIGHTNESS;
        // Any control other than brightness is described as an on/off switch with the white
        // balance name.
        query->type = brightness ? V4L2_CTRL_TYPE_INTEGER : V4L2_CTRL_TYPE_BOOLEAN;
        std::strcpy(reinterpret_cast<char*>(query->name),
                    brightness ? "Brightness" : "White Balance, Automatic");
        query->minimum = 0;
        query->maximum = brightness ? 255 : 1;
        query->step = 1;
        return 0;
      }
      case VIDIOC_G_CTRL: {
        auto* control = static_cast<v4l2_control*>(argument);
        if (!controls.count(control->id)) return Fail(EINVAL);
        control->value = controls[control->id];
        return 0;
      }
      case VIDIOC_S_CTRL: {
        auto* control = static_cast<v4l2_control*>(argument);
        if (!controls.count(control->id)) return Fail(EINVAL);
        controls[control->id] = control->value;
        return 0;
      }
      default:
        return Fail(ENOTTY);
    }
  }

  std::size_t ImageBytes() const {
    // YUYV takes two bytes a pixel, 614400 at 640 x 480; other formats get one byte a pixel,
    // 307200.
    return pixelFormat == V4L2_PIX_FMT_YUYV ? std::size_t(size.width) * size.height * 2
                                            : std::size_t(size.width) * size.height;
  }

 private:
  static constexpr std::uint32_t kOffsetStep = 1u << 24;
  static int Fail(int error) {
    errno = error;
    return -1;
  }
  void FillFormat(v4l2_format* format) const {
    format->fmt.pix.pixelformat = pixelFormat;
    format->fmt.pix.width = size.width;
    format->fmt.pix.height = size.height;
    // Compressed pictures have no fixed row length, hence 0.
    format->fmt.pix.bytesperline = pixelFormat == V4L2_PIX_FMT_YUYV ? size.width * 2 : 0;
    format->fmt.pix.sizeimage = std::uint32_t(ImageBytes());
  }

  int nextFd_ = 3;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::deque<int> queued_;
  std::deque<int> done_;
  int produced_ = 0;
};
