// The camera driver against a fake device whose system calls fail or answer garbage as the
// input says. Input: a few bytes choosing the device (format, size, padding, planes, how it
// lists sizes), then one byte per step (open, read and decode a frame, change the format or
// the rate, list what the camera offers, frames arriving or lost, unplugging), and for each
// system call a byte saying whether it answers honestly, fails with an error, or answers
// and then has bytes of its record overwritten. The fake's buffers end at guard pages, so a
// read past a frame faults even inside libyuv and libjpeg-turbo.
#include <sys/ioctl.h>

#include <cstring>

#include "platform/testing/fake_camera.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_queries.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/global_memory.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Word() { return std::uint16_t(Byte() | Byte() << 8); }
  bool Done() const { return at_ >= size_; }
  // The next `count` bytes (fewer at the end).
  std::vector<std::uint8_t> Bytes(std::size_t count) {
    count = std::min(count, size_ - at_);
    std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + count);
    at_ += count;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class FuzzedCamera : public FakeCamera {
 public:
  explicit FuzzedCamera(Input& input) : input_(input) {}
  int Ioctl(int fd, unsigned long request, void* argument) override {
    const std::uint8_t choice = input_.Byte();
    if (choice % 8 == 1) {
      static constexpr int kErrors[] = {EINVAL, EIO, EBUSY, ENODEV, EAGAIN, EINTR, ENOMEM, EPIPE};
      errno = kErrors[input_.Byte() % 8];
      return -1;
    }
    const int result = FakeCamera::Ioctl(fd, request, argument);
    if (choice % 8 == 2 && argument) {
      // Garbage in the answer, at places the input picks.
      const std::size_t bytes = _IOC_SIZE(request);
      auto* record = static_cast<std::uint8_t*>(argument);
      for (int i = input_.Byte() % 8; i > 0 && bytes > 0; --i) {
        const std::size_t at = input_.Word() % bytes;
        // Pointers in a record stay the caller's: a kernel writes through them, never over them.
        if (IsPointerField(request, at)) continue;
        record[at] = input_.Byte();
      }
    }
    return result;
  }

 private:
  static bool IsPointerField(unsigned long request, std::size_t at) {
    if (request != VIDIOC_QUERYBUF && request != VIDIOC_DQBUF && request != VIDIOC_QBUF) {
      return false;
    }
    const std::size_t field = offsetof(v4l2_buffer, m);
    return at >= field && at < field + sizeof(void*);
  }
  Input& input_;
};

constexpr std::uint32_t kFormats[] = {
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,    V4L2_PIX_FMT_YVYU,   V4L2_PIX_FMT_VYUY,
    V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_NV21,    V4L2_PIX_FMT_NV16,   V4L2_PIX_FMT_YUV420,
    V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_YUV422P, V4L2_PIX_FMT_NV12M,  V4L2_PIX_FMT_YUV420M,
    V4L2_PIX_FMT_BGR24,  V4L2_PIX_FMT_RGB24,   V4L2_PIX_FMT_RGB565, V4L2_PIX_FMT_RGB555,
    V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_XRGB32,  V4L2_PIX_FMT_RGBA32, V4L2_PIX_FMT_BGRX32,
    V4L2_PIX_FMT_GREY,   V4L2_PIX_FMT_MJPEG,   V4L2_PIX_FMT_JPEG,   V4L2_PIX_FMT_SBGGR8,
};

void DecodeAndTouch(const V4l2Camera& camera, const FrameView& frame) {
  // Every byte handed over is read here, in instrumented code.
  volatile std::uint8_t sum = 0;
  for (std::size_t i = 0; i < frame.bytes; ++i) sum = sum ^ frame.data[i];
  std::vector<std::uint8_t> format = camera.Format();
  if (format.size() < sizeof(BITMAPINFOHEADER)) return;
  auto* info = reinterpret_cast<BITMAPINFO*>(format.data());
  info->bmiHeader.biSizeImage = DWORD(frame.bytes);
  const HANDLE h = ICImageDecompress(0, 0, info, frame.data, nullptr);
  if (h) GlobalFree(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  FuzzedCamera fake(input);
  const std::uint32_t fourcc = kFormats[input.Byte() % std::size(kFormats)];
  const std::uint32_t other = kFormats[input.Byte() % std::size(kFormats)];
  fake.formats = {fourcc, other};
  fake.pixelFormat = fourcc;
  const std::uint32_t width = 1 + input.Byte() % 96, height = 1 + input.Byte() % 64;
  fake.sizes = {{width, height}, {width * 2, height * 2}};
  fake.size = fake.sizes[0];
  fake.padding = input.Byte() % 40;
  const std::uint8_t flags = input.Byte();
  fake.multiPlanar = flags & 1;
  fake.sizeType = flags & 2 ? V4L2_FRMSIZE_TYPE_STEPWISE : V4L2_FRMSIZE_TYPE_DISCRETE;
  fake.timestampsMonotonic = flags & 4;
  fake.controls[V4L2_CID_POWER_LINE_FREQUENCY] = {
      V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, INT_MAX, 1, {0, 1, 2}};

  V4l2Camera camera("/dev/video0", fake);
  if (!camera.Open()) return 0;
  for (int step = 0; step < 48 && !input.Done(); ++step) {
    const int fd = fake.openFds.empty() ? -1 : *fake.openFds.begin();
    switch (input.Byte() % 10) {
      case 0:
      case 1: {
        FrameView frame;
        if (camera.ReadFrame(&frame) == FrameStatus::Ready) DecodeAndTouch(camera, frame);
        break;
      }
      case 2: {
        BITMAPINFOHEADER header{};
        header.biSize = 40;
        header.biWidth = LONG(input.Word() % 300) - 10;
        header.biHeight = LONG(input.Word() % 300) - 150;
        header.biBitCount = WORD(input.Byte() % 4 * 8 + 8);
        static constexpr DWORD kCompressions[] = {BI_RGB, FOURCC_YUY2, FOURCC_UYVY, FOURCC_MJPG};
        header.biCompression = kCompressions[input.Byte() % 4];
        camera.SetFormat(header);
        break;
      }
      case 3:
        camera.SetFrameInterval(std::uint32_t(input.Word()) * 97);
        break;
      case 4:
        if (fd >= 0) {
          CameraSizes(fake, fd, fake.pixelFormat);
          CameraIntervals(fake, fd, fake.pixelFormat, {fake.size.width, fake.size.height});
          CameraControls(fake, fd);
        }
        break;
      case 5:
      case 6:
        if (fake.pixelFormat == V4L2_PIX_FMT_MJPEG || fake.pixelFormat == V4L2_PIX_FMT_JPEG) {
          fake.jpegFrames.push_back(input.Bytes(input.Word() % 2048));
        }
        fake.Produce(1 + input.Byte() % 3);
        break;
      case 7:
        fake.Lose(input.Byte() % 5);
        break;
      case 8:
        fake.dequeueErrors.push_back(input.Byte() % 2 ? EIO : ENODEV);
        break;
      case 9:
        fake.hangUp = input.Byte() % 4 == 0;
        break;
    }
  }
  return 0;
}
