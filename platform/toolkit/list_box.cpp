/*
 * Keeps the mouse from clearing a list's single selection and gives its rows one height. A press
 * or double click is first tested against the rows; one that hits none sets pressedOnNoLine_, and
 * the moves and release after it are swallowed before QListWidget sees them. Clicks on a row reach
 * selectionCommand, which turns a deselect into no change. Row height comes from a delegate that
 * asks the list at each measurement.
 */
#include "platform/toolkit/list_box.h"

#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace {

class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  FixedHeightDelegate(const TListBox* list, QObject* parent)
      : QStyledItemDelegate(parent), list_(list) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(list_->ItemHeight());
    return size;
  }

 private:
  const TListBox* list_;
};

}  // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setItemDelegate(new FixedHeightDelegate(this, this));
}

void TListBox::setItemHeight(int height) {
  // Zero and negative heights become 1.
  itemHeight_ = height > 0 ? height : 1;
  // The delegate is asked for the new height only when rows are measured again, so the layout is
  // redone here.
  doItemsLayout();
}

int TListBox::ItemIndex() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? -1 : row(selected.first());
}

void TListBox::setItemIndex(int index) {
  if (index < 0 || index >= count()) {
    clearSelection();
    // Clearing the selection leaves the current row where it was, so that is reset separately.
    setCurrentRow(-1);
    return;
  }
  // The explicit command replaces the old selection without consulting selectionCommand.
  setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index,
                                                               const QEvent* event) const {
  const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
  if (selectionMode() != QAbstractItemView::SingleSelection) return command;
  // No line to select, or the selected one to be taken away: the selection stays.
  if (!index.isValid() || command.testFlag(QItemSelectionModel::Deselect)) {
    return QItemSelectionModel::NoUpdate;
  }
  return command;
}

bool TListBox::OnNoLine(const QMouseEvent* event) const {
  return !indexAt(event->position().toPoint()).isValid();
}

void TListBox::mousePressEvent(QMouseEvent* event) {
  pressedOnNoLine_ = OnNoLine(event);
  if (!pressedOnNoLine_) {
    QListWidget::mousePressEvent(event);
    return;
  }
  // The list still takes focus, as a click anywhere on it would give.
  if (focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  event->accept();
}

void TListBox::mouseMoveEvent(QMouseEvent* event) {
  if (pressedOnNoLine_) {
    event->accept();
    return;
  }
  QListWidget::mouseMoveEvent(event);
}

void TListBox::mouseReleaseEvent(QMouseEvent* event) {
  if (pressedOnNoLine_) {
    // Ends the swallowed gesture, so later moves reach the base class again.
    pressedOnNoLine_ = false;
    event->accept();
    return;
  }
  QListWidget::mouseReleaseEvent(event);
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click on no line is no double click on a line.
  pressedOnNoLine_ = OnNoLine(event);
  if (pressedOnNoLine_) {
    event->accept();
    return;
  }
  QListWidget::mouseDoubleClickEvent(event);
}
