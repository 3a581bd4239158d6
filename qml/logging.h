// The QML module's log: lumipic.qml, silent unless enabled.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcQml)
