// Which published properties a form description stores: those whose class says they differ
// from their default, through a method is<Name>Stored(); a property without one is stored.
#pragma once

#include <QStringList>

class QObject;

bool IsPropertyStored(const QObject* object, const char* property);
// The object's stored properties declared by its own class and its bases up to, not
// including, QWidget, in declaration order.
QStringList StoredProperties(const QObject* object);
