#include "platform/win32/beep.h"

#include <QApplication>

#include "platform/testing.h"

namespace {
int beeps = 0;
}

BOOL MessageBeep(UINT) {
  ++beeps;
  QApplication::beep();
  return TRUE;
}

int platform_testing::BeepCount() { return beeps; }
