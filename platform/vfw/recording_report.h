// How a recording ended, as one value from the recording's loop to the control's signal.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/vfw/capture_failure.h"

// The first four are the ends the control reports, in the order of TLumipic::RecordingResult
// (which the control checks); Running describes a recording that has not ended yet. Why a
// failed recording failed (a full disk, a lost device) is said by its CaptureFailure.
enum class RecordingEnd { Stopped, Aborted, TimeLimit, Failed, Running };

struct RecordingReport {
  RecordingEnd end = RecordingEnd::Stopped;
  std::int64_t frames = 0;   // frames captured
  std::int64_t dropped = 0;  // frame slots that no frame filled
  QString path;              // the file written, as the system names it
  CaptureFailure failure;    // why it failed, when it did
};
