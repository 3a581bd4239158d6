/*
 * Wraps a TLumipicRecorder for QML, passing on its signals and adding a readable reason when a
 * recording is refused or fails. The reason comes from the control's own error signal, kept in
 * controlError_ while record() is asking, a recording runs, or a failed one awaits its
 * explanation. Fail() then publishes it. Handlers of these signals may delete the Recorder, so the
 * code checks a QPointer before touching members again.
 */
#include "qml/recorder.h"

#include <lumipic/lumipic_recorder.h>
#include <QPointer>
#include <QTimer>

#include "qml/local_path.h"
#include "qml/logging.h"

namespace Lumipic {

// state() and the finished handler cast numbers straight across, so a renumbering that shifts
// these values must stop the build.
static_assert(int(Recorder::PausedState) == int(TLumipicRecorder::PausedState));
static_assert(int(Recorder::Failed) == int(TLumipic::RecordingResult::Failed));

Recorder::Recorder(QObject* parent)
    : QObject(parent), recorder_(std::make_unique<TLumipicRecorder>()) {
  TLumipicRecorder* r = recorder_.get();
  connect(r, &TLumipicRecorder::recorderStateChanged, this, &Recorder::stateChanged);
  connect(r, &TLumipicRecorder::durationChanged, this, &Recorder::durationChanged);
  connect(r, &TLumipicRecorder::frameCountChanged, this, &Recorder::frameCountChanged);
  connect(r, &TLumipicRecorder::droppedFrameCountChanged, this,
          &Recorder::droppedFrameCountChanged);
  connect(r, &TLumipicRecorder::actualLocationChanged, this, &Recorder::actualLocationChanged);
  connect(
      r, &TLumipicRecorder::finished, this,
      [this](TLumipic::RecordingResult result, qint64 frames, qint64, const QString& file) {
        const bool failed = result == TLumipic::RecordingResult::Failed;
        const QPointer<Recorder> alive(this);
        // A reason already known is published before finished, so a handler of finished can read
        // errorString.
        if (failed && !controlError_.isEmpty()) Fail(controlError_);
        if (!alive) return;
        emit finished(Result(int(result)), frames, file);
        if (!alive || !failed || !controlError_.isEmpty()) return;
        // A lost device says why a turn of the event loop after the recording ended.
        awaitingReason_ = true;
        // By now the state may be stopped, so awaitingReason_ is what lets a late error text still
        // be stored. The timer is bound to this object and does not fire once it is destroyed.
        QTimer::singleShot(0, this, [this] {
          awaitingReason_ = false;
          Fail(controlError_.isEmpty() ? QStringLiteral("The recording failed.") : controlError_);
        });
      });
}

Recorder::~Recorder() {
  // A recording still running ends with the recorder; nothing it tells reaches this object.
  recorder_->disconnect(this);
  recorder_.reset();
}

void Recorder::setControl(TLumipic* control) {
  if (recorder_->control() == control) return;
  // Without this, errors of the former control would still be taken as reasons for the new one's
  // recordings.
  disconnect(controlErrors_);
  recorder_->setControl(control);
  if (!control) return;
  // The control says why a recording was refused or failed.
  controlErrors_ = connect(control, &TLumipic::errorOccurred, this,
                           [this](TLumipic::ErrorCode, const QString& text) {
                             // A refusal can arrive while the state is still stopped, hence
                             // listening_. Errors outside a recording are ignored.
                             if (listening_ || awaitingReason_ || state() != StoppedState)
                               controlError_ = text;
                           });
}

Recorder::State Recorder::state() const { return State(int(recorder_->recorderState())); }
qint64 Recorder::duration() const { return recorder_->duration(); }
qint64 Recorder::frameCount() const { return recorder_->frameCount(); }
qint64 Recorder::droppedFrameCount() const { return recorder_->droppedFrameCount(); }
QString Recorder::actualLocation() const { return recorder_->actualLocation(); }

void Recorder::Fail(const QString& text) {
  qCWarning(lcQml) << "Recorder:" << text;
  errorString_ = text;
  const QPointer<Recorder> alive(this);
  emit errorChanged();
  if (alive) emit errorOccurred(text);
}

bool Recorder::record(const QString& location) {
  const QString file = LocalPath(location);
  if (file.isEmpty()) {
    Fail(QStringLiteral("\"%1\" is not a local file.").arg(location));
    return false;
  }
  TLumipic* control = recorder_->control();
  if (!control || !control->Connected()) {
    Fail(QStringLiteral("Nothing to record: the capture is not active."));
    return false;
  }
  // Cleared first, or an earlier recording's reason could be given for this one.
  controlError_.clear();
  const QPointer<Recorder> alive(this);
  listening_ = true;
  const bool began = recorder_->record(file);
  // A handler run inside record() deleted this object; only locals may be used from here.
  if (!alive) return began;
  listening_ = false;
  if (!began) {
    Fail(controlError_.isEmpty()
             ? QStringLiteral("The recording to \"%1\" did not begin.").arg(file)
             : controlError_);
    return false;
  }
  // A successful start drops the previous failure, and errorChanged is told only if there was one.
  if (!errorString_.isEmpty()) {
    errorString_.clear();
    emit errorChanged();
  }
  return true;
}

void Recorder::pause() { recorder_->pause(); }
void Recorder::resume() { recorder_->resume(); }
void Recorder::stop() { recorder_->stop(); }

}  // namespace Lumipic
