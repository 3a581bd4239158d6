// What the drivers' dialogs share: the OK and Cancel buttons, and the editor a Source dialog
// shows for one of a camera's controls, whichever way the camera is reached (its device node, a
// PipeWire node): a check box, a spin box or a menu, applying each change as it is made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QDialog;
class QDialogButtonBox;
class QFormLayout;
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
