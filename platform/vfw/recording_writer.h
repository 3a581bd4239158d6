// What a recording writes its file through, whatever the container: frames and sound handed
// over on the GUI thread and written on a worker (see WriteQueue). Counts may lag behind what
// was handed over while frames wait; after Finish they are the file's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vfw/capture_failure.h"

class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;

  enum class Taken {
    Queued,   // on its way to the file
    Dropped,  // the worker is behind: the frame is lost, its slot stays empty
    Refused,  // the file takes no more (see Failure), or the index is not after the last
  };
  // Copies the frame and queues it at `index` on the stream's clock of frame periods.
  virtual Taken WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes) = 0;
  // Copies `frames` sample frames of the sound format and queues them after the sound given
  // before; false when the file takes no more or has no sound stream.
  virtual bool WriteAudio(const std::int16_t* samples, std::size_t frames) = 0;
  // Writes what is queued and the file's end, and closes it; false when that failed. A
  // recording that kept no frame leaves the file as it was.
  virtual bool Finish() = 0;

  // True once a frame is readable in the file.
  virtual bool Began() const = 0;
  // Why the file could not take more; empty while it can.
  virtual CaptureFailure Failure() const = 0;
  // Frames readable in the file, and frames lost on the worker (ones it could not read).
  virtual std::int64_t FramesWritten() const = 0;
  virtual std::int64_t FramesLost() const = 0;
  // Sample frames given to the sound stream so far.
  virtual std::int64_t AudioFramesWritten() const = 0;
};
