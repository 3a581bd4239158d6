/*
 * Defines the multimedia log category; by default only critical messages pass, not warnings.
 */
#include "multimedia/logging.h"

Q_LOGGING_CATEGORY(lcMultimedia, "lumipic.multimedia", QtCriticalMsg)
