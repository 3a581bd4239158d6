// A numeric edit with up and down buttons: the number is stepped with the buttons or the
// arrow keys, never typed. Change() is emitted whenever the value changes.
#pragma once

#include <QSpinBox>

class TSpinEdit : public QSpinBox {
  Q_OBJECT
  Q_PROPERTY(int MinValue READ MinValue WRITE setMinValue)
  Q_PROPERTY(int MaxValue READ MaxValue WRITE setMaxValue)
  Q_PROPERTY(int Value READ Value WRITE setValue)
 public:
  explicit TSpinEdit(QWidget* parent = nullptr);
  int MinValue() const { return minimum(); }
  void setMinValue(int value) { setMinimum(value); }
  int MaxValue() const { return maximum(); }
  void setMaxValue(int value) { setMaximum(value); }
  int Value() const { return value(); }

 signals:
  void Change();
};
