#include "platform/vfw/drivers/v4l2_camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/toolkit/dialogs.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/win32/dib.h"

namespace {

constexpr int kBufferCount = 4;

// The text of a fixed-size field that may lack its terminator.
std::string FieldText(const unsigned char* field, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

// How a camera pixel format is described as a DIB, and back.
struct Mapping {
  std::uint32_t pixelFormat;
  WORD bitCount;
  DWORD compression;
};
constexpr Mapping kMappings[] = {
    {V4L2_PIX_FMT_YUYV, 16, FOURCC_YUY2},  {V4L2_PIX_FMT_UYVY, 16, FOURCC_UYVY},
    {V4L2_PIX_FMT_MJPEG, 24, FOURCC_MJPG}, {V4L2_PIX_FMT_JPEG, 24, FOURCC_MJPG},
    {V4L2_PIX_FMT_BGR24, 24, BI_RGB},      {V4L2_PIX_FMT_GREY, 8, BI_RGB},
};

const Mapping* MappingOf(std::uint32_t pixelFormat) {
  for (const Mapping& m : kMappings) {
    if (m.pixelFormat == pixelFormat) return &m;
  }
  return nullptr;
}

v4l2_format PixFormat(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = pixelFormat;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  return format;
}

}  // namespace

std::vector<CameraInfo> FindCameras(V4l2System& system) {
  std::vector<CameraInfo> cameras;
  for (const std::string& path : system.DeviceNodes()) {
    const int fd = system.Open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) continue;
    v4l2_capability caps{};
    if (system.Ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
      const std::uint32_t device =
          caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
      if ((device & V4L2_CAP_VIDEO_CAPTURE) && (device & V4L2_CAP_STREAMING)) {
        const std::uint32_t v = caps.version;
        cameras.push_back({path, FieldText(caps.card, sizeof caps.card),
                           std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
                               std::to_string(v & 0xff)});
      }
    }
    system.Close(fd);
  }
  return cameras;
}

V4l2Camera::V4l2Camera(std::string path, V4l2System& system)
    : path_(std::move(path)), system_(system) {}

V4l2Camera::~V4l2Camera() {
  StopStreaming();
  if (fd_ >= 0) system_.Close(fd_);
}

bool V4l2Camera::Open() {
  fd_ = system_.Open(path_, O_RDWR | O_NONBLOCK);
  if (fd_ < 0) return false;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (system_.Ioctl(fd_, VIDIOC_ENUM_FMT, &description) != 0) break;
    if (MappingOf(description.pixelformat)) offered_.push_back(description.pixelformat);
  }
  if (offered_.empty() || !ReadFormat()) return false;
  // A format that cannot be described is replaced by the first one that can.
  if (!MappingOf(pixelFormat_) && !ApplyFormat(offered_.front(), width_, height_)) return false;
  // Frames start to arrive now; a camera that cannot start yet is tried again at each tick.
  StartStreaming();
  return true;
}

bool V4l2Camera::ReadFormat() {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (system_.Ioctl(fd_, VIDIOC_G_FMT, &format) != 0) return false;
  pixelFormat_ = format.fmt.pix.pixelformat;
  width_ = format.fmt.pix.width;
  height_ = format.fmt.pix.height;
  bytesPerLine_ = format.fmt.pix.bytesperline;
  sizeImage_ = format.fmt.pix.sizeimage;
  return width_ > 0 && height_ > 0 && width_ <= std::uint32_t(kMaxDibSide) &&
         height_ <= std::uint32_t(kMaxDibSide);
}

std::vector<std::uint8_t> V4l2Camera::Format() const {
  const Mapping* mapping = MappingOf(pixelFormat_);
  if (!mapping) return {};
  const int colors = mapping->bitCount == 8 ? 256 : 0;
  // Camera rows run top-down; for uncompressed rows the height says so.
  const LONG height = mapping->compression == BI_RGB ? -LONG(height_) : LONG(height_);
  std::vector<std::uint8_t> format = MakeFormatBlock(
      int(width_), height, mapping->bitCount, mapping->compression, DWORD(sizeImage_), colors);
  for (int i = 0; i < colors; ++i) {
    const RGBQUAD grey{BYTE(i), BYTE(i), BYTE(i), 0};
    std::memcpy(format.data() + sizeof(BITMAPINFOHEADER) + i * sizeof grey, &grey, sizeof grey);
  }
  return format;
}

bool V4l2Camera::SetFormat(const BITMAPINFOHEADER& header) {
  if (header.biWidth <= 0 || header.biHeight == 0) return false;
  for (const Mapping& m : kMappings) {
    if (m.compression != header.biCompression || m.bitCount != header.biBitCount) continue;
    if (std::find(offered_.begin(), offered_.end(), m.pixelFormat) == offered_.end()) continue;
    return ApplyFormat(m.pixelFormat, std::uint32_t(header.biWidth),
                       std::uint32_t(std::abs(header.biHeight)));
  }
  return false;
}

bool V4l2Camera::ApplyFormat(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
  const bool wasStreaming = streaming_;
  StopStreaming();
  const std::uint32_t oldFormat = pixelFormat_, oldWidth = width_, oldHeight = height_;
  // The camera may answer with another size; only the exact format asked for is taken.
  v4l2_format format = PixFormat(pixelFormat, width, height);
  const bool exact = system_.Ioctl(fd_, VIDIOC_S_FMT, &format) == 0 &&
                     format.fmt.pix.pixelformat == pixelFormat && format.fmt.pix.width == width &&
                     format.fmt.pix.height == height;
  if (!exact) {
    v4l2_format old = PixFormat(oldFormat, oldWidth, oldHeight);
    system_.Ioctl(fd_, VIDIOC_S_FMT, &old);
  }
  ReadFormat();
  if (wasStreaming) StartStreaming();
  return exact;
}

bool V4l2Camera::StartStreaming() {
  if (streaming_) return true;
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (system_.Ioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) return false;
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.index = i;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (system_.Ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) break;
    void* address = system_.Map(buffer.length, fd_, off_t(buffer.m.offset));
    if (!address) break;
    buffers_.push_back({address, buffer.length});
  }
  bool ok = buffers_.size() == request.count;
  for (int i = 0; ok && i < int(buffers_.size()); ++i) ok = Requeue(i);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ok) ok = system_.Ioctl(fd_, VIDIOC_STREAMON, &type) == 0;
  streaming_ = true;  // so that StopStreaming releases what was taken
  if (!ok) StopStreaming();
  return ok;
}

void V4l2Camera::StopStreaming() {
  if (!streaming_) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  system_.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
  for (const Buffer& buffer : buffers_) system_.Unmap(buffer.address, buffer.length);
  buffers_.clear();
  v4l2_requestbuffers release{};
  release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  release.memory = V4L2_MEMORY_MMAP;
  system_.Ioctl(fd_, VIDIOC_REQBUFS, &release);
  streaming_ = false;
  held_ = -1;
}

bool V4l2Camera::Requeue(int index) {
  v4l2_buffer buffer{};
  buffer.index = std::uint32_t(index);
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  return system_.Ioctl(fd_, VIDIOC_QBUF, &buffer) == 0;
}

FrameStatus V4l2Camera::ReadFrame(FrameView* frame) {
  if (lost_ || fd_ < 0) return FrameStatus::Lost;
  if (!streaming_ && !StartStreaming()) return FrameStatus::NotReady;
  // Take every frame that is ready and keep the newest; the older ones go back at once.
  int newest = -1;
  std::uint32_t used = 0;
  for (;;) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (system_.Ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
      if (errno == EAGAIN) break;
      if (errno == EINTR) continue;
      lost_ = true;  // ENODEV, EIO: the camera is gone
      return FrameStatus::Lost;
    }
    if (buffer.index >= buffers_.size()) continue;
    if (buffer.flags & V4L2_BUF_FLAG_ERROR || buffer.bytesused > buffers_[buffer.index].length) {
      Requeue(int(buffer.index));
      continue;
    }
    if (newest >= 0) Requeue(newest);
    newest = int(buffer.index);
    used = buffer.bytesused;
  }
  if (newest < 0) return FrameStatus::NotReady;
  // The frame handed over last is no longer needed.
  if (held_ >= 0) Requeue(held_);
  held_ = newest;
  frame->data = static_cast<std::uint8_t*>(buffers_[newest].address);
  frame->bytes = used;
  return FrameStatus::Ready;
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

bool V4l2Camera::ShowFormats(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Format");
  auto* layout = new QFormLayout(&dialog);
  auto* choice = new QComboBox(&dialog);
  choice->setObjectName("format");
  for (std::uint32_t pixelFormat : offered_) {
    for (std::uint32_t index = 0;; ++index) {
      v4l2_frmsizeenum size{};
      size.index = index;
      size.pixel_format = pixelFormat;
      if (system_.Ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      const char code[5] = {char(pixelFormat), char(pixelFormat >> 8), char(pixelFormat >> 16),
                            char(pixelFormat >> 24), 0};
      choice->addItem(
          QString("%1 x %2, %3").arg(size.discrete.width).arg(size.discrete.height).arg(code),
          QList<QVariant>{pixelFormat, size.discrete.width, size.discrete.height});
      if (pixelFormat == pixelFormat_ && size.discrete.width == width_ &&
          size.discrete.height == height_) {
        choice->setCurrentIndex(choice->count() - 1);
      }
    }
  }
  layout->addRow("Format:", choice);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addRow(buttons);
  if (RunDialog(dialog) && choice->currentIndex() >= 0) {
    const QList<QVariant> chosen = choice->currentData().toList();
    ApplyFormat(chosen[0].toUInt(), chosen[1].toUInt(), chosen[2].toUInt());
  }
  return true;
}

bool V4l2Camera::ShowControls(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Source");
  auto* layout = new QFormLayout(&dialog);
  struct Field {
    std::uint32_t id;
    QWidget* editor;
  };
  std::vector<Field> fields;
  v4l2_queryctrl query{};
  query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (system_.Ioctl(fd_, VIDIOC_QUERYCTRL, &query) == 0) {
    const std::uint32_t id = query.id;
    query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    if (query.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY)) continue;
    v4l2_control current{};
    current.id = id;
    if (system_.Ioctl(fd_, VIDIOC_G_CTRL, &current) != 0) continue;
    const QString label = QString::fromStdString(FieldText(query.name, sizeof query.name));
    QWidget* editor = nullptr;
    if (query.type == V4L2_CTRL_TYPE_BOOLEAN) {
      auto* box = new QCheckBox(&dialog);
      box->setChecked(current.value != 0);
      editor = box;
    } else if (query.type == V4L2_CTRL_TYPE_INTEGER) {
      auto* spin = new QSpinBox(&dialog);
      spin->setRange(query.minimum, query.maximum);
      spin->setSingleStep(std::max(1, query.step));
      spin->setValue(current.value);
      editor = spin;
    } else if (query.type == V4L2_CTRL_TYPE_MENU) {
      auto* menu = new QComboBox(&dialog);
      for (int i = query.minimum; i <= query.maximum; ++i) {
        v4l2_querymenu item{};
        item.id = id;
        item.index = std::uint32_t(i);
        if (system_.Ioctl(fd_, VIDIOC_QUERYMENU, &item) != 0) continue;
        menu->addItem(QString::fromStdString(FieldText(item.name, sizeof item.name)), i);
        if (i == current.value) menu->setCurrentIndex(menu->count() - 1);
      }
      editor = menu;
    }
    if (!editor) continue;
    editor->setObjectName(label);
    layout->addRow(label + ":", editor);
    fields.push_back({id, editor});
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addRow(buttons);
  if (RunDialog(dialog)) {
    for (const Field& field : fields) {
      v4l2_control control{};
      control.id = field.id;
      if (auto* box = qobject_cast<QCheckBox*>(field.editor)) control.value = box->isChecked();
      if (auto* spin = qobject_cast<QSpinBox*>(field.editor)) control.value = spin->value();
      if (auto* menu = qobject_cast<QComboBox*>(field.editor))
        control.value = menu->currentData().toInt();
      system_.Ioctl(fd_, VIDIOC_S_CTRL, &control);
    }
  }
  return true;
}
