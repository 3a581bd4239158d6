/*
 * Answers with fixed frame sizes, independent of the desktop's theme or scaling.
 */
#include "platform/win32/system_metrics.h"

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CYCAPTION:
      return 23;
    case SM_CYDLGFRAME:
      return 3;
    default:
      return 0;
  }
}
