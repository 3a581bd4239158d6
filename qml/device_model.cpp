/*
 * Presents a camera list's devices as rows for QML views. The model keeps its own copy, devices_,
 * which answers the row queries and find(), while list_ holds the current devices. A
 * camerasChanged signal runs Follow(), which edits the copy step by step until it matches and
 * announces each step, so that views can keep the rows that stay. refresh() only asks the list;
 * the rows change when the list signals.
 */
#include "qml/device_model.h"

#include <QMetaEnum>

namespace Lumipic {

namespace {

// Takes the lowest byte first: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which reads YUYV.
QString CodeText(quint32 code) {
  QString text;
  for (int shift = 0; shift < 32; shift += 8) text += QChar(char((code >> shift) & 0xff));
  return text;
}

QString KindName(CameraDevice::Kind kind) {
  return QString::fromLatin1(QMetaEnum::fromType<CameraDevice::Kind>().valueToKey(int(kind)));
}

qsizetype IndexOfId(const QList<CameraDevice>& devices, const QString& id, qsizetype from) {
  for (qsizetype i = from; i < devices.size(); ++i) {
    if (devices[i].id() == id) return i;
  }
  return -1;
}

}  // namespace

// Filled without row signals, as no view can be attached during construction.
DeviceModel::DeviceModel(QObject* parent) : QAbstractListModel(parent) {
  devices_ = list_.cameras();
  connect(&list_, &CameraList::camerasChanged, this, &DeviceModel::Follow);
}

int DeviceModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariantMap DeviceModel::FormatValue(const CameraFormat& format) {
  if (format.isNull()) return {};
  return {{QStringLiteral("pixelFormat"), CodeText(format.pixelFormat())},
          {QStringLiteral("pixelFormatName"), format.pixelFormatName()},
          {QStringLiteral("width"), format.size().width()},
          {QStringLiteral("height"), format.size().height()},
          {QStringLiteral("frameRate"), format.frameRate()}};
}

QVariant DeviceModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const CameraDevice& device = devices_[index.row()];
  switch (role) {
    case IdRole:
      return device.id();
    case Qt::DisplayRole:
    case DescriptionRole:
      return device.description();
    case KindRole:
      return KindName(device.kind());
    case BusInfoRole:
      return device.busInfo();
    case DriverRole:
      return device.driver();
    case FormatsRole: {
      QVariantList formats;
      for (const CameraFormat& format : device.formats()) formats.append(FormatValue(format));
      return formats;
    }
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceModel::roleNames() const {
  return {{IdRole, "id"},           {DescriptionRole, "description"}, {KindRole, "kind"},
          {BusInfoRole, "busInfo"}, {DriverRole, "driver"},           {FormatsRole, "formats"}};
}

void DeviceModel::refresh() { list_.refresh(); }

// An empty text is contained in every description, so it finds the first device.
QString DeviceModel::find(const QString& text) const {
  for (const CameraDevice& device : devices_) {
    if (device.description().contains(text, Qt::CaseInsensitive)) return device.id();
  }
  return {};
}

void DeviceModel::Follow() {
  const QList<CameraDevice> wanted = list_.cameras();
  const int before = count();
  // Rows whose device went, from the last so that the rows before keep their places.
  for (qsizetype row = devices_.size() - 1; row >= 0; --row) {
    if (IndexOfId(wanted, devices_[row].id(), 0) >= 0) continue;
    beginRemoveRows({}, int(row), int(row));
    devices_.removeAt(row);
    endRemoveRows();
  }
  // Then, place by place: the device that belongs there is moved up, or inserted, or changed.
  for (qsizetype row = 0; row < wanted.size(); ++row) {
    const CameraDevice& device = wanted[row];
    // Places before row are already settled, so the search starts at row and a move can only go
    // upward. With rows A, B, C and wanted C, A, D: B is removed, C moves from 1 to 0, A stays,
    // and D is inserted at 2.
    const qsizetype at = IndexOfId(devices_, device.id(), row);
    if (at < 0) {
      beginInsertRows({}, int(row), int(row));
      devices_.insert(row, device);
      endInsertRows();
      continue;
    }
    if (at != row) {
      beginMoveRows({}, int(at), int(at), {}, int(row));
      devices_.move(at, row);
      endMoveRows();
    }
    // The id matches, yet other details may differ; the row stays and only its data is told as
    // new.
    if (devices_[row] != device) {
      devices_[row] = device;
      const QModelIndex changed = index(int(row));
      emit dataChanged(changed, changed);
    }
  }
  if (count() != before) emit countChanged();
}

}  // namespace Lumipic
