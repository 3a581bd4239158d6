#include "platform/vfw/capture_driver.h"

#include <QDialog>

#include "platform/logging.h"
#include "platform/toolkit/dialogs.h"

CaptureDriver::~CaptureDriver() {
  if (openDialog_) {
    qCDebug(lcCapture) << "a driver dialog was closed unanswered: its driver was disconnected";
    openDialog_->reject();
  }
}

bool CaptureDriver::RunDialog(QDialog& dialog) {
  const std::weak_ptr<const int> alive = alive_;
  QDialog* const outer = openDialog_;
  openDialog_ = &dialog;
  const bool accepted = RunModal(dialog);
  if (alive.expired()) {
    qCDebug(lcCapture) << "the answer of" << dialog.windowTitle()
                       << "was not applied: its driver was disconnected while it was open";
    return false;
  }
  openDialog_ = outer;
  return accepted;
}
