// A group of radio buttons in one column, without caption. ItemIndex is the selected item
// (-1 for none); clicked() is emitted when the user selects another item.
//
// The group is one stop in its form's tab order, wherever the form puts it, also when its
// items are set after the order: Tab enters at the selected button (the first when none is
// selected) and leaves the group at the next; the arrow keys move between the items.
#pragma once

#include <QGroupBox>
#include <QStringList>

class QAbstractButton;
class QButtonGroup;
class QVBoxLayout;

class TRadioGroup : public QGroupBox {
  Q_OBJECT
  Q_PROPERTY(QStringList Items READ Items WRITE setItems)
  Q_PROPERTY(int ItemIndex READ ItemIndex WRITE setItemIndex)
 public:
  explicit TRadioGroup(QWidget* parent = nullptr);
  QStringList Items() const { return items_; }
  void setItems(const QStringList& items);
  int ItemIndex() const { return itemIndex_ < items_.size() ? itemIndex_ : -1; }
  // Selecting in code calls no handler.
  void setItemIndex(int index);

 signals:
  void Click();

 private:
  void Rebuild();
  // Makes the selected button (or the first) the group's one tab stop.
  void UpdateTabStop();
  QStringList items_;
  int itemIndex_ = -1;
  QButtonGroup* buttons_;
  QVBoxLayout* layout_;
};
