// A capture window: a child window that holds one attached driver, takes its frames when its
// descriptor says they arrived (or, for a driver without one, on a timer), hands them to the
// frame callback, and answers the WM_CAP_* requests. What it shows is drawn by its preview
// surface; its recordings are run by its recording controller.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/pixels/frame.h"
#include "platform/vfw/call_out.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/capture_observer.h"
#include "platform/vfw/preview_surface.h"
#include "platform/vfw/recording_controller.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/window.h"

class QSocketNotifier;
class CaptureSession;
struct TakenFrame;

class CaptureWindow : public QWidget, public WindowObject, private RecordingHost {
 public:
  CaptureWindow(const QString& name, QWidget* parent);
  ~CaptureWindow() override;

  // The capture window behind a handle, or null for one that names none.
  static CaptureWindow* FromHandle(HWND window);

  QWidget* Widget() override { return this; }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Takes one frame from the driver and hands it on; false when none was taken.
  bool TakeFrame();
  // Why the newest request that leaves a reason failed; empty when it did not.
  const CaptureFailure& LastFailure() const { return lastFailure_; }
  RecordingController& Recorder() { return recorder_; }
  void SetObserver(CaptureObserver* observer);
  // See CaptureFrameRate.
  double FrameRate() const;
  // Frames its session's worker took and dropped, the GUI thread being too slow to take them.
  std::uint64_t FramesDropped() const;
  // See SetCaptureDeviceFormat.
  bool ApplyDeviceFormat(const DeviceFormat& format);

 protected:
  void DestroyRequested() override;
  void DestroyDeferred() override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Runs `call`, which leaves the window for code that may do anything to it, and says what
  // survived it; the caller goes on only as far as the answer allows.
  template <class Call>
  Survived CallOut(Call&& call) {
    return RunCallOut(life_, std::forward<Call>(call));
  }

  CaptureFailure ConnectDriver(UINT index);
  // Ends a running recording and tells its end; false when the window was deleted meanwhile.
  bool EndRecording();
  void DisconnectDriver();
  LRESULT GetVideoFormat(WPARAM size, LPARAM buffer) const;
  CaptureFailure SetVideoFormat(WPARAM size, LPARAM buffer);
  bool SetPreview(bool on);
  bool SetOverlay(bool on);
  void UpdatePacing();
  // The driver's descriptor is readable: the frame is taken now.
  void DescriptorReady();
  // The session's worker made frames: they are handed over, oldest first.
  void SessionReady();
  // Hands a frame taken over to every consumer; false when it reached none.
  bool HandOver(const TakenFrame& frame);
  void DeviceLost();
  // The session's lock over the driver, while a worker may read it; empty otherwise.
  std::unique_lock<std::mutex> LockDriver() const;
  // The same once every frame the session took is in its mailbox.
  std::unique_lock<std::mutex> SettledDriver() const;
  // The driver's SetDeviceFormat with the session stopped around it.
  bool SetSessionDeviceFormat(const DeviceFormat& format);
  bool ShowFrame();
  bool ShowDriverDialog(DriverDialog dialog);
  bool ShowCompression();
  // Closes the dialogs and message boxes open on this window, unanswered; `release` lets them
  // go from the window too, for a window deleted while they run.
  void CloseDialogs(bool release);
  bool CopyFrame();
  void ForgetLastFrame();
  bool FramesWanted() const { return observer_ && observer_->WantsFrames(); }
  bool RawFramesWanted() const { return observer_ && observer_->WantsRawFrames(); }
  // The frame in the driver's own format, for an observer that wants such frames; empty when
  // none does.
  RawFrame KeepRawFrame(const TakenFrame& frame) const;
  // Hands the frame in the driver's format (when kept) and then its upright picture to the
  // observer; false when the window or the frame did not survive the first.
  bool TeeFrame(std::int64_t capturedUs, const RawFrame& raw);
  void ReportLost();
  // Say in the log why a request failed; return the reason for its caller.
  CaptureFailure Refuse(CaptureError code, const QString& text) const;
  CaptureFailure Fail(const CaptureFailure& failure) const;
  LRESULT GetStatus(WPARAM size, LPARAM buffer);
  // Says in the log why a request was refused; answers FALSE.
  LRESULT Refused(const char* why) const;

  // RecordingHost
  const std::vector<std::uint8_t>* DriverFormat() const override;
  CaptureObserver* Observer() const override { return observer_; }
  void FrameSlot() override { TakeFrame(); }
  bool FramesArrive() const override { return notifier_ != nullptr; }
  void RecordingChanged() override;

  Lifeline life_;  // first: every guard reads it, up to the window's last moment
  std::unique_ptr<CaptureDriver> driver_;
  std::unique_ptr<CaptureSession> session_;  // for a driver read beside the GUI thread
  std::unique_ptr<QSocketNotifier> notifier_;
  LPARAM userData_ = 0;
  CAPVIDEOCALLBACK frameCallback_ = nullptr;
  CAPYIELDCALLBACK yieldCallback_ = nullptr;
  bool preview_ = false;
  bool overlay_ = false;
  UINT previewRateMs_ = 66;
  QTimer timer_;
  std::int64_t connectedNs_ = 0;  // on the stream clock: frames not stamped count from it
  mutable std::vector<std::uint8_t> formatRead_;  // DriverFormat's copy
  PreviewSurface surface_;
  std::shared_ptr<const FrameFormat> format_;  // the driver's, described when it changes
  FramePool frames_;
  std::shared_ptr<PixelFrame> taken_;  // the frame handed over last, while it is valid
  RecordingController recorder_;
  // The frame handed over last, still in the driver's memory; cleared whenever that memory
  // may go (ForgetLastFrame), so it is valid or empty.
  VIDEOHDR last_{};
  bool inTimer_ = false;
  CaptureObserver* observer_ = nullptr;
  CaptureFailure lastFailure_;
  bool lostReported_ = false;
};
