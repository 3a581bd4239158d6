// The multimedia library's log: lumipic.multimedia, silent unless enabled.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMultimedia)
