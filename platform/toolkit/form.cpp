/*
 * Keeps the window at a fixed size and converts between its outer height and the client height Qt
 * works with.
 */
#include "platform/toolkit/form.h"

#include "platform/win32/system_metrics.h"

TForm::TForm(QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
}

int TForm::NonClientHeight() {
  return GetSystemMetrics(SM_CYCAPTION) + 2 * GetSystemMetrics(SM_CYDLGFRAME);
}

int TForm::Height() const { return height() + NonClientHeight(); }

void TForm::setHeight(int height) {
  // A height smaller than caption and frames stops at a client height of 0, so Height() then
  // returns more than was set.
  setClientSize(width(), std::max(0, height - NonClientHeight()));
}

void TForm::setClientSize(int width, int height) { setFixedSize(width, height); }
