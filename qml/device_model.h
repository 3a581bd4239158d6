// DeviceModel, for QML: the capture devices there are now (Lumipic::CameraList), one row each,
// cameras first and the test pattern after them. It follows the devices as they come and go,
// row by row. Roles: `id` (what Capture's cameraId takes), `description`, `kind` ("V4l2",
// "PipeWire" or "TestPattern"), `busInfo`, `driver` and `formats`: each format the device
// offers as {pixelFormat, pixelFormatName, width, height, frameRate}, the value Capture's
// format takes.
#pragma once

#include <lumipic/lumipic_devices.h>
#include <QAbstractListModel>
#include <QQmlEngine>
#include <QString>
#include <QVariantMap>

namespace Lumipic {

class DeviceModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(DeviceModel)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    DescriptionRole,
    KindRole,
    BusInfoRole,
    DriverRole,
    FormatsRole,
  };

  explicit DeviceModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(devices_.size()); }

  // Reads the devices anew now (where device events do not reach the list, the only way it
  // changes).
  Q_INVOKABLE void refresh();
  // The id of the first device whose description holds `text` (case ignored); empty when
  // none does.
  Q_INVOKABLE QString find(const QString& text) const;

  // A format as the formats role and Capture's format give it.
  static QVariantMap FormatValue(const CameraFormat& format);

 Q_SIGNALS:
  void countChanged();

 private:
  // Brings the rows to the list's devices: removals, moves, insertions and changes, each
  // told as such.
  void Follow();

  CameraList list_;
  QList<CameraDevice> devices_;
};

}  // namespace Lumipic
