#include "platform/logging.h"

// QtCriticalMsg as the default level keeps debug, info and warning messages off until a
// logging rule turns them on: an embedding application's output stays its own.
Q_LOGGING_CATEGORY(lcCapture, "lumipic.capture", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcCamera, "lumipic.camera", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcRecording, "lumipic.recording", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcDecompress, "lumipic.decompress", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcPaths, "lumipic.paths", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcGdi, "lumipic.gdi", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcControl, "lumipic.control", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcToolkit, "lumipic.toolkit", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcAudio, "lumipic.audio", QtCriticalMsg)
