// TLumipic: a control that stands for one video capture device. It lists the installed
// capture drivers, opens one in a child capture window, shows live video as preview or
// overlay, and hands every frame to the application through OnFrame while neither is on.
#pragma once

#include "platform/public_header_begin.h"

#include <QMetaType>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/toolkit/custom_control.h"
#include "platform/vfw/vfw.h"
// OnFrame hands over a global block: the application reads it with GlobalLock.
#include "platform/win32/global_memory.h"

using TObject = QObject;
using TStringList = QStringList;

// Pixel depth asked of the driver on connecting.
enum TLMPVideoBits : std::uint8_t { vd8bits, vd16bits, vd24bits };
// Display mode applied on connecting.
enum TLMPConnectAs : std::uint8_t { caNone, caPreview, caOverlay };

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

Q_DECLARE_METATYPE(TLMPVideoBits)
Q_DECLARE_METATYPE(TLMPConnectAs)
Q_DECLARE_METATYPE(TOnFrameEvent)

// Receives each frame that a capture window hands to its frame callback.
LUMIPIC_EXPORT lumipic::platform::LRESULT FrameCallback(lumipic::platform::HWND hWnd,
                                                        lumipic::platform::LPVIDEOHDR lpVHdr);

class LUMIPIC_EXPORT TLumipic : public TCustomControl {
  Q_OBJECT
  Q_PROPERTY(bool OkToCapture READ OkToCapture WRITE setOkToCapture RESET resetOkToCapture)
  Q_PROPERTY(bool CaptureAudio READ CaptureAudio WRITE setCaptureAudio RESET resetCaptureAudio)
  Q_PROPERTY(TLMPVideoBits Depth READ Depth WRITE setDepth RESET resetDepth)
  Q_PROPERTY(int Fps READ Fps WRITE setFps RESET resetFps)
  Q_PROPERTY(TLMPConnectAs ConnectAs READ ConnectAs WRITE setConnectAs RESET resetConnectAs)
  Q_PROPERTY(TOnFrameEvent OnFrame READ OnFrame WRITE setOnFrame RESET resetOnFrame)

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
  };
  Q_ENUM(ErrorCode)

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
  void setOkToCapture(bool value) { FOkToCapture = value; }
  void resetOkToCapture() { FOkToCapture = kDefaultOkToCapture; }
  Q_INVOKABLE bool isOkToCaptureStored() const { return FOkToCapture != kDefaultOkToCapture; }
  bool CaptureAudio() const { return FCaptureAudio; }
  void setCaptureAudio(bool value) { FCaptureAudio = value; }
  void resetCaptureAudio() { FCaptureAudio = kDefaultCaptureAudio; }
  Q_INVOKABLE bool isCaptureAudioStored() const { return FCaptureAudio != kDefaultCaptureAudio; }
  TLMPVideoBits Depth() const { return FDepth; }
  void setDepth(TLMPVideoBits value) { FDepth = value; }
  void resetDepth() { FDepth = kDefaultDepth; }
  Q_INVOKABLE bool isDepthStored() const { return FDepth != kDefaultDepth; }
  int Fps() const { return FFps; }
  void setFps(int value);
  void resetFps() { setFps(kDefaultFps); }
  Q_INVOKABLE bool isFpsStored() const { return FFps != kDefaultFps; }
  TLMPConnectAs ConnectAs() const { return FConnectAs; }
  void setConnectAs(TLMPConnectAs value) { FConnectAs = value; }
  void resetConnectAs() { FConnectAs = kDefaultConnectAs; }
  Q_INVOKABLE bool isConnectAsStored() const { return FConnectAs != kDefaultConnectAs; }
  TOnFrameEvent OnFrame() const { return FOnFrame; }
  void setOnFrame(const TOnFrameEvent& value);
  void resetOnFrame() { setOnFrame(TOnFrameEvent()); }
  Q_INVOKABLE bool isOnFrameStored() const { return FOnFrame.Assigned(); }

  // Public, not published.
  lumipic::platform::HWND CapWnd() const { return FCapWnd; }
  const TStringList& Drivers() const { return *FDrivers; }
  bool Connected() const { return FConnected; }
  QString VFWVersion() const;

  // Connection and display.
  void Connect(int DriverIndex);
  bool ConnectDriver(int DriverIndex);
  void Disconnect();
  void SetPreview(bool Value);
  void SetOverlay(bool Value);
  void SetScale(bool Value);

  // Recording, dialogs and the clipboard.
  void StartCapture(const QString& FileName);
  bool StopCapture();
  bool DlgVideoCompression();
  bool DlgVideoDisplay();
  bool DlgVideoFormat();
  bool DlgVideoSource();
  bool CopyToClipboard();

 Q_SIGNALS:
  // A failure the application may want to show: what failed and why, in words a person can
  // act on. The control shows no box of its own for these.
  void errorOccurred(TLumipic::ErrorCode code, const QString& text);

 protected:
  void Paint() override;

 private:
  friend lumipic::platform::LRESULT FrameCallback(lumipic::platform::HWND hWnd,
                                                  lumipic::platform::LPVIDEOHDR lpVHdr);

  void EnumDrivers();
  void SetFrameCallback(bool Enable);

  lumipic::platform::HWND FCapWnd;
  int FFps;
  std::unique_ptr<TStringList> FDrivers;
  TLMPConnectAs FConnectAs;
  bool FCaptureAudio;
  bool FOkToCapture;
  bool FConnected;
  TLMPVideoBits FDepth;
  TOnFrameEvent FOnFrame;
};

#include "platform/public_header_end.h"
