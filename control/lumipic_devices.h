// Capture devices as values: the cameras a TLumipic can be connected to by id, each with the
// formats it offers, and a list of them that tells when a device came or went.
#pragma once

#include "platform/public_header_begin.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSharedDataPointer>
#include <QSize>
#include <QString>
#include <memory>

namespace Lumipic {

class CameraFormatData;
class CameraDeviceData;
class CameraListPrivate;

// A format as the device names it: a pixel format (a V4L2 four-character code such as YUYV or
// MJPG, for every kind of device), a frame size and a frame rate. A rate of 0 asks for the
// size and pixel format at whatever rate the device runs at.
class LUMIPIC_EXPORT CameraFormat {
  Q_GADGET
  Q_PROPERTY(quint32 pixelFormat READ pixelFormat CONSTANT)
  Q_PROPERTY(QString pixelFormatName READ pixelFormatName CONSTANT)
  Q_PROPERTY(QSize size READ size CONSTANT)
  Q_PROPERTY(double frameRate READ frameRate CONSTANT)

 public:
  // A null format: none chosen.
  CameraFormat();
  CameraFormat(quint32 pixelFormat, const QSize& size, double frameRate = 0);
  CameraFormat(const CameraFormat& other);
  CameraFormat(CameraFormat&& other) noexcept;
  CameraFormat& operator=(const CameraFormat& other);
  CameraFormat& operator=(CameraFormat&& other) noexcept;
  ~CameraFormat();

  // No pixel format and no size: what the default constructor makes.
  bool isNull() const;
  quint32 pixelFormat() const;
  // The code as its four characters ("YUYV"), or the format's common name where it has one
  // ("YUYV 4:2:2", "Motion-JPEG").
  QString pixelFormatName() const;
  QSize size() const;
  double frameRate() const;

  // The same pixel format and size, and the same rate (within rounding: 29.97 is 30000/1001).
  bool operator==(const CameraFormat& other) const;
  bool operator!=(const CameraFormat& other) const { return !(*this == other); }

  // The four-character code of `text` ("MJPG"); 0 unless it has exactly four characters.
  static quint32 fourcc(const QString& text);

 private:
  QSharedDataPointer<CameraFormatData> d;
};

// One capture device as it was when the list was read.
class LUMIPIC_EXPORT CameraDevice {
  Q_GADGET
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(QString description READ description CONSTANT)
  Q_PROPERTY(QString busInfo READ busInfo CONSTANT)
  Q_PROPERTY(QString driver READ driver CONSTANT)
  Q_PROPERTY(Lumipic::CameraDevice::Kind kind READ kind CONSTANT)
  Q_PROPERTY(QList<Lumipic::CameraFormat> formats READ formats CONSTANT)

 public:
  enum class Kind { V4l2, PipeWire, TestPattern };
  Q_ENUM(Kind)

  // A null device: none.
  CameraDevice();
  CameraDevice(const CameraDevice& other);
  CameraDevice(CameraDevice&& other) noexcept;
  CameraDevice& operator=(const CameraDevice& other);
  CameraDevice& operator=(CameraDevice&& other) noexcept;
  ~CameraDevice();

  bool isNull() const;
  // What TLumipic::ConnectCamera takes. Stable while the device stays where it is plugged in:
  // for a V4L2 camera its link in /dev/v4l/by-id (or by-path), else its node's path; for a
  // source of the desktop's PipeWire session "pipewire:" and its node's name.
  QString id() const;
  // For a person: the device's name, with where it is plugged in when another has the same.
  QString description() const;
  // Where the device is plugged in, as it says ("usb-0000:00:14.0-1"); empty when it does not.
  QString busInfo() const;
  // The kernel driver behind a camera ("uvcvideo"), "pipewire" for a PipeWire source with no
  // device of its own behind it, or "lumipic" for the test pattern.
  QString driver() const;
  Kind kind() const;
  // Every format frames can be shown in: each pixel format, at each size, at each rate, in the
  // device's order. Empty when the device could not be asked (held open elsewhere, gone).
  QList<CameraFormat> formats() const;
  // Whether the device offers `format` (a rate of 0 matches any rate).
  bool hasFormat(const CameraFormat& format) const;

  bool operator==(const CameraDevice& other) const;
  bool operator!=(const CameraDevice& other) const { return !(*this == other); }

 private:
  friend class CameraListPrivate;
  QSharedDataPointer<CameraDeviceData> d;
};

// The capture devices there are now: the cameras, then the built-in test pattern, which is
// always there. The list follows the system's own device events (no polling). It belongs to
// the GUI thread (a call from another thread is refused, answering an empty list or a null
// device) and reads the devices of the capture service current when it was made.
class LUMIPIC_EXPORT CameraList : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<Lumipic::CameraDevice> cameras READ cameras NOTIFY camerasChanged)

 public:
  explicit CameraList(QObject* parent = nullptr);
  ~CameraList() override;

  QList<CameraDevice> cameras() const;
  // The device `id` names; a null one when none does.
  Q_INVOKABLE Lumipic::CameraDevice camera(const QString& id) const;
  // Whether device events reach the list here; without them it changes only at refresh().
  bool watching() const;

 public Q_SLOTS:
  // Reads the devices anew now, telling camerasChanged when they differ.
  void refresh();

 Q_SIGNALS:
  // A device came or went, or what one offers changed. A slot may do anything, even delete
  // the list.
  void camerasChanged();

 private:
  std::unique_ptr<CameraListPrivate> d;
};

}  // namespace Lumipic

#include "platform/public_header_end.h"
