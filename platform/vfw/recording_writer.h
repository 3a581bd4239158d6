// What a recording writes its file through, whatever the container: frames and sound handed
// over on the GUI thread, copied into a short queue and written in order on a worker (see
// WriteQueue), so that neither an encoder nor a slow disk holds the GUI thread up. Counts lag
// behind what was handed over while frames wait; after Finish they are the file's. Failures
// found on the worker are kept for the GUI thread, which reads them through Failure.
//
// A writer for a container implements Put and End, which run on the worker only, and calls
// StartWorker at the end of its creation and Finish in its destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/vfw/capture_failure.h"
#include "platform/vfw/write_queue.h"

class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  enum class Taken {
    Queued,   // on its way to the file
    Dropped,  // the worker is behind: the frame is lost, its slot stays empty
    Refused,  // the file takes no more (see Failure), or the index is not after the last
  };
  // Copies the frame and queues it at `index` on the stream's clock of frame periods.
  Taken WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes);
  // Copies `frames` sample frames of the sound format and queues them after the sound given
  // before; false when the file takes no more or has no sound stream.
  bool WriteAudio(const std::int16_t* samples, std::size_t frames);
  // Writes what is queued and the file's end, and closes it; false when that failed. A
  // recording that kept no frame leaves the file as it was.
  bool Finish();

  // True once a frame is readable in the file.
  bool Began() const { return began_.load(); }
  // Why the file could not take more; empty while it can.
  CaptureFailure Failure() const;
  // Frames readable in the file, and frames lost on the worker (ones it could not read).
  std::int64_t FramesWritten() const { return written_.load(); }
  std::int64_t FramesLost() const { return lost_.load(); }
  // Sample frames given to the sound stream so far.
  std::int64_t AudioFramesWritten() const { return audioFrames_; }
  // How many frames may wait for the worker.
  std::size_t QueueFrames() const { return queue_.Room(); }

 protected:
  RecordingWriter() = default;
  // Starts the worker, with room for a few frames of `frameBytes`; `soundFrameBytes` is a
  // sample frame's size, 0 when the file has no sound stream.
  void StartWorker(std::size_t frameBytes, std::uint32_t soundFrameBytes);
  // On the worker: writes one item; false when the file failed (Failed told why).
  virtual bool Put(const WriteQueue::Item& item) = 0;
  // On the worker, once everything given is put: ends the file; false when it could not.
  virtual bool End() = 0;
  // On the worker: the file takes no more, for `why`. Its counts are set before.
  void Failed(const CaptureFailure& why);
  bool HasFailed() const { return failed_.load(); }

  // Set on the worker, read anywhere.
  std::atomic<bool> began_{false};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> lost_{0};

 private:
  std::uint32_t soundFrameBytes_ = 0;
  std::int64_t lastIndex_ = -1;
  std::int64_t audioFrames_ = 0;
  bool finished_ = true;  // until its worker starts
  bool ended_ = false;    // End's answer, read after the worker is joined

  mutable std::mutex mutex_;
  CaptureFailure failure_;
  std::atomic<bool> failed_{false};

  WriteQueue queue_;
};
