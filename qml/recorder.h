// Recorder, for QML: Capture's recorder, which writes what the capture shows to a file without
// blocking. record() returns at once; the recording can be paused, resumed and stopped, and
// tells its state, duration and frame counts as they change, and `finished` once it ended.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <memory>

class TLumipic;
class TLumipicRecorder;

namespace Lumipic {

class Recorder : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Recorder)
  QML_UNCREATABLE("a Capture's recorder is its `recorder`")
  Q_PROPERTY(State state READ state NOTIFY stateChanged)
  Q_PROPERTY(qint64 duration READ duration NOTIFY durationChanged)
  Q_PROPERTY(qint64 frameCount READ frameCount NOTIFY frameCountChanged)
  Q_PROPERTY(qint64 droppedFrameCount READ droppedFrameCount NOTIFY droppedFrameCountChanged)
  Q_PROPERTY(QString actualLocation READ actualLocation NOTIFY actualLocationChanged)
  Q_PROPERTY(QString errorString READ errorString NOTIFY errorChanged)

 public:
  // The numbers of TLumipicRecorder's states.
  enum State { StoppedState, RecordingState, PausedState };
  Q_ENUM(State)
  // How a recording ended: the numbers of TLumipic's recording results.
  enum Result { Stopped, Aborted, TimeLimit, Failed };
  Q_ENUM(Result)

  explicit Recorder(QObject* parent = nullptr);
  ~Recorder() override;

  // The control to record (a borrow); the capture gives its own when it makes it.
  void setControl(TLumipic* control);

  State state() const;
  // Milliseconds the file plays so far; paused time is not in it.
  qint64 duration() const;
  qint64 frameCount() const;
  qint64 droppedFrameCount() const;
  QString actualLocation() const;
  // Why the last recording was refused or failed; empty when it was not.
  QString errorString() const { return errorString_; }

  // Starts recording to `location` (a local path or file: URL; the container by its
  // extension) and returns at once: true when it began. False, with errorOccurred saying why,
  // when the capture is not active, the location is not a local file, or the file cannot be
  // written.
  Q_INVOKABLE bool record(const QString& location);
  Q_INVOKABLE void pause();
  Q_INVOKABLE void resume();
  // Ends the recording; `finished` follows, a turn of the event loop later.
  Q_INVOKABLE void stop();

 Q_SIGNALS:
  void stateChanged();
  void durationChanged();
  void frameCountChanged();
  void droppedFrameCountChanged();
  void actualLocationChanged();
  void errorChanged();
  void errorOccurred(const QString& errorString);
  // Each recording that began ends with one `finished`, however it ended.
  void finished(Lumipic::Recorder::Result result, qint64 frames, const QString& location);

 private:
  void Fail(const QString& text);

  std::unique_ptr<TLumipicRecorder> recorder_;
  QString errorString_;
  QString controlError_;         // what the control said last while recording, or refusing to
  bool listening_ = false;       // record() is asking the control
  bool awaitingReason_ = false;  // a failed recording's reason may still come
  QMetaObject::Connection controlErrors_;
};

}  // namespace Lumipic
