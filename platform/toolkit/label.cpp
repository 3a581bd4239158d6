#include "platform/toolkit/label.h"

#include <QEvent>
#include <algorithm>

TLabel::TLabel(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignLeft | Qt::AlignTop); }

void TLabel::setText(const QString& text) {
  QLabel::setText(text);
  FitToText();
}

void TLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitToText();
}

void TLabel::FitToText() {
  const int width = sizeHint().width();
  resize(width, height());
  // Unless it sits where it moved itself, it was put where it is.
  if (x() != shiftedTo_) left_ = x();
  int left = left_;
  const QWidget* window = parentWidget();
  if (window && left_ + width > window->width()) {
    // As far left as needed, but clear of the nearest control to the left on the same rows.
    int limit = 0;
    for (const QWidget* other : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      const QRect there = other->geometry();
      if (other == this || other->isHidden() || there.right() >= left_) continue;
      if (there.top() <= y() + height() - 1 && y() <= there.bottom()) {
        limit = std::max(limit, there.right() + 3);
      }
    }
    left = std::max(limit, std::min(left_, window->width() - width));
  }
  shiftedTo_ = left != left_ ? left : -1;
  if (left != x()) move(left, y());
}
