#include "platform/vfw/recording_controller.h"

#include <QTimer>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/audio/audio_source.h"
#include "platform/logging.h"
#include "platform/toolkit/dialogs.h"
#include "platform/vfw/capture_file.h"
#include "platform/vfw/capture_observer.h"
#include "platform/vfw/recording.h"
#include "platform/win32/drive_paths.h"

namespace {

// The documented defaults of a new capture window's recording set-up.
CAPTUREPARMS DefaultSetup() {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = 66667;
  setup.wPercentDropForError = 10;
  setup.vKeyAbort = 0x1B;  // Escape
  setup.fAbortLeftMouse = TRUE;
  setup.fAbortRightMouse = TRUE;
  setup.wNumVideoRequested = 5;
  setup.dwAudioBufferSize = 0;
  return setup;
}

// Why a name cannot be a capture file, as a sentence.
QString NotACaptureFile(const std::string& name, const QString& why) {
  return QString("%1 cannot be used as a capture file: %2.")
      .arg(QString::fromLocal8Bit(name.c_str()), why);
}

// A request refused before anything was tried, with its reason for the caller.
RecordingAnswer Refused(CaptureError code, const QString& text) {
  qCDebug(lcRecording) << "recording refused:" << text;
  return {false, {code, text}};
}

RecordingAnswer Failed(const CaptureFailure& failure) {
  qCWarning(lcRecording) << "recording failed:" << failure.text;
  return {false, failure};
}

}  // namespace

// One recording, from its file's opening to its end told; on the stack of Record, so that it
// outlives a window deleted while the recording's loop runs.
struct RecordingController::Session {
  std::unique_ptr<Recording> recording;
  QString path;  // the file on this system
  CAPTUREPARMS setup{};
  bool concluded = false;
  RecordingReport report;
  bool completed = false;
  std::uint64_t serial = 0;
};

bool BoxConfirmation::Ask(const QString& text) { return AskOkCancel(parent_, "Capture", text); }

RecordingController::RecordingController(RecordingHost& host, const Lifeline& life, QWidget* parent)
    : host_(host), life_(life), parent_(parent), box_(parent), setup_(DefaultSetup()) {}

RecordingController::~RecordingController() {
  if (active_) Conclude(*active_, false);
}

CaptureFailure RecordingController::SetFileName(const char* name) {
  CaptureFailure refused{CaptureError::FileCannotBeCreated, {}};
  const std::size_t length = name ? strnlen(name, kMaxCaptureFileName + 1) : 0;
  if (!name) {
    refused.text = "No capture file was named.";
  } else if (length == 0) {
    refused.text = "The capture file name is empty.";
  } else if (length > kMaxCaptureFileName) {
    refused.text =
        QString("The capture file name is longer than %1 bytes.").arg(kMaxCaptureFileName);
  } else {
    // A name that can never be a capture file is refused now, with its reason.
    const std::string file(name, length);
    QString why;
    if (CheckFileName(file, &why)) {
      fileName_ = file;
      return {};
    }
    refused.text = NotACaptureFile(file, why);
  }
  qCDebug(lcRecording) << "capture file name refused:" << refused.text;
  return refused;
}

QString RecordingController::ConfirmationText(const std::string& name) {
  QString question = QString("Select OK to start recording video to %1.")
                         .arg(QString::fromLocal8Bit(name.c_str()));
  // A drive-letter name lands elsewhere on this system: say where, from the name alone, as
  // nothing may be made before the user agreed.
  if (IsDrivePath(name)) {
    if (const std::optional<std::string> path = PlannedPath(name)) {
      question += QString("\nThe file is saved as %1.").arg(QString::fromLocal8Bit(path->c_str()));
    }
  }
  return question;
}

QString RecordingController::ConfirmationText(const std::string& name, const QString& audioInput) {
  return ConfirmationText(name) +
         (audioInput.isEmpty()
              ? QString("\nNo sound input is available: the video is recorded without sound.")
              : QString("\nSound is recorded from %1.").arg(audioInput));
}

namespace {

// The input a recording would take sound from, as the desktop names it; empty when there is
// none (the server answers quickly when it is not there at all).
QString PlannedAudioInput(const std::string& chosen) {
  for (const AudioInput& input : ListAudioInputs(nullptr, 1500)) {
    if (chosen.empty() ? input.isDefault : input.name == chosen) return input.description;
  }
  return {};
}

}  // namespace

Recording* RecordingController::Active() const {
  return active_ ? active_->recording.get() : nullptr;
}

bool RecordingController::Stop(bool abort) {
  Recording* const recording = Active();
  if (!recording || !recording->Running()) {
    qCDebug(lcRecording) << "nothing to stop: no recording is running";
    return false;
  }
  recording->Stop(abort ? RecordingEnd::Aborted : RecordingEnd::Stopped);
  return true;
}

bool RecordingController::Pause(bool paused) {
  Recording* const recording = Active();
  if (!recording || !recording->Running()) {
    qCDebug(lcRecording) << "nothing to" << (paused ? "pause" : "resume")
                         << ": no recording is running";
    return false;
  }
  recording->SetPaused(paused);
  return true;
}

void RecordingController::DeviceLost() {
  if (!active_) return;
  active_->recording->Fail(
      {CaptureError::DeviceLost,
       QString("The capture device was lost while recording to %1.").arg(active_->path)});
}

Survived RecordingController::EndNow(bool tell) {
  if (!active_) return Survived::Everything;
  return Conclude(*active_, tell);
}

RecordingAnswer RecordingController::Record() {
  if (active_) return Refused(CaptureError::DeviceError, "A recording is already running.");
  if (fileName_.empty()) {
    return Refused(CaptureError::FileCannotBeCreated, "No capture file has been named.");
  }
  // The request as it is now: the name confirmed is the one opened, whatever is set meanwhile.
  const std::string name = fileName_;
  const CAPTUREPARMS setup = setup_;
  const CompressionSettings compression = compression_;
  // The name is checked now and the file opened only after the confirmation, without following
  // links: whatever appears at the name meanwhile is judged when it is opened.
  QString why;
  if (!CheckFileName(name, &why)) {
    return Failed({CaptureError::FileCannotBeCreated, NotACaptureFile(name, why)});
  }
  if (setup.fMakeUserHitOKToCapture) {
    RecordingConfirmation* const confirmation = confirmation_ ? confirmation_ : &box_;
    const QString question = setup.fCaptureAudio
                                 ? ConfirmationText(name, PlannedAudioInput(audioInput_))
                                 : ConfirmationText(name);
    bool confirmed = false;
    // Frames, timers and handlers run while the confirmation is open: anything may change.
    if (RunCallOut(life_, [&] { confirmed = confirmation->Ask(question); }) < Survived::Released) {
      qCDebug(lcRecording) << "recording not begun: the driver was disconnected or replaced "
                              "while the confirmation was open";
      return {};
    }
    if (!confirmed) {
      qCDebug(lcRecording) << "recording cancelled at the confirmation";
      return {};
    }
    if (active_) {
      qCDebug(lcRecording) << "recording not begun: another one began while the confirmation "
                              "was open";
      return {};
    }
  }
  const std::vector<std::uint8_t>* const format = host_.DriverFormat();
  if (!format) return Refused(CaptureError::DeviceError, "No capture driver is attached.");
  // On the heap so that a yielding recording can outlive this call; otherwise it stays here.
  auto owned = std::make_unique<Session>();
  Session& session = *owned;
  session.setup = setup;
  // Sound is asked for: without it the recording goes on with video alone, and says why.
  std::unique_ptr<AudioSource> audio;
  CaptureFailure audioFailure;
  if (setup.fCaptureAudio) {
    AudioSourceOptions options;
    options.input = audioInput_;
    // The set-up's buffer size is how much the server hands over at a time. Its buffer count
    // has nothing to size here: the queue to the file grows as it needs to.
    options.chunkBytes = setup.dwAudioBufferSize;
    audio = AudioSource::Open(options, &audioFailure);
    if (!audio) {
      audioFailure.text += " The video is recorded without sound.";
      qCWarning(lcRecording) << audioFailure.text;
    }
  }
  CaptureFailure failure;
  if (std::unique_ptr<CaptureFile> file = CaptureFile::Open(name, &failure)) {
    session.path = QString::fromLocal8Bit(file->Path().c_str());
    session.recording =
        Recording::Create(std::move(file), *format, setup, compression, &failure, std::move(audio));
  }
  // Nothing of the file was touched; a file made for this recording is gone again.
  if (!session.recording) return Failed(failure);

  session.serial = ++sessions_;
  active_ = &session;
  session.recording->SetAudioTrouble([this](const CaptureFailure& why) {
    if (CaptureObserver* const observer = host_.Observer()) observer->RecordingWarning(why);
  });
  host_.RecordingChanged();
  const bool yield = setup.fYield != FALSE;
  // Each call-out below may stop the recording, disconnect the driver (which ends and tells
  // it at once) or delete the window (which ends it untold): `session` holds what is left.
  if (CaptureObserver* const observer = host_.Observer()) {
    const QString path = session.path;
    if (RunCallOut(life_, [&] { observer->RecordingStarted(path); }) == Survived::Nothing) {
      return {yield || session.completed, session.report.failure};
    }
  }
  if (audioFailure && !session.concluded) {
    if (CaptureObserver* const observer = host_.Observer())
      observer->RecordingWarning(audioFailure);
  }
  if (yield) {
    // It began; ended meanwhile, it has been told already.
    if (session.concluded) return {true, session.report.failure};
    std::function<void()> frameSlots;
    if (!host_.FramesArrive()) frameSlots = [this] { host_.FrameSlot(); };
    const std::uint64_t serial = session.serial;
    yielding_ = std::move(owned);
    // Whatever ends it (a request, a frame's call-out, the time limit) may be deep inside the
    // window's work: it is concluded from the event loop, a turn later.
    session.recording->Start(frameSlots, [this, serial] {
      QTimer::singleShot(0, &timers_, [this, serial] { ConcludeYielding(serial); });
    });
    qCDebug(lcRecording) << "recording to" << session.path << "goes on in the event loop";
    return {true, {}};
  }
  Survived after = Survived::Everything;
  if (!session.concluded) {
    Recording& recording = *session.recording;
    std::function<void()> frameSlots;
    if (!host_.FramesArrive()) frameSlots = [this] { host_.FrameSlot(); };
    after = RunCallOut(life_, [&] { recording.Run(frameSlots); });
  }
  if (after == Survived::Nothing) {
    qCDebug(lcRecording) << "a recording ended because its capture window was deleted";
    return {session.completed, session.report.failure};
  }
  if (session.concluded) return {session.completed, session.report.failure};
  const Survived told = Conclude(session, after != Survived::Closing);
  const RecordingAnswer answer{session.completed, session.report.failure};
  if (told <= Survived::Closing || after == Survived::Closing) return answer;
  WarnOfDrops(session);
  return answer;
}

void RecordingController::WarnOfDrops(const Session& session) {
  const Recording& recording = *session.recording;
  const std::int64_t frameSlots = recording.FramesCaptured() + recording.FramesDropped();
  if (recording.Began() && frameSlots > 0 &&
      recording.FramesDropped() * 100 >
          std::int64_t(session.setup.wPercentDropForError) * frameSlots) {
    // The box runs a nested loop: only what this call holds itself is used after it.
    ShowErrorBox(parent_, QString("%1 of %2 frames (%3%) were dropped while recording.")
                              .arg(recording.FramesDropped())
                              .arg(frameSlots)
                              .arg(double(recording.FramesDropped()) * 100.0 / double(frameSlots),
                                   0, 'f', 1));
  }
}

void RecordingController::ConcludeYielding(std::uint64_t serial) {
  if (!yielding_ || yielding_->serial != serial) return;
  // Held here while its end is told: the telling may delete the window, and this with it.
  const std::unique_ptr<Session> session = std::move(yielding_);
  if (session->concluded) return;  // ended by a disconnection, and told then
  const Survived told = Conclude(*session, true);
  if (told <= Survived::Closing) return;
  WarnOfDrops(*session);
}

Survived RecordingController::Conclude(Session& session, bool tell) {
  if (session.concluded) return Survived::Everything;
  session.concluded = true;
  if (active_ == &session) active_ = nullptr;
  Recording& recording = *session.recording;
  recording.Stop(RecordingEnd::Stopped);  // its loop returns when this call has
  // Told from a destructor, nothing may be called, the sound's last news neither.
  if (!tell) recording.SetAudioTrouble(nullptr);
  const bool finished = recording.Finish();
  RecordingReport& report = session.report;
  report.frames = recording.FramesCaptured();
  report.dropped = recording.FramesDropped();
  report.path = session.path;
  report.end = finished ? recording.End() : RecordingEnd::Failed;
  if (report.end == RecordingEnd::Failed) {
    report.failure = recording.Failure();
    if (!report.failure) {
      report.failure = {CaptureError::WriteFailed,
                        QString("The capture file %1 could not be completed.").arg(session.path)};
    }
    qCWarning(lcRecording) << "recording ended:" << report.failure.text;
  }
  session.completed = report.end != RecordingEnd::Failed && recording.Began();
  if (!recording.Began()) {
    qCDebug(lcRecording)
        << "the recording ended before its first frame; the file was left as it was";
  }
  // Told from a destructor, nothing may be called: the window is half gone.
  if (!tell) return Survived::Everything;
  host_.RecordingChanged();
  CaptureObserver* const observer = host_.Observer();
  if (!observer) return Survived::Everything;
  const RecordingReport told = report;  // the session may be gone after the call
  return RunCallOut(life_, [&] { observer->RecordingFinished(told); });
}
