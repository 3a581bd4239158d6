#include "platform/vfw/drivers/v4l2_camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/drivers/v4l2_jpeg.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/win32/dib.h"

namespace {

constexpr std::uint32_t kBufferCount = 4;
constexpr std::uint32_t kMaxBuffers = 32;
// A stream that fails this many times in a row without a good frame between is given up.
constexpr int kMaxRestarts = 3;
// Frames taken in one tick at most: a device that always has one more cannot hold the tick.
constexpr int kMaxTakenPerTick = 64;

bool MultiPlanar(std::uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

QString Node(const std::string& path) { return QString::fromStdString(path); }

// A buffer record of the camera's kind; `planes` holds the planes of a multi-planar one.
v4l2_buffer BufferRecord(std::uint32_t type, std::uint32_t index, v4l2_plane* planes) {
  v4l2_buffer buffer{};
  buffer.index = index;
  buffer.type = type;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (MultiPlanar(type)) {
    std::memset(planes, 0, sizeof(v4l2_plane) * VIDEO_MAX_PLANES);
    buffer.m.planes = planes;
    buffer.length = VIDEO_MAX_PLANES;
  }
  return buffer;
}

}  // namespace

V4l2Camera::V4l2Camera(std::string path, V4l2System& system)
    : path_(std::move(path)), system_(system), lender_(std::make_shared<Lender>()) {
  lender_->camera = this;
}

V4l2Camera::~V4l2Camera() {
  // Frames still held keep their buffers' memory, and give it back to nobody.
  {
    const std::lock_guard<std::recursive_mutex> locked(lender_->lock);
    lender_->camera = nullptr;
  }
  // Destroyed while its Source dialog is open: the dialog is closed unanswered, as by Cancel.
  if (fd_ >= 0) UndoControls();
  StopStreaming();
  if (fd_ >= 0) system_.Close(fd_);
}

V4l2Camera::Buffer::~Buffer() {
  for (const Plane& plane : planes) system->Unmap(plane.address, plane.length);
}

FrameHold V4l2Camera::Lend(int index) {
  const std::shared_ptr<Buffer> buffer = buffers_[std::size_t(index)];
  const std::uint64_t stream = lender_->stream;
  return std::shared_ptr<const void>(
      buffer.get(), [buffer, index, stream, lender = lender_](const void*) {
        const std::lock_guard<std::recursive_mutex> locked(lender->lock);
        V4l2Camera* const camera = lender->camera;
        if (!camera || lender->stream != stream) return;  // its stream has ended
        if (!camera->Requeue(index)) {
          qCWarning(lcCamera) << "a frame buffer given back could not be queued again:"
                              << strerror(errno);
        }
      });
}

bool V4l2Camera::Fail(CaptureError code, const QString& text) {
  failure_ = {code, text};
  qCWarning(lcCamera).noquote() << text;
  return false;
}

bool V4l2Camera::Open() {
  failure_ = {};
  fd_ = system_.Open(path_, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      const std::string group = system_.NodeGroup(path_);
      return Fail(CaptureError::PermissionDenied,
                  group.empty() || group == "root"
                      ? QString("No permission to open the camera %1.").arg(Node(path_))
                      : QString("No permission to open the camera %1: add your user to the "
                                "group \"%2\" and log in again.")
                            .arg(Node(path_), QString::fromStdString(group)));
    }
    if (error == EBUSY) {
      return Fail(CaptureError::DeviceBusy,
                  QString("The camera %1 is in use by another program.").arg(Node(path_)));
    }
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
      return Fail(CaptureError::DeviceLost,
                  QString("The camera %1 is no longer there.").arg(Node(path_)));
    }
    return Fail(CaptureError::DeviceError,
                QString("The camera %1 cannot be opened: %2.").arg(Node(path_), strerror(error)));
  }
  v4l2_capability caps{};
  if (system_.Ioctl(fd_, VIDIOC_QUERYCAP, &caps) != 0) {
    return Fail(CaptureError::DeviceError,
                QString("The camera %1 does not answer: %2.").arg(Node(path_), strerror(errno)));
  }
  const std::uint32_t device =
      caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
  bufferType_ = device & V4L2_CAP_VIDEO_CAPTURE          ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                : device & V4L2_CAP_VIDEO_CAPTURE_MPLANE ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                                                         : 0;
  if (!bufferType_ || !(device & V4L2_CAP_STREAMING)) {
    return Fail(CaptureError::NoUsableFormat, QString("%1 cannot stream video.").arg(Node(path_)));
  }
  const std::vector<std::uint32_t> all = CameraFormats(system_, fd_, bufferType_);
  for (std::uint32_t fourcc : all) {
    const CameraPixelFormat* format = FindCameraPixelFormat(fourcc);
    if (format && (format->memoryPlanes == 1 || MultiPlanar(bufferType_))) {
      offered_.push_back(fourcc);
    }
  }
  if (offered_.empty()) {
    QStringList names;
    for (std::uint32_t fourcc : all) names << QString::fromStdString(FourccText(fourcc)).trimmed();
    return Fail(CaptureError::NoUsableFormat,
                names.isEmpty()
                    ? QString("The camera %1 offers no pixel format.").arg(Node(path_))
                    : QString("The camera %1 offers only %2, and none of them can be shown.")
                          .arg(Node(path_), names.join(", ")));
  }
  const bool known = ReadFormat();
  // A format that cannot be shown is replaced by the first one that can.
  if (!known && !ApplyFormat(offered_.front(), width_ ? width_ : 640, height_ ? height_ : 480) &&
      !kind_) {
    if (!failure_) {
      Fail(CaptureError::NoUsableFormat,
           QString("The camera %1 refuses every format that can be shown.").arg(Node(path_)));
    }
    return false;
  }
  openedUs_ = system_.MonotonicMicroseconds();
  ReadInterval();
  // A camera that cannot stream now (another program holds it) is not connected.
  return StartStreaming();
}

bool V4l2Camera::ReadFormat() {
  v4l2_format format{};
  format.type = bufferType_;
  if (system_.Ioctl(fd_, VIDIOC_G_FMT, &format) != 0) return false;
  strides_.clear();
  if (MultiPlanar(bufferType_)) {
    const v4l2_pix_format_mplane& pix = format.fmt.pix_mp;
    pixelFormat_ = pix.pixelformat;
    width_ = pix.width;
    height_ = pix.height;
    sizeImage_ = 0;
    for (int i = 0; i < std::min<int>(pix.num_planes, VIDEO_MAX_PLANES); ++i) {
      strides_.push_back(pix.plane_fmt[i].bytesperline);
      sizeImage_ += pix.plane_fmt[i].sizeimage;
    }
  } else {
    pixelFormat_ = format.fmt.pix.pixelformat;
    width_ = format.fmt.pix.width;
    height_ = format.fmt.pix.height;
    strides_.push_back(format.fmt.pix.bytesperline);
    sizeImage_ = format.fmt.pix.sizeimage;
  }
  const bool usable = width_ > 0 && height_ > 0 && width_ <= std::uint32_t(kMaxDibSide) &&
                      height_ <= std::uint32_t(kMaxDibSide) &&
                      std::find(offered_.begin(), offered_.end(), pixelFormat_) != offered_.end();
  kind_ = usable ? FindCameraPixelFormat(pixelFormat_) : nullptr;
  if (kind_) {
    const ServiceFormat service = ServiceFormatOf(*kind_, width_, height_, delivery_);
    if (kind_->kind == PixelKind::Jpeg) {
      convertedBytes_ = std::min(sizeImage_, kMaxDibBytes) + kStandardTablesBytes;
    } else if (service.bytes == 0 || service.bytes > kMaxDibBytes) {
      kind_ = nullptr;
    } else {
      convertedBytes_ = service.bytes;
    }
  }
  return kind_ != nullptr;
}

const std::vector<std::uint8_t>& V4l2Camera::Format() const {
  if (!kind_) {
    format_.clear();
    formatKind_ = nullptr;
    return format_;
  }
  const ServiceFormat service = ServiceFormatOf(*kind_, width_, height_, delivery_);
  const std::size_t bytes = kind_->kind == PixelKind::Jpeg ? MaxFrameBytes() : service.bytes;
  if (kind_ == formatKind_ && delivery_ == formatDelivery_ && width_ == formatWidth_ &&
      height_ == formatHeight_ && bytes == formatBytes_) {
    return format_;
  }
  // Camera rows run top-down; for uncompressed rows the height says so (YUV rows always do).
  const LONG height = service.compression == BI_RGB ? -LONG(height_) : LONG(height_);
  format_ = MakeFormatBlock(int(width_), height, service.bitCount, service.compression,
                            DWORD(bytes), service.colors);
  for (int i = 0; i < service.colors; ++i) {
    const RGBQUAD grey{BYTE(i), BYTE(i), BYTE(i), 0};
    std::memcpy(format_.data() + sizeof(BITMAPINFOHEADER) + i * sizeof grey, &grey, sizeof grey);
  }
  formatKind_ = kind_;
  formatDelivery_ = delivery_;
  formatWidth_ = width_;
  formatHeight_ = height_;
  formatBytes_ = bytes;
  return format_;
}

std::size_t V4l2Camera::MaxFrameBytes() const {
  if (frameCapacity_) return frameCapacity_;
  if (!kind_) return 0;
  if (kind_->kind == PixelKind::Jpeg) return convertedBytes_;
  return ServiceFormatOf(*kind_, width_, height_, delivery_).bytes;
}

bool V4l2Camera::SetFormat(const BITMAPINFOHEADER& header) {
  failure_ = {};
  if (header.biWidth <= 0 || header.biHeight == 0) {
    failure_ = {CaptureError::FormatRefused, "A frame size must be positive."};
    return false;
  }
  // Formats whose rows need no conversion come first, then the camera's order. A request
  // names a format by the service's shape of it (24-bit rows, YUY2, NV12...) or, for YUV, by
  // the camera's own code (YU12 for I420...).
  struct Candidate {
    std::uint32_t fourcc;
    Delivery delivery;
  };
  std::vector<Candidate> candidates;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t fourcc : offered_) {
      const CameraPixelFormat* format = FindCameraPixelFormat(fourcc);
      for (Delivery delivery : {Delivery::Own, Delivery::Usual}) {
        if (delivery == Delivery::Own && !HasOwnShape(*format)) continue;
        const bool asIs =
            delivery == Delivery::Own ? format->memoryPlanes == 1 : NativeShape(*format);
        if (asIs != (pass == 0)) continue;
        if (RequestNames(header, *format, fourcc, delivery))
          candidates.push_back({fourcc, delivery});
      }
    }
  }
  for (const Candidate& candidate : candidates) {
    if (ApplyFormat(candidate.fourcc, std::uint32_t(header.biWidth),
                    std::uint32_t(std::abs(header.biHeight)), candidate.delivery)) {
      return true;
    }
    // Busy or unplugged: no other candidate will do better.
    if (failure_) break;
  }
  qCDebug(lcCamera) << "the camera has no format for" << header.biWidth << "x" << header.biHeight
                    << header.biBitCount << "bits" << Qt::hex << header.biCompression;
  // Busy or unplugged say so themselves; otherwise the camera lacks the format.
  if (!failure_) {
    failure_ = {CaptureError::FormatRefused,
                QString("The camera %1 cannot deliver %2-bit %3 x %4 frames of that kind; it keeps "
                        "%5 x %6.")
                    .arg(Node(path_))
                    .arg(header.biBitCount)
                    .arg(header.biWidth)
                    .arg(std::abs(header.biHeight))
                    .arg(width_)
                    .arg(height_)};
  }
  return false;
}

int V4l2Camera::AskFormat(unsigned long request, std::uint32_t pixelFormat, std::uint32_t width,
                          std::uint32_t height) {
  v4l2_format format{};
  format.type = bufferType_;
  const bool mp = MultiPlanar(bufferType_);
  if (mp) {
    format.fmt.pix_mp.pixelformat = pixelFormat;
    format.fmt.pix_mp.width = width;
    format.fmt.pix_mp.height = height;
    format.fmt.pix_mp.field = V4L2_FIELD_NONE;
  } else {
    format.fmt.pix.pixelformat = pixelFormat;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.field = V4L2_FIELD_NONE;
  }
  if (system_.Ioctl(fd_, request, &format) != 0) return errno;
  const bool exact =
      (mp ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat) == pixelFormat &&
      (mp ? format.fmt.pix_mp.width : format.fmt.pix.width) == width &&
      (mp ? format.fmt.pix_mp.height : format.fmt.pix.height) == height;
  return exact ? 0 : EINVAL;
}

bool V4l2Camera::ApplyFormat(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                             Delivery delivery) {
  // Asked first, so that a format the camera would change is refused with the device as it
  // was: setting and setting back resets what the format carries along (a scaler's crop and
  // compose rectangles, the frame rate).
  const int tried = AskFormat(VIDIOC_TRY_FMT, pixelFormat, width, height);
  if (tried == ENODEV) {
    lost_ = true;
    return Fail(CaptureError::DeviceLost, QString("The camera %1 was unplugged.").arg(Node(path_)));
  }
  if (tried != 0 && tried != ENOTTY) {
    qCDebug(lcCamera) << "the camera would not deliver" << FourccText(pixelFormat).c_str() << width
                      << "x" << height << "; its format is left as it is";
    return false;
  }
  const bool wasStreaming = streaming_;
  StopStreaming();
  const std::uint32_t oldFormat = pixelFormat_, oldWidth = width_, oldHeight = height_;
  const Delivery oldDelivery = delivery_;
  auto request = [this](std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    return AskFormat(VIDIOC_S_FMT, fourcc, w, h);
  };
  // The camera may answer with another size; only the exact format asked for is taken. A
  // camera that cannot try formats is set and, when it answers otherwise, set back.
  const int error = request(pixelFormat, width, height);
  if (error == EBUSY) {
    Fail(CaptureError::DeviceBusy,
         QString("The camera %1 is in use by another program.").arg(Node(path_)));
  } else if (error == ENODEV) {
    lost_ = true;
    Fail(CaptureError::DeviceLost, QString("The camera %1 was unplugged.").arg(Node(path_)));
  } else if (error != 0) {
    qCDebug(lcCamera) << "the camera refuses" << FourccText(pixelFormat).c_str() << width << "x"
                      << height;
  }
  if (error != 0 && oldFormat != 0) request(oldFormat, oldWidth, oldHeight);
  delivery_ = error == 0 ? delivery : oldDelivery;
  ReadFormat();
  // The rate asked for is kept across format changes (cameras reset it with the format).
  ApplyInterval();
  ReadInterval();
  if (wasStreaming) StartStreaming();
  return error == 0 && kind_;
}

std::vector<DeviceFormat> V4l2Camera::DeviceFormats() const {
  if (fd_ < 0) return {};
  return CameraModes(system_, fd_, offered_);
}

bool V4l2Camera::SetDeviceFormat(const DeviceFormat& asked) {
  failure_ = {};
  const std::vector<DeviceFormat> listed = DeviceFormats();
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const DeviceFormat& format) {
    return SameDeviceFormat(asked, format);
  });
  if (found == listed.end()) {
    const QString rate = asked.HasInterval()
                             ? QString(" at %1 frames a second").arg(asked.FramesPerSecond())
                             : QString();
    return Fail(CaptureError::FormatRefused,
                QString("The camera %1 has no %2 %3 x %4 format%5; it keeps %6 x %7.")
                    .arg(Node(path_), QString::fromStdString(FourccText(asked.pixelFormat)))
                    .arg(asked.width)
                    .arg(asked.height)
                    .arg(rate)
                    .arg(width_)
                    .arg(height_));
  }
  // Frames stay in their own shape when a request chose that, as the Format dialog keeps it.
  if (!ApplyFormat(found->pixelFormat, found->width, found->height, delivery_)) {
    if (!failure_) {
      Fail(CaptureError::FormatRefused, QString("The camera %1 refused %2 x %3; it keeps %4 x %5.")
                                            .arg(Node(path_))
                                            .arg(found->width)
                                            .arg(found->height)
                                            .arg(width_)
                                            .arg(height_));
    }
    return false;
  }
  if (asked.HasInterval()) {
    // The listed interval itself, so that the nearest one the camera has is exactly it.
    wantedIntervalUs_ = std::uint32_t(
        std::min(1e6 * found->intervalNumerator / found->intervalDenominator, double(UINT32_MAX)));
    ApplyInterval();
    ReadInterval();
  }
  return true;
}

bool V4l2Camera::SetFrameInterval(std::uint32_t microseconds) {
  wantedIntervalUs_ = microseconds;
  if (fd_ < 0 || !kind_) return false;
  const bool set = ApplyInterval();
  ReadInterval();
  return set;
}

void V4l2Camera::ReadInterval() {
  const double before = inUseUs_;
  inUseUs_ = FrameIntervalMicroseconds();
  if (inUseUs_ != before) {
    qCDebug(lcCamera) << "the camera" << path_.c_str() << "runs at"
                      << (inUseUs_ > 0 ? 1e6 / inUseUs_ : 0.0) << "frames a second";
  }
}

bool V4l2Camera::ApplyInterval() {
  if (wantedIntervalUs_ == 0 || fd_ < 0 || !kind_) return false;
  v4l2_streamparm parm{};
  parm.type = bufferType_;
  if (system_.Ioctl(fd_, VIDIOC_G_PARM, &parm) != 0 ||
      !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    qCDebug(lcCamera) << "the camera has no say over its frame rate";
    return false;
  }
  const std::vector<FrameInterval> intervals =
      CameraIntervals(system_, fd_, pixelFormat_, {width_, height_});
  const FrameInterval chosen = intervals.empty() ? FrameInterval{wantedIntervalUs_, 1000000}
                                                 : NearestInterval(intervals, wantedIntervalUs_);
  parm = {};
  parm.type = bufferType_;
  parm.parm.capture.timeperframe.numerator = chosen.numerator;
  parm.parm.capture.timeperframe.denominator = chosen.denominator;
  if (system_.Ioctl(fd_, VIDIOC_S_PARM, &parm) == 0) return true;
  if (errno != EBUSY || !streaming_) {
    qCDebug(lcCamera) << "the camera refuses the frame interval" << chosen.numerator << "/"
                      << chosen.denominator << ":" << strerror(errno);
    return false;
  }
  // Some cameras take a new rate only while stopped.
  StopStreaming();
  const bool set = system_.Ioctl(fd_, VIDIOC_S_PARM, &parm) == 0;
  StartStreaming();
  return set;
}

double V4l2Camera::FrameIntervalMicroseconds() const {
  v4l2_streamparm parm{};
  parm.type = bufferType_;
  if (fd_ < 0 || system_.Ioctl(fd_, VIDIOC_G_PARM, &parm) != 0) return 0;
  const v4l2_fract& interval = parm.parm.capture.timeperframe;
  return interval.denominator ? 1e6 * interval.numerator / interval.denominator : 0;
}

bool V4l2Camera::StartStreaming() {
  const std::lock_guard<std::recursive_mutex> locked(lender_->lock);
  if (streaming_) return true;
  if (!kind_) return false;
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = bufferType_;
  request.memory = V4L2_MEMORY_MMAP;
  if (system_.Ioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) {
    if (errno == EBUSY) {
      return Fail(CaptureError::DeviceBusy,
                  QString("The camera %1 is in use by another program.").arg(Node(path_)));
    }
    return Fail(
        CaptureError::DeviceError,
        QString("The camera %1 gives no frame buffers: %2.").arg(Node(path_), strerror(errno)));
  }
  streaming_ = true;  // so that StopStreaming releases what was taken
  const std::uint32_t count = std::min(request.count, kMaxBuffers);
  bool ok = true;
  for (std::uint32_t i = 0; ok && i < count; ++i) {
    v4l2_plane planes[VIDEO_MAX_PLANES];
    v4l2_buffer buffer = BufferRecord(bufferType_, i, planes);
    if (system_.Ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
      ok = false;
      break;
    }
    auto mapped = std::make_shared<Buffer>(system_);
    const int planeCount =
        MultiPlanar(bufferType_) ? std::min<int>(buffer.length, VIDEO_MAX_PLANES) : 1;
    for (int p = 0; ok && p < planeCount; ++p) {
      const std::size_t length = MultiPlanar(bufferType_) ? planes[p].length : buffer.length;
      const off_t offset =
          off_t(MultiPlanar(bufferType_) ? planes[p].m.mem_offset : buffer.m.offset);
      void* address = length ? system_.Map(length, fd_, offset) : nullptr;
      if (address) {
        mapped->planes.push_back({address, length});
      } else {
        ok = false;
      }
    }
    // Planes mapped before a failure are still released by StopStreaming.
    buffers_.push_back(std::move(mapped));
    if (planeCount == 0) ok = false;
  }
  for (int i = 0; ok && i < int(buffers_.size()); ++i) ok = Requeue(i);
  int type = int(bufferType_);
  if (ok && system_.Ioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
    ok = false;
    if (errno == EBUSY) {
      Fail(CaptureError::DeviceBusy,
           QString("The camera %1 is in use by another program.").arg(Node(path_)));
    }
  }
  if (!ok) {
    if (!failure_) {
      Fail(CaptureError::DeviceError,
           QString("The camera %1 cannot start streaming: %2.").arg(Node(path_), strerror(errno)));
    }
    StopStreaming();
  }
  return ok;
}

void V4l2Camera::StopStreaming() {
  const std::lock_guard<std::recursive_mutex> locked(lender_->lock);
  if (!streaming_) return;
  int type = int(bufferType_);
  system_.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
  ++lender_->stream;  // frames lent from this stream no longer go back to it
  // Unmapped now, or by the last holder of a frame lent from them.
  buffers_.clear();
  queued_ = 0;
  v4l2_requestbuffers release{};
  release.type = bufferType_;
  release.memory = V4L2_MEMORY_MMAP;
  system_.Ioctl(fd_, VIDIOC_REQBUFS, &release);
  streaming_ = false;
  frameCapacity_ = 0;
}

bool V4l2Camera::Requeue(int index) {
  v4l2_plane planes[VIDEO_MAX_PLANES];
  v4l2_buffer buffer = BufferRecord(bufferType_, std::uint32_t(index), planes);
  if (MultiPlanar(bufferType_)) {
    const std::vector<Plane>& mapped = buffers_[std::size_t(index)]->planes;
    buffer.length = std::uint32_t(mapped.size());
    for (std::size_t p = 0; p < mapped.size(); ++p) {
      planes[p].length = std::uint32_t(mapped[p].length);
    }
  }
  if (system_.Ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) return false;
  ++queued_;
  return true;
}

FrameStatus V4l2Camera::StreamError(int error) {
  if (error == ENODEV || error == ENXIO) {
    lost_ = true;
    Fail(CaptureError::DeviceLost, QString("The camera %1 was unplugged.").arg(Node(path_)));
    return FrameStatus::Lost;
  }
  // EIO and the like can pass (a signal lost for a moment): the stream starts again, a
  // bounded number of times in a row.
  if (++failedRestarts_ > kMaxRestarts) {
    lost_ = true;
    Fail(CaptureError::DeviceError,
         QString("The camera %1 keeps failing: %2.").arg(Node(path_), strerror(error)));
    return FrameStatus::Lost;
  }
  qCWarning(lcCamera) << "the camera" << path_.c_str() << "failed:" << strerror(error)
                      << "; starting its stream again";
  StopStreaming();
  if (!StartStreaming() && failedRestarts_ >= kMaxRestarts) {
    lost_ = true;
    return FrameStatus::Lost;
  }
  return FrameStatus::NotReady;
}

bool V4l2Camera::ReadableBesideGuiThread() const { return system_.CallableFromAnyThread(); }

int V4l2Camera::EventDescriptor() const { return fd_ >= 0 ? system_.WakeDescriptor(fd_) : -1; }

FrameStatus V4l2Camera::ReadFrame(FrameView* frame) {
  // The frame `frame` held before goes back once this read is over.
  const FrameHold before = std::move(frame->hold);
  const std::lock_guard<std::recursive_mutex> locked(lender_->lock);
  if (lost_ || fd_ < 0) return FrameStatus::Lost;
  if (!streaming_ && !StartStreaming()) return StreamError(errno);
  // Take every frame that is ready and keep the newest; the older ones go back at once.
  int newest = -1;
  std::uint32_t used[VIDEO_MAX_PLANES] = {};
  std::uint32_t offsets[VIDEO_MAX_PLANES] = {};  // where each plane's data starts
  v4l2_buffer taken{};
  for (int round = 0; round < kMaxTakenPerTick; ++round) {
    v4l2_plane planes[VIDEO_MAX_PLANES];
    v4l2_buffer buffer = BufferRecord(bufferType_, 0, planes);
    if (system_.Ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN) {
        if (newest >= 0) Requeue(newest);
        return StreamError(error);
      }
      // Nothing more; a device that went away says so by hanging up, one that broke by an
      // error that no dequeue explains. Either keeps the node readable: it ends here, or
      // after a bounded number of restarts, so that a watcher of the node is not woken for
      // ever.
      const int events = system_.Poll(fd_, POLLIN | POLLPRI);
      if (events > 0 && (events & POLLHUP)) {
        if (newest >= 0) Requeue(newest);
        return StreamError(ENODEV);
      }
      if (events > 0 && (events & POLLERR) && newest < 0) return StreamError(EIO);
      break;
    }
    if (buffer.index >= buffers_.size()) continue;
    --queued_;
    const std::vector<Plane>& mapped = buffers_[buffer.index]->planes;
    bool fits = true;
    std::uint32_t bytes[VIDEO_MAX_PLANES] = {}, starts[VIDEO_MAX_PLANES] = {};
    for (std::size_t p = 0; p < mapped.size(); ++p) {
      const bool listed = !MultiPlanar(bufferType_) || p < buffer.length;
      bytes[p] = !listed ? 0 : MultiPlanar(bufferType_) ? planes[p].bytesused : buffer.bytesused;
      // Multi-planar drivers may put a plane's data behind an offset; bytesused counts it.
      starts[p] = listed && MultiPlanar(bufferType_) ? planes[p].data_offset : 0;
      fits = fits && bytes[p] <= mapped[p].length && starts[p] <= mapped[p].length &&
             (bytes[p] == 0 ? starts[p] == 0 : starts[p] < bytes[p]);
    }
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) || !fits) {
      ++skipped_;
      Requeue(int(buffer.index));
      continue;
    }
    if (newest >= 0) Requeue(newest);
    newest = int(buffer.index);
    std::copy(bytes, bytes + VIDEO_MAX_PLANES, used);
    std::copy(starts, starts + VIDEO_MAX_PLANES, offsets);
    taken = buffer;
  }
  if (newest < 0) return FrameStatus::NotReady;
  failedRestarts_ = 0;
  // The buffer goes back to the device, or is lent with the frame.
  if (!PrepareHandOver(newest, used, offsets, frame)) {
    ++skipped_;
    return FrameStatus::NotReady;
  }
  // A stamp is taken only when it is on the monotonic clock and a sane time at all.
  const auto seconds = std::int64_t(taken.timestamp.tv_sec);
  const auto micros = std::int64_t(taken.timestamp.tv_usec);
  const bool monotonic =
      (taken.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  if (monotonic && seconds >= 0 && seconds < (std::int64_t(1) << 40) && micros >= 0 &&
      micros < 1000000 && (seconds | micros) != 0) {
    const std::int64_t stampUs = seconds * 1000000 + micros;
    frame->capturedMs = std::max<std::int64_t>(0, (stampUs - openedUs_) / 1000);
    frame->capturedMonotonicUs = stampUs;
  }
  frame->sequence = taken.sequence;
  return FrameStatus::Ready;
}

bool V4l2Camera::PrepareHandOver(int index, const std::uint32_t* used, const std::uint32_t* offsets,
                                 FrameView* frame) {
  const std::vector<Plane>& mapped = buffers_[std::size_t(index)]->planes;
  if (!kind_ || mapped.empty()) {
    Requeue(index);
    return false;
  }
  // Each plane from where its data starts; a camera that leaves bytesused at 0 means the whole
  // buffer.
  CameraPlane planes[VIDEO_MAX_PLANES];
  for (std::size_t p = 0; p < mapped.size(); ++p) {
    const std::size_t end = used[p] ? used[p] : mapped[p].length;
    planes[p] = {static_cast<const std::uint8_t*>(mapped[p].address) + offsets[p], end - offsets[p],
                 p < strides_.size() ? strides_[p] : 0};
  }
  const std::uint8_t* first = planes[0].data;
  const std::size_t capacity = mapped[0].length - offsets[0];
  // A frame in the buffer itself is lent with it while the device has another to fill; the
  // last one is copied and goes back at once, so the device never runs dry.
  const auto handOverAsIs = [&](std::size_t bytes) {
    if (queued_ > 0) {
      frame->data = const_cast<std::uint8_t*>(first);
      frame->hold = Lend(index);
      frameCapacity_ = capacity;
    } else {
      std::uint8_t* const copy = converted_.Take(capacity, &frame->hold);
      if (copy) std::memcpy(copy, first, bytes);
      Requeue(index);
      if (!copy) return false;
      frame->data = copy;
      frameCapacity_ = capacity;
    }
    frame->bytes = bytes;
    return true;
  };
  if (kind_->kind == PixelKind::Jpeg) {
    const std::size_t bytes = used[0] ? planes[0].bytes : 0;
    std::size_t scanAt = 0;
    const JpegShape shape = CheckJpeg(first, bytes, &scanAt);
    if (shape == JpegShape::Broken) {
      qCDebug(lcCamera) << "skipping a motion JPEG frame that cannot be decoded";
      Requeue(index);
      return false;
    }
    if (shape == JpegShape::Complete) return handOverAsIs(bytes);
    // Cameras leave out the standard Huffman tables; put them in, so every reader decodes it.
    convertedBytes_ = std::max(convertedBytes_, bytes + kStandardTablesBytes);
    std::uint8_t* const out = converted_.Take(convertedBytes_, &frame->hold);
    if (out) frame->bytes = InsertStandardTables(first, bytes, scanAt, out);
    Requeue(index);
    if (!out) return false;
    frame->data = out;
    frameCapacity_ = convertedBytes_;
    return true;
  }
  const ServiceFormat service = ServiceFormatOf(*kind_, width_, height_, delivery_);
  FrameHold hold;
  std::uint8_t* const out = converted_.Take(service.bytes, &hold);
  if (!out) {
    Requeue(index);
    return false;
  }
  switch (PrepareFrame(*kind_, width_, height_, planes, int(mapped.size()), out, delivery_)) {
    case FrameOutcome::AsIs:
      return handOverAsIs(service.bytes);
    case FrameOutcome::Converted:
      Requeue(index);
      frame->data = out;
      frame->bytes = service.bytes;
      frame->hold = std::move(hold);
      frameCapacity_ = service.bytes;
      return true;
    case FrameOutcome::TooShort:
      qCDebug(lcCamera) << "skipping a frame shorter than its format";
      break;
  }
  Requeue(index);
  return false;
}

bool V4l2Camera::HasDialog(DriverDialog dialog) const {
  return dialog == DriverDialog::Format || dialog == DriverDialog::Source;
}

bool V4l2Camera::ShowDialog(DriverDialog dialog, QWidget* parent) {
  if (fd_ < 0) return false;
  if (dialog == DriverDialog::Source) return ShowControls(parent);
  if (dialog == DriverDialog::Format) return ShowFormats(parent);
  return false;
}
