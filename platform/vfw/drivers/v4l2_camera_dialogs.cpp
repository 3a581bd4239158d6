// The camera's Format dialog (every size of every format it offers, with its frame rates) and
// its Source dialog (its controls, applied as they are moved, the old values back on Cancel).
#include <linux/videodev2.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/logging.h"
#include "platform/vfw/drivers/dialog_parts.h"
#include "platform/vfw/drivers/v4l2_camera.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/vfw/drivers/v4l2_system.h"

namespace {

QString RateText(const FrameInterval& interval) {
  return QString("%1 fps").arg(double(interval.denominator) / interval.numerator, 0, 'g', 4);
}

}  // namespace

bool V4l2Camera::ShowFormats(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Format");
  auto* layout = new QFormLayout(&dialog);
  const FormatMenus menus = AddFormatMenus(dialog, layout);
  QComboBox* const choice = menus.format;
  QComboBox* const rate = menus.rate;
  struct Entry {
    std::uint32_t pixelFormat;
    CameraSize size;
    std::vector<FrameInterval> intervals;
  };
  std::vector<Entry> entries;
  for (std::uint32_t pixelFormat : offered_) {
    for (CameraSize size : CameraSizes(system_, fd_, pixelFormat)) {
      entries.push_back({pixelFormat, size, CameraIntervals(system_, fd_, pixelFormat, size)});
      choice->addItem(FormatMenuText(size.width, size.height, pixelFormat),
                      QList<QVariant>{pixelFormat, size.width, size.height});
      if (pixelFormat == pixelFormat_ && size.width == width_ && size.height == height_) {
        choice->setCurrentIndex(choice->count() - 1);
      }
    }
  }
  const double current = FrameIntervalMicroseconds();
  auto listRates = [&](int index) {
    rate->clear();
    if (index < 0 || index >= int(entries.size())) return;
    for (const FrameInterval& interval : entries[std::size_t(index)].intervals) {
      rate->addItem(RateText(interval), QList<QVariant>{interval.numerator, interval.denominator});
    }
    // The rate the camera runs at now, or the nearest this size has.
    if (current > 0 && !entries[std::size_t(index)].intervals.empty()) {
      const FrameInterval nearest = NearestInterval(entries[std::size_t(index)].intervals, current);
      rate->setCurrentIndex(rate->findText(RateText(nearest)));
    }
  };
  FollowFormatChoice(dialog, layout, menus, listRates);
  // RunDialog is false too when the driver went away while the dialog was open.
  if (RunDialog(dialog) && choice->currentIndex() >= 0) {
    const QList<QVariant> chosen = choice->currentData().toList();
    const QList<QVariant> interval = rate->currentData().toList();
    if (interval.size() == 2 && interval[1].toUInt() != 0) {
      // A camera may list intervals of many seconds: beyond 2^32 - 1 us none fits the period.
      wantedIntervalUs_ = std::uint32_t(
          std::min(1e6 * interval[0].toUInt() / interval[1].toUInt(), double(UINT32_MAX)));
    }
    // Frames stay in their own shape when a request chose that and the new format has one.
    ApplyFormat(chosen[0].toUInt(), chosen[1].toUInt(), chosen[2].toUInt(), delivery_);
  }
  return true;
}

bool V4l2Camera::ShowControls(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Source");
  auto* layout = new QFormLayout(&dialog);
  const std::vector<CameraControl> controls = CameraControls(system_, fd_);
  std::map<std::uint32_t, std::int32_t> before;  // the values when the dialog opened
  for (const CameraControl& control : controls) before[control.id] = control.value;
  // Each change goes to the camera at once, so the picture shows it while the dialog is open;
  // the value it replaced is kept until the dialog is answered.
  auto apply = [this, &before](std::uint32_t id, std::int32_t value) {
    undo_.emplace(id, before[id]);
    SetControl(id, value);
  };
  AddControlRows(
      dialog, layout, controls,
      [](const CameraControl& control) {
        return control.type == V4L2_CTRL_TYPE_BOOLEAN   ? ControlEditing::Kind::Boolean
               : control.type == V4L2_CTRL_TYPE_INTEGER ? ControlEditing::Kind::Integer
                                                        : ControlEditing::Kind::Menu;
      },
      apply);
  const CallOutGuard guard(Life());
  const bool accepted = RunDialog(dialog);
  // A driver destroyed meanwhile has put the old values back before closing its device.
  if (!guard.Alive()) return true;
  if (accepted) {
    undo_.clear();
  } else {
    UndoControls();
  }
  return true;
}

void V4l2Camera::SetControl(std::uint32_t id, std::int32_t value) {
  v4l2_control set{};
  set.id = id;
  set.value = value;
  if (system_.Ioctl(fd_, VIDIOC_S_CTRL, &set) != 0) {
    qCDebug(lcCamera) << "the camera refuses control" << Qt::hex << id << Qt::dec << "=" << value
                      << ":" << strerror(errno);
  }
}

void V4l2Camera::UndoControls() {
  const std::map<std::uint32_t, std::int32_t> undo = std::move(undo_);
  undo_.clear();
  for (const auto& [id, value] : undo) SetControl(id, value);
}
