/*
 * Runs a capture control on behalf of QML: the properties store what is wanted, and Start creates
 * the control, applies them, connects the device and passes the frames to a video sink. The
 * control and its feed are made at the first start and kept across stops. Device and format
 * settings take effect while starting, so changing one on a connected capture goes through
 * Restart. Signals can run handlers that delete this object, which is why several methods hold a
 * QPointer to it and test that before going on.
 */
#include "qml/capture.h"

#include <lumipic/Lumipic.h>
#include <lumipic/capture_messages.h>
#include <lumipic/multimedia/video_sink_feed.h>
#include <QApplication>
#include <QImageWriter>
#include <QJSValue>
#include <QVideoSink>

#include "qml/device_model.h"
#include "qml/local_path.h"
#include "qml/logging.h"

namespace Lumipic {

namespace {

namespace lp = lumipic::platform;

// The pair that AskFormat copies into biBitCount and biCompression.
struct AskedFormat {
  int bitCount = 0;
  quint32 compression = 0;
};

// A pixel format by name: RGB and its depth, or a camera format's four characters with the
// bits a pixel takes in it. False for a name that is neither.
bool ParsePixelFormat(const QString& name, AskedFormat* format) {
  // Case and surrounding blanks do not matter: " rgb24 " gives 24 bits and kRgb.
  const QString upper = name.trimmed().toUpper();
  // These names are tested first because "RGB8" has four characters too and would otherwise pass
  // below as a camera code with 16 bits.
  for (const auto& [rgb, bits] :
       {std::pair{"RGB8", 8}, {"RGB16", 16}, {"RGB24", 24}, {"RGB32", 32}}) {
    if (upper == QLatin1String(rgb)) {
      *format = {bits, CameraFrame::kRgb};
      return true;
    }
  }
  // QChar counts letters of other scripts as letters, so the limit of 128 is what keeps the name
  // to ASCII and each character to one byte of the code.
  if (upper.size() != 4 || !std::all_of(upper.begin(), upper.end(), [](QChar c) {
        return c.isLetterOrNumber() && c.unicode() < 128;
      })) {
    return false;
  }
  const QByteArray c = upper.toLatin1();
  const quint32 fourcc = CameraFrame::FourCC(c[0], c[1], c[2], c[3]);
  // Any code not listed below counts as 16 bits: YUY2 gets 16, NV12 gets 12. An unknown name such
  // as "ABCD" passes as well, and it is left to the device to refuse it.
  int bits = 16;
  if (upper == u"MJPG") bits = 24;
  if (upper == u"NV12" || upper == u"NV21" || upper == u"I420" || upper == u"IYUV" ||
      upper == u"YV12")
    bits = 12;
  *format = {bits, fourcc};
  return true;
}

// A format by value: a CameraFormat, or a map with a four-character pixelFormat (or its code
// as a number), width, height and, if wanted, frameRate. A null format for an empty value;
// false for one that names no format.
bool ParseCameraFormat(QVariant value, CameraFormat* format) {
  // A script value arrives wrapped in a QJSValue; it is unwrapped first so that the type tests
  // below see what it holds.
  if (value.metaType() == QMetaType::fromType<QJSValue>())
    value = value.value<QJSValue>().toVariant();
  if (value.metaType() == QMetaType::fromType<CameraFormat>()) {
    *format = value.value<CameraFormat>();
    return true;
  }
  if (!value.isValid() || value.isNull()) {
    *format = {};
    return true;
  }
  if (!value.canConvert<QVariantMap>()) return false;
  const QVariantMap map = value.toMap();
  if (map.isEmpty()) {
    *format = {};
    return true;
  }
  const QVariant pixels = map.value(QStringLiteral("pixelFormat"));
  // Text is turned into a code and a number is taken as the code itself. A missing entry gives 0,
  // which is refused below.
  const quint32 code = pixels.metaType() == QMetaType::fromType<QString>()
                           ? CameraFormat::fourcc(pixels.toString())
                           : pixels.value<quint32>();
  const QSize size(map.value(QStringLiteral("width")).toInt(),
                   map.value(QStringLiteral("height")).toInt());
  bool rateOk = true;
  const QVariant rateValue = map.value(QStringLiteral("frameRate"), 0.0);
  const double rate = rateValue.toDouble(&rateOk);
  // Written as !(rate >= 0) so that NaN is refused too; rate < 0 would let it through. A missing
  // width or height reads as 0 and makes the size empty, while a missing frameRate is a valid 0.
  if (code == 0 || size.isEmpty() || !rateOk || !(rate >= 0)) return false;
  *format = CameraFormat(code, size, rate);
  return true;
}

}  // namespace

Capture::Capture(QObject* parent) : QObject(parent), recorder_(std::make_unique<Recorder>()) {}

Capture::~Capture() {
  // Nothing the control tells while it goes reaches this half-destroyed object; a recording
  // still running ends first, its file completed.
  recorder_.reset();
  if (control_) control_->disconnect(this);
  // The feed was given the control in Start, so it goes before the control does.
  feed_.reset();
  control_.reset();
}

qint64 Capture::framesShown() const { return feed_ ? feed_->framesFed() : 0; }

void Capture::setDevice(int device) {
  if (device_ == device) return;
  device_ = device;
  emit deviceChanged();
  Restart();
}

void Capture::setCameraId(const QString& id) {
  if (cameraId_ == id) return;
  cameraId_ = id;
  emit cameraIdChanged();
  Restart();
}

QVariant Capture::format() const {
  if (format_.isNull()) return {};
  return DeviceModel::FormatValue(format_);
}

void Capture::setFormat(const QVariant& value) {
  CameraFormat format;
  if (!ParseCameraFormat(value, &format)) {
    // A refused value leaves the stored format and a running capture as they are.
    Fail(FormatRefused,
         QStringLiteral("%1 names no format: a format has a four-character pixelFormat, a width "
                        "and a height, and may have a frameRate.")
             .arg(value.toString().isEmpty() ? QStringLiteral("The value") : value.toString()));
    return;
  }
  if (format == format_ && format.isNull() == format_.isNull()) return;
  format_ = format;
  emit formatChanged();
  Restart();
}

void Capture::setResolution(const QSize& resolution) {
  if (resolution_ == resolution) return;
  resolution_ = resolution;
  emit resolutionChanged();
  Restart();
}

void Capture::setPixelFormat(const QString& format) {
  if (pixelFormat_ == format) return;
  pixelFormat_ = format;
  emit pixelFormatChanged();
  Restart();
}

void Capture::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  emit activeChanged();
  // Until the component is complete only the wish is recorded, since other properties may still be
  // unset; componentComplete then starts the capture.
  if (!complete_) return;
  if (active) {
    Start();
  } else {
    Stop();
  }
}

void Capture::setVideoOutput(QObject* output) {
  if (videoOutput_ == output) return;
  videoOutput_ = output;
  emit videoOutputChanged();
  ConnectSink();
}

void Capture::componentComplete() {
  complete_ = true;
  if (active_) Start();
}

void Capture::Fail(Error error, const QString& text) {
  qCWarning(lcQml) << "Capture:" << text;
  error_ = error;
  errorString_ = text;
  // A handler of the first signal may delete this object. Both error fields are set before either
  // signal, so handlers of both can read them.
  const QPointer<Capture> alive(this);
  emit errorChanged();
  if (alive) emit errorOccurred(error, text);
}

void Capture::Start() {
  const QPointer<Capture> alive(this);
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // The request is withdrawn before the error is told, so its handlers find active already
    // false.
    active_ = false;
    emit activeChanged();
    if (alive) {
      Fail(NeedsApplication, QStringLiteral("Capture needs a QApplication: the capture control "
                                            "is a widget, which a QGuiApplication cannot hold."));
    }
    return;
  }
  // Done once only: repeating the connects at a later start would report each error and
  // disconnection twice.
  if (!control_) {
    control_ = std::make_unique<TLumipic>();
    // Nothing is drawn by the control: its frames go to the sink.
    control_->setConnectAs(caNone);
    // The code is converted by number, so Error and TLumipic::ErrorCode must keep the same values.
    connect(
        control_.get(), &TLumipic::errorOccurred, this,
        [this](TLumipic::ErrorCode code, const QString& text) { Fail(Error(int(code)), text); });
    connect(control_.get(), &TLumipic::disconnected, this, [this] {
      // Only a disconnection nobody here asked for turns active off. During Stop it is ignored,
      // because Restart needs active_ to stay true in order to start again.
      if (stopping_ || !active_) return;
      active_ = false;
      emit activeChanged();
    });
    feed_ = std::make_unique<VideoSinkFeed>();
    connect(feed_.get(), &VideoSinkFeed::framesFedChanged, this, &Capture::framesShownChanged);
    // A video output set before the first start found no feed to join, so it is connected now.
    ConnectSink();
    recorder_->setControl(control_.get());
  }
  // Without a format chosen by value, the control asks the device for 24-bit frames of its
  // own size when it connects.
  control_->resize(resolution_);
  control_->SetCameraFormat(format_);
  if (!alive || !control_) return;
  // A camera id takes precedence over the device number.
  if (cameraId_.isEmpty()) {
    control_->Connect(device_);
  } else {
    control_->ConnectCamera(cameraId_);
  }
  if (!alive || !control_) return;
  if (!control_->Connected()) {
    // The disconnected handler may have cleared active_ already; the test avoids telling the
    // change twice.
    if (active_) {
      active_ = false;
      emit activeChanged();
    }
    return;
  }
  // Asked once the device is connected and before the feed joins, so that the feed starts after
  // the format is settled. False comes back only when this object or its control went away during
  // the request.
  if (!AskFormat()) return;
  feed_->setControl(control_.get());
}

bool Capture::AskFormat() {
  // A format chosen by value has been given to the control already and overrides the name.
  if (pixelFormat_.isEmpty() || !format_.isNull()) return true;
  AskedFormat format;
  if (!ParsePixelFormat(pixelFormat_, &format)) {
    Fail(FormatRefused, QStringLiteral("\"%1\" names no pixel format; the device keeps its own.")
                            .arg(pixelFormat_));
    return true;
  }
  // Zeroed, so the fields not set below are sent as 0. For "MJPG" the depth is 24 and the
  // compression is its four-character code.
  lp::BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = resolution_.width();
  header.biHeight = resolution_.height();
  header.biPlanes = 1;
  header.biBitCount = lp::WORD(format.bitCount);
  header.biCompression = format.compression;
  const QPointer<Capture> alive(this);
  // The message carries the address of a local, which is enough because SendMessageA returns only
  // after the window has answered.
  if (lp::SendMessageA(control_->CapWnd(), lp::WM_CAP_SET_VIDEOFORMAT, sizeof header,
                       reinterpret_cast<lp::LPARAM>(&header)) == 0) {
    // A refusal is reported but does not end the capture, which goes on in the device's format.
    Fail(FormatRefused, QStringLiteral("The device cannot deliver %1 frames of %2 x %3; it keeps "
                                       "the format it has.")
                            .arg(pixelFormat_)
                            .arg(resolution_.width())
                            .arg(resolution_.height()));
  }
  return alive && control_;
}

void Capture::Stop() {
  // Drops a picture still waited for; the connection made for it stays and finds an empty name at
  // the next frame.
  pendingImage_.clear();
  if (!control_) return;
  const QPointer<Capture> alive(this);
  // The earlier value is put back afterwards, so a Stop nested inside Disconnect does not clear
  // the flag while the outer one is still running.
  const bool outer = std::exchange(stopping_, true);
  control_->Disconnect();
  if (alive) stopping_ = outer;
}

void Capture::Restart() {
  // Without a connected device there is nothing to redo: the next Start reads the stored settings.
  if (!complete_ || !active_ || !control_ || !control_->Connected()) return;
  const QPointer<Capture> alive(this);
  Stop();
  // Handlers run by the stop may have deleted this object or switched it off.
  if (alive && active_) Start();
}

void Capture::ConnectSink() {
  if (!feed_) return;
  // The output is either a sink itself or an object with a videoSink property. With no output the
  // feed is given null.
  QVideoSink* sink = qobject_cast<QVideoSink*>(videoOutput_.data());
  if (!sink && videoOutput_) sink = videoOutput_->property("videoSink").value<QVideoSink*>();
  if (videoOutput_ && !sink)
    qCWarning(lcQml) << "Capture: videoOutput" << videoOutput_ << "has no video sink";
  feed_->setVideoSink(sink);
}

bool Capture::saveImage(const QString& path) {
  const QString file = LocalPath(path);
  if (file.isEmpty()) {
    Fail(ImageNotSaved, QStringLiteral("\"%1\" is not a local file.").arg(path));
    return false;
  }
  if (!control_ || !control_->Connected()) {
    Fail(ImageNotSaved, QStringLiteral("No picture to save: the capture is not active."));
    return false;
  }
  const bool waiting = !pendingImage_.isEmpty();
  pendingImage_ = file;  // a second request before the frame came replaces the first
  // The connection already waiting reads pendingImage_ when the frame comes, so it saves under the
  // new name.
  if (waiting) return true;
  connect(
      control_.get(), &TLumipic::cameraFrameCaptured, this,
      [this](const CameraFrame& frame) {
        // Taken out before the signals below, so a handler that calls saveImage again starts a
        // fresh request.
        const QString file = std::exchange(pendingImage_, QString());
        // Empty when Stop dropped the request, or when an older connection left from before a stop
        // took the name on this same frame.
        if (file.isEmpty()) return;
        QImageWriter writer(file);
        const QImage image = frame.toImage();
        if (image.isNull() || !writer.write(image)) {
          Fail(ImageNotSaved,
               QStringLiteral("The picture could not be saved to \"%1\": %2")
                   .arg(file, image.isNull() ? QStringLiteral("the frame is unreadable")
                                             : writer.errorString()));
          return;
        }
        emit imageSaved(file);
      },
      Qt::SingleShotConnection);
  // True means only that the request was accepted; the outcome comes later as imageSaved or an
  // error.
  return true;
}

}  // namespace Lumipic
