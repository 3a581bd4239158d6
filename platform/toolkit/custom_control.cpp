/*
 * Lends the canvas a painter for the length of one Paint call, and starts new controls in the
 * designing state while the count of living scopes is above zero.
 */
#include "platform/toolkit/custom_control.h"

#include <QPainter>

namespace {
// A count rather than a flag, so that scopes can nest: the end of an inner one leaves the outer in
// force.
int designingScopes = 0;
}  // namespace

TCustomControl::TCustomControl(QWidget* owner)
    : QWidget(owner), componentState_(designingScopes > 0 ? csDesigning : 0) {
  setAutoFillBackground(true);
}

TCustomControl::DesigningScope::DesigningScope() { ++designingScopes; }

TCustomControl::DesigningScope::~DesigningScope() { --designingScopes; }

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
