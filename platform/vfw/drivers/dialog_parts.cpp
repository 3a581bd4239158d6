/*
 * Builds the widgets the camera dialogs have in common and wires them to callbacks, so the dialogs
 * need not know which widget edits a control. AddControlRow wraps MakeControlEditor and adds a
 * label; FollowFormatChoice expects menus from AddFormatMenus whose format list is already filled.
 * Initial values are set before signals are connected, so opening a dialog applies nothing.
 */
#include "platform/vfw/drivers/dialog_parts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QString>

#include "platform/vfw/drivers/v4l2_pixels.h"

QWidget* MakeControlEditor(QDialog& dialog, const ControlEditing& control,
                           std::function<void(std::int32_t)> apply) {
  if (control.kind == ControlEditing::Kind::Boolean) {
    // The dialog is the parent and so owns the editor; it is also the connection's context, which
    // ends the callback with the dialog.
    auto* box = new QCheckBox(&dialog);
    box->setChecked(control.value != 0);
    QObject::connect(box, &QCheckBox::toggled, &dialog, [=](bool on) { apply(on); });
    return box;
  }
  if (control.kind == ControlEditing::Kind::Integer) {
    auto* spin = new QSpinBox(&dialog);
    // The range goes first, because setValue clamps to the range in force: 128 set under the
    // default 0 to 99 would become 99.
    spin->setRange(control.minimum, control.maximum);
    spin->setSingleStep(control.step);
    spin->setValue(control.value);
    QObject::connect(spin, &QSpinBox::valueChanged, &dialog, [=](int v) { apply(v); });
    return spin;
  }
  auto* menu = new QComboBox(&dialog);
  if (control.menu) {
    for (const auto& [value, text] : *control.menu) {
      // The control's value travels as item data, since a menu's values need not match its row
      // numbers: rows 0 and 1 may stand for values 1 and 3.
      menu->addItem(QString::fromStdString(text), value);
      if (value == control.value) menu->setCurrentIndex(menu->count() - 1);
    }
  }
  QObject::connect(menu, &QComboBox::currentIndexChanged, &dialog,
                   [=](int i) { apply(menu->itemData(i).toInt()); });
  return menu;
}

QDialogButtonBox* AddDialogButtons(QDialog& dialog, QFormLayout* layout) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addRow(buttons);
  return buttons;
}

void AddControlRow(QDialog& dialog, QFormLayout* layout, const std::string& name,
                   const ControlEditing& control, std::function<void(std::int32_t)> apply) {
  const QString label = QString::fromStdString(name);
  QWidget* const editor = MakeControlEditor(dialog, control, std::move(apply));
  editor->setObjectName(label);
  layout->addRow(label + ":", editor);
}

FormatMenus AddFormatMenus(QDialog& dialog, QFormLayout* layout) {
  FormatMenus menus{new QComboBox(&dialog), new QComboBox(&dialog)};
  menus.format->setObjectName("format");
  menus.rate->setObjectName("rate");
  layout->addRow("Format:", menus.format);
  layout->addRow("Frame rate:", menus.rate);
  return menus;
}

QString FormatMenuText(std::uint32_t width, std::uint32_t height, std::uint32_t fourcc) {
  return QString("%1 x %2, %3")
      .arg(width)
      .arg(height)
      .arg(QString::fromStdString(FourccText(fourcc)));
}

void FollowFormatChoice(QDialog& dialog, QFormLayout* layout, const FormatMenus& menus,
                        std::function<void(int)> listRates) {
  // Fills the rates for the current format at once, as no signal has fired for it; the index is -1
  // if the format menu is empty. The callback is called before it is moved into the connection.
  listRates(menus.format->currentIndex());
  QObject::connect(menus.format, &QComboBox::currentIndexChanged, &dialog, std::move(listRates));
  AddDialogButtons(dialog, layout);
}
