// A capture window: a child window that holds one attached driver, takes its frames when its
// descriptor says they arrived (or, for a driver without one, on a timer), hands them to the
// frame callback and draws them, and answers the WM_CAP_* requests.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vfw/capture_driver.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/capture_observer.h"
#include "platform/vfw/compression.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/window.h"

class QSocketNotifier;
class Recording;

class CaptureWindow : public QWidget, public WindowObject {
 public:
  CaptureWindow(const QString& name, QWidget* parent);
  ~CaptureWindow() override;

  QWidget* Widget() override { return this; }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Takes one frame from the driver and hands it on; false when none was taken.
  bool TakeFrame();
  // Why the newest recording could not begin or could not write its file.
  const CaptureFailure& RecordingFailure() const { return recordingFailure_; }

  // What is left standing after a call out of the window, weakest first.
  enum class Survived {
    Nothing,     // the window was deleted: touch nothing of it
    Closing,     // DestroyWindow was called: the window lives only until its dispatch ends
    Window,      // the driver was disconnected or replaced
    Driver,      // the same driver, but the frame handed over was given up or its format changed
    Everything,  // the frame handed over is still valid
  };
  // Runs `call`, which leaves the window for code that may do anything to it (a callback, an
  // observer, a dialog or any other nested event loop), and says what survived it. Every
  // call-out goes through here, and the caller goes on only as far as the answer allows.
  template <class Call>
  Survived CallOut(Call&& call) {
    const std::weak_ptr<const void> alive = AliveToken();
    const std::uint64_t connection = connection_;
    const std::uint64_t frame = frame_;
    std::forward<Call>(call)();
    if (alive.expired()) return Survived::Nothing;
    if (!HandleAllocated()) return Survived::Closing;
    if (!driver_ || connection != connection_) return Survived::Window;
    if (frame != frame_) return Survived::Driver;
    return Survived::Everything;
  }
  void SetObserver(CaptureObserver* observer);
  CaptureFailure TakeFailure();
  // See CaptureFrameRate.
  double FrameRate() const;

 protected:
  void DestroyRequested() override;
  void DestroyDeferred() override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool ConnectDriver(UINT index);
  void DisconnectDriver();
  LRESULT GetVideoFormat(WPARAM size, LPARAM buffer) const;
  bool SetVideoFormat(WPARAM size, LPARAM buffer);
  bool SetPreview(bool on);
  bool SetOverlay(bool on);
  void UpdatePacing();
  // The driver's descriptor is readable: the frame is taken now.
  void DescriptorReady();
  bool ShowFrame(const VIDEOHDR& header);
  bool ShowDriverDialog(DriverDialog dialog);
  bool ShowCompression();
  // Closes the dialogs and message boxes open on this window, unanswered; `release` lets them
  // go from the window too, for a window deleted while they run.
  void CloseDialogs(bool release);
  BOOL RecordSequence();
  void RecordingFailed(CaptureFailure failure);
  bool StopRecording(bool abort);
  bool CopyFrame();
  void ForgetLastFrame();
  bool FramesWanted() const { return observer_ && observer_->WantsFrames(); }
  // Hands the frame to the observer; `picture` is the one already made of it, or null.
  void TeeFrame(const VIDEOHDR& header, std::int64_t capturedUs, const QImage* picture);
  void ReportLost();
  // Keeps the reason of a failed request and says it in the log; returns false.
  bool Refuse(CaptureError code, const QString& text);
  bool Fail(const CaptureFailure& failure);
  // Says in the log why a request was refused; answers FALSE.
  LRESULT Refused(const char* why) const;

  std::unique_ptr<CaptureDriver> driver_;
  std::unique_ptr<QSocketNotifier> notifier_;
  LPARAM userData_ = 0;
  CAPVIDEOCALLBACK frameCallback_ = nullptr;
  CAPYIELDCALLBACK yieldCallback_ = nullptr;
  bool preview_ = false;
  bool overlay_ = false;
  bool scale_ = false;
  UINT previewRateMs_ = 66;
  QTimer timer_;
  QElapsedTimer sinceConnect_;
  QImage shown_;
  QImage teeImage_;  // the frame signal's picture while none is shown
  std::string captureFile_;
  CAPTUREPARMS setup_;
  CompressionSettings compression_;
  Recording* recording_ = nullptr;  // while a recording runs inside RecordSequence
  CaptureFailure recordingFailure_;
  // The frame handed over last, still in the driver's memory; cleared whenever that memory
  // may go (ForgetLastFrame), so it is valid or empty.
  VIDEOHDR last_{};
  bool inTimer_ = false;
  // Counted up whenever a driver is attached or detached, and whenever the frame handed over
  // last may no longer be valid, so that CallOut can tell what a call-out left standing.
  std::uint64_t connection_ = 0;
  std::uint64_t frame_ = 0;
  CaptureObserver* observer_ = nullptr;
  CaptureFailure failure_;  // why the newest failed request failed
  bool lostReported_ = false;
};
