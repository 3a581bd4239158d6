// Writes one still picture to a file, whole or not at all. Touches nothing but the picture it is
// given and the file system, so it may run on any thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include "platform/vfw/capture_failure.h"

struct StillFile {
  QImage picture;
  QString path;       // a path on this system
  QByteArray format;  // "png" or "jpeg"
  int quality = -1;   // JPEG quality 0 to 100, or -1 for the encoder's default
};

// Written under a temporary name in the file's folder and renamed over it once complete; on
// failure nothing of it is left and the reason is returned.
CaptureFailure WriteStillFile(const StillFile& still);
