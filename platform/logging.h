// The library's diagnostics: one logging category per layer. Every refusal and failure says
// why through one of them. All are silent by default; enable them with Qt's logging rules,
// for instance QT_LOGGING_RULES="lumipic.*=true".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCapture)     // lumipic.capture: capture windows, frames, dialogs
Q_DECLARE_LOGGING_CATEGORY(lcCamera)      // lumipic.camera: V4L2 cameras
Q_DECLARE_LOGGING_CATEGORY(lcRecording)   // lumipic.recording: recordings and AVI files
Q_DECLARE_LOGGING_CATEGORY(lcDecompress)  // lumipic.decompress: the image decompressor
Q_DECLARE_LOGGING_CATEGORY(lcPaths)       // lumipic.paths: capture file names, drive letters
Q_DECLARE_LOGGING_CATEGORY(lcGdi)         // lumipic.gdi: bitmaps, SetDIBits, global memory
Q_DECLARE_LOGGING_CATEGORY(lcControl)     // lumipic.control: the capture control
Q_DECLARE_LOGGING_CATEGORY(lcToolkit)     // lumipic.toolkit: form pieces, clipboard
Q_DECLARE_LOGGING_CATEGORY(lcAudio)       // lumipic.audio: sound inputs and their capture
