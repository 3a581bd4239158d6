#include "control/still_file.h"

#include <QImageWriter>
#include <QSaveFile>

CaptureFailure WriteStillFile(const StillFile& still) {
  QSaveFile file(still.path);
  if (!file.open(QIODevice::WriteOnly)) {
    return {CaptureError::FileCannotBeCreated,
            QString("%1 cannot be created: %2.").arg(still.path, file.errorString())};
  }
  QImageWriter writer(&file, still.format);
  if (still.format == "jpeg" && still.quality >= 0) writer.setQuality(still.quality);
  if (!writer.write(still.picture)) {
    file.cancelWriting();
    return {CaptureError::WriteFailed,
            QString("%1 could not be written: %2.").arg(still.path, writer.errorString())};
  }
  // What is still buffered is written out here, where a failure shows: committing would close
  // the file without telling of it, and rename a cut-short file into place.
  if (!file.flush()) {
    const QString why = file.errorString();
    file.cancelWriting();
    return {CaptureError::WriteFailed,
            QString("%1 could not be written: %2.").arg(still.path, why)};
  }
  if (!file.commit()) {
    return {CaptureError::WriteFailed,
            QString("%1 could not be written: %2.").arg(still.path, file.errorString())};
  }
  return {};
}
