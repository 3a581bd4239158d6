/*
 * Locks the inner line edit and relays QSpinBox's valueChanged as Change().
 */
#include "platform/toolkit/spin_edit.h"

#include <QLineEdit>

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {
  lineEdit()->setReadOnly(true);
  setKeyboardTracking(false);
  QObject::connect(this, &QSpinBox::valueChanged, this, [this] { emit Change(); });
}
