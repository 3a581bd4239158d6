// A list box of text lines with a fixed item height and one selected line (ItemIndex, -1 for
// none).
#pragma once

#include <QListWidget>

class TListBox : public QListWidget {
  Q_OBJECT
  Q_PROPERTY(int ItemHeight READ ItemHeight WRITE setItemHeight)
  Q_PROPERTY(int ItemIndex READ ItemIndex WRITE setItemIndex)
 public:
  explicit TListBox(QWidget* parent = nullptr);
  int ItemHeight() const { return itemHeight_; }
  void setItemHeight(int height);
  int ItemIndex() const;
  // An index past either end selects nothing.
  void setItemIndex(int index);
  int Count() const { return count(); }
  void AddItem(const QString& line) { addItem(line); }

 private:
  int itemHeight_ = 13;
};
