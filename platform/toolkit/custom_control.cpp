#include "platform/toolkit/custom_control.h"

#include <QPainter>

TCustomControl::TCustomControl(QWidget* owner) : QWidget(owner) { setAutoFillBackground(true); }

TCustomControl::~TCustomControl() = default;

void TCustomControl::setDesigning(bool designing) {
  componentState_ = designing ? componentState_ | csDesigning : componentState_ & ~csDesigning;
  update();
}

void TCustomControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  canvas_.Begin(&painter);
  Paint();
  canvas_.End();
}
