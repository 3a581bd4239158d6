// Capture, for QML: one capture device, its frames shown by a VideoOutput (or fed to any
// QVideoSink), recorded to a file by its recorder, a still picture saved to a file on request. It
// drives a TLumipic of its own, which is a widget: the application runs a QApplication (a
// QGuiApplication alone cannot hold one, and the type says so through errorOccurred instead of
// starting).
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QSize>
#include <QString>
#include <QVariant>
#include <memory>

#include <lumipic/lumipic_devices.h>

#include "qml/recorder.h"

class TLumipic;

namespace Lumipic {

class VideoSinkFeed;

class Capture : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(Capture)
  // The device by its driver index (the cameras, then the test pattern), where cameraId is
  // empty.
  Q_PROPERTY(int device READ device WRITE setDevice NOTIFY deviceChanged)
  // The device by its id (DeviceModel's id role); when set, it is the one connected.
  Q_PROPERTY(QString cameraId READ cameraId WRITE setCameraId NOTIFY cameraIdChanged)
  // The device's format chosen by value, as DeviceModel's formats give it:
  // {pixelFormat: "YUYV", width: 640, height: 480, frameRate: 30} (frameRate may be left out).
  // When set, it is asked for in place of resolution and pixelFormat. An empty value: none.
  Q_PROPERTY(QVariant format READ format WRITE setFormat NOTIFY formatChanged)
  // The frame size asked of the device when it starts.
  Q_PROPERTY(QSize resolution READ resolution WRITE setResolution NOTIFY resolutionChanged)
  // The pixel format asked of the device: "YUY2", "UYVY", "NV12", "MJPG", "RGB24", "RGB32" ...
  // (the four characters of a camera format, or RGB and a depth); empty for 24-bit RGB.
  Q_PROPERTY(QString pixelFormat READ pixelFormat WRITE setPixelFormat NOTIFY pixelFormatChanged)
  // While true the device runs and its frames reach videoOutput; a failure to start, or the
  // device lost, sets it back to false and says why.
  Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
  // A VideoOutput (its videoSink is fed) or a QVideoSink.
  Q_PROPERTY(QObject* videoOutput READ videoOutput WRITE setVideoOutput NOTIFY videoOutputChanged)
  Q_PROPERTY(Error error READ error NOTIFY errorChanged)
  Q_PROPERTY(QString errorString READ errorString NOTIFY errorChanged)
  Q_PROPERTY(qint64 framesShown READ framesShown NOTIFY framesShownChanged)
  // Records what the device captures, while active.
  Q_PROPERTY(Lumipic::Recorder* recorder READ recorder CONSTANT)

 public:
  // The control's reasons, number for number, and those of this type.
  enum Error {
    NoError = 0,
    DeviceBusy,
    PermissionDenied,
    NoUsableFormat,
    FormatRefused,
    DeviceLost,
    DeviceError,
    DiskFull,
    FileCannotBeCreated,
    WriteFailed,
    ImageNotSaved = 100,
    NeedsApplication,
  };
  Q_ENUM(Error)

  explicit Capture(QObject* parent = nullptr);
  ~Capture() override;

  int device() const { return device_; }
  void setDevice(int device);
  QString cameraId() const { return cameraId_; }
  void setCameraId(const QString& id);
  QVariant format() const;
  void setFormat(const QVariant& format);
  Recorder* recorder() const { return recorder_.get(); }
  QSize resolution() const { return resolution_; }
  void setResolution(const QSize& resolution);
  QString pixelFormat() const { return pixelFormat_; }
  void setPixelFormat(const QString& format);
  bool isActive() const { return active_; }
  void setActive(bool active);
  QObject* videoOutput() const { return videoOutput_; }
  void setVideoOutput(QObject* output);
  Error error() const { return error_; }
  QString errorString() const { return errorString_; }
  qint64 framesShown() const;

  // Saves the next frame to `path` (a local path or file: URL; PNG or JPEG by its extension)
  // and tells imageSaved, or errorOccurred with ImageNotSaved. False, with the reason, when
  // not active or the path is not a local file.
  Q_INVOKABLE bool saveImage(const QString& path);

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void deviceChanged();
  void cameraIdChanged();
  void formatChanged();
  void resolutionChanged();
  void pixelFormatChanged();
  void activeChanged();
  void videoOutputChanged();
  void errorChanged();
  void framesShownChanged();
  void errorOccurred(Lumipic::Capture::Error error, const QString& errorString);
  void imageSaved(const QString& path);

 private:
  void Start();
  void Stop();
  // Restarts a running device so that a new device, size or format takes effect.
  void Restart();
  bool AskFormat();
  void Fail(Error error, const QString& text);
  void ConnectSink();

  int device_ = 0;
  QString cameraId_;
  CameraFormat format_;
  QSize resolution_{640, 480};
  QString pixelFormat_;
  bool active_ = false;
  bool complete_ = false;
  bool stopping_ = false;  // Stop's own disconnection, not one the device made
  QPointer<QObject> videoOutput_;
  Error error_ = NoError;
  QString errorString_;
  QString pendingImage_;
  std::unique_ptr<TLumipic> control_;
  std::unique_ptr<VideoSinkFeed> feed_;
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace Lumipic
