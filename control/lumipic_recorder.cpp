#include "control/lumipic_recorder.h"

#include <QElapsedTimer>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <utility>

#include "control/capture_messages.h"
#include "platform/logging.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/capture_observer.h"
#include "platform/win32/gui_thread.h"

namespace {

// A duration told more often than this is not told: a person reads it, not a program.
constexpr qint64 kDurationEveryMs = 250;

bool OnRecorderThread(const char* operation) {
  if (OnGuiThread()) [[likely]]
    return true;
  qCWarning(lcRecording) << "recorder:" << operation
                         << "refused: called from a thread other than the GUI thread";
  return false;
}

// The control's frame rate as a recording's frame period, as StartCapture sets it.
DWORD PeriodOf(int fps) {
  constexpr int kMicrosecondsPerSecond = 1000000;
  return DWORD(kMicrosecondsPerSecond / std::clamp(fps, 1, kMicrosecondsPerSecond));
}

}  // namespace

// Hidden: nested in an exported class, it would otherwise be exported with it.
class __attribute__((visibility("hidden"))) TLumipicRecorder::Private {
 public:
  explicit Private(TLumipicRecorder& q) : q(q) {}

  void Attach(TLumipic* to);
  void Detach();
  // The control's recording signals, for the recording this recorder began.
  void Started(const QString& path);
  void Progress(qint64 frames, qint64 dropped, qint64 durationMs);
  void Finished(TLumipic::RecordingResult result, qint64 frames, qint64 dropped,
                const QString& path);
  // False when a slot deleted the recorder.
  bool SetState(RecorderState to);
  bool TellDuration();
  void Report(CaptureError code, const QString& text);

  TLumipicRecorder& q;
  QPointer<TLumipic> control;
  QList<QMetaObject::Connection> connections;
  RecorderState state = StoppedState;
  bool starting = false;  // inside record(): the recording the control starts is ours
  qint64 duration = 0;
  qint64 toldDuration = 0;
  qint64 frames = 0;
  qint64 dropped = 0;
  QString location;
  QElapsedTimer sinceDurationTold;
};

TLumipicRecorder::TLumipicRecorder(TLumipic* control, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this)) {
  d->Attach(control);
}

TLumipicRecorder::~TLumipicRecorder() {
  // The recording ends with the recorder; the control still tells its end.
  if (d->state != StoppedState && d->control) capCaptureStop(d->control->CapWnd());
  d->Detach();
}

TLumipic* TLumipicRecorder::control() const { return d->control; }

void TLumipicRecorder::setControl(TLumipic* control) {
  if (!OnRecorderThread("setControl") || control == d->control) return;
  const QPointer<TLumipicRecorder> alive(this);
  if (d->state != StoppedState) {
    // The old control's recording ends here; its end is the last thing told of it.
    if (d->control) capCaptureStop(d->control->CapWnd());
    d->Finished(TLumipic::RecordingResult::Stopped, d->frames, d->dropped, d->location);
    if (!alive) return;
  }
  d->Detach();
  d->Attach(control);
  emit controlChanged(control);
}

TLumipicRecorder::RecorderState TLumipicRecorder::recorderState() const { return d->state; }
qint64 TLumipicRecorder::duration() const { return d->duration; }
qint64 TLumipicRecorder::frameCount() const { return d->frames; }
qint64 TLumipicRecorder::droppedFrameCount() const { return d->dropped; }
QString TLumipicRecorder::actualLocation() const { return d->location; }

void TLumipicRecorder::Private::Attach(TLumipic* to) {
  control = to;
  if (!to) return;
  connections << QObject::connect(to, &TLumipic::recordingStarted, &q,
                                  [this](const QString& path) { Started(path); });
  connections << QObject::connect(
      to, &TLumipic::recordingProgress, &q,
      [this](qint64 frames, qint64 dropped, qint64 ms) { Progress(frames, dropped, ms); });
  connections << QObject::connect(
      to, &TLumipic::recordingFinished, &q,
      [this](TLumipic::RecordingResult result, qint64 frames, qint64 dropped, const QString& path) {
        Finished(result, frames, dropped, path);
      });
  // Every destroyed control has told the end of its recording already; should it not have,
  // the recording ends here all the same, as failed.
  connections << QObject::connect(to, &QObject::destroyed, &q, [this] {
    Detach();
    const QPointer<TLumipicRecorder> alive(&q);
    if (state != StoppedState) {
      qCWarning(lcRecording) << "recorder: the control went without telling the recording's end";
      Finished(TLumipic::RecordingResult::Failed, frames, dropped, location);
      if (!alive) return;
    }
    emit q.controlChanged(nullptr);
  });
}

void TLumipicRecorder::Private::Detach() {
  for (const QMetaObject::Connection& connection : std::as_const(connections))
    QObject::disconnect(connection);
  connections.clear();
  control.clear();
}

void TLumipicRecorder::Private::Report(CaptureError code, const QString& text) {
  qCDebug(lcRecording) << "recorder:" << text;
  if (control) emit control->errorOccurred(TLumipic::ErrorCode(int(code)), text);
}

bool TLumipicRecorder::record(const QString& fileName) {
  if (!OnRecorderThread("record")) return false;
  if (d->state != StoppedState) {
    qCDebug(lcRecording) << "recorder: record refused: it is recording already";
    return false;
  }
  TLumipic* const control = d->control;
  if (!control || !control->Connected()) {
    qCDebug(lcRecording) << "recorder: record refused:"
                         << (control ? "the control is not connected" : "no control is attached");
    return false;
  }
  const HWND window = control->CapWnd();
  // A NUL would cut the name short: the recording would go to another file than the one named.
  if (fileName.contains(QChar(u'\0'))) {
    d->Report(CaptureError::FileCannotBeCreated, "The capture file name holds a NUL character.");
    return false;
  }
  const QByteArray name = fileName.toLocal8Bit();
  if (std::size_t(name.size()) > kMaxCaptureFileName) {
    d->Report(CaptureError::FileCannotBeCreated,
              QString("The capture file name is %1 bytes long; at most %2 bytes are taken.")
                  .arg(name.size())
                  .arg(kMaxCaptureFileName));
    return false;
  }
  if (!capFileSetCaptureFile(window,
                             std::string_view(name.constData(), std::size_t(name.size())))) {
    const CaptureFailure failure = LastCaptureFailure(window);
    d->Report(CaptureError::FileCannotBeCreated,
              failure ? failure.text
                      : QString("The capture file name \"%1\" was refused.").arg(fileName));
    return false;
  }
  CAPTUREPARMS kept{};
  if (!capCaptureGetSetup(window, &kept, sizeof kept)) {
    qCWarning(lcRecording) << "recorder: the recording set-up could not be read";
    return false;
  }
  // The recording goes on in the event loop, asks nothing of the user, and ends only when it is
  // stopped: no key or click elsewhere in the application, and no share of dropped frames,
  // ends it or opens a box.
  CAPTUREPARMS parms = kept;
  parms.dwRequestMicroSecPerFrame = PeriodOf(control->Fps());
  parms.fMakeUserHitOKToCapture = FALSE;
  parms.fYield = TRUE;
  parms.wPercentDropForError = 100;
  parms.vKeyAbort = 0;
  parms.fAbortLeftMouse = FALSE;
  parms.fAbortRightMouse = FALSE;
  // Sound as the control's StartCapture records it: its CaptureAudio, from its AudioInput.
  parms.fCaptureAudio = control->CaptureAudio() ? TRUE : FALSE;
  parms.fLimitEnabled = FALSE;
  parms.fMCIControl = FALSE;
  if (!capCaptureSetSetup(window, &parms, sizeof parms)) {
    qCWarning(lcRecording) << "recorder: the recording set-up was refused";
    return false;
  }
  SetCaptureAudioInput(window, control->AudioInput().toStdString());
  const QPointer<TLumipicRecorder> alive(this);
  const QPointer<TLumipic> controlAlive(control);
  d->starting = true;
  // Starting tells recordingStarted, whose slots may do anything.
  const bool began = capCaptureSequence(window);
  if (!alive) return began;
  d->starting = false;
  // The set-up the window had is its own again: StartCapture's recordings keep theirs.
  if (controlAlive && controlAlive->CapWnd() == window)
    capCaptureSetSetup(window, &kept, sizeof kept);
  if (!began) {
    const CaptureFailure failure = LastCaptureFailure(window);
    if (failure) {
      d->Report(failure.code, failure.text);
    } else {
      qCDebug(lcRecording) << "recorder: the recording did not begin";
    }
  }
  return began;
}

void TLumipicRecorder::Private::Started(const QString& path) {
  if (!starting) return;  // StartCapture's, or another recorder's
  starting = false;
  const QPointer<TLumipicRecorder> alive(&q);
  sinceDurationTold.start();
  if (location != path) {
    location = path;
    emit q.actualLocationChanged(path);
    if (!alive) return;
  }
  if (!SetState(RecordingState)) return;
  // The counts start again from nothing; those of the recording before are told gone.
  duration = 0;
  if (std::exchange(frames, 0) != 0) {
    emit q.frameCountChanged(0);
    if (!alive || state == StoppedState) return;
  }
  if (std::exchange(dropped, 0) != 0) {
    emit q.droppedFrameCountChanged(0);
    if (!alive || state == StoppedState) return;
  }
  TellDuration();
}

bool TLumipicRecorder::Private::SetState(RecorderState to) {
  if (state == to) return true;
  state = to;
  const QPointer<TLumipicRecorder> alive(&q);
  emit q.recorderStateChanged(to);
  return !alive.isNull();
}

bool TLumipicRecorder::Private::TellDuration() {
  sinceDurationTold.start();
  if (toldDuration == duration) return true;
  toldDuration = duration;
  const QPointer<TLumipicRecorder> alive(&q);
  emit q.durationChanged(duration);
  return !alive.isNull();
}

void TLumipicRecorder::Private::Progress(qint64 newFrames, qint64 newDropped, qint64 durationMs) {
  if (state == StoppedState) return;
  const QPointer<TLumipicRecorder> alive(&q);
  duration = durationMs;
  if (newDropped != dropped) {
    dropped = newDropped;
    emit q.droppedFrameCountChanged(dropped);
    if (!alive || state == StoppedState) return;
  }
  if (newFrames != frames) {
    frames = newFrames;
    emit q.frameCountChanged(frames);
    if (!alive || state == StoppedState) return;
  }
  if (sinceDurationTold.elapsed() >= kDurationEveryMs) TellDuration();
}

void TLumipicRecorder::Private::Finished(TLumipic::RecordingResult result, qint64 newFrames,
                                         qint64 newDropped, const QString& path) {
  // Ended while it was being started (a recordingStarted slot that came first disconnected):
  // it began, so it is told to have finished, though this recorder never showed it running.
  if (state == StoppedState && !std::exchange(starting, false)) return;
  const QPointer<TLumipicRecorder> alive(&q);
  const bool wasRunning = state != StoppedState;
  state = StoppedState;  // at once: a slot below finds the recorder stopped
  if (newDropped != dropped) {
    dropped = newDropped;
    emit q.droppedFrameCountChanged(dropped);
    if (!alive) return;
  }
  if (newFrames != frames) {
    frames = newFrames;
    emit q.frameCountChanged(frames);
    if (!alive) return;
  }
  if (!TellDuration()) return;
  if (wasRunning) {
    emit q.recorderStateChanged(StoppedState);
    if (!alive) return;
  }
  emit q.finished(result, frames, dropped, path);
}

void TLumipicRecorder::pause() {
  if (!OnRecorderThread("pause")) return;
  if (d->state != RecordingState) {
    qCDebug(lcRecording) << "recorder: pause refused: it is not recording";
    return;
  }
  if (!d->control || !SetCapturePaused(d->control->CapWnd(), true)) return;
  if (!d->SetState(PausedState) || d->state != PausedState) return;
  d->TellDuration();
}

void TLumipicRecorder::resume() {
  if (!OnRecorderThread("resume")) return;
  if (d->state != PausedState) {
    qCDebug(lcRecording) << "recorder: resume refused: it is not paused";
    return;
  }
  if (!d->control || !SetCapturePaused(d->control->CapWnd(), false)) return;
  d->sinceDurationTold.start();
  d->SetState(RecordingState);
}

void TLumipicRecorder::stop() {
  if (!OnRecorderThread("stop")) return;
  if (d->state == StoppedState) {
    qCDebug(lcRecording) << "recorder: stop refused: it is not recording";
    return;
  }
  if (!d->control || !capCaptureStop(d->control->CapWnd()))
    qCDebug(lcRecording) << "recorder: the control had no recording to stop";
}
