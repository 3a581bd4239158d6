// The PipeWire camera's Format dialog (every mode the node lists, with its frame rates) and its
// Source dialog (the node's controls, applied as they are moved, the old values back on
// Cancel).
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

#include "platform/logging.h"
#include "platform/vfw/drivers/dialog_parts.h"
#include "platform/vfw/drivers/pipewire_camera.h"
#include "platform/vfw/drivers/v4l2_pixels.h"

namespace {

QString RateText(const PipeWireRate& rate) {
  if (!rate.num) return "variable";
  return QString("%1 fps").arg(double(rate.num) / rate.denom, 0, 'g', 4);
}

}  // namespace

bool PipeWireCamera::ShowFormats(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Format");
  auto* layout = new QFormLayout(&dialog);
  const FormatMenus menus = AddFormatMenus(dialog, layout);
  QComboBox* const choice = menus.format;
  QComboBox* const rate = menus.rate;
  // A copy: the dialog's nested loop may end this driver.
  const std::vector<PipeWireMode> modes = modes_;
  for (const PipeWireMode& mode : modes) {
    choice->addItem(FormatMenuText(mode.width, mode.height, mode.fourcc));
    if (mode.fourcc == shape_.mode.fourcc && mode.width == shape_.mode.width &&
        mode.height == shape_.mode.height) {
      choice->setCurrentIndex(choice->count() - 1);
    }
  }
  const PipeWireRate current = shape_.rate;
  auto listRates = [&](int index) {
    rate->clear();
    if (index < 0 || index >= int(modes.size())) return;
    for (const PipeWireRate& offered : modes[std::size_t(index)].rates) {
      rate->addItem(RateText(offered));
      if (offered == current) rate->setCurrentIndex(rate->count() - 1);
    }
  };
  FollowFormatChoice(dialog, layout, menus, listRates);
  // RunDialog is false too when the driver went away while the dialog was open.
  if (RunDialog(dialog) && choice->currentIndex() >= 0) {
    const PipeWireMode& mode = modes[std::size_t(choice->currentIndex())];
    const int rateIndex = rate->currentIndex();
    const PipeWireRate chosen = rateIndex >= 0 && rateIndex < int(mode.rates.size())
                                    ? mode.rates[std::size_t(rateIndex)]
                                    : (mode.rates.empty() ? PipeWireRate{0, 1} : mode.rates[0]);
    if (chosen.num) wantedIntervalUs_ = std::uint32_t(chosen.IntervalUs());
    // Frames stay in their own shape when a request chose that and the new format has one.
    const CameraPixelFormat* format = FindCameraPixelFormat(mode.fourcc);
    const Delivery delivery = format && HasOwnShape(*format) ? shape_.delivery : Delivery::Usual;
    Switch(mode, chosen, delivery);
  }
  return true;
}

bool PipeWireCamera::ShowControls(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Source");
  auto* layout = new QFormLayout(&dialog);
  if (!RefreshControls())
    qCDebug(lcCamera) << "the PipeWire camera did not say its controls' values";
  // A copy: the dialog's nested loop may end this driver.
  const std::vector<PipeWireControl> controls = controls_;
  std::map<std::uint32_t, std::int32_t> before;  // the values when the dialog opened
  for (const PipeWireControl& control : controls) before[control.id] = control.value;
  // Each change goes to the node at once, so the picture shows it while the dialog is open;
  // the value it replaced is kept until the dialog is answered.
  auto apply = [this, &before](std::uint32_t id, std::int32_t value) {
    undo_.emplace(id, before[id]);
    SetControl(id, value);
  };
  AddControlRows(
      dialog, layout, controls,
      [](const PipeWireControl& control) {
        return control.kind == PipeWireControl::Kind::Boolean   ? ControlEditing::Kind::Boolean
               : control.kind == PipeWireControl::Kind::Integer ? ControlEditing::Kind::Integer
                                                                : ControlEditing::Kind::Menu;
      },
      apply);
  const CallOutGuard guard(Life());
  const bool accepted = RunDialog(dialog);
  // A driver destroyed meanwhile has put the old values back before closing its connection.
  if (!guard.Alive()) return true;
  if (accepted) {
    undo_.clear();
  } else {
    UndoControls();
  }
  return true;
}
