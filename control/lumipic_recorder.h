// TLumipicRecorder: records a TLumipic's video (and sound) to a file without blocking. record()
// returns at once and the recording goes on in the application's event loop; it can be paused,
// resumed and stopped, and tells its state, duration and frame counts as they change.
#pragma once

#include "platform/public_header_begin.h"

#include <QObject>
#include <QString>
#include <memory>

#include "Lumipic.h"

class LUMIPIC_EXPORT TLumipicRecorder : public QObject {
  Q_OBJECT
  Q_PROPERTY(TLumipic* control READ control WRITE setControl NOTIFY controlChanged)
  Q_PROPERTY(
      TLumipicRecorder::RecorderState recorderState READ recorderState NOTIFY recorderStateChanged)
  Q_PROPERTY(qint64 duration READ duration NOTIFY durationChanged)
  Q_PROPERTY(qint64 frameCount READ frameCount NOTIFY frameCountChanged)
  Q_PROPERTY(qint64 droppedFrameCount READ droppedFrameCount NOTIFY droppedFrameCountChanged)
  Q_PROPERTY(QString actualLocation READ actualLocation NOTIFY actualLocationChanged)

 public:
  enum RecorderState { StoppedState, RecordingState, PausedState };
  Q_ENUM(RecorderState)

  // Records what `control` (a borrow; it may go first) captures.
  explicit TLumipicRecorder(TLumipic* control = nullptr, QObject* parent = nullptr);
  // A recording still running is stopped; its file is completed once the event loop turns.
  ~TLumipicRecorder() override;

  TLumipic* control() const;
  // A recording of the control it had is stopped first.
  void setControl(TLumipic* control);

  RecorderState recorderState() const;
  // How long the file plays so far, in milliseconds; paused time is not in it.
  qint64 duration() const;
  qint64 frameCount() const;
  // Frame slots that no frame filled.
  qint64 droppedFrameCount() const;
  // The file being written or written last, as this system names it.
  QString actualLocation() const;

 public Q_SLOTS:
  // Starts recording the connected control to `fileName` (an .avi file, named as for
  // StartCapture) at the control's Fps, with sound when its CaptureAudio is set (from its
  // AudioInput, as StartCapture records it), and returns at once: true when the recording began.
  // Nothing is asked of the user, whatever OkToCapture says. A refusal says why through the
  // control's errorOccurred, and the log.
  bool record(const QString& fileName);
  // Frames captured while paused are not written, however late the camera hands them over;
  // on resuming, the file goes on with the next frame right after the last one written, so it
  // plays without the paused span. The sound captured while paused is left out likewise, and
  // stays with the picture after it.
  void pause();
  void resume();
  // Ends the recording; `finished` follows, a turn of the event loop later.
  void stop();

 Q_SIGNALS:
  // A slot may do anything, even delete the recorder or the control.
  void controlChanged(TLumipic* control);
  void recorderStateChanged(TLumipicRecorder::RecorderState state);
  // Told at most four times a second while recording, and when it pauses or ends.
  void durationChanged(qint64 duration);
  // Told for each frame written.
  void frameCountChanged(qint64 frameCount);
  void droppedFrameCountChanged(qint64 droppedFrameCount);
  void actualLocationChanged(const QString& location);
  // Every recording that began ends with exactly one `finished`, however it ended (stop, the
  // control's StopCapture or Disconnect, a lost device, the control destroyed); a failure
  // also comes with the control's errorOccurred saying why.
  void finished(TLumipic::RecordingResult result, qint64 frames, qint64 dropped,
                const QString& fileName);

 private:
  class Private;
  std::unique_ptr<Private> d;
};

#include "platform/public_header_end.h"
