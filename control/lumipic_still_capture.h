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
  // Waits for the pictures still being written; their signals are not told.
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
  // lands where a recording's would. Returns at once: the picture is encoded and written on a
  // worker thread of this object's, in the order asked, under a temporary name in the same
  // folder that is renamed over `fileName` once complete, so a failed write leaves no part of a
  // file. Then imageSaved tells it was written, or the control's errorOccurred why not. False,
  // with errorOccurred, when the request is refused at once (no frame yet, a name without a
  // picture format, a quality out of range); the reason is also in the log.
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
