#include "platform/vfw/capture_driver.h"

#include <QDialog>

#include "platform/logging.h"
#include "platform/toolkit/dialogs.h"

CaptureDriver::~CaptureDriver() {
  for (QDialog* dialog : openDialogs_) {
    qCDebug(lcCapture) << "the driver dialog" << dialog->windowTitle()
                       << "was closed unanswered: its driver was disconnected";
    dialog->reject();
  }
}

bool CaptureDriver::RunDialog(QDialog& dialog) {
  openDialogs_.push_back(&dialog);
  bool accepted = false;
  if (RunCallOut(life_, [&] { accepted = RunModal(dialog); }) == Survived::Nothing) {
    qCDebug(lcCapture) << "the answer of" << dialog.windowTitle()
                       << "was not applied: its driver was disconnected while it was open";
    return false;
  }
  openDialogs_.pop_back();
  return accepted;
}
