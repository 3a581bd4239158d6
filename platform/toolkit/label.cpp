#include "platform/toolkit/label.h"

#include <QEvent>

TLabel::TLabel(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignLeft | Qt::AlignTop); }

void TLabel::setText(const QString& text) {
  QLabel::setText(text);
  FitToText();
}

void TLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitToText();
}

void TLabel::FitToText() { resize(sizeHint().width(), height()); }
