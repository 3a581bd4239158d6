#include "platform/win32/beep.h"

#include <QApplication>

#include "platform/test_seams.h"

BOOL MessageBeep(UINT) {
  if (test_seams::Beeped()) test_seams::Beeped()();
  QApplication::beep();
  return TRUE;
}
