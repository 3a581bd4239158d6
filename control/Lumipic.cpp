#include "control/Lumipic.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "control/camera_frame_data.h"
#include "control/capture_messages.h"
#include "platform/capture_service.h"
#include "platform/logging.h"
#include "platform/vfw/capture_observer.h"
#include "platform/vfw/capture_status.h"
#include "platform/vfw/device_format.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/gui_thread.h"

namespace {

int BitCountOf(TLMPVideoBits depth) {
  switch (depth) {
    case vd8bits:
      return 8;
    case vd16bits:
      return 16;
    default:
      return 24;
  }
}

// A rate below one frame a second cannot be turned into a period: it is taken as one.
int FramesPerSecond(int fps) {
  if (fps >= 1) return fps;
  qCDebug(lcControl) << "a frame rate of" << fps << "is taken as one frame a second";
  return 1;
}

std::uint16_t FramePeriodMs(int fps) { return std::uint16_t(1000 / FramesPerSecond(fps)); }

// A rate above a million frames a second has no period in whole microseconds: it is taken as
// one microsecond, which a recording stores as the shortest period its file keeps.
DWORD FramePeriodUs(int fps) {
  constexpr int kMicrosecondsPerSecond = 1000000;
  if (fps > kMicrosecondsPerSecond) {
    qCDebug(lcControl) << "a frame rate of" << fps << "is recorded as fast as a file keeps";
    return 1;
  }
  return DWORD(kMicrosecondsPerSecond / FramesPerSecond(fps));
}

// The control belongs to the GUI thread, as the platform under it does: a call from another
// thread is refused before it reads or changes anything of the control.
bool OnControlThread(const char* operation) {
  if (OnGuiThread()) [[likely]]
    return true;
  qCWarning(lcControl) << operation << "refused: called from a thread other than the GUI thread";
  return false;
}

// Every signal that the control's own code goes on after is emitted through here. A slot may
// do anything, even delete the control or its parent: after a false answer nothing of the
// control is touched, and after a true one what the slot may have changed (the connection,
// the window) is looked at again before it is used.
template <class Emit>
[[nodiscard]] bool Outlived(TLumipic* control, Emit&& emit_signal) {
  const QPointer<TLumipic> alive(control);
  std::forward<Emit>(emit_signal)();
  return !alive.isNull();
}

}  // namespace

// Listens to the capture window for the control: the window calls it from inside its own
// work, so what may tear the window down waits for the next turn of the event loop.
// Hidden: nested in an exported class, it would otherwise be exported with it.
class __attribute__((visibility("hidden"))) TLumipic::WindowEvents final : public CaptureObserver {
 public:
  explicit WindowEvents(TLumipic& control) : control_(control) {}

  bool WantsFrames() const override { return control_.WantsFrames(); }
  void FrameTaken(const QImage& image, std::int64_t capturedUs) override {
    emit control_.frameCaptured(image, capturedUs);
  }
  bool WantsRawFrames() const override {
    static const QMetaMethod signal = QMetaMethod::fromSignal(&TLumipic::cameraFrameCaptured);
    return control_.isSignalConnected(signal);
  }
  void RawFrameTaken(const RawFrame& frame) override {
    emit control_.cameraFrameCaptured(MakeCameraFrame(frame));
  }
  void DeviceLost(const CaptureFailure& why) override {
    const HWND window = control_.FCapWnd;
    QTimer::singleShot(0, &control_,
                       [this, window, why] { control_.HandleDeviceLost(window, why); });
  }
  void RecordingStarted(const QString& path) override {
    recording = true;
    ++recordingsStarted;
    emit control_.recordingStarted(path);
  }
  void RecordingFinished(const RecordingReport& report) override;
  void RecordingWarning(const CaptureFailure& why) override {
    // Told from inside the window's work: the signal waits for the next turn of the loop.
    QTimer::singleShot(0, &control_, [this, why] { control_.Report(why); });
  }
  void FrameRecorded(std::int64_t frames, std::int64_t dropped, std::int64_t durationMs) override {
    emit control_.recordingProgress(frames, dropped, durationMs);
  }

  bool recording = false;
  // Counted up at every recordingStarted: a request that started one has told its end by
  // recordingFinished, and reports no failure of its own.
  std::uint64_t recordingsStarted = 0;
  double fpsInUse = 0;  // FpsInUse, kept here so that the control's layout stays as it is
  QString audioInput;   // AudioInput, likewise
  CaptureFailure lostWhileRecording;  // told once the recording has ended
  // Counted up whenever a driver is attached or the window goes, so that code going on after
  // a signal can tell whether the connection it was about still stands.
  std::uint64_t attachments = 0;
  // The destructor runs: a disconnected slot may not open anything anew for a control that
  // is going away.
  bool destroying = false;
  // The frame handler as it is called: copied when the handler changes, not at every frame
  // (a method handler's copy allocates), and shared, so that a call outlives a handler
  // replaced or a control destroyed inside it.
  std::shared_ptr<const TOnFrameEvent> frameHandler;
  // The format chosen by value: asked for at connecting in place of the control's size.
  Lumipic::CameraFormat chosenFormat;

 private:
  TLumipic& control_;
};

// A recording's end is the control's result, value for value.
static_assert(int(RecordingEnd::Stopped) == int(TLumipic::RecordingResult::Stopped));
static_assert(int(RecordingEnd::Aborted) == int(TLumipic::RecordingResult::Aborted));
static_assert(int(RecordingEnd::TimeLimit) == int(TLumipic::RecordingResult::TimeLimit));
static_assert(int(RecordingEnd::Failed) == int(TLumipic::RecordingResult::Failed));
// An error's code is the window's, value for value.
static_assert(int(CaptureError::AudioUnavailable) == int(TLumipic::ErrorCode::AudioUnavailable));

void TLumipic::WindowEvents::RecordingFinished(const RecordingReport& report) {
  recording = false;
  // Only an ended recording is reported; one still running would be a fault of the window.
  const RecordingResult result = report.end == RecordingEnd::Running
                                     ? RecordingResult::Failed
                                     : RecordingResult(int(report.end));
  TLumipic& control = control_;
  const HWND window = control.FCapWnd;
  const CaptureFailure lost = std::exchange(lostWhileRecording, {});
  if (lost) {
    QTimer::singleShot(0, &control,
                       [&control, window, lost] { control.HandleDeviceLost(window, lost); });
  }
  if (!Outlived(&control, [&] {
        emit control.recordingFinished(result, report.frames, report.dropped, report.path);
      })) {
    return;
  }
  // A lost device is told by deviceLost and its own error, once.
  if (report.failure.code != CaptureError::DeviceLost) control.Report(report.failure);
}

TLumipic::TLumipic(QWidget* AOwner) : TCustomControl(AOwner) {
  FCapWnd = 0;
  setWidth(160);
  setHeight(120);
  FConnected = false;
  FDrivers = std::make_unique<TStringList>();
  FDepth = vd24bits;
  FConnectAs = caPreview;
  FFps = 15;
  FCaptureAudio = true;
  FOkToCapture = true;
  setFocusPolicy(Qt::NoFocus);
  FEvents = std::make_unique<WindowEvents>(*this);
  // Listing the drivers probes every camera: a control on a form designer's page lists none.
  if (!(ComponentState() & csDesigning)) EnumDrivers();
}

TLumipic::~TLumipic() {
  FEvents->destroying = true;
  if (FConnected) Disconnect();
  FDrivers.reset();
}

void TLumipic::EnumDrivers() {
  FDrivers->clear();
  for (UINT index = 0; index <= 9; ++index) {
    char name[101] = {};
    char version[101] = {};
    if (capGetDriverDescriptionA(index, name, 100, version, 100)) {
      FDrivers->append(QString::asprintf("%s %s", name, version));
    }
  }
  // Cameras the list lacks because the camera portal refused them or is missing: told once,
  // on the next turn of the event loop, when the application can have connected to it.
  if (const CaptureFailure missing = CaptureService::Current().Drivers().ListingFailure()) {
    qCWarning(lcControl).noquote() << "the driver list lacks the portal's cameras:" << missing.text;
    QTimer::singleShot(0, this, [this, missing] { Report(missing); });
  }
}

QString TLumipic::VFWVersion() const {
  const DWORD v = VideoForWindowsVersion();
  return QString::asprintf("%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF), int(v & 0xFFFF));
}

void TLumipic::Paint() {
  if (!(ComponentState() & csDesigning)) return;
  Canvas()->Pen.Style = psDash;
  Canvas()->Brush.Style = bsClear;
  Canvas()->Rectangle(0, 0, Width(), Height());
}

void TLumipic::Connect(int DriverIndex) {
  if (!OnControlThread("Connect")) return;

  if (FConnected) {
    qCDebug(lcControl) << "Connect refused: already connected; the window and driver stay";
    return;
  }
  if (FEvents->destroying) {
    qCDebug(lcControl) << "Connect refused: the control is being destroyed";
    return;
  }
  FCapWnd = capCreateCaptureWindowA("Lumipicture", WS_CHILD | WS_VISIBLE, 0, 0, Width(), Height(),
                                    Handle(), 0);
  FConnected = FCapWnd != 0;
  if (!FConnected) {
    const CaptureFailure failure{CaptureError::DeviceError,
                                 "The capture window could not be created."};
    qCWarning(lcControl) << "Connect failed:" << failure.text;
    Report(failure);
    return;
  }
  capSetUserData(FCapWnd, reinterpret_cast<LPARAM>(this));
  SetCaptureObserver(FCapWnd, FEvents.get());
  CaptureFailure failure;
  if (!AttachDriver(DriverIndex, &failure)) {
    if (!Outlived(this, [&] { Disconnect(); })) return;
    Report(failure);
    return;
  }
  if (!UpdateFpsInUse()) return;
  FAnnouncedConnected = true;
  const std::uint64_t attachment = FEvents->attachments;
  if (!Outlived(this, [&] { emit connected(DriverIndex); })) return;
  // A format the driver refused: connected all the same, unless a slot has meanwhile ended
  // or replaced the connection the refusal was about.
  if (failure && FEvents->attachments != attachment) {
    qCDebug(lcControl) << "not told, the connection it was about is gone:" << failure.text;
    return;
  }
  Report(failure);
}

bool TLumipic::ConnectDriver(int DriverIndex) {
  if (!OnControlThread("ConnectDriver")) return false;

  if (FEvents->destroying) {
    qCDebug(lcControl) << "ConnectDriver refused: the control is being destroyed";
    return false;
  }
  CaptureFailure failure;
  const bool attached = AttachDriver(DriverIndex, &failure);
  if (!UpdateFpsInUse()) return attached;
  Report(failure);
  return attached;
}

bool TLumipic::AttachDriver(int DriverIndex, CaptureFailure* failure) {
  if (!capDriverConnect(FCapWnd, DriverIndex)) {
    if (FCapWnd == 0) {
      qCDebug(lcControl) << "ConnectDriver refused: no capture window; Connect first";
      return false;
    }
    *failure = LastCaptureFailure(FCapWnd);
    if (!*failure) {
      *failure = {CaptureError::DeviceError,
                  QString("The capture driver at index %1 could not be opened.").arg(DriverIndex)};
    }
    qCWarning(lcControl) << "driver" << DriverIndex << "not opened:" << failure->text;
    return false;
  }
  ++FEvents->attachments;
  const Lumipic::CameraFormat& chosen = FEvents->chosenFormat;
  if (chosen.isNull()) {
    // A refused format leaves the driver with the one it had; the connection stands.
    if (!SetVideoFormat(FCapWnd, BitCountOf(FDepth), Width(), Height())) {
      *failure = LastCaptureFailure(FCapWnd);
      qCDebug(lcControl) << "format refused:" << failure->text;
    }
    capPreviewRate(FCapWnd, FramePeriodMs(FFps));
  } else {
    // A chosen rate is the device's own, and paces what is drawn; without one, Fps does.
    if (chosen.frameRate() <= 0) capPreviewRate(FCapWnd, FramePeriodMs(FFps));
    if (!ApplyCameraFormat(chosen, failure)) {
      qCDebug(lcControl) << "chosen format refused:" << failure->text;
      if (chosen.frameRate() > 0) capPreviewRate(FCapWnd, FramePeriodMs(FFps));
    }
  }
  SetFrameCallback(true);
  switch (FConnectAs) {
    case caNone:
      SetPreview(false);
      SetOverlay(false);
      break;
    case caPreview:
      SetPreview(true);
      break;
    case caOverlay:
      SetOverlay(true);
      break;
  }
  return true;
}

bool TLumipic::ApplyCameraFormat(const Lumipic::CameraFormat& format, CaptureFailure* failure) {
  // The rate as frames per thousand seconds: exact for the usual fractions (29.97, 59.94).
  const double rate = std::min(format.frameRate() * 1000, double(UINT32_MAX));
  const DeviceFormat asked{format.pixelFormat(), std::uint32_t(format.size().width()),
                           std::uint32_t(format.size().height()), rate > 0 ? 1000u : 0u,
                           rate > 0 ? std::uint32_t(std::max(1L, std::lround(rate))) : 0u};
  if (SetCaptureDeviceFormat(FCapWnd, asked)) return true;
  *failure = LastCaptureFailure(FCapWnd);
  if (!*failure) {
    *failure = {CaptureError::FormatRefused, "The format was refused: no capture window."};
  }
  return false;
}

bool TLumipic::ConnectCamera(const QString& id) {
  if (!OnControlThread("ConnectCamera")) return false;

  if (FEvents->destroying) {
    qCDebug(lcControl) << "ConnectCamera refused: the control is being destroyed";
    return false;
  }
  const std::optional<UINT> index = CaptureService::Current().Drivers().IndexOf(id.toStdString());
  if (!index) {
    const CaptureFailure failure{
        CaptureError::DeviceLost,
        QString("No capture device with the id \"%1\" is there now; it may have been unplugged.")
            .arg(id)};
    qCDebug(lcControl) << "ConnectCamera refused:" << failure.text;
    Report(failure);
    return false;
  }
  if (FConnected) return ConnectDriver(int(*index));
  const QPointer<TLumipic> alive(this);
  Connect(int(*index));
  return alive && FConnected;
}

bool TLumipic::SetCameraFormat(const Lumipic::CameraFormat& format) {
  if (!OnControlThread("SetCameraFormat")) return false;

  if (!format.isNull() && (format.pixelFormat() == 0 || format.size().isEmpty())) {
    const CaptureFailure failure{CaptureError::FormatRefused,
                                 "A format needs a pixel format and a frame size."};
    qCDebug(lcControl) << "SetCameraFormat refused:" << failure.text;
    Report(failure);
    return false;
  }
  if (!FConnected || format.isNull()) {
    FEvents->chosenFormat = format.isNull() ? Lumipic::CameraFormat() : format;
    return true;
  }
  CaptureFailure failure;
  if (!ApplyCameraFormat(format, &failure)) {
    qCDebug(lcControl) << "SetCameraFormat refused:" << failure.text;
    Report(failure);
    return false;
  }
  FEvents->chosenFormat = format;
  UpdateFpsInUse();
  return true;
}

Lumipic::CameraFormat TLumipic::ChosenCameraFormat() const { return FEvents->chosenFormat; }

void TLumipic::Disconnect() {
  if (!OnControlThread("Disconnect")) return;

  if (!FConnected) return;
  SetFrameCallback(false);
  capSetCallbackOnYield(FCapWnd, nullptr);
  // A running recording ends here and recordingFinished tells it, whose slots may do anything:
  // delete the control, or disconnect (and connect anew) themselves.
  const HWND window = FCapWnd;
  if (!Outlived(this, [&] { capDriverDisconnect(window); })) return;
  if (!FConnected || FCapWnd != window) return;
  SetCaptureObserver(FCapWnd, nullptr);
  DestroyWindow(FCapWnd);
  FConnected = false;
  FCapWnd = 0;
  ++FEvents->attachments;
  FEvents->recording = false;
  FEvents->lostWhileRecording = {};
  if (!UpdateFpsInUse()) return;
  if (std::exchange(FAnnouncedConnected, false)) emit disconnected();
}

double TLumipic::FpsInUse() const { return FEvents->fpsInUse; }

bool TLumipic::UpdateFpsInUse() {
  const double inUse = FConnected ? CaptureFrameRate(FCapWnd) : 0;
  if (inUse == FEvents->fpsInUse) return true;
  FEvents->fpsInUse = inUse;
  if (inUse > 0 && std::abs(inUse - FramesPerSecond(FFps)) > 0.01 * FramesPerSecond(FFps)) {
    qCInfo(lcControl) << "Fps asks for" << FFps << "frames a second; the device runs at" << inUse;
  }
  const QPointer<TLumipic> alive(this);
  emit FpsInUseChanged(inUse);
  return !alive.isNull();
}

void TLumipic::Report(const CaptureFailure& failure) {
  if (failure) emit errorOccurred(ErrorCode(int(failure.code)), failure.text);
}

void TLumipic::resizeEvent(QResizeEvent* event) {
  TCustomControl::resizeEvent(event);
  // The capture window keeps its size unless the application asked it to follow the control;
  // the format asked of the driver changes only at the next ConnectDriver either way.
  if (FConnected && FFollowSize) MoveWindow(FCapWnd, 0, 0, Width(), Height(), TRUE);
}

void TLumipic::setFollowSize(bool value) {
  if (!OnControlThread("setFollowSize")) return;

  if (FFollowSize == value) return;
  FFollowSize = value;
  if (FConnected && FFollowSize) MoveWindow(FCapWnd, 0, 0, Width(), Height(), TRUE);
  emit FollowSizeChanged(FFollowSize);
}

bool TLumipic::WantsFrames() const {
  static const QMetaMethod signal = QMetaMethod::fromSignal(&TLumipic::frameCaptured);
  return isSignalConnected(signal);
}

namespace {

// Asks the capture window to look again at whether frames are wanted.
const QEvent::Type kFramesWantedChanged = QEvent::Type(QEvent::registerEventType());

}  // namespace

void TLumipic::connectNotify(const QMetaMethod& signal) {
  // Qt may call this with its connection lock held, where isSignalConnected must not be
  // asked: the window looks again once the connection is made. It stops taking frames by
  // itself when the last receiver has gone.
  if (signal == QMetaMethod::fromSignal(&TLumipic::frameCaptured) ||
      signal == QMetaMethod::fromSignal(&TLumipic::cameraFrameCaptured))
    QCoreApplication::postEvent(this, new QEvent(kFramesWantedChanged));
}

bool TLumipic::event(QEvent* event) {
  if (event->type() != kFramesWantedChanged) return TCustomControl::event(event);
  if (FConnected) SetCaptureObserver(FCapWnd, FEvents.get());
  return true;
}

void TLumipic::HandleDeviceLost(HWND window, const CaptureFailure& why) {
  if (!FConnected || FCapWnd != window) return;  // already disconnected, or connected anew
  if (FEvents->recording) {
    FEvents->lostWhileRecording = why;
    return;
  }
  qCWarning(lcControl) << "device lost:" << why.text;
  if (!Outlived(this, [&] { Disconnect(); })) return;
  if (!Outlived(this, [&] { emit deviceLost(); })) return;
  Report(why);
}

void TLumipic::SetFrameCallback(bool Enable) {
  capSetCallbackOnFrame(FCapWnd, Enable && FOnFrame.Assigned() ? FrameCallback : nullptr);
}

void TLumipic::SetPreview(bool Value) {
  if (!OnControlThread("SetPreview")) return;

  if (!capPreview(FCapWnd, Value)) qCDebug(lcControl) << "preview" << Value << "refused";
  SetFrameCallback(!Value);
}

void TLumipic::SetOverlay(bool Value) {
  if (!OnControlThread("SetOverlay")) return;

  if (!capOverlay(FCapWnd, Value)) {
    qCDebug(lcControl) << "overlay" << Value << "refused (no driver, or it cannot overlay)";
  }
  SetFrameCallback(!Value);
}

void TLumipic::SetScale(bool Value) {
  if (!OnControlThread("SetScale")) return;

  if (!capPreviewScale(FCapWnd, Value)) qCDebug(lcControl) << "scaling" << Value << "refused";
}

void TLumipic::setOkToCapture(bool value) {
  if (!OnControlThread("setOkToCapture")) return;

  if (FOkToCapture == value) return;
  FOkToCapture = value;
  emit OkToCaptureChanged(value);
}

void TLumipic::setAudioInput(const QString& name) {
  if (!OnControlThread("setAudioInput")) return;
  FEvents->audioInput = name;
}

QString TLumipic::AudioInput() const { return FEvents->audioInput; }

void TLumipic::setCaptureAudio(bool value) {
  if (!OnControlThread("setCaptureAudio")) return;

  if (FCaptureAudio == value) return;
  FCaptureAudio = value;
  emit CaptureAudioChanged(value);
}

void TLumipic::setDepth(TLMPVideoBits value) {
  if (!OnControlThread("setDepth")) return;

  if (FDepth == value) return;
  FDepth = value;
  emit DepthChanged(value);
}

void TLumipic::setConnectAs(TLMPConnectAs value) {
  if (!OnControlThread("setConnectAs")) return;

  if (FConnectAs == value) return;
  FConnectAs = value;
  emit ConnectAsChanged(value);
}

void TLumipic::setFps(int value) {
  if (!OnControlThread("setFps")) return;

  const bool changed = FFps != value;
  FFps = value;
  if (FConnected) capPreviewRate(FCapWnd, FramePeriodMs(FFps));
  if (!UpdateFpsInUse()) return;
  if (changed) emit FpsChanged(value);
}

void TLumipic::setOnFrame(const TOnFrameEvent& value) {
  if (!OnControlThread("setOnFrame")) return;

  // Handlers cannot be compared: every write is a change, except an empty one over none.
  const bool changed = value.Assigned() || FOnFrame.Assigned();
  FOnFrame = value;
  FEvents->frameHandler.reset();
  if (FConnected && !(ComponentState() & csDesigning)) {
    // A new handler starts receiving frames at once when the window shows no video itself;
    // an emptied one stops them.
    CAPSTATUS status{};
    const bool showing = capGetStatus(FCapWnd, &status, sizeof status) &&
                         (status.fLiveWindow || status.fOverlayWindow);
    SetFrameCallback(!showing);
  }
  if (changed) emit OnFrameChanged();
}

void TLumipic::StartCapture(const QString& FileName) {
  if (!OnControlThread("StartCapture")) return;

  // A NUL would cut the name short: the recording would go to another file than the one named.
  if (FileName.contains(QChar(u'\0'))) {
    qCDebug(lcControl) << "recording not started: the file name holds a NUL character";
    return;
  }
  const QByteArray name = FileName.toLocal8Bit();
  if (!capFileSetCaptureFile(FCapWnd,
                             std::string_view(name.constData(), std::size_t(name.size())))) {
    if (FCapWnd == 0) {
      qCDebug(lcControl) << "StartCapture refused: not connected";
      return;
    }
    // The window says what is wrong with a name it was sent; one too long is never sent.
    CaptureFailure failure;
    if (std::size_t(name.size()) > kMaxCaptureFileName) {
      failure = {CaptureError::FileCannotBeCreated,
                 QString("The capture file name is %1 bytes long; at most %2 bytes are taken.")
                     .arg(name.size())
                     .arg(kMaxCaptureFileName)};
    } else {
      failure = LastCaptureFailure(FCapWnd);
      if (!failure) {
        failure = {CaptureError::FileCannotBeCreated,
                   QString("The capture file name \"%1\" was refused.").arg(FileName)};
      }
    }
    qCDebug(lcControl) << "StartCapture refused:" << failure.text;
    Report(failure);
    return;
  }
  CAPTUREPARMS parms;
  if (!capCaptureGetSetup(FCapWnd, &parms, sizeof parms)) {
    qCWarning(lcControl) << "StartCapture: the recording set-up could not be read";
    return;
  }
  parms.dwRequestMicroSecPerFrame = FramePeriodUs(FFps);
  parms.fMakeUserHitOKToCapture = FOkToCapture ? TRUE : FALSE;
  parms.wPercentDropForError = 10;
  parms.fYield = FALSE;
  parms.fUsingDOSMemory = TRUE;
  parms.fCaptureAudio = FCaptureAudio ? TRUE : FALSE;
  parms.fLimitEnabled = FALSE;
  parms.fMCIControl = FALSE;
  parms.dwAudioBufferSize = 10000;
  parms.fDisableWriteCache = FALSE;
  if (!capCaptureSetSetup(FCapWnd, &parms, sizeof parms)) {
    qCWarning(lcControl) << "StartCapture: the recording set-up was refused";
    return;
  }
  SetCaptureAudioInput(FCapWnd, FEvents->audioInput.toStdString());
  // The recording runs a nested event loop, in which this control may even be deleted.
  const HWND window = FCapWnd;
  const std::uint64_t started = FEvents->recordingsStarted;
  bool completed = false;
  if (!Outlived(this, [&] { completed = capCaptureSequence(window); })) return;
  if (!completed) {
    // A recording that ran has told its end already; this is one that never began.
    if (FEvents->recordingsStarted != started) return;
    const CaptureFailure failure = LastCaptureFailure(window);
    qCDebug(lcControl) << "recording did not complete:"
                       << (failure ? failure.text : QString("cancelled or ended by the driver"));
    Report(failure);
  }
}

namespace {

// One request's answer, with a word in the log when it was refused.
bool Answered(bool answer, const char* operation) {
  if (!answer) qCDebug(lcControl) << operation << "refused (not connected, or not offered)";
  return answer;
}

}  // namespace

bool TLumipic::StopCapture() {
  return OnControlThread("StopCapture") && Answered(capCaptureStop(FCapWnd), "StopCapture");
}
bool TLumipic::DlgVideoCompression() {
  return OnControlThread("DlgVideoCompression") &&
         Answered(capDlgVideoCompression(FCapWnd), "DlgVideoCompression");
}
bool TLumipic::DlgVideoDisplay() {
  return OnControlThread("DlgVideoDisplay") &&
         Answered(capDlgVideoDisplay(FCapWnd), "DlgVideoDisplay");
}
bool TLumipic::DlgVideoFormat() {
  if (!OnControlThread("DlgVideoFormat")) return false;
  // The dialog runs a nested event loop, in which this control may even be deleted.
  bool shown = false;
  if (!Outlived(this, [&] { shown = Answered(capDlgVideoFormat(FCapWnd), "DlgVideoFormat"); }))
    return shown;
  UpdateFpsInUse();
  return shown;
}
bool TLumipic::DlgVideoSource() {
  return OnControlThread("DlgVideoSource") &&
         Answered(capDlgVideoSource(FCapWnd), "DlgVideoSource");
}
bool TLumipic::CopyToClipboard() {
  return OnControlThread("CopyToClipboard") && Answered(capEditCopy(FCapWnd), "CopyToClipboard");
}

LRESULT FrameCallback(HWND hWnd, LPVIDEOHDR lpVHdr) {
  auto* control = reinterpret_cast<TLumipic*>(capGetUserData(hWnd));
  if (!control || !control->FOnFrame.Assigned()) return TRUE;
  const int size = capGetVideoFormatSize(hWnd);
  // A format without a whole header cannot describe the frame: drop it.
  if (!lpVHdr || size < int(sizeof(BITMAPINFOHEADER))) {
    qCDebug(lcControl) << "frame dropped: capture format of" << size << "bytes has no header";
    return TRUE;
  }
  // An empty frame has no rows (and a size of 0 would have the decompressor take the header's
  // word for the frame's size).
  if (!lpVHdr->lpData || lpVHdr->dwBytesUsed == 0) {
    qCDebug(lcControl) << "frame dropped: it holds no bytes";
    return TRUE;
  }
  // Kept from frame to frame (frames come on one thread). A frame handled inside the handler
  // reuses them, which is safe: neither is read once the handler is called.
  thread_local std::vector<std::uint8_t> answer, described, format;
  answer.resize(static_cast<std::size_t>(size));
  if (!capGetVideoFormat(hWnd, answer.data(), size)) {
    qCDebug(lcControl) << "frame dropped: the capture format could not be read";
    return TRUE;
  }
  // The whole format, colour table included, so the decompressor reads the real palette; read
  // no further than the size reported, colour entries missing from it come out black. Made
  // again only when the format changed.
  if (answer != described || format.empty()) {
    const char* why = nullptr;
    if (!WholeFormatInto(answer.data(), answer.size(), &format, &why)) {
      described.clear();
      qCDebug(lcControl) << "frame dropped: capture format refused:" << why;
      return TRUE;
    }
    described = answer;
  }
  auto* info = reinterpret_cast<BITMAPINFO*>(format.data());
  info->bmiHeader.biSizeImage = lpVHdr->dwBytesUsed;
  const HANDLE h = ICImageDecompress(0, 0, info, lpVHdr->lpData, nullptr);
  if (h != 0) {
    // The handler may replace itself, disconnect or destroy the control: the call holds its
    // own share of the handler.
    std::shared_ptr<const TOnFrameEvent>& current = control->FEvents->frameHandler;
    if (!current) current = std::make_shared<const TOnFrameEvent>(control->FOnFrame);
    const std::shared_ptr<const TOnFrameEvent> handler = current;
    (*handler)(control, std::int32_t(h), lpVHdr);
    GlobalFree(h);
  } else {
    qCDebug(lcControl) << "frame dropped: it could not be decompressed";
  }
  return TRUE;
}
