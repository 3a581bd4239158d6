/*
 * Describes capture devices as implicitly shared values and keeps a list of them current. Events
 * from the device nodes and from the desktop session only restart a short timer; when it runs out,
 * refresh() reads all the devices anew, compares them with the list it holds and emits
 * camerasChanged only if they differ. CameraListPrivate owns the watches and the timer and turns
 * what ListDevices finds into CameraDevice values. Made off the GUI thread, a list starts no watch
 * and reads nothing.
 */
#include "control/lumipic_devices.h"

#include <QPointer>
#include <QTimer>
#include <cmath>
#include <utility>

#include "platform/capture_service.h"
#include "platform/logging.h"
#include "platform/vfw/device_list.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/win32/gui_thread.h"

namespace Lumipic {

namespace {

// The names devices commonly give their pixel formats.
struct KnownName {
  // Four characters and the closing NUL, which pixelFormatName needs to read the code as a string.
  char code[5];
  const char* name;
};
constexpr KnownName kNames[] = {
    {"YUYV", "YUYV 4:2:2"},          {"UYVY", "UYVY 4:2:2"},
    {"YVYU", "YVYU 4:2:2"},          {"VYUY", "VYUY 4:2:2"},
    {"MJPG", "Motion-JPEG"},         {"JPEG", "JFIF JPEG"},
    {"NV12", "Y/UV 4:2:0"},          {"NV21", "Y/VU 4:2:0"},
    {"NV16", "Y/UV 4:2:2"},          {"YU12", "Planar YUV 4:2:0"},
    {"YV12", "Planar YVU 4:2:0"},    {"422P", "Planar YUV 4:2:2"},
    {"BGR3", "24-bit BGR 8-8-8"},    {"RGB3", "24-bit RGB 8-8-8"},
    {"XR24", "32-bit BGRX 8-8-8-8"}, {"RGBP", "16-bit RGB 5-6-5"},
    {"XR15", "16-bit XRGB 1-5-5-5"}, {"RGBO", "16-bit A/XRGB 1-5-5-5"},
    {"PAL8", "8-bit Palette"},       {"GREY", "8-bit Greyscale"},
};

QString CodeText(quint32 code) {
  QString text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = char((code >> shift) & 0xff);
    text += c >= 0x20 && c < 0x7f ? QChar(c) : QChar(u'?');
  }
  return text;
}

}  // namespace

// The copy operations below are defaulted in this file because QSharedDataPointer needs the
// complete type to copy or free it.
class CameraFormatData : public QSharedData {
 public:
  quint32 pixelFormat = 0;
  QSize size;
  double frameRate = 0;
};

CameraFormat::CameraFormat() : d(new CameraFormatData) {}
CameraFormat::CameraFormat(quint32 pixelFormat, const QSize& size, double frameRate)
    : d(new CameraFormatData) {
  d->pixelFormat = pixelFormat;
  d->size = size;
  // A rate that is not a number of frames a second asks for none.
  d->frameRate = std::isfinite(frameRate) && frameRate > 0 ? frameRate : 0;
}
CameraFormat::CameraFormat(const CameraFormat& other) = default;
// The source is left without data, and the accessors do not test for that: a moved-from format may
// only be assigned to or destroyed. The same holds for CameraDevice.
CameraFormat::CameraFormat(CameraFormat&& other) noexcept = default;
CameraFormat& CameraFormat::operator=(const CameraFormat& other) = default;
CameraFormat& CameraFormat::operator=(CameraFormat&& other) noexcept = default;
CameraFormat::~CameraFormat() = default;

// Both must be missing: a size without a pixel format, or the reverse, is not null.
bool CameraFormat::isNull() const { return d->pixelFormat == 0 && d->size.isEmpty(); }
quint32 CameraFormat::pixelFormat() const { return d->pixelFormat; }
QString CameraFormat::pixelFormatName() const {
  const QString code = CodeText(d->pixelFormat);
  for (const KnownName& known : kNames) {
    if (code == QLatin1String(known.code)) return QString::fromLatin1(known.name);
  }
  return code;
}
QSize CameraFormat::size() const { return d->size; }
double CameraFormat::frameRate() const { return d->frameRate; }

// The tolerance is relative to the larger rate. 29.97 and 30000/1001 differ by about 0.00003,
// within the 0.0003 allowed, while 29.97 and 30 differ by 0.03 and are unequal. Two rates of 0
// compare 0 with 0, which is why the test is <= and not <.
bool CameraFormat::operator==(const CameraFormat& other) const {
  return d->pixelFormat == other.d->pixelFormat && d->size == other.d->size &&
         std::abs(d->frameRate - other.d->frameRate) <=
             1e-5 * std::max(d->frameRate, other.d->frameRate);
}

quint32 CameraFormat::fourcc(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  // Short codes are not padded: "Y16" gives 0, and its trailing space must be part of the text.
  if (text.size() != 4 || bytes.size() != 4) return 0;
  return quint32(quint8(bytes[0])) | quint32(quint8(bytes[1])) << 8 |
         quint32(quint8(bytes[2])) << 16 | quint32(quint8(bytes[3])) << 24;
}

class CameraDeviceData : public QSharedData {
 public:
  QString id, description, busInfo, driver;
  CameraDevice::Kind kind = CameraDevice::Kind::V4l2;
  QList<CameraFormat> formats;
};

CameraDevice::CameraDevice() : d(new CameraDeviceData) {}
CameraDevice::CameraDevice(const CameraDevice& other) = default;
CameraDevice::CameraDevice(CameraDevice&& other) noexcept = default;
CameraDevice& CameraDevice::operator=(const CameraDevice& other) = default;
CameraDevice& CameraDevice::operator=(CameraDevice&& other) noexcept = default;
CameraDevice::~CameraDevice() = default;

bool CameraDevice::isNull() const { return d->id.isEmpty(); }
QString CameraDevice::id() const { return d->id; }
QString CameraDevice::description() const { return d->description; }
QString CameraDevice::busInfo() const { return d->busInfo; }
QString CameraDevice::driver() const { return d->driver; }
CameraDevice::Kind CameraDevice::kind() const { return d->kind; }
QList<CameraFormat> CameraDevice::formats() const { return d->formats; }

// Only the rate asked for can be a wildcard: an offered format whose own rate is 0 does not match
// a request for 30.
bool CameraDevice::hasFormat(const CameraFormat& format) const {
  for (const CameraFormat& offered : d->formats) {
    if (offered.pixelFormat() == format.pixelFormat() && offered.size() == format.size() &&
        (format.frameRate() == 0 || offered == format)) {
      return true;
    }
  }
  return false;
}

// The formats are compared in order, so a device that lists the same formats in another order
// counts as changed and makes refresh() emit.
bool CameraDevice::operator==(const CameraDevice& other) const {
  return d->id == other.d->id && d->description == other.d->description &&
         d->busInfo == other.d->busInfo && d->driver == other.d->driver &&
         d->kind == other.d->kind && d->formats == other.d->formats;
}

class CameraListPrivate {
 public:
  // A camera brings several nodes, each with its own event: they are read once, after the
  // last of a burst.
  static constexpr int kSettleMs = 50;

  explicit CameraListPrivate(CameraList& list) : list_(list) {}

  void Start() {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    QObject::connect(&settle_, &QTimer::timeout, &list_, [this] { list_.refresh(); });
    // Starting a running timer begins its wait again: events at 0, 30 and 60 ms lead to one read
    // at 110 ms.
    watch_ = system_.WatchDevices([this] { settle_.start(); });
    if (!watch_) qCInfo(lcCamera) << "device events do not reach the camera list here";
    // The desktop session's cameras come and go without a device node: its own events say so.
    sessionWatch_ = registry_.WatchSession([this] { settle_.start(); });
    // Read after both watches are set, so a device that arrives during the read still brings an
    // event and another read. It does not go through refresh(), so no signal is emitted from the
    // constructor.
    devices_ = Read();
  }

  // Leaves devices_ alone, so that refresh() can compare the new list with the old.
  QList<CameraDevice> Read() const {
    QList<CameraDevice> devices;
    for (const DeviceDescription& found : ListDevices(system_, registry_.SessionCamerasNow())) {
      CameraDevice device;
      device.d->id = QString::fromStdString(found.id);
      device.d->description = QString::fromStdString(found.description);
      device.d->busInfo = QString::fromStdString(found.busInfo);
      device.d->driver = QString::fromStdString(found.driver);
      device.d->kind = CameraDevice::Kind(int(found.kind));
      for (const DeviceFormat& format : found.formats) {
        // The constructor turns a rate that is not finite and positive into 0, so such a device
        // format is listed with no rate.
        device.d->formats.append(CameraFormat(format.pixelFormat,
                                              QSize(int(format.width), int(format.height)),
                                              format.FramesPerSecond()));
      }
      devices.append(device);
    }
    return devices;
  }

  CameraList& list_;
  // Both references are taken once, when the list is made, and must stay valid for as long as it
  // lives.
  V4l2System& system_ = CaptureService::Current().CameraSystem();
  DriverRegistry& registry_ = CaptureService::Current().Drivers();
  std::unique_ptr<DeviceWatch> watch_;
  std::unique_ptr<DeviceWatch> sessionWatch_;
  QTimer settle_;
  QList<CameraDevice> devices_;
};

// Read() casts one enum to the other by number, so reordering either must fail the build. A new
// kind needs its own line here.
static_assert(int(DeviceKind::V4l2) == int(CameraDevice::Kind::V4l2));
static_assert(int(DeviceKind::PipeWire) == int(CameraDevice::Kind::PipeWire));
static_assert(int(DeviceKind::TestPattern) == int(CameraDevice::Kind::TestPattern));

CameraList::CameraList(QObject* parent)
    : QObject(parent), d(std::make_unique<CameraListPrivate>(*this)) {
  if (!OnGuiThread()) {
    qCWarning(lcCamera) << "a camera list made off the GUI thread lists nothing";
    return;
  }
  d->Start();
}

CameraList::~CameraList() = default;

namespace {

// Lets each call name itself in the warning; the caller then returns its empty answer.
bool OnListThread(const char* operation) {
  if (OnGuiThread()) [[likely]]
    return true;
  qCWarning(lcCamera) << "camera list" << operation
                      << "refused: called from a thread other than the GUI thread";
  return false;
}

}  // namespace

QList<CameraDevice> CameraList::cameras() const {
  if (!OnListThread("cameras")) return {};
  return d->devices_;
}

CameraDevice CameraList::camera(const QString& id) const {
  if (!OnListThread("camera")) return {};
  for (const CameraDevice& device : d->devices_) {
    if (device.id() == id) return device;
  }
  return {};
}

// One watch is enough for true, so the answer may cover only the device nodes or only the
// session's cameras.
bool CameraList::watching() const { return d->watch_ || d->sessionWatch_; }

void CameraList::refresh() {
  if (!OnListThread("refresh")) return;
  // This read covers whatever event was pending, so the timer need not bring a second one.
  d->settle_.stop();
  QList<CameraDevice> devices = d->Read();
  if (devices == d->devices_) return;
  // Stored before the signal, so that a slot calling cameras() gets the new list.
  d->devices_ = std::move(devices);
  // This must stay the last statement: a slot may delete the list, and `d` with it.
  emit camerasChanged();
}

}  // namespace Lumipic
