#include "qml/device_model.h"

#include <lumipic/platform/vfw/vfw.h>

namespace Lumipic {

DeviceModel::DeviceModel(QObject* parent) : QAbstractListModel(parent) { refresh(); }

int DeviceModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant DeviceModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Device& device = devices_[std::size_t(index.row())];
  switch (role) {
    case DeviceRole:
      return device.index;
    case NameRole:
      return device.name;
    case VersionRole:
      return device.version;
    case Qt::DisplayRole:
    case DescriptionRole:
      return QStringLiteral("%1 %2").arg(device.name, device.version);
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceModel::roleNames() const {
  return {{DeviceRole, "device"},
          {NameRole, "name"},
          {VersionRole, "version"},
          {DescriptionRole, "description"}};
}

void DeviceModel::refresh() {
  std::vector<Device> found;
  // The driver indices the control addresses devices by.
  for (unsigned index = 0; index <= 9; ++index) {
    char name[101] = {};
    char version[101] = {};
    if (lumipic::platform::capGetDriverDescriptionA(index, name, 100, version, 100)) {
      found.push_back({int(index), QString::fromLocal8Bit(name), QString::fromLocal8Bit(version)});
    }
  }
  const int before = count();
  beginResetModel();
  devices_ = std::move(found);
  endResetModel();
  if (count() != before) emit countChanged();
}

int DeviceModel::find(const QString& text) const {
  for (const Device& device : devices_) {
    if (QStringLiteral("%1 %2")
            .arg(device.name, device.version)
            .contains(text, Qt::CaseInsensitive))
      return device.index;
  }
  return -1;
}

}  // namespace Lumipic
