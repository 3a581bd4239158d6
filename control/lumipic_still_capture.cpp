#include "control/lumipic_still_capture.h"

#include <QFileInfo>
#include <QPointer>
#include <optional>
#include <string>

#include "control/still_writer.h"
#include "platform/logging.h"
#include "platform/vfw/capture_failure.h"
#include "platform/win32/drive_paths.h"
#include "platform/win32/gui_thread.h"

namespace {

// The image format a file name asks for by its extension; empty for none that is written.
QByteArray FormatOf(const QString& fileName) {
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  if (suffix == "png") return "png";
  if (suffix == "jpg" || suffix == "jpeg") return "jpeg";
  return {};
}

}  // namespace

// Hidden: nested in an exported class, it would otherwise be exported with it.
class __attribute__((visibility("hidden"))) TLumipicStillCapture::Private {
 public:
  explicit Private(TLumipicStillCapture& q)
      : q(q), writer([this](const QString& path, const CaptureFailure& failure) {
          Written(path, failure);
        }) {}

  void Attach(TLumipic* to);
  void Detach();
  // False when a slot deleted the still capture.
  bool Received(const QImage& image);
  void Report(CaptureError code, const QString& text);
  // Back on the GUI thread: the worker has written `path`, or failed to.
  void Written(const QString& path, const CaptureFailure& failure);

  TLumipicStillCapture& q;
  QPointer<TLumipic> control;
  QMetaObject::Connection frames;
  QMetaObject::Connection gone;
  QImage last;
  StillWriter writer;
};

TLumipicStillCapture::TLumipicStillCapture(TLumipic* control, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this)) {
  d->Attach(control);
}

TLumipicStillCapture::~TLumipicStillCapture() {
  // Pictures asked for are written before it goes (StillWriter); their signals go with it.
  d->Detach();
}

TLumipic* TLumipicStillCapture::control() const { return d->control; }
bool TLumipicStillCapture::isReadyForCapture() const { return !d->last.isNull(); }
QImage TLumipicStillCapture::lastFrame() const { return d->last; }

void TLumipicStillCapture::setControl(TLumipic* control) {
  if (!OnGuiThread()) {
    qCWarning(lcControl) << "still capture: setControl refused: not on the GUI thread";
    return;
  }
  if (control == d->control) return;
  const bool wasReady = isReadyForCapture();
  d->Detach();
  d->Attach(control);
  const QPointer<TLumipicStillCapture> alive(this);
  emit controlChanged(control);
  if (alive && wasReady) emit readyForCaptureChanged(false);
}

void TLumipicStillCapture::Private::Attach(TLumipic* to) {
  control = to;
  if (!to) return;
  // Connecting to the frame signal is what has the control make each frame's picture.
  frames = QObject::connect(to, &TLumipic::frameCaptured, &q,
                            [this](const QImage& image, qint64) { Received(image); });
  gone = QObject::connect(to, &QObject::destroyed, &q, [this] {
    const bool wasReady = !last.isNull();
    Detach();
    const QPointer<TLumipicStillCapture> alive(&q);
    emit q.controlChanged(nullptr);
    if (alive && wasReady) emit q.readyForCaptureChanged(false);
  });
}

void TLumipicStillCapture::Private::Detach() {
  QObject::disconnect(frames);
  QObject::disconnect(gone);
  control.clear();
  last = QImage();
}

bool TLumipicStillCapture::Private::Received(const QImage& image) {
  const bool first = last.isNull();
  last = image;
  if (!first || last.isNull()) return true;
  const QPointer<TLumipicStillCapture> alive(&q);
  emit q.readyForCaptureChanged(true);
  return !alive.isNull();
}

void TLumipicStillCapture::Private::Written(const QString& path, const CaptureFailure& failure) {
  if (failure) {
    Report(failure.code, failure.text);
    return;
  }
  qCDebug(lcControl) << "still picture saved to" << path;
  emit q.imageSaved(QFileInfo(path).absoluteFilePath());
}

void TLumipicStillCapture::Private::Report(CaptureError code, const QString& text) {
  qCDebug(lcControl) << "still picture not saved:" << text;
  if (control) emit control->errorOccurred(TLumipic::ErrorCode(int(code)), text);
}

bool TLumipicStillCapture::saveToFile(const QString& fileName, int quality) {
  if (!OnGuiThread()) {
    qCWarning(lcControl) << "still capture: saveToFile refused: not on the GUI thread";
    return false;
  }
  if (!d->control) {
    qCDebug(lcControl) << "still picture not saved: no control is attached";
    return false;
  }
  if (d->last.isNull()) {
    d->Report(CaptureError::DeviceError, "No frame has been received yet to be saved.");
    return false;
  }
  const QByteArray format = FormatOf(fileName);
  if (format.isEmpty()) {
    d->Report(CaptureError::FileCannotBeCreated,
              QString("%1 cannot be saved: a still picture's name ends in .png, .jpg or .jpeg.")
                  .arg(fileName));
    return false;
  }
  if (quality < -1 || quality > 100) {
    d->Report(CaptureError::FileCannotBeCreated,
              QString("A picture's quality is 0 to 100, or -1 for the default; %1 was asked.")
                  .arg(quality));
    return false;
  }
  if (fileName.contains(QChar(u'\0'))) {
    d->Report(CaptureError::FileCannotBeCreated, "The picture's file name holds a NUL character.");
    return false;
  }
  // A drive-letter name lands in its drive's folder, as a recording's does, and never outside.
  QString path = fileName;
  const std::string name = fileName.toLocal8Bit().toStdString();
  if (IsDrivePath(name)) {
    const std::optional<std::string> mapped = MapDrivePath(name);
    if (!mapped) {
      d->Report(CaptureError::FileCannotBeCreated,
                QString("%1 cannot be used as a file name: it leads outside its drive's folder, "
                        "or the folder cannot be made.")
                    .arg(fileName));
      return false;
    }
    path = QString::fromLocal8Bit(mapped->c_str());
  }
  // The picture is held by the job: it is the one written, whatever frames come meanwhile.
  // Encoding and writing go to the worker, so frames keep coming while a picture is saved.
  StillFile job{d->last, path, format, quality};
  if (!d->writer.Write(std::move(job))) {
    d->Report(CaptureError::WriteFailed, "No thread could be started to write the picture.");
    return false;
  }
  return true;
}
