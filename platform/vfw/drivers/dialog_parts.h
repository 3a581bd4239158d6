// What the drivers' dialogs share: the OK and Cancel buttons, and the editor a Source dialog
// shows for one of a camera's controls, whichever way the camera is reached (its device node, a
// PipeWire node): a check box, a spin box or a menu, applying each change as it is made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFormLayout;
class QString;
class QWidget;

struct ControlEditing {
  enum class Kind { Integer, Boolean, Menu };
  Kind kind = Kind::Integer;
  std::int32_t minimum = 0, maximum = 0, step = 1, value = 0;
  const std::vector<std::pair<std::int32_t, std::string>>* menu = nullptr;  // value and label
};

// A child of `dialog`; `apply` is called with each new value.
QWidget* MakeControlEditor(QDialog& dialog, const ControlEditing& control,
                           std::function<void(std::int32_t)> apply);

// OK and Cancel, accepting and rejecting `dialog`, as the last row of `layout`.
QDialogButtonBox* AddDialogButtons(QDialog& dialog, QFormLayout* layout);

// The Format dialog's two menus, a format ("format") and its frame rates ("rate"), each a row
// of `layout`.
struct FormatMenus {
  QComboBox* format = nullptr;
  QComboBox* rate = nullptr;
};
FormatMenus AddFormatMenus(QDialog& dialog, QFormLayout* layout);
// How the format menu names a mode: its size and its layout's four characters.
QString FormatMenuText(std::uint32_t width, std::uint32_t height, std::uint32_t fourcc);
// Once the formats are listed: `listRates(index)` fills the rate menu for the format at
// `index`, now and whenever another is chosen; then OK and Cancel as the last row.
void FollowFormatChoice(QDialog& dialog, QFormLayout* layout, const FormatMenus& menus,
                        std::function<void(int)> listRates);

// A row of `layout` labelled `name`, with the control's editor (named `name` too).
void AddControlRow(QDialog& dialog, QFormLayout* layout, const std::string& name,
                   const ControlEditing& control, std::function<void(std::int32_t)> apply);

// The Source dialog's rows: one for each of `controls` (anything with an id, a name, its
// range, step and value, and a menu), edited as `kindOf` says, each change going to
// `apply(id, value)` as it is made; then OK and Cancel. The menus are borrowed from `controls`
// for the dialog's life.
template <class Control, class KindOf>
void AddControlRows(QDialog& dialog, QFormLayout* layout, const std::vector<Control>& controls,
                    KindOf kindOf, std::function<void(std::uint32_t, std::int32_t)> apply) {
  for (const Control& control : controls) {
    ControlEditing editing;
    editing.kind = kindOf(control);
    editing.minimum = control.minimum;
    editing.maximum = control.maximum;
    editing.step = control.step;
    editing.value = control.value;
    editing.menu = &control.menu;
    const std::uint32_t id = control.id;
    AddControlRow(dialog, layout, control.name, editing,
                  [apply, id](std::int32_t value) { apply(id, value); });
  }
  AddDialogButtons(dialog, layout);
}
