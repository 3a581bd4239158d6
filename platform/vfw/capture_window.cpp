#include "platform/vfw/capture_window.h"

#include <QFile>
#include <QPainter>
#include <QSocketNotifier>
#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>

#include "platform/logging.h"
#include "platform/toolkit/dialogs.h"
#include "platform/vfw/capture_file.h"
#include "platform/vfw/capture_status.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/frame_image.h"
#include "platform/vfw/preview_image.h"
#include "platform/vfw/recording.h"
#include "platform/vfw/recording_mark.h"
#include "platform/win32/dib.h"
#include "platform/win32/drive_paths.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/gui_thread.h"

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

// The header at the start of a driver's format, or null when the format is too short for one.
const BITMAPINFOHEADER* HeaderOf(const std::vector<std::uint8_t>& format) {
  if (format.size() < sizeof(BITMAPINFOHEADER)) return nullptr;
  return reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
}

// Why a name cannot be a capture file, as a sentence.
QString NotACaptureFile(const std::string& name, const QString& why) {
  return QString("%1 cannot be used as a capture file: %2.")
      .arg(QString::fromLocal8Bit(name.c_str()), why);
}

// A preview rate in milliseconds as a device's frame interval, saturated at 32 bits.
std::uint32_t IntervalMicroseconds(UINT milliseconds) {
  return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(milliseconds) * 1000, UINT32_MAX));
}

}  // namespace

CaptureWindow::CaptureWindow(const QString& name, QWidget* parent)
    : QWidget(parent), setup_(DefaultSetup()) {
  setObjectName(name);
  setAttribute(Qt::WA_OpaquePaintEvent);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    inTimer_ = true;
    const Survived after = CallOut([this] { TakeFrame(); });
    if (after == Survived::Nothing) return;
    inTimer_ = false;
    if (after != Survived::Closing) UpdatePacing();  // no more ticks once nothing wants frames
  });
}

CaptureWindow::~CaptureWindow() {
  DisconnectDriver();
  // Deleted outright while one of its dialogs runs (its parent widget went): the dialog lives
  // on the stack of the code that runs it and must not be deleted a second time with us.
  CloseDialogs(true);
}

void CaptureWindow::CloseDialogs(bool release) {
  for (QDialog* dialog : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    qCDebug(lcCapture) << objectName() << "closed its dialog" << dialog->windowTitle()
                       << "unanswered: the window is destroyed";
    dialog->reject();
    if (release) dialog->setParent(nullptr);
  }
}

void CaptureWindow::DestroyDeferred() {
  // Destroyed from inside its own callback, a dialog or a recording: the frame being handed
  // over stays valid until the callback returns, a recording ends, nothing more is called
  // back (the owner stored with the window may be gone already), and the window leaves its
  // parent so that the parent's own destruction cannot delete it while it is still running.
  if (recording_) recording_->Stop(Recording::End::Stopped);
  timer_.stop();
  if (notifier_) notifier_->setEnabled(false);
  frameCallback_ = nullptr;
  yieldCallback_ = nullptr;
  userData_ = 0;
  observer_ = nullptr;
  CloseDialogs(false);  // their nested loops end, and what they return is refused
  hide();
  setParent(nullptr);
}

void CaptureWindow::DestroyRequested() {
  observer_ = nullptr;
  DisconnectDriver();
  frameCallback_ = nullptr;
  yieldCallback_ = nullptr;
  hide();
  // Inside the timer's own signal the window must outlive the emission.
  if (inTimer_) {
    deleteLater();
  } else {
    delete this;
  }
}

bool CaptureWindow::Refuse(CaptureError code, const QString& text) {
  qCDebug(lcCapture) << objectName() << "refused:" << text;
  failure_ = {code, text};
  return false;
}

bool CaptureWindow::Fail(const CaptureFailure& failure) {
  qCWarning(lcCapture) << objectName() << "failed:" << failure.text;
  failure_ = failure;
  return false;
}

CaptureFailure CaptureWindow::TakeFailure() { return std::exchange(failure_, CaptureFailure{}); }

void CaptureWindow::SetObserver(CaptureObserver* observer) {
  observer_ = observer;
  UpdatePacing();
}

bool CaptureWindow::ConnectDriver(UINT index) {
  const DriverEntry* entry = FindDriver(index);
  if (!entry || !entry->create) {
    return Refuse(CaptureError::DeviceError,
                  QString("No capture driver is installed at index %1.").arg(index));
  }
  const QString name = QString::fromStdString(entry->name);
  std::unique_ptr<CaptureDriver> driver = entry->create();
  if (!driver) {
    return Fail({CaptureError::DeviceError,
                 QString("The capture driver \"%1\" could not be started.").arg(name)});
  }
  if (!driver->Open()) {
    CaptureFailure why = driver->LastFailure();
    if (!why) {
      why = {CaptureError::DeviceError,
             QString("The capture driver \"%1\" could not open its device.").arg(name)};
    }
    return Fail(why);
  }
  if (recording_) recording_->Stop(Recording::End::Stopped);
  DisconnectDriver();
  driver_ = std::move(driver);
  ++connection_;
  // A driver with a descriptor wakes the window when a frame arrives; UpdatePacing enables it.
  if (driver_->EventDescriptor() >= 0) {
    notifier_ =
        std::make_unique<QSocketNotifier>(driver_->EventDescriptor(), QSocketNotifier::Read, this);
    notifier_->setEnabled(false);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     &CaptureWindow::DescriptorReady);
  }
  sinceConnect_.start();
  // The device's own rate follows the preview rate, so each tick finds one new frame.
  driver_->SetFrameInterval(IntervalMicroseconds(previewRateMs_));
  lostReported_ = false;
  UpdatePacing();
  return true;
}

void CaptureWindow::DisconnectDriver() {
  if (recording_) recording_->Stop(Recording::End::Stopped);
  timer_.stop();
  ForgetLastFrame();
  if (notifier_) {
    // Possibly inside its own activation: it goes once that returns (or with the window).
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  if (driver_) ++connection_;
  driver_.reset();
  shown_ = QImage();
  teeImage_ = QImage();
  preview_ = overlay_ = false;
  update();
}

LRESULT CaptureWindow::GetVideoFormat(WPARAM size, LPARAM buffer) const {
  if (!driver_) return 0;
  const std::vector<std::uint8_t>& format = driver_->Format();
  if (buffer != 0 && size != 0 && !format.empty()) {
    std::memcpy(reinterpret_cast<void*>(buffer), format.data(),
                std::min<std::size_t>(size, format.size()));
  }
  return LRESULT(format.size());
}

bool CaptureWindow::SetVideoFormat(WPARAM size, LPARAM buffer) {
  if (!driver_) return Refuse(CaptureError::FormatRefused, "No capture driver is attached.");
  if (buffer == 0) return Refuse(CaptureError::FormatRefused, "No format was given.");
  // The request is read no further than the size it came with.
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(reinterpret_cast<const void*>(buffer), size, &layout, &why)) {
    return Refuse(CaptureError::FormatRefused,
                  QString("The format asked for is unreadable: %1.").arg(why));
  }
  if (recording_) {
    return Refuse(CaptureError::FormatRefused, "The format cannot change while recording.");
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, reinterpret_cast<const void*>(buffer), sizeof header);
  if (!driver_->SetFormat(header)) {
    CaptureFailure failure = driver_->LastFailure();
    if (failure.code != CaptureError::FormatRefused || failure.text.isEmpty()) {
      const std::vector<std::uint8_t> kept = driver_->Format();
      const BITMAPINFOHEADER* current = HeaderOf(kept);
      failure = {CaptureError::FormatRefused,
                 QString("The device cannot deliver %1-bit %2 x %3 frames; it keeps %4 x %5.")
                     .arg(header.biBitCount)
                     .arg(header.biWidth)
                     .arg(std::abs(header.biHeight))
                     .arg(current ? current->biWidth : 0)
                     .arg(current ? std::abs(current->biHeight) : 0)};
    }
    qCDebug(lcCapture) << objectName() << "refused:" << failure.text;
    failure_ = failure;
    return false;
  }
  ForgetLastFrame();
  shown_ = QImage();
  return true;
}

bool CaptureWindow::SetPreview(bool on) {
  if (!driver_) {
    qCDebug(lcCapture) << objectName() << "refused preview: no driver is attached";
    return false;
  }
  preview_ = on;
  if (on) overlay_ = false;
  UpdatePacing();
  update();
  return true;
}

bool CaptureWindow::SetOverlay(bool on) {
  if (!driver_) return false;
  if (on && !driver_->CanOverlay()) {
    qCDebug(lcCapture) << objectName() << "refused overlay: the driver cannot draw it";
    return false;
  }
  overlay_ = on;
  if (on) preview_ = false;
  UpdatePacing();
  update();
  return true;
}

void CaptureWindow::UpdatePacing() {
  const bool wanted = driver_ && (preview_ || overlay_ || frameCallback_ || FramesWanted());
  if (notifier_) {
    // Frames are taken as they arrive, a recording's too; a lost device wakes nobody.
    timer_.stop();
    notifier_->setEnabled(driver_ && !lostReported_ && (wanted || recording_));
    return;
  }
  // While recording, the recording paces the frames.
  const bool run = wanted && !recording_;
  if (!run) {
    timer_.stop();
    return;
  }
  // Any rate a caller sends, up to the longest interval a timer takes.
  const int interval = int(std::clamp<UINT>(previewRateMs_, 1, UINT(INT_MAX)));
  if (!timer_.isActive() || timer_.interval() != interval) timer_.start(interval);
}

void CaptureWindow::DescriptorReady() {
  if (!driver_) return;
  driver_->ServiceDescriptor();
  const bool outer = std::exchange(inTimer_, true);
  const Survived after = CallOut([this] { TakeFrame(); });
  if (after == Survived::Nothing) return;
  inTimer_ = outer;
  if (after != Survived::Closing) UpdatePacing();
}

bool CaptureWindow::TakeFrame() {
  if (!driver_ || !HandleAllocated()) {
    qCDebug(lcCapture) << objectName() << "took no frame:"
                       << (driver_ ? "the window is being destroyed" : "no driver is attached");
    return false;
  }
  if (overlay_) {
    update();  // the driver draws the overlay itself; it never reaches the frame callback
    // A recording takes every frame whatever is shown; else only the observer sees the frames
    // of a driver that also delivers them while overlaying.
    if (!recording_ && !FramesWanted()) return false;
  }
  FrameView frame;
  const FrameStatus status = driver_->ReadFrame(&frame);
  if (status == FrameStatus::Lost) {
    timer_.stop();
    if (notifier_) notifier_->setEnabled(false);
    ForgetLastFrame();
    if (recording_) recording_->DeviceLost();
    ReportLost();
    return false;
  }
  if (status != FrameStatus::Ready) return false;
  ForgetLastFrame();  // the driver gave up the frame before this one

  VIDEOHDR header{};
  header.lpData = frame.data;
  header.dwBufferLength = DWORD(std::max(driver_->MaxFrameBytes(), frame.bytes));
  header.dwBytesUsed = DWORD(frame.bytes);
  // The device's capture time when it gives one, else the time the frame was taken.
  const std::int64_t capturedUs =
      frame.capturedMs >= 0 ? frame.capturedMs * 1000 : sinceConnect_.nsecsElapsed() / 1000;
  header.dwTimeCaptured = DWORD(capturedUs / 1000);
  header.dwFlags = VHDR_DONE | VHDR_PREPARED | VHDR_KEYFRAME;
  if (!overlay_) last_ = header;

  // Each call-out below may reconnect, grab, change the format or destroy this window (the
  // scope defers destruction); whatever it did, the frame goes no further once it is stale.
  DispatchScope scope(*this);
  const HWND handle = Handle();
  const bool recorded = recording_ != nullptr;
  if (recorded) {
    // Frames that arrive by themselves find their place in the file by their capture times.
    if (notifier_) {
      recording_->FrameArrived(header);
    } else {
      recording_->Write(header);
    }
    update();  // the recording mark counts the frame
    if (const CAPYIELDCALLBACK yield = yieldCallback_) {
      if (CallOut([&] { yield(handle); }) != Survived::Everything) return true;
    }
  }
  if (overlay_) {
    TeeFrame(header, capturedUs, nullptr);
    return recorded;
  }
  if (const CAPVIDEOCALLBACK callback = frameCallback_) {
    if (CallOut([&] { callback(handle, &header); }) != Survived::Everything) return true;
  }
  const bool shown = preview_ && ShowFrame(header);
  // The picture shown is the frame's own when it is drawn at its own size.
  TeeFrame(header, capturedUs, shown && !scale_ ? &shown_ : nullptr);
  return true;
}

bool CaptureWindow::ShowFrame(const VIDEOHDR& header) {
  // A picture the application still holds (from the frame signal) is left to it: a new one
  // is made rather than a copy of it written over.
  if (!shown_.isDetached()) shown_ = QImage();
  // Scaled to the window, a smaller window needs no more than its own size decoded.
  if (!FrameToPreview(driver_->Format(), header, scale_ ? size() : QSize(), &shown_)) {
    return false;
  }
  update();
  return true;
}

void CaptureWindow::TeeFrame(const VIDEOHDR& header, std::int64_t capturedUs,
                             const QImage* picture) {
  if (!FramesWanted()) return;
  QImage made;
  if (picture) {
    made = *picture;  // shares the picture being shown
  } else {
    // The picture's memory is kept from frame to frame unless the application kept the last.
    if (!FrameToUprightImage(driver_->Format(), header, &teeImage_)) {
      qCDebug(lcCapture) << objectName() << "dropped a frame that cannot be read";
      return;
    }
    made = teeImage_;
  }
  CaptureObserver* const observer = observer_;
  CallOut([&] { observer->FrameTaken(made, capturedUs); });  // nothing of the window follows
}

void CaptureWindow::ReportLost() {
  if (lostReported_ || !driver_) return;
  lostReported_ = true;
  CaptureFailure why = driver_->LastFailure();
  if (!why) why = {CaptureError::DeviceLost, "The capture device stopped delivering frames."};
  qCWarning(lcCapture) << objectName() << "device lost:" << why.text;
  if (CaptureObserver* const observer = observer_) {
    DispatchScope scope(*this);
    CallOut([&] { observer->DeviceLost(why); });  // nothing of the window follows
  }
}

void CaptureWindow::ForgetLastFrame() {
  last_ = VIDEOHDR{};
  ++frame_;
}

bool CaptureWindow::CopyFrame() {
  if (!driver_) {
    qCDebug(lcCapture) << objectName() << "copied nothing: no driver is attached";
    return false;
  }
  // The current frame, or a new one when none has been taken yet. Taking one calls out;
  // last_ is valid or empty whatever happened meanwhile.
  if (!last_.lpData) {
    bool taken = false;
    if (CallOut([&] { taken = TakeFrame(); }) < Survived::Window) {
      qCDebug(lcCapture) << "copied nothing: the window was destroyed while taking a frame";
      return false;
    }
    if (!taken) {
      qCDebug(lcCapture) << objectName() << "copied nothing: the driver delivered no frame";
      return false;
    }
  }
  if (!driver_ || !last_.lpData) {
    qCDebug(lcCapture) << objectName()
                       << "copied nothing: the frame was given up while it was handed over";
    return false;
  }
  QImage picture;
  if (!FrameToImage(driver_->Format(), last_, &picture)) {
    qCDebug(lcCapture) << objectName() << "copied nothing: the frame cannot be read";
    return false;
  }
  QGuiApplication::clipboard()->setImage(picture);  // may call out: touch nothing after it
  return true;
}

bool CaptureWindow::ShowDriverDialog(DriverDialog dialog) {
  if (!driver_ || !driver_->HasDialog(dialog)) {
    qCDebug(lcCapture) << objectName() << "showed no dialog: the driver has none of this kind";
    return false;
  }
  if (recording_) {
    qCDebug(lcCapture) << objectName() << "showed no dialog: a recording is running";
    return false;
  }
  // The dialog's nested loop may disconnect or destroy this window, which destroys the driver
  // too; the driver's dialog then applies nothing (CaptureDriver::RunDialog).
  CaptureDriver* const driver = driver_.get();
  bool shown = false;
  const Survived after = CallOut([&] { shown = driver->ShowDialog(dialog, this); });
  if (after < Survived::Driver) {
    qCDebug(lcCapture) << "a driver dialog came back after its driver was disconnected";
    return false;
  }
  // The dialog may have changed the frames: drop what was made of the old ones.
  ForgetLastFrame();
  shown_ = QImage();
  update();
  if (!shown) qCDebug(lcCapture) << objectName() << "the driver did not show its dialog";
  return shown;
}

bool CaptureWindow::ShowCompression() {
  if (!driver_) {
    qCDebug(lcCapture) << objectName() << "showed no compression dialog: no driver is attached";
    return false;
  }
  if (recording_) {
    qCDebug(lcCapture) << objectName() << "showed no compression dialog: a recording is running";
    return false;
  }
  // Chosen into a copy: the window may be deleted while the dialog is open.
  CompressionSettings chosen = compression_;
  bool shown = false;
  if (CallOut([&] { shown = ShowCompressionDialog(this, &chosen); }) < Survived::Window) {
    qCDebug(lcCapture) << "the compression chosen was dropped: the window was destroyed";
    return false;
  }
  compression_ = chosen;
  return shown;
}

BOOL CaptureWindow::RecordSequence() {
  if (!driver_) return Refuse(CaptureError::DeviceError, "No capture driver is attached.");
  if (recording_) return Refuse(CaptureError::DeviceError, "A recording is already running.");
  if (captureFile_.empty()) {
    return Refuse(CaptureError::FileCannotBeCreated, "No capture file has been named.");
  }
  recordingFailure_ = {};
  // The name as it is now: the one confirmed is the one opened, whatever is set meanwhile.
  const std::string name = captureFile_;
  // The name is checked now and the file opened only after the confirmation, without following
  // links: whatever appears at the name meanwhile is judged when it is opened.
  QString why;
  if (!CheckFileName(name, &why)) {
    recordingFailure_ = {CaptureError::FileCannotBeCreated, NotACaptureFile(name, why)};
    return Fail(recordingFailure_);
  }
  if (setup_.fMakeUserHitOKToCapture) {
    QString question = QString("Select OK to start recording video to %1.")
                           .arg(QString::fromLocal8Bit(name.c_str()));
    // A drive-letter name lands elsewhere on this system: say where.
    if (IsDrivePath(name)) {
      if (const std::optional<std::string> path = MapDrivePath(name)) {
        question +=
            QString("\nThe file is saved as %1.").arg(QString::fromLocal8Bit(path->c_str()));
      }
    }
    bool confirmed = false;
    // Frames, timers and handlers run while the confirmation is open: anything may change.
    if (CallOut([&] { confirmed = AskOkCancel(this, "Capture", question); }) < Survived::Driver) {
      qCDebug(lcRecording) << "recording not begun: the driver was disconnected or replaced "
                              "while the confirmation was open";
      return FALSE;
    }
    if (!confirmed) {
      qCDebug(lcRecording) << "recording cancelled at the confirmation";
      return FALSE;
    }
    if (recording_) {
      qCDebug(lcRecording) << "recording not begun: another one began while the confirmation "
                              "was open";
      return FALSE;
    }
  }
  CaptureFailure failure;
  std::unique_ptr<Recording> recording;
  QString path;  // the file on this system
  if (std::unique_ptr<CaptureFile> file = CaptureFile::Open(name, &failure)) {
    path = QString::fromLocal8Bit(file->Path().c_str());
    recording =
        Recording::Create(std::move(file), driver_->Format(), setup_, compression_, &failure);
  }
  if (!recording) {
    // Nothing of the file was touched; a file made for this recording is gone again.
    RecordingFailed(failure);
    failure_ = failure;  // for the request's caller
    return FALSE;
  }
  recording_ = recording.get();
  timer_.stop();
  // A driver with its own clock runs at the recording's rate meanwhile and wakes the window
  // with each frame; the others are read at each of the recording's frame slots.
  const bool arriving = notifier_ != nullptr;
  if (arriving) driver_->SetFrameInterval(setup_.dwRequestMicroSecPerFrame);
  UpdatePacing();
  if (CaptureObserver* const observer = observer_) {
    // The observer may stop the recording at once, or destroy the window: it then ends at once.
    if (CallOut([&] { observer->RecordingStarted(path); }) == Survived::Nothing) {
      recording->Finish();
      return FALSE;
    }
  }
  Recording::End end = Recording::End::Running;
  const Survived after = CallOut(
      [&] { end = recording->Run(arriving ? std::function<void()>() : [this] { TakeFrame(); }); });
  if (after == Survived::Nothing) {
    // Deleted outright during the loop: the file is still completed.
    qCDebug(lcCapture) << "a recording ended because its capture window was deleted";
    recording->Finish();
    return FALSE;
  }
  recording_ = nullptr;
  if (arriving && after >= Survived::Driver) {
    driver_->SetFrameInterval(IntervalMicroseconds(previewRateMs_));
  }
  update();  // without the recording mark
  const bool finished = recording->Finish();
  const bool clean = end == Recording::End::Stopped || end == Recording::End::Aborted ||
                     end == Recording::End::TimeLimit;
  RecordingReport report;
  report.frames = recording->FramesCaptured();
  report.dropped = recording->FramesDropped();
  report.path = path;
  if (finished && clean) {
    report.end = end == Recording::End::Aborted     ? RecordingEnd::Aborted
                 : end == Recording::End::TimeLimit ? RecordingEnd::TimeLimit
                                                    : RecordingEnd::Stopped;
  } else {
    report.end = RecordingEnd::Failed;
    report.failure = recording->WriteFailure();
    if (end == Recording::End::DeviceLost) {
      report.failure = {CaptureError::DeviceLost,
                        QString("The capture device was lost while recording to %1.").arg(path)};
    } else if (!report.failure) {
      report.failure = {CaptureError::WriteFailed,
                        QString("The capture file %1 could not be completed.").arg(path)};
    }
  }
  if (after == Survived::Closing) {
    qCDebug(lcCapture) << objectName() << "a recording ended because its window was destroyed";
    return finished && clean && recording->Began() ? TRUE : FALSE;
  }
  UpdatePacing();
  // The observer hears of the end with the report; the request's caller is not told again.
  if (end == Recording::End::WriteFailed) {
    RecordingFailed(report.failure);
  } else if (report.failure) {
    qCWarning(lcRecording) << "recording ended:" << report.failure.text;
  }
  if (CaptureObserver* const observer = observer_) {
    const Survived told = CallOut([&] { observer->RecordingFinished(report); });
    if (told == Survived::Nothing) return finished && clean ? TRUE : FALSE;
    if (told == Survived::Closing) return finished && clean && recording->Began() ? TRUE : FALSE;
  }
  if (!recording->Began()) {
    qCDebug(lcRecording)
        << "the recording ended before its first frame; the file was left as it was";
    return FALSE;
  }
  const std::int64_t frameSlots = recording->FramesCaptured() + recording->FramesDropped();
  if (frameSlots > 0 &&
      recording->FramesDropped() * 100 > std::int64_t(setup_.wPercentDropForError) * frameSlots) {
    // The box runs a nested loop: only what this call holds itself is used after it.
    ShowErrorBox(
        this, QString("%1 of %2 frames (%3%) were dropped while recording.")
                  .arg(recording->FramesDropped())
                  .arg(frameSlots)
                  .arg(double(recording->FramesDropped()) * 100.0 / double(frameSlots), 0, 'f', 1));
  }
  return finished && clean ? TRUE : FALSE;
}

void CaptureWindow::RecordingFailed(CaptureFailure failure) {
  qCWarning(lcRecording) << "recording failed:" << failure.text;
  recordingFailure_ = std::move(failure);
}

bool CaptureWindow::StopRecording(bool abort) {
  if (!recording_ || !recording_->Running()) {
    qCDebug(lcCapture) << objectName() << "nothing to stop: no recording is running";
    return false;
  }
  recording_->Stop(abort ? Recording::End::Aborted : Recording::End::Stopped);
  return true;
}

void CaptureWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (!driver_) return;
  if (overlay_) {
    driver_->DrawOverlay(painter, rect(), scale_);
  } else if (preview_ && !shown_.isNull()) {
    if (scale_) {
      painter.drawImage(rect(), shown_);
    } else {
      painter.drawImage(QPoint(0, 0), shown_);
    }
  }
  if (recording_) {
    DrawRecordingMark(painter, rect(), recording_->ElapsedMs(), recording_->FramesCaptured());
  }
}

LRESULT CaptureWindow::Refused(const char* why) const {
  qCDebug(lcCapture) << objectName() << "refused" << why;
  return FALSE;
}

LRESULT CaptureWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The requests that leave a reason for their caller start without an old one.
  if (message == WM_CAP_DRIVER_CONNECT || message == WM_CAP_SET_VIDEOFORMAT ||
      message == WM_CAP_SEQUENCE || message == WM_CAP_FILE_SET_CAPTURE_FILE) {
    failure_ = {};
  }
  switch (message) {
    case WM_CAP_SET_CALLBACK_YIELD:
      yieldCallback_ = reinterpret_cast<CAPYIELDCALLBACK>(lParam);
      return TRUE;
    case WM_CAP_SET_CALLBACK_FRAME:
      frameCallback_ = reinterpret_cast<CAPVIDEOCALLBACK>(lParam);
      UpdatePacing();
      return TRUE;
    case WM_CAP_GET_USER_DATA:
      return userData_;
    case WM_CAP_SET_USER_DATA:
      userData_ = lParam;
      return TRUE;
    case WM_CAP_DRIVER_CONNECT:
      return ConnectDriver(UINT(wParam)) ? TRUE : FALSE;
    case WM_CAP_EDIT_COPY:
      return CopyFrame() ? TRUE : FALSE;
    case WM_CAP_DLG_VIDEOFORMAT:
      return ShowDriverDialog(DriverDialog::Format) ? TRUE : FALSE;
    case WM_CAP_DLG_VIDEOSOURCE:
      return ShowDriverDialog(DriverDialog::Source) ? TRUE : FALSE;
    case WM_CAP_DLG_VIDEODISPLAY:
      return ShowDriverDialog(DriverDialog::Display) ? TRUE : FALSE;
    case WM_CAP_DLG_VIDEOCOMPRESSION:
      return ShowCompression() ? TRUE : FALSE;
    case WM_CAP_SEQUENCE:
      return RecordSequence();
    case WM_CAP_STOP:
      return StopRecording(false) ? TRUE : FALSE;
    case WM_CAP_ABORT:
      return StopRecording(true) ? TRUE : FALSE;
    case WM_CAP_DRIVER_DISCONNECT:
      if (!driver_) return Refused("driver disconnect: no driver is attached");
      DisconnectDriver();
      return TRUE;
    case WM_CAP_FILE_SET_CAPTURE_FILE: {
      if (lParam == 0) {
        return Refuse(CaptureError::FileCannotBeCreated, "No capture file was named.");
      }
      const char* name = reinterpret_cast<const char*>(lParam);
      const std::size_t length = strnlen(name, kMaxCaptureFileName + 1);
      if (length == 0) {
        return Refuse(CaptureError::FileCannotBeCreated, "The capture file name is empty.");
      }
      if (length > kMaxCaptureFileName) {
        return Refuse(
            CaptureError::FileCannotBeCreated,
            QString("The capture file name is longer than %1 bytes.").arg(kMaxCaptureFileName));
      }
      // A name that can never be a capture file is refused now, with its reason.
      const std::string file(name, length);
      QString why;
      if (!CheckFileName(file, &why)) {
        return Refuse(CaptureError::FileCannotBeCreated, NotACaptureFile(file, why));
      }
      captureFile_ = file;
      return TRUE;
    }
    case WM_CAP_GET_VIDEOFORMAT:
      return GetVideoFormat(wParam, lParam);
    case WM_CAP_SET_VIDEOFORMAT:
      return SetVideoFormat(wParam, lParam) ? TRUE : FALSE;
    case WM_CAP_SET_PREVIEW:
      return SetPreview(wParam != 0) ? TRUE : FALSE;
    case WM_CAP_SET_OVERLAY:
      return SetOverlay(wParam != 0) ? TRUE : FALSE;
    case WM_CAP_SET_PREVIEWRATE:
      previewRateMs_ = UINT(wParam);
      if (driver_) driver_->SetFrameInterval(IntervalMicroseconds(previewRateMs_));
      UpdatePacing();
      return TRUE;
    case WM_CAP_SET_SCALE:
      if (!driver_) return Refused("scaling: no driver is attached");
      scale_ = wParam != 0;
      update();
      return TRUE;
    case WM_CAP_GET_STATUS: {
      if (lParam == 0 || wParam == 0) return Refused("status: no record to fill");
      CAPSTATUS status{};
      if (driver_) {
        const std::vector<std::uint8_t>& format = driver_->Format();
        if (const BITMAPINFOHEADER* header = HeaderOf(format)) {
          status.uiImageWidth = UINT(header->biWidth);
          status.uiImageHeight = UINT(RowsOfHeight(header->biHeight));
        }
      }
      status.fLiveWindow = preview_;
      status.fOverlayWindow = overlay_;
      status.fScale = scale_;
      status.fCapturingNow = recording_ != nullptr;
      if (recording_) {
        status.dwCurrentVideoFrame = DWORD(recording_->FramesCaptured());
        status.dwCurrentVideoFramesDropped = DWORD(recording_->FramesDropped());
        status.dwCurrentTimeElapsedMS = recording_->ElapsedMs();
      }
      std::memcpy(reinterpret_cast<void*>(lParam), &status,
                  std::min<std::size_t>(wParam, sizeof status));
      return TRUE;
    }
    case WM_CAP_GRAB_FRAME:
      return TakeFrame() ? TRUE : FALSE;
    case WM_CAP_SET_SEQUENCE_SETUP:
      if (lParam == 0 || wParam == 0) return Refused("recording set-up: no record given");
      std::memcpy(&setup_, reinterpret_cast<const void*>(lParam),
                  std::min<std::size_t>(wParam, sizeof setup_));
      return TRUE;
    case WM_CAP_GET_SEQUENCE_SETUP:
      if (lParam == 0 || wParam == 0) return Refused("recording set-up: no record to fill");
      std::memcpy(reinterpret_cast<void*>(lParam), &setup_,
                  std::min<std::size_t>(wParam, sizeof setup_));
      return TRUE;
    default:
      return 0;
  }
}

HWND lumipic::platform::capCreateCaptureWindowA(LPCSTR windowName, DWORD style, int x, int y,
                                                int width, int height, HWND parent, int) {
  // A window is a widget, and the window table is the GUI thread's.
  if (!GuiThreadOrRefuse(GuiCall::capCreateCaptureWindowA)) return 0;
  QWidget* parentWidget = nullptr;
  if (parent != 0) {
    WindowObject* owner = WindowFromHandle(parent);
    if (!owner || !owner->Widget()) return 0;
    parentWidget = owner->Widget();
  }
  if (width < 0 || height < 0) return 0;
  auto* window =
      new CaptureWindow(QString::fromLocal8Bit(windowName ? windowName : ""), parentWidget);
  window->setGeometry(x, y, width, height);
  if (style & WS_VISIBLE) window->show();
  return window->Handle();
}

bool SetCaptureObserver(HWND window, CaptureObserver* observer) {
  auto* target = dynamic_cast<CaptureWindow*>(WindowFromHandle(window));
  if (!target) return false;
  target->SetObserver(observer);
  return true;
}

double CaptureWindow::FrameRate() const {
  if (!driver_) return 0;
  const double interval = driver_->FrameIntervalInUse();
  if (interval > 0) return 1e6 / interval;
  // A driver without a rate of its own makes a frame at every tick.
  return 1000.0 / double(std::clamp<UINT>(previewRateMs_, 1, UINT(INT_MAX)));
}

double CaptureFrameRate(HWND window) {
  auto* target = dynamic_cast<CaptureWindow*>(WindowFromHandle(window));
  return target ? target->FrameRate() : 0;
}

CaptureFailure TakeCaptureFailure(HWND window) {
  auto* target = dynamic_cast<CaptureWindow*>(WindowFromHandle(window));
  return target ? target->TakeFailure() : CaptureFailure{};
}
