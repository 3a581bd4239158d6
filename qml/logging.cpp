/*
 * Defines the module's log category; below critical, messages need enabling.
 */
#include "qml/logging.h"

Q_LOGGING_CATEGORY(lcQml, "lumipic.qml", QtCriticalMsg)
