// TLumipic: a control that stands for one video capture device. It lists the installed
// capture drivers, opens one in a child capture window, shows live video as preview or
// overlay, and hands every frame to the application through OnFrame while neither is on.
#pragma once

#include "platform/public_header_begin.h"

#include <QImage>
#include <QMetaType>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "lumipic_devices.h"
#include "platform/toolkit/custom_control.h"
#include "platform/vfw/vfw.h"
// OnFrame hands over a global block: the application reads it with GlobalLock.
#include "platform/win32/global_memory.h"

// Frames as the camera delivered them; the header lies beside this one, in the tree and where
// it is installed.
#include "camera_frame.h"

using TObject = QObject;
using TStringList = QStringList;

// The control's enumerations live in a namespace that Qt's meta-object system knows, so that
// properties of these types can be set by name ("vd16bits", "caNone") and editors show the
// names; the using-declarations below keep type and members usable in global scope.
namespace Lumipic {
Q_NAMESPACE_EXPORT(LUMIPIC_EXPORT)
// Pixel depth asked of the driver on connecting.
enum TLMPVideoBits : std::uint8_t { vd8bits, vd16bits, vd24bits };
Q_ENUM_NS(TLMPVideoBits)
// Display mode applied on connecting.
enum TLMPConnectAs : std::uint8_t { caNone, caPreview, caOverlay };
Q_ENUM_NS(TLMPConnectAs)
}  // namespace Lumipic

using Lumipic::caNone;
using Lumipic::caOverlay;
using Lumipic::caPreview;
using Lumipic::TLMPConnectAs;
using Lumipic::TLMPVideoBits;
using Lumipic::vd16bits;
using Lumipic::vd24bits;
using Lumipic::vd8bits;

// The frame event: a method of some object, called with the control, the handle of a global
// block holding the decompressed frame as a packed DIB, and the frame's header. Both are
// valid only during the call; the control frees the block afterwards.
class TOnFrameEvent {
 public:
  using Code =
      std::function<void(TObject* Sender, std::int32_t h, lumipic::platform::PVideoHdr VHdr)>;

  TOnFrameEvent() = default;
  TOnFrameEvent(void* object, Code code) : object_(object), code_(std::move(code)) {}
  template <class T>
  TOnFrameEvent(T* object, void (T::*method)(TObject*, std::int32_t, lumipic::platform::PVideoHdr))
      : object_(object),
        code_(
            [object, method](TObject* sender, std::int32_t h, lumipic::platform::PVideoHdr header) {
              (object->*method)(sender, h, header);
            }) {}

  // A handler is assigned when its code is set.
  bool Assigned() const { return static_cast<bool>(code_); }
  void* Object() const { return object_; }
  void operator()(TObject* sender, std::int32_t h, lumipic::platform::PVideoHdr header) const {
    if (code_) code_(sender, h, header);
  }

 private:
  void* object_ = nullptr;
  Code code_;
};

Q_DECLARE_METATYPE(TOnFrameEvent)

// Receives each frame that a capture window hands to its frame callback.
LUMIPIC_EXPORT lumipic::platform::LRESULT FrameCallback(lumipic::platform::HWND hWnd,
                                                        lumipic::platform::LPVIDEOHDR lpVHdr);

struct CaptureFailure;

class LUMIPIC_EXPORT TLumipic : public TCustomControl {
  Q_OBJECT
  Q_PROPERTY(bool OkToCapture READ OkToCapture WRITE setOkToCapture RESET resetOkToCapture NOTIFY
                 OkToCaptureChanged)
  Q_PROPERTY(bool CaptureAudio READ CaptureAudio WRITE setCaptureAudio RESET resetCaptureAudio
                 NOTIFY CaptureAudioChanged)
  Q_PROPERTY(
      Lumipic::TLMPVideoBits Depth READ Depth WRITE setDepth RESET resetDepth NOTIFY DepthChanged)
  Q_PROPERTY(int Fps READ Fps WRITE setFps RESET resetFps NOTIFY FpsChanged)
  Q_PROPERTY(double FpsInUse READ FpsInUse NOTIFY FpsInUseChanged STORED false DESIGNABLE false)
  Q_PROPERTY(Lumipic::TLMPConnectAs ConnectAs READ ConnectAs WRITE setConnectAs RESET resetConnectAs
                 NOTIFY ConnectAsChanged)
  Q_PROPERTY(TOnFrameEvent OnFrame READ OnFrame WRITE setOnFrame RESET resetOnFrame NOTIFY
                 OnFrameChanged DESIGNABLE false)

 public:
  // Why an operation failed, as errorOccurred reports it; the numbers follow CaptureError.
  enum class ErrorCode {
    NoError = 0,
    // The same as NoError, kept for code written before it; X11's None macro hides this name.
    None = NoError,
    DeviceBusy,
    PermissionDenied,
    NoUsableFormat,
    FormatRefused,
    DeviceLost,
    DeviceError,
    DiskFull,
    FileCannotBeCreated,
    WriteFailed,
    // No sound could be recorded (no sound server, no input, access refused, an input that
    // went away); the recording goes on without it.
    AudioUnavailable,
  };
  Q_ENUM(ErrorCode)

  // How a recording ended, as recordingFinished reports it; a failure also comes with
  // errorOccurred saying why.
  enum class RecordingResult { Stopped, Aborted, TimeLimit, Failed };
  Q_ENUM(RecordingResult)

  static constexpr bool kDefaultOkToCapture = true;
  static constexpr bool kDefaultCaptureAudio = true;
  static constexpr TLMPVideoBits kDefaultDepth = vd24bits;
  static constexpr int kDefaultFps = 15;
  static constexpr TLMPConnectAs kDefaultConnectAs = caPreview;

  explicit TLumipic(QWidget* AOwner = nullptr);
  ~TLumipic() override;

  // Published properties. A property is stored with a form only when is<Name>Stored says so,
  // which is when it differs from its default.
  bool OkToCapture() const { return FOkToCapture; }
  void setOkToCapture(bool value);
  void resetOkToCapture() { setOkToCapture(kDefaultOkToCapture); }
  Q_INVOKABLE bool isOkToCaptureStored() const { return FOkToCapture != kDefaultOkToCapture; }
  bool CaptureAudio() const { return FCaptureAudio; }
  // The sound input that recordings with CaptureAudio take, by the name TLumipicAudioInputs
  // lists; empty, as at first, for the desktop's default input, following it. Read at each
  // StartCapture: an input that is not there is told by errorOccurred, and the video is
  // recorded without sound.
  void setAudioInput(const QString& name);
  QString AudioInput() const;
  void setCaptureAudio(bool value);
  void resetCaptureAudio() { setCaptureAudio(kDefaultCaptureAudio); }
  Q_INVOKABLE bool isCaptureAudioStored() const { return FCaptureAudio != kDefaultCaptureAudio; }
  TLMPVideoBits Depth() const { return FDepth; }
  void setDepth(TLMPVideoBits value);
  void resetDepth() { setDepth(kDefaultDepth); }
  Q_INVOKABLE bool isDepthStored() const { return FDepth != kDefaultDepth; }
  int Fps() const { return FFps; }
  void setFps(int value);
  void resetFps() { setFps(kDefaultFps); }
  // The frames a second the device runs at while connected, as it says (the nearest it has to
  // Fps), or the rate frames are taken at when it does not say; 0 while not connected.
  double FpsInUse() const;
  Q_INVOKABLE bool isFpsStored() const { return FFps != kDefaultFps; }
  TLMPConnectAs ConnectAs() const { return FConnectAs; }
  void setConnectAs(TLMPConnectAs value);
  void resetConnectAs() { setConnectAs(kDefaultConnectAs); }
  Q_INVOKABLE bool isConnectAsStored() const { return FConnectAs != kDefaultConnectAs; }
  TOnFrameEvent OnFrame() const { return FOnFrame; }
  void setOnFrame(const TOnFrameEvent& value);
  void resetOnFrame() { setOnFrame(TOnFrameEvent()); }
  Q_INVOKABLE bool isOnFrameStored() const { return FOnFrame.Assigned(); }

  // Public, not published.
  lumipic::platform::HWND CapWnd() const { return FCapWnd; }
  const TStringList& Drivers() const { return *FDrivers; }
  Q_INVOKABLE bool Connected() const { return FConnected; }
  Q_INVOKABLE QString VFWVersion() const;
  // Off by default: the capture window keeps the size it was made with until Disconnect. On,
  // it follows the control when the control is resized or laid out (the format asked of the
  // driver still changes only at the next ConnectDriver).
  Q_INVOKABLE bool FollowSize() const { return FFollowSize; }
  Q_INVOKABLE void setFollowSize(bool value);

  // Connection and display; invokable through the meta-object system as well.
  Q_INVOKABLE void Connect(int DriverIndex);
  Q_INVOKABLE bool ConnectDriver(int DriverIndex);
  Q_INVOKABLE void Disconnect();
  Q_INVOKABLE void SetPreview(bool Value);
  Q_INVOKABLE void SetOverlay(bool Value);
  Q_INVOKABLE void SetScale(bool Value);

  // Connects the device `id` names (Lumipic::CameraDevice::id()): not connected, as Connect
  // does with its driver index; connected, as ConnectDriver does. False, with errorOccurred
  // saying why, when no such device is there now or it cannot be opened.
  Q_INVOKABLE bool ConnectCamera(const QString& id);
  // Chooses the device's format by value. Not connected, it is kept and asked for at the next
  // connection in place of the control's size and Depth (and its rate, when it has one, in
  // place of Fps); connected, the device switches to it now, as its
  // Format dialog would. A format the device lacks is refused with errorOccurred (FormatRefused)
  // saying why, and nothing changes. A null format goes back to the control's size at the next
  // connection.
  Q_INVOKABLE bool SetCameraFormat(const Lumipic::CameraFormat& format);
  // The format chosen by value; null when none is.
  Q_INVOKABLE Lumipic::CameraFormat ChosenCameraFormat() const;

  // Recording, dialogs and the clipboard.
  Q_INVOKABLE void StartCapture(const QString& FileName);
  Q_INVOKABLE bool StopCapture();
  Q_INVOKABLE bool DlgVideoCompression();
  Q_INVOKABLE bool DlgVideoDisplay();
  Q_INVOKABLE bool DlgVideoFormat();
  Q_INVOKABLE bool DlgVideoSource();
  Q_INVOKABLE bool CopyToClipboard();

 Q_SIGNALS:
  // A slot, direct or queued, may do anything with the control, even delete it or its parent:
  // the control goes on only as far as what the slot left allows.
  // Each published property tells of a change of its value (never of a write of the same one).
  void OkToCaptureChanged(bool OkToCapture);
  void CaptureAudioChanged(bool CaptureAudio);
  void DepthChanged(Lumipic::TLMPVideoBits Depth);
  void FpsChanged(int Fps);
  // The rate in use changed: at Connect, a format change, an Fps change and Disconnect.
  void FpsInUseChanged(double FpsInUse);
  void ConnectAsChanged(Lumipic::TLMPConnectAs ConnectAs);
  // A handler was assigned, replaced or removed.
  void OnFrameChanged();
  void FollowSizeChanged(bool FollowSize);

  // Connect opened a driver: the control is Connected().
  void connected(int driverIndex);
  // The capture window is gone (Disconnect, the destructor, or a lost device). Told from the
  // destructor, the control is going away: nothing is opened anew for it (Connect,
  // ConnectDriver and recordings are refused), and it must not be deleted a second time.
  void disconnected();
  // The device went away (unplugged, driver unbound): the control has disconnected, and
  // errorOccurred follows with the reason.
  void deviceLost();
  // A recording began writing `fileName` (the file's path on this system), and ended. Every
  // recordingStarted is followed by exactly one recordingFinished: a recording ended by
  // Disconnect, by connecting another driver or by the destructor is told from inside that
  // call, before `disconnected`.
  void recordingStarted(const QString& fileName);
  void recordingFinished(TLumipic::RecordingResult result, qint64 frames, qint64 dropped,
                         const QString& fileName);
  // Each frame a running recording wrote (StartCapture's or a recorder's): frames and dropped
  // frame slots so far, and how long the file plays now, in milliseconds (paused time is not
  // in it).
  void recordingProgress(qint64 frames, qint64 dropped, qint64 durationMs);
  // Every frame while connected, also while preview or overlay is on: the picture right way
  // up (shared, not copied, with the one the control shows) and its capture time in
  // microseconds since the driver was opened. Frames cost nothing while nothing is connected.
  void frameCaptured(const QImage& image, qint64 capturedUs);
  // Every frame while connected, as the device delivered it (its own pixel format, not
  // converted), before frameCaptured's picture is made. The frame keeps the driver's buffer
  // while it is held. Frames cost nothing while nothing is connected.
  void cameraFrameCaptured(const Lumipic::CameraFrame& frame);

  // A failure the application may want to show: what failed and why, in words a person can
  // act on. The control shows no box of its own for these.
  void errorOccurred(TLumipic::ErrorCode code, const QString& text);

 protected:
  void Paint() override;
  void resizeEvent(QResizeEvent* event) override;
  void connectNotify(const QMetaMethod& signal) override;
  bool event(QEvent* event) override;

 private:
  friend lumipic::platform::LRESULT FrameCallback(lumipic::platform::HWND hWnd,
                                                  lumipic::platform::LPVIDEOHDR lpVHdr);

  void EnumDrivers();
  void SetFrameCallback(bool Enable);
  // ConnectDriver's steps; `failure` says what went wrong, also when it returns true.
  bool AttachDriver(int DriverIndex, CaptureFailure* failure);
  void Report(const CaptureFailure& failure);
  // Asks the capture window's driver for `format`; false with the reason in `failure`.
  bool ApplyCameraFormat(const Lumipic::CameraFormat& format, CaptureFailure* failure);
  // Reads the rate in use and tells of a change; false when a slot destroyed the control.
  bool UpdateFpsInUse();
  void HandleDeviceLost(lumipic::platform::HWND window, const CaptureFailure& why);
  bool WantsFrames() const;

  // What the capture window tells the control: frames, a lost device, recordings.
  class WindowEvents;

  lumipic::platform::HWND FCapWnd;
  int FFps;
  std::unique_ptr<TStringList> FDrivers;
  TLMPConnectAs FConnectAs;
  bool FCaptureAudio;
  bool FOkToCapture;
  bool FConnected;
  bool FFollowSize = false;
  TLMPVideoBits FDepth;
  TOnFrameEvent FOnFrame;
  // Beside the properties' fields: whether `connected` was emitted for the current window, and
  // what listens to the capture window.
  bool FAnnouncedConnected = false;
  std::unique_ptr<WindowEvents> FEvents;
};

#include "platform/public_header_end.h"
