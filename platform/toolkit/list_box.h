// A list box of text lines with a fixed item height and one selected line (ItemIndex, -1 for
// none). Once a line is selected, the user can select another but not none: a click in the
// empty area below the lines, or with Ctrl on the selected line, keeps it. A double click counts
// only on a line.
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

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  bool OnNoLine(const QMouseEvent* event) const;

  int itemHeight_ = 13;
  // A press that began in the empty area: its moves and release change nothing either.
  bool pressedOnNoLine_ = false;
};
