#include "platform/toolkit/label.h"

TLabel::TLabel(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignLeft | Qt::AlignTop); }

void TLabel::setText(const QString& text) {
  QLabel::setText(text);
  resize(sizeHint().width(), height());
}
