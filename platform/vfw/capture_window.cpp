#include "platform/vfw/capture_window.h"

#include <QPainter>
#include <QSocketNotifier>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>

#include "platform/audio/audio_chunk.h"
#include "platform/logging.h"
#include "platform/pixels/frame.h"
#include "platform/toolkit/dialogs.h"
#include "platform/vfw/capture_session.h"
#include "platform/vfw/capture_status.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/recording.h"
#include "platform/vfw/stream_clock.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/gui_thread.h"

namespace {

// The header at the start of a driver's format, or null when the format is too short for one.
const BITMAPINFOHEADER* HeaderOf(const std::vector<std::uint8_t>& format) {
  if (format.size() < sizeof(BITMAPINFOHEADER)) return nullptr;
  return reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
}

// A preview rate in milliseconds as a device's frame interval, saturated at 32 bits.
std::uint32_t IntervalMicroseconds(UINT milliseconds) {
  return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(milliseconds) * 1000, UINT32_MAX));
}

}  // namespace

CaptureWindow::CaptureWindow(const QString& name, QWidget* parent)
    : QWidget(parent), recorder_(*this, life_, this) {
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
  // A recording ends at once, its end told while the observer is still there.
  life_.Close();
  if (!EndRecording()) return;
  timer_.stop();
  if (notifier_) notifier_->setEnabled(false);
  if (session_) session_->Stop();
  frameCallback_ = nullptr;
  yieldCallback_ = nullptr;
  userData_ = 0;
  observer_ = nullptr;
  CloseDialogs(false);  // their nested loops end, and what they return is refused
  hide();
  setParent(nullptr);
}

void CaptureWindow::DestroyRequested() {
  life_.Close();
  // A yielding recording runs outside any request: it ends here, its end told while the
  // observer is still there. The telling may delete the window outright.
  if (!EndRecording()) return;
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

CaptureFailure CaptureWindow::Refuse(CaptureError code, const QString& text) const {
  qCDebug(lcCapture) << objectName() << "refused:" << text;
  return {code, text};
}

CaptureFailure CaptureWindow::Fail(const CaptureFailure& failure) const {
  qCWarning(lcCapture) << objectName() << "failed:" << failure.text;
  return failure;
}

void CaptureWindow::SetObserver(CaptureObserver* observer) {
  observer_ = observer;
  UpdatePacing();
}

CaptureFailure CaptureWindow::ConnectDriver(UINT index) {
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
  // A recording of the old driver ends, and is told, before the new one takes its place.
  if (!EndRecording()) return {CaptureError::DeviceError, "The capture window was deleted."};
  if (life_.Closing()) {
    return Refuse(CaptureError::DeviceError, "The capture window is being destroyed.");
  }
  DisconnectDriver();
  driver_ = std::move(driver);
  life_.Detached();
  connectedNs_ = StreamClockNs();
  // A driver with a descriptor wakes the window when a frame arrives; UpdatePacing enables it.
  // One that may be read beside the GUI thread is read by its session, which wakes the window
  // once the frame is made, a recording's frames too.
  if (driver_->EventDescriptor() >= 0 && driver_->ReadableBesideGuiThread()) {
    session_ = CaptureSession::Make(*driver_, connectedNs_);
  }
  if (session_) {
    notifier_ =
        std::make_unique<QSocketNotifier>(session_->ReadyDescriptor(), QSocketNotifier::Read, this);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     &CaptureWindow::SessionReady);
  } else if (driver_->EventDescriptor() >= 0) {
    notifier_ =
        std::make_unique<QSocketNotifier>(driver_->EventDescriptor(), QSocketNotifier::Read, this);
    notifier_->setEnabled(false);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     &CaptureWindow::DescriptorReady);
  }
  // The device's own rate follows the preview rate, so each tick finds one new frame.
  driver_->SetFrameInterval(IntervalMicroseconds(previewRateMs_));
  lostReported_ = false;
  UpdatePacing();
  return {};
}

bool CaptureWindow::EndRecording() {
  if (!recorder_.Active()) return true;
  return recorder_.EndNow(true) != Survived::Nothing;
}

void CaptureWindow::DisconnectDriver() {
  // Where the window may still call out, the recording has ended and been told already.
  (void)recorder_.EndNow(false);
  timer_.stop();
  // The worker stops first; frames the application still holds keep their buffers.
  if (session_) session_->Stop();
  ForgetLastFrame();
  if (notifier_) {
    // Possibly inside its own activation: it goes once that returns (or with the window).
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  if (driver_) life_.Detached();
  session_.reset();
  driver_.reset();
  surface_.Forget();
  preview_ = overlay_ = false;
  update();
}

LRESULT CaptureWindow::GetVideoFormat(WPARAM size, LPARAM buffer) const {
  if (!driver_) return 0;
  const std::unique_lock<std::mutex> locked = LockDriver();
  const std::vector<std::uint8_t>& format = driver_->Format();
  if (buffer != 0 && size != 0 && !format.empty()) {
    std::memcpy(reinterpret_cast<void*>(buffer), format.data(),
                std::min<std::size_t>(size, format.size()));
  }
  return LRESULT(format.size());
}

CaptureFailure CaptureWindow::SetVideoFormat(WPARAM size, LPARAM buffer) {
  if (!driver_) return Refuse(CaptureError::FormatRefused, "No capture driver is attached.");
  if (buffer == 0) return Refuse(CaptureError::FormatRefused, "No format was given.");
  // The request is read no further than the size it came with.
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(reinterpret_cast<const void*>(buffer), size, &layout, &why)) {
    return Refuse(CaptureError::FormatRefused,
                  QString("The format asked for is unreadable: %1.").arg(why));
  }
  if (recorder_.Active()) {
    return Refuse(CaptureError::FormatRefused, "The format cannot change while recording.");
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, reinterpret_cast<const void*>(buffer), sizeof header);
  // The worker waits meanwhile, frames of the old format still in flight are dropped, and it
  // starts again with the new format's frames.
  if (session_) {
    session_->Stop();
    session_->Discard();
  }
  const bool set = driver_->SetFormat(header);
  // The driver's block is made here, before the session reads it again.
  const std::vector<std::uint8_t> kept = driver_->Format();
  CaptureFailure failure = set ? CaptureFailure{} : driver_->LastFailure();
  if (session_) UpdatePacing();
  if (!set) {
    if (failure.code != CaptureError::FormatRefused || failure.text.isEmpty()) {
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
    return failure;
  }
  ForgetLastFrame();
  surface_.Forget();
  return {};
}

bool CaptureWindow::ApplyDeviceFormat(const DeviceFormat& format) {
  if (!driver_) {
    lastFailure_ = Refuse(CaptureError::FormatRefused, "No capture driver is attached.");
  } else if (recorder_.Active()) {
    lastFailure_ = Refuse(CaptureError::FormatRefused, "The format cannot change while recording.");
  } else if (!SetSessionDeviceFormat(format)) {
    lastFailure_ = driver_->LastFailure();
    if (!lastFailure_) {
      lastFailure_ = {CaptureError::FormatRefused,
                      "The capture driver has no formats to choose from by value."};
    }
    qCDebug(lcCapture) << objectName() << "refused:" << lastFailure_.text;
  } else {
    lastFailure_ = {};
    ForgetLastFrame();
    surface_.Forget();
    // The format's rate is the device's own now; what is drawn follows it.
    if (format.HasInterval()) {
      previewRateMs_ = UINT(std::clamp(std::lround(1000 / format.FramesPerSecond()), 1L, 1000L));
      UpdatePacing();
    }
  }
  return !lastFailure_;
}

bool CaptureWindow::SetSessionDeviceFormat(const DeviceFormat& format) {
  // As for SetVideoFormat: the session waits, frames of the old format go, and it starts again.
  if (!session_) return driver_->SetDeviceFormat(format);
  session_->Stop();
  session_->Discard();
  const bool set = driver_->SetDeviceFormat(format);
  (void)driver_->Format();  // the driver's block is made here, before the session reads it
  UpdatePacing();
  return set;
}

bool SetCaptureDeviceFormat(HWND window, const DeviceFormat& format) {
  CaptureWindow* const target = CaptureWindow::FromHandle(window);
  return target && target->ApplyDeviceFormat(format);
}

bool SameDeviceFormat(const DeviceFormat& asked, const DeviceFormat& listed) {
  if (asked.pixelFormat != listed.pixelFormat || asked.width != listed.width ||
      asked.height != listed.height) {
    return false;
  }
  if (!asked.HasInterval()) return true;
  return listed.HasInterval() && std::abs(asked.FramesPerSecond() - listed.FramesPerSecond()) <=
                                     1e-5 * listed.FramesPerSecond();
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
  const bool wanted =
      driver_ && (preview_ || overlay_ || frameCallback_ || FramesWanted() || RawFramesWanted());
  if (session_) {
    // The worker runs while frames are wanted; what it makes of them follows what is asked.
    timer_.stop();
    if (driver_ && !lostReported_ && (wanted || recorder_.Active())) {
      FrameWants wants;
      wants.rows = frameCallback_ != nullptr && !overlay_;
      wants.upright = FramesWanted();
      wants.preview = preview_ && !overlay_;
      wants.drawnAt = surface_.Scaled() ? size() : QSize();
      session_->SetWants(wants);
      session_->Start();
    } else {
      session_->Stop();
    }
    return;
  }
  if (notifier_) {
    // Frames are taken as they arrive, a recording's too; a lost device wakes nobody.
    timer_.stop();
    notifier_->setEnabled(driver_ && !lostReported_ && (wanted || recorder_.Active()));
    return;
  }
  // While recording, the recording paces the frames.
  const bool run = wanted && !recorder_.Active();
  if (!run) {
    timer_.stop();
    return;
  }
  // Any rate a caller sends, up to the longest interval a timer takes.
  const int interval = int(std::clamp<UINT>(previewRateMs_, 1, UINT(INT_MAX)));
  if (!timer_.isActive() || timer_.interval() != interval) timer_.start(interval);
}

std::unique_lock<std::mutex> CaptureWindow::LockDriver() const {
  return session_ ? std::unique_lock<std::mutex>(session_->DriverLock())
                  : std::unique_lock<std::mutex>();
}

std::unique_lock<std::mutex> CaptureWindow::SettledDriver() const {
  return session_ ? session_->Settled() : std::unique_lock<std::mutex>();
}

void CaptureWindow::SessionReady() {
  if (!session_) return;
  session_->ServiceReady();
  // The frames made meanwhile, oldest first; each hand-over may do anything to the window. No
  // more than were in flight, so that frames arriving faster than they are handed over still
  // let the event loop run between them.
  const bool outer = std::exchange(inTimer_, true);
  TakenFrame taken;
  for (std::size_t n = 0; n < CaptureSession::kInFlight && session_ && session_->Next(&taken);
       ++n) {
    bool stale = false;
    const Survived after = CallOut([&] {
      if (!HandleAllocated() || (overlay_ && !recorder_.Active() && !FramesWanted())) {
        stale = true;
        return;
      }
      HandOver(taken);
    });
    taken = {};
    if (after == Survived::Nothing) return;
    // Each hand-over gives up the frame before it; the driver must still be the same.
    if (after < Survived::Released || stale) break;
  }
  inTimer_ = outer;
  if (session_ && session_->Waiting()) session_->Remind();  // the rest at the next turn
  if (session_ && session_->Lost() && !lostReported_) {
    if (CallOut([this] { DeviceLost(); }) == Survived::Nothing) return;
  }
}

void CaptureWindow::DescriptorReady() {
  if (!driver_) return;
  {
    const std::unique_lock<std::mutex> locked = LockDriver();
    driver_->ServiceDescriptor();
  }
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
    if (!recorder_.Active() && !FramesWanted() && !RawFramesWanted()) return false;
  }
  FrameView frame;
  TakenFrame taken;
  {
    std::unique_lock<std::mutex> locked = SettledDriver();
    // A frame the session took already goes first, so frames keep their order.
    if (session_ && session_->Next(&taken)) {
      locked.unlock();
      return HandOver(taken);
    }
    const FrameStatus status = driver_->ReadFrame(&frame);
    if (status == FrameStatus::Lost) {
      if (locked) locked.unlock();
      DeviceLost();
      return false;
    }
    if (status != FrameStatus::Ready) return false;
    taken.bufferBytes = std::max(driver_->MaxFrameBytes(), frame.bytes);
    // One frame object for every consumer, its format described only when the driver's
    // changes.
    const std::vector<std::uint8_t>& block = driver_->Format();
    if (!format_ || !format_->DescribedFrom(block)) format_ = FrameFormat::Describe(block);
  }
  // The device's capture time when it gives one, else the time the frame was taken.
  taken.capturedUs =
      frame.capturedMs >= 0 ? frame.capturedMs * 1000 : (StreamClockNs() - connectedNs_) / 1000;
  taken.capturedMonotonicUs = frame.capturedMonotonicUs;
  taken.data = frame.data;
  taken.bytes = frame.bytes;
  taken.sequence = frame.sequence;
  ForgetLastFrame();  // the frame before this one goes back to the driver
  taken.frame = frames_.Next();
  taken.frame->Reset(format_, frame.data, frame.bytes, FramesWanted(), preview_ && !overlay_,
                     surface_.Scaled() ? size() : QSize(), std::move(frame.hold));
  return HandOver(taken);
}

void CaptureWindow::DeviceLost() {
  timer_.stop();
  if (session_) session_->Stop();
  if (notifier_) notifier_->setEnabled(false);
  ForgetLastFrame();
  recorder_.DeviceLost();
  ReportLost();
}

bool CaptureWindow::HandOver(const TakenFrame& frame) {
  ForgetLastFrame();
  VIDEOHDR header{};
  header.lpData = frame.data;
  header.dwBufferLength = DWORD(frame.bufferBytes);
  header.dwBytesUsed = DWORD(frame.bytes);
  const std::int64_t capturedUs = frame.capturedUs;
  header.dwTimeCaptured = DWORD(capturedUs / 1000);
  // The same moment on the monotonic clock, where the recording's sound is placed.
  const std::int64_t monotonicUs =
      frame.capturedMonotonicUs >= 0 ? frame.capturedMonotonicUs : MonotonicMicroseconds();
  header.dwFlags = VHDR_DONE | VHDR_PREPARED | VHDR_KEYFRAME;
  if (!overlay_) last_ = header;
  const std::shared_ptr<PixelFrame> taken = frame.frame;
  const RawFrame raw = KeepRawFrame(frame);
  taken_ = taken;

  // Each call-out below may reconnect, grab, change the format or destroy this window (the
  // scope defers destruction); whatever it did, the frame goes no further once it is stale.
  DispatchScope scope(*this);
  const HWND handle = Handle();
  Recording* const recording = recorder_.Active();
  const bool recorded = recording != nullptr;
  if (recorded) {
    // Frames that arrive by themselves find their place in the file by their capture times.
    const std::int64_t before = recording->FramesCaptured();
    if (notifier_) {
      recording->FrameArrived(header, monotonicUs);
    } else {
      recording->Write(header, monotonicUs);
    }
    update();  // the recording mark counts the frame
    if (CaptureObserver* const observer = observer_;
        observer && recording->FramesCaptured() > before) {
      const std::int64_t frames = recording->FramesCaptured();
      const std::int64_t dropped = recording->FramesDropped();
      const std::int64_t durationMs = recording->DurationMs();
      // The recording may end, and be let go, in the call: it is not touched after it.
      if (CallOut([&] { observer->FrameRecorded(frames, dropped, durationMs); }) !=
          Survived::Everything) {
        return true;
      }
    }
    if (const CAPYIELDCALLBACK yield = yieldCallback_) {
      if (CallOut([&] { yield(handle); }) != Survived::Everything) return true;
    }
  }
  if (overlay_) {
    TeeFrame(capturedUs, raw);
    return recorded;
  }
  if (const CAPVIDEOCALLBACK callback = frameCallback_) {
    // The decompressor finds the frame on offer and makes its rows once for every consumer.
    const FrameOffer offer(taken.get());
    if (CallOut([&] { callback(handle, &header); }) != Survived::Everything) return true;
  }
  if (preview_) ShowFrame();
  TeeFrame(capturedUs, raw);
  return true;
}

bool CaptureWindow::ShowFrame() {
  // Scaled to the window, a smaller window needs no more than its own size made; the picture
  // shown before stays when this frame cannot be read.
  if (!taken_ || !taken_->Preview()) return false;
  surface_.Show(taken_);
  update();
  return true;
}

RawFrame CaptureWindow::KeepRawFrame(const TakenFrame& frame) const {
  const PixelFrame* const pixels = frame.frame.get();
  if (!RawFramesWanted() || !pixels || !pixels->SharedFormat() || !frame.data || frame.bytes == 0) {
    return {};
  }
  RawFrame raw{pixels->SharedFormat(), frame.data,       frame.bytes,
               pixels->Hold(),         frame.capturedUs, frame.sequence};
  if (!raw.hold) {
    // The driver lends its memory only until its next frame: the listener gets a copy.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(frame.data, frame.data + frame.bytes);
    raw.data = copy->data();
    raw.hold = std::move(copy);
  }
  return raw;
}

bool CaptureWindow::TeeFrame(std::int64_t capturedUs, const RawFrame& raw) {
  if (raw.hold && RawFramesWanted()) {
    CaptureObserver* const observer = observer_;
    if (CallOut([&] { observer->RawFrameTaken(raw); }) != Survived::Everything) return false;
  }
  if (!FramesWanted()) return true;
  // The frame's upright picture: the one shown when it is drawn at its own size.
  const QImage* upright = taken_ ? taken_->Upright() : nullptr;
  if (!upright) {
    qCDebug(lcCapture) << objectName() << "dropped a frame that cannot be read";
    return true;
  }
  const QImage made = *upright;
  CaptureObserver* const observer = observer_;
  CallOut([&] { observer->FrameTaken(made, capturedUs); });  // nothing of the window follows
  return true;
}

void CaptureWindow::ReportLost() {
  if (lostReported_ || !driver_) return;
  lostReported_ = true;
  CaptureFailure why;
  {
    const std::unique_lock<std::mutex> locked = LockDriver();
    why = driver_->LastFailure();
  }
  if (!why) why = {CaptureError::DeviceLost, "The capture device stopped delivering frames."};
  qCWarning(lcCapture) << objectName() << "device lost:" << why.text;
  if (CaptureObserver* const observer = observer_) {
    DispatchScope scope(*this);
    CallOut([&] { observer->DeviceLost(why); });  // nothing of the window follows
  }
}

void CaptureWindow::ForgetLastFrame() {
  last_ = VIDEOHDR{};
  if (taken_) taken_->Release();
  taken_.reset();
  life_.Released();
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
    if (CallOut([&] { taken = TakeFrame(); }) < Survived::Reattached) {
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
  std::vector<std::uint8_t> format;
  {
    const std::unique_lock<std::mutex> locked = LockDriver();
    format = driver_->Format();
  }
  if (!FrameToImage(format, last_, &picture)) {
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
  if (recorder_.Active()) {
    qCDebug(lcCapture) << objectName() << "showed no dialog: a recording is running";
    return false;
  }
  // The dialog's nested loop may disconnect or destroy this window, which destroys the driver
  // too; the driver's dialog then applies nothing (CaptureDriver::RunDialog).
  CaptureDriver* const driver = driver_.get();
  bool shown = false;
  // The worker waits while the dialog runs: the dialog may change anything of the driver, and
  // frames in flight may be of the format before it.
  if (session_) {
    session_->Stop();
    session_->Discard();
  }
  const Survived after = CallOut([&] { shown = driver->ShowDialog(dialog, this); });
  if (after < Survived::Released) {
    qCDebug(lcCapture) << "a driver dialog came back after its driver was disconnected";
    return false;
  }
  if (session_) {
    {
      const std::unique_lock<std::mutex> locked = LockDriver();
      (void)driver_->Format();
    }
    UpdatePacing();
  }
  // The dialog may have changed the frames: drop what was made of the old ones.
  ForgetLastFrame();
  surface_.Forget();
  update();
  if (!shown) qCDebug(lcCapture) << objectName() << "the driver did not show its dialog";
  return shown;
}

bool CaptureWindow::ShowCompression() {
  if (!driver_) {
    qCDebug(lcCapture) << objectName() << "showed no compression dialog: no driver is attached";
    return false;
  }
  if (recorder_.Active()) {
    qCDebug(lcCapture) << objectName() << "showed no compression dialog: a recording is running";
    return false;
  }
  // Chosen into a copy: the window may be deleted while the dialog is open.
  CompressionSettings chosen = recorder_.Compression();
  bool shown = false;
  if (CallOut([&] { shown = ShowCompressionDialog(this, &chosen); }) < Survived::Reattached) {
    qCDebug(lcCapture) << "the compression chosen was dropped: the window was destroyed";
    return false;
  }
  recorder_.Compression() = chosen;
  return shown;
}

void CaptureWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // An overlay is drawn by the driver, which the worker reads meanwhile.
  const std::unique_lock<std::mutex> locked =
      overlay_ ? LockDriver() : std::unique_lock<std::mutex>();
  surface_.Paint(painter, rect(), {driver_.get(), preview_, overlay_, recorder_.Active()});
}

const std::vector<std::uint8_t>* CaptureWindow::DriverFormat() const {
  if (!driver_) return nullptr;
  // A copy, read under the session's lock: the session reads the driver's own block meanwhile.
  const std::unique_lock<std::mutex> locked = LockDriver();
  formatRead_ = driver_->Format();
  return &formatRead_;
}

void CaptureWindow::RecordingChanged() {
  update();  // the recording mark comes or goes
  // A driver with its own clock runs at the recording's rate meanwhile, so that each frame
  // finds a slot of its own in the file; afterwards at the preview rate again.
  if (driver_ && notifier_) {
    const Recording* const recording = recorder_.Active();
    // Frames in flight were taken on the clock before: the recording starts with the new one.
    if (session_) {
      session_->Stop();
      session_->Discard();
    }
    const std::unique_lock<std::mutex> locked = LockDriver();
    driver_->SetFrameInterval(recording ? recording->PeriodUs()
                                        : IntervalMicroseconds(previewRateMs_));
  }
  // While recording, the recording paces the frames; a closing window takes none.
  if (!life_.Closing()) UpdatePacing();
}

LRESULT CaptureWindow::GetStatus(WPARAM size, LPARAM buffer) {
  if (buffer == 0 || size == 0) return Refused("status: no record to fill");
  CAPSTATUS status{};
  if (driver_) {
    const std::unique_lock<std::mutex> locked = LockDriver();
    const std::vector<std::uint8_t>& format = driver_->Format();
    if (const BITMAPINFOHEADER* header = HeaderOf(format)) {
      status.uiImageWidth = UINT(header->biWidth);
      status.uiImageHeight = UINT(RowsOfHeight(header->biHeight));
    }
  }
  status.fLiveWindow = preview_;
  status.fOverlayWindow = overlay_;
  status.fScale = surface_.Scaled();
  const Recording* const recording = recorder_.Active();
  status.fCapturingNow = recording != nullptr;
  if (recording) {
    status.dwCurrentVideoFrame = DWORD(recording->FramesCaptured());
    status.dwCurrentVideoFramesDropped = DWORD(recording->FramesDropped());
    status.dwCurrentTimeElapsedMS = recording->ElapsedMs();
    status.dwCurrentWaveSamples =
        DWORD(std::min<std::int64_t>(recording->AudioFramesWritten(), UINT32_MAX));
  }
  std::memcpy(reinterpret_cast<void*>(buffer), &status, std::min<std::size_t>(size, sizeof status));
  return TRUE;
}

LRESULT CaptureWindow::Refused(const char* why) const {
  qCDebug(lcCapture) << objectName() << "refused" << why;
  return FALSE;
}

LRESULT CaptureWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Connecting, setting a format, naming a capture file and recording leave their reason,
  // kept once the request has returned (a request made meanwhile, from inside one of its
  // call-outs, does not outlast it).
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
    case WM_CAP_DRIVER_CONNECT: {
      const CallOutGuard guard(life_);
      const CaptureFailure failure = ConnectDriver(UINT(wParam));
      if (!guard.Alive()) return FALSE;
      lastFailure_ = failure;
      return failure ? FALSE : TRUE;
    }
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
    case WM_CAP_SEQUENCE: {
      if (!driver_) {
        lastFailure_ = Refuse(CaptureError::DeviceError, "No capture driver is attached.");
        return FALSE;
      }
      const CallOutGuard guard(life_);
      const RecordingAnswer answer = recorder_.Record();
      if (guard.Alive()) lastFailure_ = answer.failure;
      return answer.completed ? TRUE : FALSE;
    }
    case WM_CAP_STOP:
      return recorder_.Stop(false) ? TRUE : FALSE;
    case WM_CAP_ABORT:
      return recorder_.Stop(true) ? TRUE : FALSE;
    case WM_CAP_DRIVER_DISCONNECT:
      if (!driver_) return Refused("driver disconnect: no driver is attached");
      // A running recording ends first and tells its end, which may do anything.
      if (!EndRecording()) return TRUE;
      DisconnectDriver();
      return TRUE;
    case WM_CAP_FILE_SET_CAPTURE_FILE:
      lastFailure_ = recorder_.SetFileName(reinterpret_cast<const char*>(lParam));
      return lastFailure_ ? FALSE : TRUE;
    case WM_CAP_GET_VIDEOFORMAT:
      return GetVideoFormat(wParam, lParam);
    case WM_CAP_SET_VIDEOFORMAT:
      lastFailure_ = SetVideoFormat(wParam, lParam);
      return lastFailure_ ? FALSE : TRUE;
    case WM_CAP_SET_PREVIEW:
      return SetPreview(wParam != 0) ? TRUE : FALSE;
    case WM_CAP_SET_OVERLAY:
      return SetOverlay(wParam != 0) ? TRUE : FALSE;
    case WM_CAP_SET_PREVIEWRATE:
      previewRateMs_ = UINT(wParam);
      if (driver_) {
        const std::unique_lock<std::mutex> locked = LockDriver();
        driver_->SetFrameInterval(IntervalMicroseconds(previewRateMs_));
      }
      UpdatePacing();
      return TRUE;
    case WM_CAP_SET_SCALE:
      if (!driver_) return Refused("scaling: no driver is attached");
      surface_.SetScaled(wParam != 0);
      if (session_) UpdatePacing();  // the preview is made at the new size
      update();
      return TRUE;
    case WM_CAP_GET_STATUS:
      return GetStatus(wParam, lParam);
    case WM_CAP_GRAB_FRAME:
      return TakeFrame() ? TRUE : FALSE;
    case WM_CAP_SET_SEQUENCE_SETUP:
      if (lParam == 0 || wParam == 0) return Refused("recording set-up: no record given");
      std::memcpy(&recorder_.Setup(), reinterpret_cast<const void*>(lParam),
                  std::min<std::size_t>(wParam, sizeof(CAPTUREPARMS)));
      return TRUE;
    case WM_CAP_GET_SEQUENCE_SETUP:
      if (lParam == 0 || wParam == 0) return Refused("recording set-up: no record to fill");
      std::memcpy(reinterpret_cast<void*>(lParam), &recorder_.Setup(),
                  std::min<std::size_t>(wParam, sizeof(CAPTUREPARMS)));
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

CaptureWindow* CaptureWindow::FromHandle(HWND window) {
  // The one place that tells a capture window from the other windows in the table.
  return dynamic_cast<CaptureWindow*>(WindowFromHandle(window));
}

bool SetCaptureObserver(HWND window, CaptureObserver* observer) {
  CaptureWindow* const target = CaptureWindow::FromHandle(window);
  if (!target) return false;
  target->SetObserver(observer);
  return true;
}

bool SetCapturePaused(HWND window, bool paused) {
  CaptureWindow* const target = CaptureWindow::FromHandle(window);
  if (!target) {
    qCDebug(lcCapture) << "pause refused: the handle names no capture window";
    return false;
  }
  return target->Recorder().Pause(paused);
}

double CaptureWindow::FrameRate() const {
  if (!driver_) return 0;
  std::unique_lock<std::mutex> locked = LockDriver();
  const double interval = driver_->FrameIntervalInUse();
  if (locked) locked.unlock();
  if (interval > 0) return 1e6 / interval;
  // A driver without a rate of its own makes a frame at every tick.
  return 1000.0 / double(std::clamp<UINT>(previewRateMs_, 1, UINT(INT_MAX)));
}

std::uint64_t CaptureWindow::FramesDropped() const { return session_ ? session_->Dropped() : 0; }

double CaptureFrameRate(HWND window) {
  const CaptureWindow* const target = CaptureWindow::FromHandle(window);
  return target ? target->FrameRate() : 0;
}

bool SetCaptureAudioInput(HWND window, const std::string& input) {
  CaptureWindow* const target = CaptureWindow::FromHandle(window);
  if (!target) return false;
  target->Recorder().SetAudioInput(input);
  return true;
}

CaptureFailure LastCaptureFailure(HWND window) {
  const CaptureWindow* const target = CaptureWindow::FromHandle(window);
  return target ? target->LastFailure() : CaptureFailure{};
}
