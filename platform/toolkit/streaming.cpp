/*
 * Decides through Qt's meta-object data which properties to store: StoredProperties walks the
 * property table and asks IsPropertyStored about each name.
 */
#include "platform/toolkit/streaming.h"

#include <QByteArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QWidget>

bool IsPropertyStored(const QObject* object, const char* property) {
  QByteArray name(property);
  if (name.isEmpty()) return false;
  // For example, ItemHeight gives isItemHeightStored().
  const QByteArray method = "is" + name.left(1).toUpper() + name.mid(1) + "Stored()";
  const QMetaObject* meta = object->metaObject();
  const int index = meta->indexOfMethod(method.constData());
  if (index < 0) return meta->property(meta->indexOfProperty(property)).isStored();
  bool stored = true;
  // A direct call has filled stored by the time invoke returns; if the call fails, stored stays
  // true.
  meta->method(index).invoke(const_cast<QObject*>(object), Qt::DirectConnection,
                             Q_RETURN_ARG(bool, stored));
  return stored;
}

QStringList StoredProperties(const QObject* object) {
  QStringList names;
  const QMetaObject* meta = object->metaObject();
  // The count includes inherited properties, so it is the first index after QWidget's.
  const int first = QWidget::staticMetaObject.propertyCount();
  for (int i = first; i < meta->propertyCount(); ++i) {
    const char* name = meta->property(i).name();
    if (IsPropertyStored(object, name)) names << QString::fromLatin1(name);
  }
  return names;
}
