// TLumipicStillCapture: saves the frame a TLumipic received last to a PNG or JPEG file.
#pragma once

#include "platform/public_header_begin.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <memory>

#include "Lumipic.h"

class LUMIPIC_EXPORT TLumipicStillCapture : public QObject {
  Q_OBJECT
  Q_PROPERTY(TLumipic* control READ control WRITE setControl NOTIFY controlChanged)
  Q_PROPERTY(bool readyForCapture READ isReadyForCapture NOTIFY readyForCaptureChanged)

 public:
  // Keeps the picture of each frame `control` (a borrow; it may go first) hands to its
  // frameCaptured signal, which makes the control produce those pictures while this is attached.
  explicit TLumipicStillCapture(TLumipic* control = nullptr, QObject* parent = nullptr);
  ~TLumipicStillCapture() override;

  TLumipic* control() const;
  // Forgets the frame of the control it had.
  void setControl(TLumipic* control);
  // True once a frame has been received from the control.
  bool isReadyForCapture() const;
  // The picture the next save writes: the frame signal's own, not copied.
  QImage lastFrame() const;

 public Q_SLOTS:
  // Writes the last frame to `fileName`: PNG for a name ending in .png, JPEG for .jpg or .jpeg
  // (case ignored) at `quality` 0 to 100, or the encoder's default for -1; a drive-letter name
  // lands where a recording's would. The file is written under a temporary name in the same
  // folder and renamed over `fileName` once complete, so a failed write leaves no part of a
  // file. True when written, after imageSaved; on failure the control's errorOccurred says
  // why.
  bool saveToFile(const QString& fileName, int quality = -1);

 Q_SIGNALS:
  // A slot may do anything, even delete this object or the control.
  void controlChanged(TLumipic* control);
  void readyForCaptureChanged(bool ready);
  // The file was written; `fileName` is its path on this system.
  void imageSaved(const QString& fileName);

 private:
  class Private;
  std::unique_ptr<Private> d;
};

#include "platform/public_header_end.h"
