// DeviceModel, for QML: the capture devices the control can open, one row each, in the order
// of their indices (cameras first, then the test pattern). Roles: `device` (the index that
// Capture's device takes), `name`, `version` and `description` (the name and version).
#pragma once

#include <QAbstractListModel>
#include <QQmlEngine>
#include <QString>
#include <vector>

namespace Lumipic {

class DeviceModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(DeviceModel)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { DeviceRole = Qt::UserRole + 1, NameRole, VersionRole, DescriptionRole };

  explicit DeviceModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(devices_.size()); }

  // Lists the devices again.
  Q_INVOKABLE void refresh();
  // The device index of the first device whose description holds `text` (case ignored);
  // -1 when none does.
  Q_INVOKABLE int find(const QString& text) const;

 Q_SIGNALS:
  void countChanged();

 private:
  struct Device {
    int index;
    QString name;
    QString version;
  };
  std::vector<Device> devices_;
};

}  // namespace Lumipic
